// ChatVoicePlayback: the chat's voice-note playback (one note at a time, a progress line, seeking,
// one speed of 1×, 1.5× or 2× for the whole chat) and the waveform bars of each note.
#pragma once

#include "screens/Chat/chat_voice_host.h"
#include "services/call_audio_service.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>

namespace brindamel {

// UI thread only. `_playGeneration` is raised by every play and stop, so that every late result
// of an earlier play (loaded media, decoded or sped-up audio, progress, completion) is dropped.
class ChatVoicePlayback final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by the chat screen")
  Q_PROPERTY(QString playingVoiceId READ playingVoiceId NOTIFY playbackChanged)
  Q_PROPERTY(double playbackProgress READ playbackProgress NOTIFY playbackChanged)
  Q_PROPERTY(double playbackSpeed READ playbackSpeed NOTIFY playbackChanged)
  // Raised whenever a note's waveform arrives, so that bubbles ask for their bars again.
  Q_PROPERTY(int waveformRevision READ waveformRevision NOTIFY waveformsChanged)

 public:
  ChatVoicePlayback(ChatVoiceHost& host, CallAudioService& audio, QObject* parent = nullptr);
  ~ChatVoicePlayback() override;

  QString playingVoiceId() const { return _playingVoiceId; }
  double playbackProgress() const { return _playbackProgress; }
  double playbackSpeed() const { return _playbackSpeed; }
  int waveformRevision() const { return _waveformRevision; }

  // The note's 160 bars once known; placeholder bars meanwhile (the first call starts the one
  // computation of the note's bars for the life of this object).
  QList<double> waveformFor(const Message& message);

  // Plays the note from `from` (0…1 of its length; 1 plays from 99.9 %).
  void playVoice(const Message& message, double from = 0);
  // Pause is a stop: a later play starts from the beginning.
  void togglePlayAudioMessage(const Message& message);
  // 1 → 1.5 → 2 → 1; the playing note restarts where it is at the new speed.
  void cycleSpeed(const Message& message);
  // Silences the playing note and clears its mark; a recording starting or the chat closing.
  void stop();

  // Completes when the play has reached the speaker, been refused or been dropped as stale.
  QCoro::Task<void> playVoiceTask(Message message, double from);

 Q_SIGNALS:
  void playbackChanged();
  void waveformsChanged();

 private:
  QCoro::Task<void> _computeWaveform(Message message);
  void _setPlaying(QString id, double progress);

  ChatVoiceHost& _host;
  CallAudioService& _audio;

  QString _playingVoiceId;
  double _playbackProgress = 0;
  double _playbackSpeed = 1.0;
  std::uint64_t _playGeneration = 0;
  QString _decodedVoiceId;
  QByteArray _decodedVoicePcm;

  QHash<QString, QList<double>> _waveformCache;
  QSet<QString> _waveformPending;
  int _waveformRevision = 0;
};

}  // namespace brindamel
