// A GStreamer promise awaited on the UI thread: its reply, its error, and a promise that is
// freed with no reply at all (an element shutting down), which must fail the wait rather than
// hand back a result that was never set.
#include "platform/webrtc/gst/gst_support.h"
#include "platform/webrtc/webrtc_types.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace brindamel::webrtc::gst {
namespace {

// The error the wait ended with; nullopt when it gave a reply. Caught inside a coroutine: a
// blocking wait on a task that throws never returns.
std::optional<QString> failureOf(std::function<void(GstPromise*)> start) {
  return QCoro::waitFor([](std::function<void(GstPromise*)> start) -> QCoro::Task<std::optional<QString>> {
    try {
      (void)co_await awaitPromise(std::move(start));
    } catch (const WebRtcError& error) {
      co_return QString::fromUtf8(error.what());
    }
    co_return std::nullopt;
  }(std::move(start)));
}

TEST(GstPromiseTest, RepliesErrorsAndAPromiseFreedWithoutReply) {
  const StructurePtr reply = QCoro::waitFor(awaitPromise([](GstPromise* promise) {
    gst_promise_reply(promise, gst_structure_new("resposta", "n", G_TYPE_INT, 7, nullptr));
  }));
  ASSERT_TRUE(reply);
  int n = 0;
  EXPECT_TRUE(gst_structure_get_int(reply.get(), "n", &n));
  EXPECT_EQ(n, 7);

  EXPECT_TRUE(failureOf([](GstPromise* promise) { gst_promise_interrupt(promise); }));

  // The caller's reference is the last one: the promise goes unanswered. GStreamer warns about
  // it; the wait must end in an error all the same.
  EXPECT_EQ(failureOf([](GstPromise*) {}), QStringLiteral("operação interrompida"));
}

}  // namespace
}  // namespace brindamel::webrtc::gst
