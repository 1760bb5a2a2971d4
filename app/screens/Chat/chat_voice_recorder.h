// ChatVoiceRecorder: recording a voice note from the chat's input bar (held, locked, paused,
// previewed), its live levels and timer, the 600 s limit, and sending the encoded note inline or,
// when large, as an uploaded attachment.
#pragma once

#include "screens/Chat/chat_voice_host.h"
#include "services/call_audio_service.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindamel {

class ChatVoicePlayback;

// UI thread only. The QML-facing operations start their work and return; the properties change
// as each step lands.
class ChatVoiceRecorder final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the chat screen")
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY stateChanged)
  Q_PROPERTY(bool recordLocked READ recordLocked NOTIFY stateChanged)
  Q_PROPERTY(bool recordPaused READ recordPaused NOTIFY stateChanged)
  Q_PROPERTY(bool previewPlaying READ previewPlaying NOTIFY stateChanged)
  Q_PROPERTY(bool cancelArmed READ cancelArmed NOTIFY stateChanged)
  Q_PROPERTY(bool pulsing READ pulsing NOTIFY stateChanged)
  Q_PROPERTY(QPointF recordDragOffset READ recordDragOffset NOTIFY stateChanged)
  // Both change on the 200 ms tick only, not per chunk.
  Q_PROPERTY(int recordSeconds READ recordSeconds NOTIFY tickChanged)
  Q_PROPERTY(QList<double> recordLevels READ recordLevels NOTIFY tickChanged)

 public:
  static constexpr std::chrono::milliseconds kTick{200};
  static constexpr std::chrono::seconds kMaxRecording{600};
  static constexpr std::chrono::milliseconds kLastChunkWait{100};
  // How long a release waits at most for the audio that reaches it, for a source that hands its
  // audio over in large pieces; checked every kLastChunkWait.
  static constexpr std::chrono::milliseconds kLastAudioWait{1500};
  // Half a second of PCM16.
  static constexpr qsizetype kMinimumBytes = 16000;
  // Larger encoded notes go as uploaded attachments (about 76.8 s).
  static constexpr qsizetype kInlineLimit = 614400;
  static constexpr int kMaxLevels = 160;

  // `playback` (may be null) is the chat's note playback, stopped when a recording starts.
  ChatVoiceRecorder(ChatVoiceHost& host, CallAudioService& audio, AudioClock& clock,
                    ChatVoicePlayback* playback, QObject* parent = nullptr);
  ~ChatVoiceRecorder() override;

  bool isRecording() const { return _isRecording; }
  bool recordLocked() const { return _recordLocked; }
  bool recordPaused() const { return _recordPaused; }
  bool previewPlaying() const { return _previewPlaying; }
  bool cancelArmed() const { return _cancelArmed; }
  bool pulsing() const { return _pulsing; }
  QPointF recordDragOffset() const { return _recordDragOffset; }
  int recordSeconds() const { return _recordSeconds; }
  QList<double> recordLevels() const { return _recordLevels; }

  // A hold of the mic (not locked) or a tap on it (locked).
  Q_INVOKABLE void startVoiceRecording(bool locked = false);
  // Each move of a held mic, from the point where the hold began.
  Q_INVOKABLE void onRecordDrag(QPointF offset);
  Q_INVOKABLE void onRecordRelease();
  Q_INVOKABLE void cancelVoiceRecording();
  Q_INVOKABLE void togglePauseRecording();
  Q_INVOKABLE void togglePreviewRecording();
  Q_INVOKABLE void stopAndSendVoiceRecording();

  // The same operations, completing when their last step has run.
  QCoro::Task<void> startTask(bool locked);
  QCoro::Task<void> cancelTask();
  QCoro::Task<void> togglePauseTask();
  QCoro::Task<void> stopAndSendTask();

  // Each microphone chunk while subscribed.
  void onRecordedChunk(const QByteArray& chunk);

  // Whether the system lists a default microphone; asked when capture fails, to tell a missing
  // microphone from a refused one. The sound devices' own answer unless given.
  void setMicrophoneProbe(std::function<bool()> probe) { _microphoneListed = std::move(probe); }

 Q_SIGNALS:
  void stateChanged();
  void tickChanged();

 private:
  void _onTick();
  void _unsubscribe();
  void _stopNotePlayback();
  std::chrono::milliseconds _stopwatchElapsed() const;
  void _startStopwatch();
  void _stopStopwatch();
  bool _heardSince(std::chrono::milliseconds moment) const;
  void _trimStretch(std::chrono::milliseconds startedAt, std::chrono::milliseconds endedAt);

  ChatVoiceHost& _host;
  CallAudioService& _audio;
  AudioClock& _clock;
  ChatVoicePlayback* _playback;
  std::function<bool()> _microphoneListed;

  bool _isRecording = false;
  bool _recordLocked = false;
  bool _recordPaused = false;
  bool _previewPlaying = false;
  bool _cancelArmed = false;
  bool _pulsing = false;
  std::unique_ptr<AudioClock::Ticker> _recordTimer;
  int _recordSeconds = 0;
  QByteArray _recordBuffer;
  QPointF _recordDragOffset;
  QList<double> _recordLevels;
  QMetaObject::Connection _micSubscription;
  // Recorded time: what earlier runs added, and the start of the running one.
  std::chrono::milliseconds _stopwatchTotal{0};
  std::optional<std::chrono::milliseconds> _stopwatchStartedAt;
  // The running stretch of recording (from the press or a resume): where its audio begins in the
  // buffer, and when each of its chunks arrived with its size. A source may hand over audio from
  // before the stretch or after its end; these tell which end of the stretch it lies at.
  struct Arrival {
    std::chrono::milliseconds at;
    qsizetype bytes;
  };
  qsizetype _stretchStart = 0;
  std::vector<Arrival> _arrivals;
  // Raised by every start, cancel and send, so that a start still waiting for the microphone
  // when the recording ended does not revive it.
  std::uint64_t _recordingGeneration = 0;
};

}  // namespace brindamel
