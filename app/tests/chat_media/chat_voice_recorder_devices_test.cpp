// Recording a voice note through the real sound devices: the wrapper script's PulseAudio server
// plays a tone into its microphone while the mic is held, and the note sent lasts as the hold did.
#include "chat_media_fakes.h"

#include "platform/qt_audio_io.h"
#include "screens/Chat/chat_voice_recorder.h"
#include "utils/voice_codec.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

QByteArray tone(std::chrono::milliseconds length) {
  const qsizetype samples = length.count() * VoiceCodec::kSampleRate / 1000;
  QByteArray pcm(samples * 2, Qt::Uninitialized);
  for (qsizetype i = 0; i < samples; ++i) {
    const auto value = static_cast<qint16>(8000 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / VoiceCodec::kSampleRate));
    pcm[2 * i] = char(value & 0xFF);
    pcm[2 * i + 1] = char((value >> 8) & 0xFF);
  }
  return pcm;
}

// Held for a time, the note lasts that time within 100 ms, counted from the microphone's first
// audio (a busy sound server may take a while to start a stream; that is not the recorder's to
// make up) to the release.
TEST(ChatVoiceRecorderOnDevices, TheNoteLastsAsTheHold) {
  FakeChatHost host;
  CallAudioService audio(std::make_unique<QtAudioIo>(), makeSteadyAudioClock());
  const std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  ChatVoiceRecorder recorder(host, audio, *clock, nullptr);
  // Something to hear for the whole of both holds.
  QtAudioIo speaker;
  ASSERT_TRUE(speaker.startPlayback(tone(30s), [] {}));
  QElapsedTimer held;
  QObject listener;
  audio.onMicData(&listener, [&](const QByteArray&) {
    if (!held.isValid()) held.start();
  });

  for (const std::chrono::milliseconds hold : {1900ms, 2900ms}) {
    SCOPED_TRACE(hold.count());
    host.sent.clear();
    host.notices.clear();
    held.invalidate();
    recorder.startVoiceRecording(false);
    ASSERT_TRUE(waitUntil([&] { return held.isValid(); }, 30s));
    // The hold itself: the user keeps the button down this long.
    waitUntil([&] { return held.elapsed() >= hold.count(); }, hold + 1s);
    const qint64 heldMs = held.elapsed();
    recorder.onRecordRelease();
    ASSERT_TRUE(waitUntil([&] { return !host.sent.empty() || !host.notices.isEmpty(); }, 20s));
    ASSERT_EQ(host.sent.size(), 1u) << host.notices.join(u'|').toStdString();
    const auto length = std::chrono::duration_cast<std::chrono::milliseconds>(VoiceCodec::durationOf(host.sent.front().bytes));
    EXPECT_NEAR(double(length.count()), double(heldMs), 100.0);
  }
  speaker.stopPlayback();
}

}  // namespace
}  // namespace brindamel::testing
