// The sound devices for real: the wrapper script's PulseAudio server hears on its microphone what
// is played on its speaker, so what the program plays is what it records.
#include "media_platform_support.h"

#include "platform/qt_audio_io.h"
#include "services/call_audio_service.h"
#include "utils/voice_codec.h"

#include "await_task.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <signal.h>

namespace brindamel {
namespace {

using namespace std::chrono_literals;
using testing::await;

// Records everything the microphone hears while it runs.
struct Recording {
  QByteArray pcm;
  int oddChunks = 0;
  AudioIo::ChunkHandler handler() {
    return [this](QByteArray chunk) {
      if (chunk.size() % 2 != 0) ++oddChunks;
      pcm.append(chunk);
    };
  }
};

TEST(QtAudioIo, ToneOnTheSpeakerIsRecordedFromTheMicrophone) {
  QtAudioIo microphone;
  QtAudioIo speaker;
  Recording recording;
  ASSERT_TRUE(await(microphone.startCapture(recording.handler())));

  int ends = 0;
  ASSERT_TRUE(speaker.startPlayback(testing::tonePcm(1.0, 1000, 0.5), [&ends] { ++ends; }));
  ASSERT_TRUE(testing::waitUntil([&] { return ends > 0; }, 5s));
  // The end of the data comes while the server still plays the last moments of it.
  const auto playedAtEnd = speaker.playedTime();
  // The server hands the microphone's audio over late, more so on a busy machine.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return testing::quietAfterLoud(recording.pcm, 0.08) > 0.3; }, 10s));
  microphone.stopCapture();
  const qsizetype recorded = recording.pcm.size();
  testing::spin(200ms);

  EXPECT_EQ(recording.pcm.size(), recorded) << "no chunk after the capture stopped";
  EXPECT_EQ(recording.oddChunks, 0);
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(playedAtEnd.has_value());
  EXPECT_GE(playedAtEnd->count(), 500'000);
  EXPECT_LE(playedAtEnd->count(), 1'050'000);

  const QByteArray tone = testing::loudPart(recording.pcm, 0.08);
  EXPECT_GT(testing::peakLevel(tone), 0.08);
  EXPECT_NEAR(tone.size() / 32000.0, 1.0, 0.1);
  EXPECT_NEAR(testing::zeroCrossingsPerSecond(tone), 2000, 60);
}

// The microphone's audio comes in short pieces, so that what was said just before a release
// reaches the recorder soon after it, not up to a second later.
TEST(QtAudioIo, TheMicrophoneHandsItsAudioOverInShortPieces) {
  QtAudioIo microphone;
  std::vector<qsizetype> pieces;
  qsizetype total = 0;
  ASSERT_TRUE(await(microphone.startCapture([&](QByteArray chunk) {
    pieces.push_back(chunk.size());
    total += chunk.size();
  })));
  ASSERT_TRUE(testing::waitUntil([&] { return total >= 3 * VoiceCodec::kBytesPerSecond / 2; }, 20s));
  microphone.stopCapture();
  // The middle piece, since a busy machine may now and then let a few gather into one.
  std::sort(pieces.begin(), pieces.end());
  const qsizetype middle = pieces[pieces.size() / 2];
  EXPECT_LE(middle, VoiceCodec::kBytesPerSecond / 10) << pieces.size() << " pieces";
}

// Opening a stream waits for the sound server's answer; the UI thread must not. With the server
// held still, the loop keeps turning while the capture starts and a playback begins, and both
// go ahead once the server answers.
TEST(QtAudioIo, StartsWaitingForTheServerLeaveTheLoopTurning) {
  const pid_t server = pid_t(qEnvironmentVariableIntValue("BRINDAMEL_TEST_PULSE_PID"));
  ASSERT_GT(server, 0) << "runs under with_pulseaudio.sh";
  QtAudioIo microphone;
  QtAudioIo speaker;
  // The device lists are read once per process, before the server is held.
  ASSERT_TRUE(await(microphone.startCapture([](QByteArray) {})));
  microphone.stopCapture();
  ASSERT_TRUE(speaker.startPlayback(testing::tonePcm(0.05, 1000, 0.1), [] {}));
  speaker.stopPlayback();

  Recording recording;
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  // Should the start hold this thread, the server is let go from here, late.
  std::mutex lock;
  std::condition_variable wake;
  bool released = false;
  bool watchdogFired = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> held(lock);
    if (!wake.wait_for(held, 20s, [&] { return released; })) watchdogFired = true;
    ::kill(server, SIGCONT);
  });
  const auto release = [&] {
    {
      const std::lock_guard<std::mutex> held(lock);
      released = true;
    }
    wake.notify_all();
    watchdog.join();
  };

  std::optional<bool> started;
  QObject context;
  QCoro::connect(microphone.startCapture(recording.handler()), &context, [&](bool ok) { started = ok; });
  int turns = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&turns] { ++turns; });
  tick.start(10);
  const bool turning = testing::waitUntil([&] { return turns >= 5 || started.has_value(); }, 30s);
  const bool captureWaited = !started.has_value();
  int ends = 0;
  const bool playing = speaker.startPlayback(testing::tonePcm(0.5, 1000, 0.5), [&ends] { ++ends; });
  bool playbackWaited = false;
  {
    const std::lock_guard<std::mutex> held(lock);
    playbackWaited = !watchdogFired;  // the server was still held when the call returned
  }
  release();
  EXPECT_TRUE(turning);
  EXPECT_TRUE(captureWaited) << "the capture's start held the UI thread until the server answered";
  EXPECT_TRUE(playing);
  EXPECT_TRUE(playbackWaited) << "the playback's start held the UI thread until the server answered";
  ASSERT_TRUE(testing::waitUntil([&] { return started.has_value(); }, 30s));
  EXPECT_TRUE(*started);
  EXPECT_TRUE(testing::waitUntil([&] { return ends == 1; }, 30s)) << "the tone plays to its end";
  EXPECT_TRUE(testing::waitUntil([&] { return !testing::loudPart(recording.pcm, 0.08).isEmpty(); }, 10s))
      << "the microphone hears the tone";
  microphone.stopCapture();
}

