// The video preview before sending: the size and length under the title, the result as sent, the
// view-once switch, and leaving without a result.
#include "compose_test_support.h"
#include "media_platform_support.h"

#include "screens/Media/chat_media_composer.h"
#include "screens/Media/video_send_preview_state.h"
#include "utils/video_helper.h"
#include "widgets/snack_bars.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// The name and the bytes go in before the state is handed out, because together they make its
// thumbnail key: the file name, then the byte count.
std::unique_ptr<VideoSendPreviewState> preview(const QString& name, const QByteArray& bytes, const QString& caption) {
  auto state = std::make_unique<VideoSendPreviewState>();
  state->setFileName(name);
  state->setVideoBytes(bytes);
  state->setInitialCaption(caption);
  return state;
}

TEST(VideoSendPreview, ShowsTheSizeAndTheLengthOnceOneIsKnown) {
  // 1,500,000 bytes divided by 1,048,576 is 1.43, hence the "1.4 MB" in each expected subtitle.
  const QByteArray video(1'500'000, '\x01');
  struct Case {
    const char* name;
    QString fileName;
    std::optional<int> knownLength;  // a record already cached under the preview's key
    QString subtitle;
    std::optional<int> sentLength;
  };
  const Case cases[] = {
      {"no length is learned", QStringLiteral("praia.mp4"), std::nullopt, QStringLiteral("1.4 MB"), std::nullopt},
      {"a known length", QStringLiteral("festa.mp4"), 75, QStringLiteral("1.4 MB · 1:15"), 75},
      {"a length of 0 is no length", QStringLiteral("zero.mp4"), 0, QStringLiteral("1.4 MB"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is seeded before the preview exists, so that the preview can find it under the
    // same key. Each case has its own file name, which keeps one case's cached record out of the
    // next: "festa.mp4" gives preview_festa.mp4_1500000.
    if (c.knownLength) {
      const QString key = QStringLiteral("preview_") + c.fileName + QStringLiteral("_1500000");
      auto cached = VideoHelper::getThumbnail(key, video, *c.knownLength);
      ASSERT_TRUE(waitUntil([&] { return cached.isFinished(); }, 5s));
    }
    auto state = preview(c.fileName, video, QStringLiteral("  férias  "));
    EXPECT_EQ(state->thumbnailKey(), QStringLiteral("preview_") + c.fileName + QStringLiteral("_1500000"));
    // Gives a cached length time to reach the state before the subtitle is read; 75 seconds then
    // shows as 1:15.
    spin(100ms);
    EXPECT_EQ(state->subtitle(), c.subtitle);
    QSignalSpy finished(state.get(), &VideoSendPreviewState::finished);
    state->send();
    ASSERT_EQ(finished.count(), 1);
    const auto result = ChatMediaComposerResult::fromVariant(finished.at(0).at(0));
    ASSERT_TRUE(result);
    // A cached 0 must come out as no value, so that the receiver is not told of a video lasting 0
    // seconds.
    EXPECT_EQ(result->durationSeconds, c.sentLength);
    EXPECT_EQ(result->caption, QStringLiteral("férias"));
    EXPECT_EQ(result->bytes, video);  // unchanged
    EXPECT_FALSE(result->viewOnce);
    state->send();  // closed: nothing more
    EXPECT_EQ(finished.count(), 1);
  }
}

TEST(VideoSendPreview, ViewOnceAndLeaving) {
  SnackBars& bars = SnackBars::instance();
  auto state = preview(QStringLiteral("clip.mp4"), QByteArray(2048, '\0'), QStringLiteral("   "));
  // The caption stays as typed until sending, which trims it; three spaces are then sent as an
  // empty caption.
  EXPECT_EQ(state->caption(), QStringLiteral("   "));
  state->toggleViewOnce();
  EXPECT_EQ(bars.text(), QStringLiteral("Vídeo configurado para visualização única"));
  QSignalSpy finished(state.get(), &VideoSendPreviewState::finished);
  state->send();
  ASSERT_EQ(finished.count(), 1);
  const auto result = ChatMediaComposerResult::fromVariant(finished.at(0).at(0));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->viewOnce);
  EXPECT_TRUE(result->caption.isEmpty());

  // Two toggles bring the switch back to off, and the bar shows the message of the last one.
  auto left = preview(QStringLiteral("clip.mp4"), QByteArray(2048, '\0'), QString());
  left->toggleViewOnce();
  left->toggleViewOnce();
  EXPECT_EQ(bars.text(), QStringLiteral("Visualização única desativada"));
  QSignalSpy leftFinished(left.get(), &VideoSendPreviewState::finished);
  // Leaving also emits finished once, but with a null value, which is how a listener tells it from
  // a send.
  left->cancel();
  ASSERT_EQ(leftFinished.count(), 1);
  EXPECT_TRUE(leftFinished.at(0).at(0).isNull());
  // The bars are one shared instance, so the message is hidden here rather than left showing for
  // later tests.
  bars.hideCurrent();
}

}  // namespace
}  // namespace brindamel::testing
