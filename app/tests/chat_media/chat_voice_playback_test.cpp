// Playing voice notes in the chat: where a play starts (seek, far end, after a pause), the speed
// shared by the chat, late results of an older play, notes without audio, and the waveform
// computed once per note.
#include "chat_media_fakes.h"

#include "screens/Chat/chat_voice_playback.h"
#include "screens/Chat/chat_voice_recorder.h"
#include "utils/voice_codec.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  FakeChatHost host;
  VirtualClock* audioClock = nullptr;
  std::unique_ptr<CallAudioService> audio;
  std::unique_ptr<ChatVoicePlayback> playback;

  Fixture() {
    auto time = std::make_unique<VirtualClock>();
    audioClock = time.get();
    audio = std::make_unique<CallAudioService>(std::make_unique<FakeAudioIo>(), std::move(time));
    playback = std::make_unique<ChatVoicePlayback>(host, *audio);
  }
  // Plays and waits until the note reached the (clock-driven) speaker.
  void play(const Message& message, double from) {
    playback->playVoice(message, from);
    ASSERT_TRUE(waitUntil([&] { return audio->isPlaying(); }));
  }
  double progressAfter(std::chrono::milliseconds elapsed) {
    audioClock->advance(elapsed);
    return playback->playbackProgress();
  }
};