struct NoteEvents {
  QList<double> progress;
  int completions = 0;
};

TEST(CallAudioServiceOnDevices, NotePlayedIsHeardAndCompletesOnce) {
  CallAudioService service(std::make_unique<QtAudioIo>(), makeSteadyAudioClock());
  QObject subscriber;
  QByteArray heard;
  service.onMicData(&subscriber, [&heard](QByteArray chunk) { heard.append(chunk); });
  ASSERT_TRUE(await(service.startVoiceRecording()));

  // Decoding a note gives its PCM back exactly, so the tone heard is the note's own.
  const QByteArray note = VoiceCodec::encode(testing::tonePcm(0.8, 1000, 0.5));
  NoteEvents events;
  await(service.playAudioMessage(
      note, [&events](double p) { events.progress.append(p); }, [&events] { ++events.completions; }));
  EXPECT_TRUE(service.isPlaying());
  ASSERT_TRUE(testing::waitUntil([&] { return events.completions > 0; }, 5s));
  ASSERT_TRUE(testing::waitUntil([&] { return testing::quietAfterLoud(heard, 0.08) > 0.3; }, 10s));
  testing::spin(200ms);  // room for a second completion, were there one
  await(service.stopVoiceRecording());

  EXPECT_EQ(events.completions, 1);
  EXPECT_FALSE(service.isPlaying());
  ASSERT_GE(events.progress.size(), 3);
  EXPECT_TRUE(std::is_sorted(events.progress.begin(), events.progress.end()));
  EXPECT_EQ(events.progress.last(), 1.0);
  EXPECT_EQ(heard.size() % 2, 0);
  const QByteArray tone = testing::loudPart(heard, 0.08);
  EXPECT_NEAR(tone.size() / 32000.0, 0.8, 0.1);
  EXPECT_NEAR(testing::zeroCrossingsPerSecond(tone), 2000, 60);
}

TEST(CallAudioServiceOnDevices, NewerPlaySilencesTheOlderAndItsCallbacks) {
  CallAudioService service(std::make_unique<QtAudioIo>(), makeSteadyAudioClock());
  QObject subscriber;
  QByteArray heard;
  service.onMicData(&subscriber, [&heard](QByteArray chunk) { heard.append(chunk); });
  ASSERT_TRUE(await(service.startVoiceRecording()));

  NoteEvents older, newer;
  await(service.playAudioMessage(
      testing::tonePcm(3.0, 1000, 0.5), [&older](double p) { older.progress.append(p); },
      [&older] { ++older.completions; }));
  // The server takes a while to start a stream: the older tone must be under way when replaced.
  ASSERT_TRUE(testing::waitUntil([&] { return !testing::loudPart(heard, 0.08).isEmpty(); }, 5s));
  testing::spin(200ms);
  const qsizetype olderCalls = older.progress.size();
  await(service.playAudioMessage(
      testing::tonePcm(0.5, 400, 0.5), [&newer](double p) { newer.progress.append(p); },
      [&newer] { ++newer.completions; }));
  ASSERT_TRUE(testing::waitUntil([&] { return newer.completions > 0; }, 5s));
  // A second of quiet after the newer note: the older one, still sounding, would never give it.
  testing::waitUntil([&] { return testing::quietAfterLoud(heard, 0.08) > 1.0; }, 10s);
  await(service.stopVoiceRecording());

  EXPECT_EQ(older.progress.size(), olderCalls);
  EXPECT_EQ(older.completions, 0);
  EXPECT_EQ(newer.completions, 1);
  // Heard: a little of the older 1 kHz tone, then the newer 400 Hz one, then silence.
  const auto parts = testing::tonesHeard(heard, 0.08);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NEAR(parts[0].hertz, 1000, 50);
  EXPECT_LT(parts[0].seconds, 1.0);
  EXPECT_NEAR(parts[1].hertz, 400, 30);
  EXPECT_NEAR(parts[1].seconds, 0.5, 0.1);
}

// Runs in a child process without a server (see below).
TEST(QtAudioIo, DISABLED_NoServerChild) {
  QtAudioIo audio;
  EXPECT_FALSE(await(audio.startCapture([](QByteArray) {})));
  EXPECT_FALSE(audio.startPlayback(testing::tonePcm(0.1, 1000, 0.5), [] {}));
  EXPECT_FALSE(audio.playedTime().has_value());
}

TEST(QtAudioIo, WithoutServerNothingStarts) {
  // The sound system is looked up once per process, so the case runs in a child pointed at a
  // server that is not there.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/pulse"));
  QProcess child;
  child.setProcessEnvironment(environment);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_also_run_disabled_tests"),
               QStringLiteral("--gtest_filter=QtAudioIo.DISABLED_NoServerChild")});
  ASSERT_TRUE(child.waitForFinished(60'000));
  const QByteArray output = child.readAllStandardOutput();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString() << child.readAllStandardError().toStdString();
  EXPECT_TRUE(output.contains("1 test")) << output.toStdString();
}

}  // namespace
}  // namespace brindamel
