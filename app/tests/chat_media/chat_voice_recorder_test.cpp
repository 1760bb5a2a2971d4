// Recording a voice note: the held, armed, locked, paused and previewing states as the mic's
// gestures move between them, the minimum length, the inline and upload limits, the 600 s limit
// on recorded time, a microphone that opens only after the recording ended, and a note as long as
// the hold from a source that hands its audio over in large pieces.
#include "chat_media_fakes.h"

#include "screens/Chat/chat_voice_playback.h"
#include "screens/Chat/chat_voice_recorder.h"
#include "utils/voice_codec.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

const QString kMicrophoneNotice = QStringLiteral("Permita o acesso ao microfone para gravar.");
const QString kNoMicrophoneNotice = QStringLiteral("Nenhum microfone encontrado.");
const QString kTooShortNotice = QStringLiteral("Segure para gravar, solte para enviar.");

struct Fixture {
  FakeChatHost host;
  FakeAudioIo* io = nullptr;
  VirtualClock* audioClock = nullptr;
  VirtualClock clock;
  std::unique_ptr<CallAudioService> audio;
  std::unique_ptr<ChatVoicePlayback> playback;
  std::unique_ptr<ChatVoiceRecorder> recorder;

  Fixture() {
    auto device = std::make_unique<FakeAudioIo>();
    auto time = std::make_unique<VirtualClock>();
    io = device.get();
    audioClock = time.get();
    audio = std::make_unique<CallAudioService>(std::move(device), std::move(time));
    playback = std::make_unique<ChatVoicePlayback>(host, *audio);
    recorder = std::make_unique<ChatVoiceRecorder>(host, *audio, clock, playback.get());
    recorder->setMicrophoneProbe([this] { return microphoneListed; });
  }
  bool microphoneListed = true;

  void start(bool locked) {
    recorder->startVoiceRecording(locked);
    settle();
  }
  // The microphone hands over `pcm` once the time it lasts has passed.
  void record(const QByteArray& pcm) {
    clock.advance(std::chrono::milliseconds((pcm.size() * 1000 + VoiceCodec::kBytesPerSecond - 1) / VoiceCodec::kBytesPerSecond));
    io->sendChunk(pcm);
  }
  // Sends and lets the last-chunk wait, the encoding and the send run.
  void finishSend() {
    clock.advance(ChatVoiceRecorder::kLastAudioWait);
    settle();
    waitUntil([&] { return !host.sent.empty() || !host.notices.isEmpty(); }, 30s);
    settle();
  }
};

struct Expected {
  bool recording;
  bool locked;
  bool paused;
  bool preview;
  bool armed;
  bool captureOpen;
  size_t sent;
  QStringList notices;
};

void expectState(const Fixture& f, const Expected& e) {
  const ChatVoiceRecorder& r = *f.recorder;
  EXPECT_EQ(r.isRecording(), e.recording);
  EXPECT_EQ(r.recordLocked(), e.locked);
  EXPECT_EQ(r.recordPaused(), e.paused);
  EXPECT_EQ(r.previewPlaying(), e.preview);
  EXPECT_EQ(r.cancelArmed(), e.armed);
  EXPECT_EQ(f.io->captureOpen, e.captureOpen);
  EXPECT_EQ(f.host.sent.size(), e.sent);
  EXPECT_EQ(f.host.notices, e.notices);
}

