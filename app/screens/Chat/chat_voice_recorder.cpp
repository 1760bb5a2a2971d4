#include "screens/Chat/chat_voice_recorder.h"

#include "screens/Chat/chat_voice_playback.h"
#include "screens/Chat/clock_delay.h"
#include "utils/media_text.h"
#include "utils/voice_codec.h"
#include "utils/worker_task.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>

namespace brindamel {

namespace {

using namespace std::chrono_literals;

const QString kMicrophoneNotice = QStringLiteral("Permita o acesso ao microfone para gravar.");
const QString kNoMicrophoneNotice = QStringLiteral("Nenhum microfone encontrado.");
const QString kTooShortNotice = QStringLiteral("Segure para gravar, solte para enviar.");

}  // namespace

ChatVoiceRecorder::ChatVoiceRecorder(ChatVoiceHost& host, CallAudioService& audio, AudioClock& clock,
                                     ChatVoicePlayback* playback, QObject* parent)
    : QObject(parent),
      _host(host),
      _audio(audio),
      _clock(clock),
      _playback(playback),
      _microphoneListed([] { return !QMediaDevices::defaultAudioInput().isNull(); }) {}

ChatVoiceRecorder::~ChatVoiceRecorder() {
  _recordTimer.reset();
  _unsubscribe();
  // A chat closed mid-recording must not leave the microphone open.
  if (_isRecording) QCoro::Task<void> closing = _audio.stopVoiceRecording();
}

void ChatVoiceRecorder::startVoiceRecording(bool locked) {
  QCoro::Task<void> running = startTask(locked);
}
void ChatVoiceRecorder::cancelVoiceRecording() { QCoro::Task<void> running = cancelTask(); }
void ChatVoiceRecorder::togglePauseRecording() { QCoro::Task<void> running = togglePauseTask(); }
void ChatVoiceRecorder::stopAndSendVoiceRecording() {
  QCoro::Task<void> running = stopAndSendTask();
}

QCoro::Task<void> ChatVoiceRecorder::startTask(bool locked) {
  if (_isRecording) co_return;
  const QPointer<ChatVoiceRecorder> alive(this);
  const std::uint64_t generation = ++_recordingGeneration;
  _stopNotePlayback();
  _recordBuffer.clear();
  _stretchStart = 0;
  _arrivals.clear();
  _recordLevels.clear();
  _recordSeconds = 0;
  _stopwatchTotal = 0ms;
  _startStopwatch();
  _isRecording = true;
  _recordLocked = locked;
  _recordPaused = false;
  _cancelArmed = false;
  _recordDragOffset = QPointF();
  _host.haptic(HapticKind::medium);
  _unsubscribe();
  _micSubscription = _audio.onMicData(this, [this](QByteArray chunk) { onRecordedChunk(chunk); });
  Q_EMIT stateChanged();
  Q_EMIT tickChanged();

  QCoro::Task<bool> starting = _audio.startVoiceRecording();
  const bool started = co_await starting;
  if (!alive) co_return;
  if (_recordingGeneration != generation || !_isRecording) {
    // Cancelled or sent while the microphone was opening: it must not stay open unseen.
    if (started) QCoro::Task<void> closing = _audio.stopVoiceRecording();
    co_return;
  }
  if (started) {
    _pulsing = true;
    _recordTimer = _clock.every(kTick, [this] { _onTick(); });
    Q_EMIT stateChanged();
    co_return;
  }
  _unsubscribe();
  _stopStopwatch();
  _isRecording = false;
  _recordLocked = false;
  Q_EMIT stateChanged();
  // Asking for a permission would mislead when there is no microphone to permit.
  _host.showNotice(_microphoneListed() ? kMicrophoneNotice : kNoMicrophoneNotice, 4s);
}

void ChatVoiceRecorder::_onTick() {
  if (!_host.isShown() || !_isRecording) return;
  const auto elapsed = _stopwatchElapsed();
  if (elapsed < kMaxRecording) {
    _recordSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    Q_EMIT tickChanged();
    return;
  }
  stopAndSendVoiceRecording();
}

void ChatVoiceRecorder::onRecordedChunk(const QByteArray& chunk) {
  if (!_isRecording || _recordPaused) return;
  _recordBuffer.append(chunk);
  _arrivals.push_back({_clock.now(), chunk.size()});
  int peak = 0;
  const auto* data = reinterpret_cast<const uchar*>(chunk.constData());
  for (qsizetype offset = 0; offset + 1 < chunk.size(); offset += 8) {
    peak = std::max(peak, std::abs(static_cast<int>(qFromLittleEndian<qint16>(data + offset))));
  }
  _recordLevels.append(std::clamp(peak / 12000.0, 0.08, 1.0));
  if (_recordLevels.size() > kMaxLevels) _recordLevels.removeFirst();
}

void ChatVoiceRecorder::onRecordDrag(QPointF offset) {
  if (!_isRecording || _recordLocked) return;
  if (offset.y() < -80) {
    _host.haptic(HapticKind::selection);
    _recordLocked = true;
    _recordDragOffset = QPointF();
    _cancelArmed = false;
    Q_EMIT stateChanged();
    return;
  }
  const bool armed = offset.x() < -110;
  if (armed && !_cancelArmed) _host.haptic(HapticKind::selection);
  _recordDragOffset = QPointF(std::min(offset.x(), 0.0), std::min(offset.y(), 0.0));
  _cancelArmed = armed;
  Q_EMIT stateChanged();
}

void ChatVoiceRecorder::onRecordRelease() {
  if (!_isRecording || _recordLocked) return;
  if (_cancelArmed) {
    cancelVoiceRecording();
  } else {
    stopAndSendVoiceRecording();
  }
}

QCoro::Task<void> ChatVoiceRecorder::cancelTask() {
  const QPointer<ChatVoiceRecorder> alive(this);
  ++_recordingGeneration;
  _recordTimer.reset();
  _unsubscribe();
  QCoro::Task<void> stopping = _audio.stopVoiceRecording();
  co_await stopping;
  if (!alive) co_return;
  _stopNotePlayback();
  _stopStopwatch();
  _recordBuffer.clear();
  _pulsing = false;
  _host.haptic(HapticKind::light);
  _isRecording = false;
  _recordLocked = false;
  _recordPaused = false;
  _previewPlaying = false;
  _cancelArmed = false;
  Q_EMIT stateChanged();
}

QCoro::Task<void> ChatVoiceRecorder::togglePauseTask() {
  if (!_isRecording) co_return;
  const QPointer<ChatVoiceRecorder> alive(this);
  const std::uint64_t generation = _recordingGeneration;
  if (!_recordPaused) {
    const auto pausedAt = _clock.now();
    const auto stretchStartedAt = _stopwatchStartedAt.value_or(pausedAt);
    _stopStopwatch();
    QCoro::Task<void> stopping = _audio.stopVoiceRecording();
    co_await stopping;
    if (!alive || _recordingGeneration != generation) co_return;
    _trimStretch(stretchStartedAt, pausedAt);
    _pulsing = false;
    _recordPaused = true;
    Q_EMIT stateChanged();
    co_return;
  }
  _stopNotePlayback();
  QCoro::Task<bool> starting = _audio.startVoiceRecording();
  const bool started = co_await starting;
  if (!alive) co_return;
  if (_recordingGeneration != generation || !_isRecording) {
    if (started) QCoro::Task<void> closing = _audio.stopVoiceRecording();
    co_return;
  }
  if (!started) co_return;  // stays paused, nothing shown
  _stretchStart = _recordBuffer.size();
  _arrivals.clear();
  _startStopwatch();
  _pulsing = true;
  _recordPaused = false;
  _previewPlaying = false;
  Q_EMIT stateChanged();
}

void ChatVoiceRecorder::togglePreviewRecording() {
  if (!_isRecording || !_recordPaused) return;
  if (_previewPlaying) {
    _stopNotePlayback();
    _previewPlaying = false;
    Q_EMIT stateChanged();
    return;
  }
  const QByteArray recorded = _recordBuffer;
  if (recorded.isEmpty()) return;
  _previewPlaying = true;
  Q_EMIT stateChanged();
  const QPointer<ChatVoiceRecorder> alive(this);
  QCoro::Task<void> playing = _audio.playAudioMessage(recorded, {}, [alive] {
    if (!alive || !alive->_previewPlaying) return;
    alive->_previewPlaying = false;
    Q_EMIT alive->stateChanged();
  });
}

QCoro::Task<void> ChatVoiceRecorder::stopAndSendTask() {
  if (!_isRecording) co_return;
  const QPointer<ChatVoiceRecorder> alive(this);
  // Claims the recording: a second send, or a late tick, finds it taken.
  const std::uint64_t generation = ++_recordingGeneration;
  _recordTimer.reset();
  const bool running = !_recordPaused;
  const auto releasedAt = _clock.now();
  const auto stretchStartedAt = _stopwatchStartedAt.value_or(releasedAt);
  if (running) {
    ClockDelay lastChunk(_clock, kLastChunkWait);
    co_await lastChunk;
    if (!alive || _recordingGeneration != generation) co_return;
    // The audio of the hold's last moments may still be on its way in a large piece: the wait
    // ends with the first piece handed over after the release.
    while (_pulsing && !_heardSince(releasedAt) && _clock.now() - releasedAt < kLastAudioWait) {
      ClockDelay more(_clock, kLastChunkWait);
      co_await more;
      if (!alive || _recordingGeneration != generation) co_return;
    }
  }
  _unsubscribe();
  QCoro::Task<void> stopping = _audio.stopVoiceRecording();
  co_await stopping;
  if (!alive || _recordingGeneration != generation) co_return;
  if (running) _trimStretch(stretchStartedAt, releasedAt);
  _stopNotePlayback();
  _stopStopwatch();
  _pulsing = false;

  const QByteArray recorded = std::exchange(_recordBuffer, QByteArray());
  _isRecording = false;
  _recordLocked = false;
  _recordPaused = false;
  _previewPlaying = false;
  _cancelArmed = false;
  Q_EMIT stateChanged();

  if (recorded.size() < kMinimumBytes) {
    _host.showNotice(kTooShortNotice, 1500ms);
    co_return;
  }
  // Tasks are named before they are awaited: this compiler may destroy a temporary inside a
  // co_await expression twice.
  QCoro::Task<QByteArray> encoding = runOnWorker([recorded] { return VoiceCodec::encode(recorded); });
  const QByteArray note = co_await encoding;
  if (!alive || !_host.isShown()) co_return;
  const auto duration = VoiceCodec::durationOf(note);
  const qint64 seconds =
      std::max<qint64>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  const QString caption = QStringLiteral("Mensagem de voz (%1)").arg(formatDuration(seconds));
  try {
    if (note.size() > kInlineLimit) {
      QCoro::Task<void> sending =
          _host.sendAttachment(caption, QStringLiteral("audio"), note, seconds);
      co_await sending;
    } else {
      QCoro::Task<void> sending = _host.sendInline(caption, note, seconds);
      co_await sending;
    }
  } catch (...) {
    // Sending reports its own failures in the chat.
  }
}

void ChatVoiceRecorder::_unsubscribe() {
  if (_micSubscription) disconnect(_micSubscription);
  _micSubscription = {};
}

void ChatVoiceRecorder::_stopNotePlayback() {
  if (_playback) {
    _playback->stop();
  } else {
    QCoro::Task<void> stopping = _audio.stopAudioMessagePlayback();
  }
}

std::chrono::milliseconds ChatVoiceRecorder::_stopwatchElapsed() const {
  if (!_stopwatchStartedAt) return _stopwatchTotal;
  return _stopwatchTotal + (_clock.now() - *_stopwatchStartedAt);
}

bool ChatVoiceRecorder::_heardSince(std::chrono::milliseconds moment) const {
  return !_arrivals.empty() && _arrivals.back().at >= moment;
}

void ChatVoiceRecorder::_trimStretch(std::chrono::milliseconds startedAt, std::chrono::milliseconds endedAt) {
  const auto bytesIn = [](std::chrono::milliseconds span) {
    return qsizetype(std::max<qint64>(0, span.count()) * VoiceCodec::kBytesPerSecond / 1000) / 2 * 2;
  };
  // A piece handed over after the stretch ended holds, at its end, what was recorded since: as
  // much as the time between the end and its arrival.
  qsizetype afterEnd = 0;
  for (const Arrival& arrival : _arrivals) {
    if (arrival.at > endedAt) afterEnd += std::min(arrival.bytes, bytesIn(arrival.at - endedAt));
  }
  _recordBuffer.chop(std::min(afterEnd, _recordBuffer.size() - _stretchStart));
  // What is still longer than the stretch came from before it (a backlog the source kept).
  const qsizetype excess = (_recordBuffer.size() - _stretchStart) - bytesIn(endedAt - startedAt);
  if (excess > 0) _recordBuffer.remove(_stretchStart, excess);
  _arrivals.clear();
}

void ChatVoiceRecorder::_startStopwatch() {
  if (!_stopwatchStartedAt) _stopwatchStartedAt = _clock.now();
}

void ChatVoiceRecorder::_stopStopwatch() {
  _stopwatchTotal = _stopwatchElapsed();
  _stopwatchStartedAt.reset();
}

}  // namespace brindamel