TEST(ChatVoicePlayback, StartsWhereAskedAtTheChatsSpeed) {
  // A 10 s note; the progress some time after it began, or -1 when it has ended.
  const struct Row {
    const char* name;
    double from;
    int speedSteps;  // cycles before playing: 0 → 1×, 1 → 1.5×, 2 → 2×
    std::chrono::milliseconds elapsed;
    double progress;
  } rows[] = {
      {"from the start", 0, 0, 1000ms, 0.1},
      {"seek to 40 %", 0.4, 0, 1000ms, 0.5},
      {"98 % has 200 ms left", 0.98, 0, 100ms, 0.99},
      {"far end plays the last 10 ms", 1.0, 0, 100ms, -1},
      {"twice as fast", 0, 2, 1000ms, 0.2},
      {"twice as fast from half way", 0.5, 2, 1000ms, 0.7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const Message note = voiceMessage(QStringLiteral("n1"));
    f.host.media[note.id] = VoiceCodec::encode(pcmOf(160000));
    for (int i = 0; i < row.speedSteps; ++i) f.playback->cycleSpeed(voiceMessage("other"));
    f.play(note, row.from);
    EXPECT_EQ(f.playback->playingVoiceId(), note.id);
    EXPECT_DOUBLE_EQ(f.playback->playbackProgress(), row.from);
    const double progress = f.progressAfter(row.elapsed);
    if (row.progress < 0) {
      EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
      EXPECT_EQ(progress, 0);
    } else {
      EXPECT_EQ(f.playback->playingVoiceId(), note.id);
      EXPECT_NEAR(progress, row.progress, 0.011);
    }
  }
}

TEST(ChatVoicePlayback, SpeedChangeRestartsThePlayingNoteInPlace) {
  Fixture f;
  const Message note = voiceMessage(QStringLiteral("n1"));
  f.host.media[note.id] = VoiceCodec::encode(pcmOf(160000));
  f.play(note, 0);
  EXPECT_NEAR(f.progressAfter(3000ms), 0.3, 0.011);
  const int loadsBefore = f.host.loads;
  f.playback->cycleSpeed(note);
  ASSERT_TRUE(waitUntil([&] { return f.host.loads > loadsBefore && f.audio->isPlaying(); }));
  settle();
  EXPECT_DOUBLE_EQ(f.playback->playbackSpeed(), 1.5);
  // 7 s left at 1.5× last 4.67 s: one second moves 0.15.
  EXPECT_NEAR(f.progressAfter(1000ms), 0.45, 0.011);
  // 1.5 → 2 → 1.
  f.playback->cycleSpeed(voiceMessage("other"));
  f.playback->cycleSpeed(voiceMessage("other"));
  EXPECT_DOUBLE_EQ(f.playback->playbackSpeed(), 1.0);
}

TEST(ChatVoicePlayback, PauseThenPlayStartsFromTheBeginning) {
  Fixture f;
  const Message note = voiceMessage(QStringLiteral("n1"));
  f.host.media[note.id] = VoiceCodec::encode(pcmOf(32000));
  f.play(note, 0);
  f.progressAfter(1000ms);
  f.playback->togglePlayAudioMessage(note);
  EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
  EXPECT_EQ(f.playback->playbackProgress(), 0);
  EXPECT_FALSE(f.audio->isPlaying());
  f.playback->togglePlayAudioMessage(note);
  ASSERT_TRUE(waitUntil([&] { return f.audio->isPlaying(); }));
  EXPECT_NEAR(f.progressAfter(500ms), 0.25, 0.011);
  // To the end: the mark clears.
  f.progressAfter(2000ms);
  EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
  EXPECT_EQ(f.playback->playbackProgress(), 0);
}

TEST(ChatVoicePlayback, NotesWithoutAudio) {
  const struct Row {
    const char* name;
    std::optional<QByteArray> media;
    QStringList notices;
  } rows[] = {
      {"nothing stored", std::nullopt, {QStringLiteral("Áudio expirado ou sem dados de reprodução.")}},
      {"empty", QByteArray(), {QStringLiteral("Áudio expirado ou sem dados de reprodução.")}},
      // A header with no payload decodes to nothing: the note must not stay marked as playing.
      {"decodes to under 2 bytes", QByteArray("QZA1\x00\x00\x00\x00", 8), {}},
      {"one byte of raw audio", QByteArray(1, '\x01'), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const Message note = voiceMessage(QStringLiteral("n1"));
    if (row.media) f.host.media[note.id] = *row.media;
    f.playback->playVoice(note, 0);
    waitUntil([&] { return false; }, 200ms);
    EXPECT_EQ(f.host.notices, row.notices);
    EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
    EXPECT_FALSE(f.audio->isPlaying());
  }
}

TEST(ChatVoicePlayback, LateResultsOfAnOlderPlayAreDropped) {
  Fixture f;
  const Message first = voiceMessage(QStringLiteral("first"));
  const Message second = voiceMessage(QStringLiteral("second"));
  f.host.media[first.id] = VoiceCodec::encode(pcmOf(32000));
  f.host.media[second.id] = VoiceCodec::encode(pcmOf(64000));
  f.host.holdLoads = true;
  f.playback->playVoice(first, 0);
  settle();
  f.playback->stop();
  f.host.releaseLoads();
  waitUntil([&] { return false; }, 200ms);
  EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
  EXPECT_FALSE(f.audio->isPlaying());

  // A newer play silences the older one and its callbacks.
  f.play(first, 0);
  f.play(second, 0);
  f.progressAfter(1000ms);
  EXPECT_EQ(f.playback->playingVoiceId(), second.id);
  EXPECT_NEAR(f.playback->playbackProgress(), 0.25, 0.011);

  // A recording starting stops the note and clears its mark.
  VirtualClock clock;
  ChatVoiceRecorder recorder(f.host, *f.audio, clock, f.playback.get());
  recorder.startVoiceRecording(false);
  settle();
  EXPECT_TRUE(f.playback->playingVoiceId().isEmpty());
  EXPECT_FALSE(f.audio->isPlaying());
  recorder.cancelVoiceRecording();
  settle();
}

TEST(ChatVoicePlayback, WaveformIsComputedOncePerNote) {
  Fixture f;
  const Message note = voiceMessage(QStringLiteral("n1"));
  const Message missing = voiceMessage(QStringLiteral("gone"));
  f.host.media[note.id] = VoiceCodec::encode(pcmOf(32000));
  const QList<double> placeholder(VoiceCodec::kWaveformBars, VoiceWaveform::kPlaceholderBar);
  // Watched before the first ask.
  QSignalSpy computed(f.playback.get(), &ChatVoicePlayback::waveformsChanged);
  EXPECT_EQ(f.playback->waveformFor(note), placeholder);
  EXPECT_EQ(f.playback->waveformFor(missing), placeholder);
  // The bars come when the worker has computed them, however long a busy machine takes.
  ASSERT_TRUE(waitUntil([&] { return !computed.isEmpty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(f.playback->waveformRevision(), 1);
  const QList<double> bars = f.playback->waveformFor(note);
  EXPECT_EQ(bars, VoiceCodec::waveform(pcmOf(32000), VoiceCodec::kWaveformBars));
  EXPECT_EQ(f.playback->waveformFor(missing), placeholder);
  EXPECT_EQ(f.host.loads, 2);
  EXPECT_EQ(computed.size(), 1);
}

// A view's binding asks for the bars: what the ask starts never changes them before the ask has
// returned, or the binding would be told of a change while it is still being evaluated (a
// binding loop). Short notes on an idle pool are where a worker could answer first.
TEST(ChatVoicePlayback, AskingForBarsNeverAnswersBeforeTheAskReturns) {
  Fixture f;
  QSignalSpy computed(f.playback.get(), &ChatVoicePlayback::waveformsChanged);
  constexpr int kNotes = 40;
  for (int i = 0; i < kNotes; ++i) {
    const Message note = voiceMessage(QStringLiteral("curta%1").arg(i));
    f.host.media[note.id] = pcmOf(64);
    f.playback->waveformFor(note);
    ASSERT_TRUE(computed.isEmpty()) << "note " << i << ": the bars changed while they were asked for";
    ASSERT_TRUE(waitUntil([&] { return computed.size() == 1; }, std::chrono::seconds(60))) << i;
    computed.clear();
  }
  EXPECT_EQ(f.playback->waveformRevision(), kNotes);
}

}  // namespace
}  // namespace brindamel::testing