TEST(ChatVoiceRecorder, GesturesMoveBetweenStates) {
  const QByteArray second = pcmOf(16000);
  const struct Row {
    const char* name;
    std::function<void(Fixture&)> steps;
    Expected expected;
  } rows[] = {
      {"hold", [](Fixture& f) { f.start(false); }, {true, false, false, false, false, true, 0, {}}},
      {"left 110 px does not arm",
       [](Fixture& f) {
         f.start(false);
         f.recorder->onRecordDrag({-110, 0});
       },
       {true, false, false, false, false, true, 0, {}}},
      {"left 111 px arms",
       [](Fixture& f) {
         f.start(false);
         f.recorder->onRecordDrag({-111, 0});
       },
       {true, false, false, false, true, true, 0, {}}},
      {"back disarms",
       [](Fixture& f) {
         f.start(false);
         f.recorder->onRecordDrag({-130, 0});
         f.recorder->onRecordDrag({-40, 10});
       },
       {true, false, false, false, false, true, 0, {}}},
      {"up 80 px does not lock",
       [](Fixture& f) {
         f.start(false);
         f.recorder->onRecordDrag({0, -80});
       },
       {true, false, false, false, false, true, 0, {}}},
      {"up past 80 px locks, even when armed",
       [](Fixture& f) {
         f.start(false);
         f.recorder->onRecordDrag({-130, 0});
         f.recorder->onRecordDrag({-130, -81});
       },
       {true, true, false, false, false, true, 0, {}}},
      {"release when armed cancels",
       [](Fixture& f) {
         f.start(false);
         f.record(pcmOf(16000));
         f.recorder->onRecordDrag({-130, 0});
         f.recorder->onRecordRelease();
         settle();
       },
       {false, false, false, false, false, false, 0, {}}},
      {"release sends",
       [second](Fixture& f) {
         f.start(false);
         f.record(second);
         f.recorder->onRecordRelease();
         f.finishSend();
       },
       {false, false, false, false, false, false, 1, {}}},
      {"a tap locks; release is ignored",
       [](Fixture& f) {
         f.start(true);
         f.recorder->onRecordRelease();
         f.recorder->onRecordDrag({-200, 0});
         settle();
       },
       {true, true, false, false, false, true, 0, {}}},
      {"pause closes the microphone",
       [](Fixture& f) {
         f.start(true);
         f.recorder->togglePauseRecording();
         settle();
       },
       {true, true, true, false, false, false, 0, {}}},
      {"resume opens it again",
       [](Fixture& f) {
         f.start(true);
         f.recorder->togglePauseRecording();
         settle();
         f.recorder->togglePauseRecording();
         settle();
       },
       {true, true, false, false, false, true, 0, {}}},
      {"resume refused stays paused, silently",
       [](Fixture& f) {
         f.start(true);
         f.recorder->togglePauseRecording();
         settle();
         f.io->hasMicrophone = false;
         f.recorder->togglePauseRecording();
         settle();
       },
       {true, true, true, false, false, false, 0, {}}},
      {"preview while paused",
       [second](Fixture& f) {
         f.start(true);
         f.record(second);
         f.recorder->togglePauseRecording();
         settle();
         f.recorder->togglePreviewRecording();
         settle();
       },
       {true, true, true, true, false, false, 0, {}}},
      {"preview ends by itself",
       [second](Fixture& f) {
         f.start(true);
         f.record(second);
         f.recorder->togglePauseRecording();
         settle();
         f.recorder->togglePreviewRecording();
         waitUntil([&] { return f.audio->isPlaying(); });
         f.audioClock->advance(1100ms);
       },
       {true, true, true, false, false, false, 0, {}}},
      {"delete while locked",
       [second](Fixture& f) {
         f.start(true);
         f.record(second);
         f.recorder->cancelVoiceRecording();
         settle();
       },
       {false, false, false, false, false, false, 0, {}}},
      {"microphone refused",
       [](Fixture& f) {
         f.io->hasMicrophone = false;
         f.start(false);
       },
       {false, false, false, false, false, false, 0, {kMicrophoneNotice}}},
      {"no microphone listed",
       [](Fixture& f) {
         f.io->hasMicrophone = false;
         f.microphoneListed = false;
         f.start(false);
       },
       {false, false, false, false, false, false, 0, {kNoMicrophoneNotice}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.steps(f);
    expectState(f, row.expected);
  }
}

TEST(ChatVoiceRecorder, SendsByLength) {
  // Encoded size is 8 + ceil(samples / 2): 614,400 bytes hold 1,228,784 samples.
  const struct Row {
    const char* name;
    qsizetype pcmBytes;
    bool closeWhileEncoding;
    QStringList notices;
    size_t sent;
    bool asAttachment;
    QString caption;
    qint64 seconds;
    qsizetype noteBytes;
  } rows[] = {
      {"under half a second", 15998, false, {kTooShortNotice}, 0, false, {}, 0, 0},
      {"half a second, one second shown", 16000, false, {}, 1, false,
       QStringLiteral("Mensagem de voz (0:01)"), 1, 4008},
      {"largest inline note", 2 * 1228784, false, {}, 1, false,
       QStringLiteral("Mensagem de voz (1:16)"), 76, 614400},
      {"one byte more is uploaded", 2 * 1228785, false, {}, 1, true,
       QStringLiteral("Mensagem de voz (1:16)"), 76, 614401},
      {"chat closed while encoding", 64000, true, {}, 0, false, {}, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.start(false);
    f.record(pcmOf(row.pcmBytes / 2));
    f.recorder->stopAndSendVoiceRecording();
    if (row.closeWhileEncoding) f.host.shown = false;
    f.clock.advance(ChatVoiceRecorder::kLastChunkWait);
    if (row.closeWhileEncoding) {
      waitUntil([&] { return false; }, 300ms);
    } else {
      f.finishSend();
    }
    EXPECT_EQ(f.host.notices, row.notices);
    if (!f.host.notices.isEmpty()) {
      EXPECT_EQ(f.host.noticeDurations.front(), 1500ms);
    }
    ASSERT_EQ(f.host.sent.size(), row.sent);
    EXPECT_FALSE(f.recorder->isRecording());
    if (row.sent == 0) continue;
    const auto& sent = f.host.sent.front();
    EXPECT_EQ(sent.asAttachment, row.asAttachment);
    EXPECT_EQ(sent.type, QStringLiteral("audio"));
    EXPECT_EQ(sent.name, row.caption);
    EXPECT_EQ(sent.seconds, row.seconds);
    EXPECT_EQ(sent.bytes.size(), row.noteBytes);
    EXPECT_EQ(VoiceCodec::durationOf(sent.bytes),
              std::chrono::microseconds(row.pcmBytes / 2 * 1'000'000 / VoiceCodec::kSampleRate));
  }
}

TEST(ChatVoiceRecorder, SendsAtSixHundredSecondsOfRecordedTime) {
  Fixture f;
  f.start(true);
  f.io->sendChunk(pcmOf(32000));
  f.clock.advance(300s);
  EXPECT_EQ(f.recorder->recordSeconds(), 300);
  f.recorder->togglePauseRecording();
  settle();
  f.clock.advance(400s);  // paused time does not count
  f.recorder->togglePauseRecording();
  settle();
  f.clock.advance(299s + 800ms);
  EXPECT_EQ(f.recorder->recordSeconds(), 599);
  EXPECT_TRUE(f.host.sent.empty());
  EXPECT_TRUE(f.recorder->isRecording());

  f.clock.advance(200ms);
  f.finishSend();
  ASSERT_EQ(f.host.sent.size(), 1u);
  EXPECT_FALSE(f.recorder->isRecording());
  EXPECT_FALSE(f.io->captureOpen);
  EXPECT_EQ(f.clock.liveTickers(), 0);
}

TEST(ChatVoiceRecorder, MicrophoneOpeningAfterTheRecordingEndedIsClosed) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "released early");
    Fixture f;
    f.io->holdCaptureStart = true;
    f.recorder->startVoiceRecording(false);
    settle();
    if (cancel) {
      f.recorder->cancelVoiceRecording();
    } else {
      f.recorder->onRecordRelease();
      f.clock.advance(ChatVoiceRecorder::kLastChunkWait);
    }
    settle();
    f.io->releaseCapture();
    ASSERT_TRUE(waitUntil([&] { return f.io->captureStartsAnswered == 1; }));
    settle();
    EXPECT_FALSE(f.io->captureOpen);
    EXPECT_FALSE(f.recorder->isRecording());
    EXPECT_FALSE(f.recorder->pulsing());
    EXPECT_EQ(f.clock.liveTickers(), 0);
    // Too short to send, said once at most; never the microphone notice.
    EXPECT_FALSE(f.host.notices.contains(kMicrophoneNotice));
  }
}

