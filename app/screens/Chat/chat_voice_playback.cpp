#include "screens/Chat/chat_voice_playback.h"

#include "utils/voice_codec.h"
#include "utils/worker_task.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

const QString kNoAudioNotice = QStringLiteral("Áudio expirado ou sem dados de reprodução.");

QList<double> placeholderBars() {
  return QList<double>(VoiceCodec::kWaveformBars, VoiceWaveform::kPlaceholderBar);
}

}  // namespace

ChatVoicePlayback::ChatVoicePlayback(ChatVoiceHost& host, CallAudioService& audio, QObject* parent)
    : QObject(parent), _host(host), _audio(audio) {}

ChatVoicePlayback::~ChatVoicePlayback() {
  // Closing the chat silences its note; the service's callbacks of it are then never called.
  if (!_playingVoiceId.isEmpty()) QCoro::Task<void> stopping = _audio.stopAudioMessagePlayback();
}

QList<double> ChatVoicePlayback::waveformFor(const Message& message) {
  if (const auto cached = _waveformCache.constFind(message.id); cached != _waveformCache.cend()) {
    return *cached;
  }
  if (!_waveformPending.contains(message.id)) {
    _waveformPending.insert(message.id);
    QCoro::Task<void> computing = _computeWaveform(message);
  }
  return placeholderBars();
}

QCoro::Task<void> ChatVoicePlayback::_computeWaveform(Message message) {
  const QPointer<ChatVoicePlayback> alive(this);
  // Asked for from a view's binding: a short note on an idle pool would otherwise be ready, and
  // announced, before the binding has its placeholder (a binding loop).
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!alive) co_return;
  try {
    QCoro::Task<std::optional<QByteArray>> loading = _host.loadMedia(message);
    const std::optional<QByteArray> media = co_await loading;
    if (!alive || !media || media->isEmpty()) co_return;
    QByteArray pcm = *media;
    if (VoiceCodec::isCompressed(pcm)) {
      // Tasks are named before they are awaited: this compiler may destroy a temporary inside a
      // co_await expression twice.
      QCoro::Task<QByteArray> decoding = runOnWorker([bytes = pcm] { return VoiceCodec::toPcm(bytes); });
      pcm = co_await decoding;
    }
    QCoro::Task<QList<double>> computing =
        runOnWorker([pcm] { return VoiceCodec::waveform(pcm, VoiceCodec::kWaveformBars); });
    QList<double> bars = co_await computing;
    if (!alive || !_host.isShown()) co_return;
    _waveformCache.insert(message.id, std::move(bars));
    ++_waveformRevision;
    Q_EMIT waveformsChanged();
  } catch (...) {
    // The placeholder stays for the life of the chat.
  }
}

void ChatVoicePlayback::playVoice(const Message& message, double from) {
  QCoro::Task<void> playing = playVoiceTask(message, from);
}

QCoro::Task<void> ChatVoicePlayback::playVoiceTask(Message message, double from) {
  const QPointer<ChatVoicePlayback> alive(this);
  const std::uint64_t generation = ++_playGeneration;
  QCoro::Task<void> stopping = _audio.stopAudioMessagePlayback();
  co_await stopping;
  if (!alive) co_return;
  const auto current = [&] {
    return alive && _host.isShown() && _playGeneration == generation;
  };

  std::optional<QByteArray> media;
  try {
    QCoro::Task<std::optional<QByteArray>> loading = _host.loadMedia(message);
    media = co_await loading;
  } catch (...) {
    media.reset();
  }
  if (!current()) co_return;
  if (!media || media->isEmpty()) {
    _host.showNotice(kNoAudioNotice, 4s);
    co_return;
  }

  _setPlaying(message.id, from);
  QByteArray pcm;
  if (_decodedVoiceId == message.id) {
    pcm = _decodedVoicePcm;
  } else {
    QCoro::Task<QByteArray> decoding =
        runOnWorker([bytes = *media] { return VoiceCodec::toPcm(bytes); });
    pcm = co_await decoding;
    if (!alive) co_return;
    _decodedVoiceId = message.id;
    _decodedVoicePcm = pcm;
    if (!current()) co_return;
  }
  if (pcm.size() < 2) {
    // Nothing to play: the note must not stay marked as playing.
    _setPlaying(QString(), 0);
    co_return;
  }

  const qsizetype samples = pcm.size() / 2;
  const double f = std::clamp(from, 0.0, 0.999);
  const qsizetype startSample = static_cast<qsizetype>(std::floor(static_cast<double>(samples) * f));
  const double startFraction = 2.0 * static_cast<double>(startSample) / static_cast<double>(pcm.size());
  const double restFraction = 1.0 - startFraction;
  QByteArray slice;
  if (_playbackSpeed > 1.01) {
    QCoro::Task<QByteArray> speeding = runOnWorker([pcm, startSample, speed = _playbackSpeed] {
      // A view of the rest of the note: the speed-up reads it without a copy.
      const QByteArray rest = QByteArray::fromRawData(pcm.constData() + 2 * startSample,
                                                      pcm.size() - 2 * startSample);
      QByteArray faster = VoiceCodec::speedUp(rest, speed);
      // Too short to speed up comes back as the view itself, which must not leave this worker.
      if (faster.constData() == rest.constData()) return QByteArray(rest.constData(), rest.size());
      return faster;
    });
    slice = co_await speeding;
    if (!current()) co_return;
  } else {
    // The service keeps what it plays, so a later slice owns its bytes; from the start it is
    // the decoded buffer itself, shared.
    slice = startSample == 0 ? pcm : pcm.mid(2 * startSample);
  }

  const QString id = message.id;
  QCoro::Task<void> starting = _audio.playAudioMessage(
      slice,
      [alive, generation, startFraction, restFraction, id](double p) {
        if (!alive || !alive->_host.isShown() || alive->_playGeneration != generation) return;
        alive->_setPlaying(id, startFraction + p * restFraction);
      },
      [alive, generation] {
        if (!alive || !alive->_host.isShown() || alive->_playGeneration != generation) return;
        alive->_setPlaying(QString(), 0);
      });
  co_await starting;
}

void ChatVoicePlayback::togglePlayAudioMessage(const Message& message) {
  if (!_playingVoiceId.isEmpty() && _playingVoiceId == message.id) {
    stop();
    return;
  }
  playVoice(message, 0);
}

void ChatVoicePlayback::cycleSpeed(const Message& message) {
  if (_playbackSpeed < 1.25) {
    _playbackSpeed = 1.5;
  } else if (_playbackSpeed < 1.75) {
    _playbackSpeed = 2.0;
  } else {
    _playbackSpeed = 1.0;
  }
  Q_EMIT playbackChanged();
  if (!_playingVoiceId.isEmpty() && _playingVoiceId == message.id) {
    playVoice(message, _playbackProgress);
  }
}

void ChatVoicePlayback::stop() {
  ++_playGeneration;
  QCoro::Task<void> stopping = _audio.stopAudioMessagePlayback();
  _setPlaying(QString(), 0);
}

void ChatVoicePlayback::_setPlaying(QString id, double progress) {
  if (_playingVoiceId == id && _playbackProgress == progress) return;
  _playingVoiceId = std::move(id);
  _playbackProgress = progress;
  Q_EMIT playbackChanged();
}

}  // namespace brindamel
