// The microphone with speech processing, against the sound server the wrapper starts for this
// program: its echo canceller feeds on the playback's echo probe, which serves one canceller at
// a time. The leak checker and GStreamer's leak tracer watch what the captures leave at exit.
#include "await_task.h"
#include "platform/webrtc/gst/gst_media_track.h"
#include "platform/webrtc/gst/gst_teardown.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"

#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace brindamel::webrtc::gst {
namespace {

using brindamel::testing::await;

GstStackOptions microphoneOptions() {
  GstStackOptions options;
  options.iceTcp = false;
  options.localAddresses = {QStringLiteral("127.0.0.1")};
  options.silentPlayback = true;
  return options;
}

// The speech processor of a capture, or null when it has none.
GstElement* speechProcessorOf(const MediaTrack& track) {
  const auto* local = dynamic_cast<const GstLocalTrack*>(&track);
  if (!local) return nullptr;
  for (GstElement* element : local->elementsForTesting()) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && QLatin1String(GST_OBJECT_NAME(factory)) == QLatin1String("webrtcdsp")) return element;
  }
  return nullptr;
}

bool cancelsEcho(GstElement* processor) {
  gboolean on = FALSE;
  g_object_get(processor, "echo-cancel", &on, nullptr);
  return on == TRUE;
}

// A voice capture opened while another one of the call still holds the echo probe (the one it
// replaces, or one still going down) starts its canceller only once that one is down. Started
// beside it, the canceller fails its start, the capture with it, and GStreamer's canceller never
// frees the speech processor its failed start had built.
TEST(GstVoice, ASecondVoiceCaptureStartsItsEchoCancellerOnceTheFirstIsDown) {
  ASSERT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
  GstWebRtcStack stack(microphoneOptions());
  std::shared_ptr<MediaTrack> first = await(stack.openMicrophone({}));
  GstElement* firstProcessor = speechProcessorOf(*first);
  ASSERT_NE(firstProcessor, nullptr) << "the microphone has no speech processing";
  EXPECT_TRUE(cancelsEcho(firstProcessor));

  std::shared_ptr<MediaTrack> second;
  std::optional<QString> failure;
  bool done = false;
  QObject context;
  const auto open = [](GstWebRtcStack& stack, std::shared_ptr<MediaTrack>& opened,
                       std::optional<QString>& failure) -> QCoro::Task<void> {
    try {
      opened = co_await stack.openMicrophone({});
    } catch (const WebRtcError& error) {
      failure = QString::fromUtf8(error.what());
    }
  };
  // With no capture going down the open goes as far as it can at once, beside the first capture.
  QCoro::connect(open(stack, second, failure), &context, [&] { done = true; });
  first->stop();
  first.reset();

  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
  ASSERT_TRUE(second) << "the second capture failed: " << failure.value_or(QString()).toStdString();
  GstElement* secondProcessor = speechProcessorOf(*second);
  ASSERT_NE(secondProcessor, nullptr);
  EXPECT_TRUE(cancelsEcho(secondProcessor));
  auto* capture = dynamic_cast<GstLocalTrack*>(second.get());
  EXPECT_TRUE(capture->delivering());

  second->stop();
  EXPECT_TRUE(QTest::qWaitFor([] { return Teardown::pending() == 0; }, 60000));
}

}  // namespace
}  // namespace brindamel::webrtc::gst