// The source hands its audio over a second at a time, each piece a second after the audio in it
// began: the note keeps what was recorded between press and release, within 100 ms, wherever the
// release falls among the pieces, and a backlog handed over with the first piece stays out.
TEST(ChatVoiceRecorder, TheNoteLastsAsLongAsTheHold) {
  const struct Row {
    const char* name;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds backlog;
  } rows[] = {
      {"released just before a piece", 2900ms, 0ms},
      {"released just after a piece", 3100ms, 0ms},
      {"released mid-piece", 1900ms, 0ms},
      {"a second of backlog in the first piece", 2500ms, 1000ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.start(false);
    std::chrono::milliseconds now{0};
    const auto advanceTo = [&](std::chrono::milliseconds moment) {
      f.clock.advance(moment - now);
      now = moment;
      settle();
    };
    std::chrono::milliseconds piece = 1000ms;
    const auto handOver = [&] {
      advanceTo(piece);
      const std::chrono::milliseconds length = piece == 1000ms ? 1000ms + row.backlog : 1000ms;
      f.io->sendChunk(pcmOf(length.count() * VoiceCodec::kSampleRate / 1000));
      piece += 1000ms;
    };
    while (piece <= row.hold) handOver();
    advanceTo(row.hold);
    f.recorder->onRecordRelease();
    settle();
    // The source goes on until it is closed.
    while (f.io->captureOpen && piece <= row.hold + 3000ms) handOver();
    advanceTo(now + ChatVoiceRecorder::kLastAudioWait);
    ASSERT_TRUE(waitUntil([&] { return !f.host.sent.empty() || !f.host.notices.isEmpty(); }, 30s));
    ASSERT_EQ(f.host.sent.size(), 1u) << f.host.notices.join(u'|').toStdString();
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(VoiceCodec::durationOf(f.host.sent.front().bytes));
    EXPECT_NEAR(double(length.count()), double(row.hold.count()), 100.0);
    EXPECT_FALSE(f.io->captureOpen);
  }
}

TEST(ChatVoiceRecorder, LevelsReadEveryFourthSampleAndKeepTheLast160) {
  Fixture f;
  f.start(false);
  QByteArray loudOffGrid = pcmOf(64, 0);
  loudOffGrid[2] = 0x30;  // sample 1 = 12336: not read
  loudOffGrid[3] = 0x30;
  f.io->sendChunk(loudOffGrid);
  QByteArray half = pcmOf(64, 0);
  qToLittleEndian<qint16>(-6000, half.data() + 8);  // sample 4 is read
  f.io->sendChunk(half);
  f.io->sendChunk(pcmOf(64, 32000));
  f.clock.advance(ChatVoiceRecorder::kTick);
  const QList<double> expected{0.08, 0.5, 1.0};
  EXPECT_EQ(f.recorder->recordLevels(), expected);

  for (int i = 0; i < 200; ++i) f.io->sendChunk(pcmOf(8, static_cast<qint16>(i * 100)));
  f.clock.advance(ChatVoiceRecorder::kTick);
  ASSERT_EQ(f.recorder->recordLevels().size(), 160);
  // 203 levels: the three above and the first 40 of these are gone.
  EXPECT_DOUBLE_EQ(f.recorder->recordLevels().front(), 4000 / 12000.0);
  EXPECT_DOUBLE_EQ(f.recorder->recordLevels().back(), 1.0);
}

}  // namespace
}  // namespace brindamel::testing
