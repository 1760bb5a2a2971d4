// The video player's model against a scripted native media channel: how replies (and replies
// lacking keys) fill its fields, failures, the status poll, commands, and a controller disposed
// while its player is still being made.
#include "chat_media_fakes.h"

#include "screens/Media/in_app_video_player_controller.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

QVariantMap created(QVariantMap extra = {}) {
  QVariantMap reply{{"id", "v1"}, {"textureId", 7}, {"width", 640.0}, {"height", 360.0},
                    {"durationMs", 5000}};
  for (auto it = extra.cbegin(); it != extra.cend(); ++it) {
    if (it.value().isValid()) {
      reply.insert(it.key(), it.value());
    } else {
      reply.remove(it.key());
    }
  }
  return reply;
}

TEST(InAppVideoPlayerController, CreationRepliesFillTheFields) {
  const struct Row {
    const char* name;
    QVariant reply;
    QStringList failing;
    bool failed;
    bool initialized;
    std::optional<qint64> texture;
    double width;
    double height;
    qint64 durationMs;
  } rows[] = {
      {"full reply", created(), {}, false, true, 7, 640, 360, 5000},
      {"fractions dropped", created({{"textureId", 7.9}, {"durationMs", 5000.7}, {"width", 640.5}}),
       {}, false, true, 7, 640.5, 360, 5000},
      {"no size", created({{"width", QVariant()}, {"height", QVariant()}}), {}, false, true, 7, 0, 0,
       5000},
      {"texture not a number", created({{"textureId", "7"}}), {}, false, true, std::nullopt, 640,
       360, 5000},
      {"no texture", created({{"textureId", QVariant()}}), {}, false, true, std::nullopt, 640, 360,
       5000},
      {"null reply", QVariant(), {}, true, false, std::nullopt, 0, 0, 0},
      {"failure", created(), {"videoCreate"}, true, false, std::nullopt, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedChannel channel;
    channel.replies["videoCreate"] = row.reply;
    channel.failing = row.failing;
    VirtualClock clock;
    InAppVideoPlayerController controller(channel, clock);
    controller.setBytes(QByteArray("video"));
    QSignalSpy changed(&controller, &InAppVideoPlayerController::changed);
    controller.initialize();
    settle();
    EXPECT_EQ(controller.failed(), row.failed);
    EXPECT_EQ(controller.initialized(), row.initialized);
    EXPECT_EQ(controller.textureId(), row.texture);
    EXPECT_EQ(controller.width(), row.width);
    EXPECT_EQ(controller.height(), row.height);
    EXPECT_EQ(controller.durationMs(), row.durationMs);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(channel.calls.front().arguments.value("bytes").toByteArray(), QByteArray("video"));
    EXPECT_EQ(channel.calls.front().arguments.value("loop"), QVariant(false));
    // Only a made player is polled.
    clock.advance(250ms);
    settle();
    EXPECT_EQ(channel.count("videoStatus"), row.initialized ? 1 : 0);
  }
}

TEST(InAppVideoPlayerController, WithoutANativeServiceItFails) {
  NullNativeMedia channel;
  VirtualClock clock;
  InAppVideoPlayerController controller(channel, clock);
  controller.setAutoPlay(true);
  controller.initialize();
  settle();
  EXPECT_TRUE(controller.failed());
  EXPECT_FALSE(controller.initialized());
  EXPECT_EQ(clock.liveTickers(), 0);
}

TEST(InAppVideoPlayerController, StatusPollNotifiesOnlyChanges) {
  ScriptedChannel channel;
  channel.replies["videoCreate"] = created();
  VirtualClock clock;
  InAppVideoPlayerController controller(channel, clock);
  controller.initialize();
  settle();
  QSignalSpy changed(&controller, &InAppVideoPlayerController::changed);
  const struct Step {
    const char* name;
    QVariant reply;
    bool fails;
    bool playing;
    qint64 position;
    qint64 duration;
    int notifications;  // in total so far
  } steps[] = {
      {"playing", QVariantMap{{"playing", true}, {"positionMs", 250}, {"durationMs", 5000}}, false,
       true, 250, 5000, 1},
      {"same again", QVariantMap{{"playing", true}, {"positionMs", 250}, {"durationMs", 5000}},
       false, true, 250, 5000, 1},
      {"no duration keeps it", QVariantMap{{"playing", true}, {"positionMs", 500.9}}, false, true,
       500, 5000, 2},
      {"no keys: paused at 0", QVariantMap{}, false, false, 0, 5000, 3},
      {"null reply ignored", QVariant(), false, false, 0, 5000, 3},
      {"failure ignored", QVariantMap{{"playing", true}}, true, false, 0, 5000, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    channel.replies["videoStatus"] = step.reply;
    channel.failing = step.fails ? QStringList{"videoStatus"} : QStringList{};
    clock.advance(250ms);
    settle();
    EXPECT_EQ(controller.playing(), step.playing);
    EXPECT_EQ(controller.positionMs(), step.position);
    EXPECT_EQ(controller.durationMs(), step.duration);
    EXPECT_EQ(changed.count(), step.notifications);
  }
}

TEST(InAppVideoPlayerController, CommandsChangeStateOnlyOnSuccess) {
  ScriptedChannel channel;
  channel.replies["videoCreate"] = created();
  VirtualClock clock;
  InAppVideoPlayerController controller(channel, clock);
  controller.setAutoPlay(true);
  controller.initialize();
  settle();
  EXPECT_TRUE(controller.playing());

  controller.togglePlay();
  settle();
  EXPECT_FALSE(controller.playing());
  channel.failing = {"videoPlay", "videoSeek"};
  controller.togglePlay();
  controller.seekTo(1000);
  settle();
  EXPECT_FALSE(controller.playing());
  EXPECT_EQ(controller.positionMs(), 0);

  channel.failing.clear();
  const struct {
    qint64 asked;
    qint64 sent;
  } seeks[] = {{-5, 0}, {2500, 2500}, {9000, 5000}};
  for (const auto& seek : seeks) {
    controller.seekTo(seek.asked);
    settle();
    EXPECT_EQ(channel.calls.back().arguments.value("positionMs").toLongLong(), seek.sent);
    EXPECT_EQ(controller.positionMs(), seek.sent);
  }

  controller.dispose();
  settle();
  EXPECT_EQ(channel.count("videoDispose"), 1);
  EXPECT_EQ(channel.calls.back().arguments.value("id"), QVariant("v1"));
  EXPECT_EQ(clock.liveTickers(), 0);
}

TEST(InAppVideoPlayerController, DisposedWhileCreatingLetsTheLatePlayerGo) {
  ScriptedChannel channel;
  channel.replies["videoCreate"] = created();
  channel.held = {"videoCreate"};
  VirtualClock clock;
  auto controller = std::make_unique<InAppVideoPlayerController>(channel, clock);
  QSignalSpy changed(controller.get(), &InAppVideoPlayerController::changed);
  controller->initialize();
  settle();
  controller->dispose();
  channel.release("videoCreate");
  ASSERT_TRUE(waitUntil([&] { return channel.count("videoDispose") == 1; }));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(controller->initialized());
  EXPECT_EQ(clock.liveTickers(), 0);

  // Destroyed rather than disposed: the same.
  channel.held = {"videoCreate"};
  controller = std::make_unique<InAppVideoPlayerController>(channel, clock);
  controller->initialize();
  settle();
  controller.reset();
  channel.release("videoCreate");
  ASSERT_TRUE(waitUntil([&] { return channel.count("videoDispose") == 2; }));
  EXPECT_EQ(clock.liveTickers(), 0);
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

TEST(InAppVideoPlayerController, AnotherArrayReplacesTheNativePlayer) {
  ScriptedChannel channel;
  channel.replies["videoCreate"] = created();
  VirtualClock clock;
  InAppVideoPlayerController controller(channel, clock);
  const QByteArray first("video");
  controller.setBytes(first);
  controller.initialize();
  settle();
  ASSERT_TRUE(controller.initialized());

  // The same array again keeps the player.
  controller.setBytes(first);
  settle();
  EXPECT_EQ(channel.count("videoCreate"), 1);

  // Equal contents in another array replace it.
  controller.setBytes(QByteArray("video"));
  settle();
  EXPECT_EQ(channel.count("videoCreate"), 2);
  EXPECT_EQ(channel.count("videoDispose"), 1);
  EXPECT_TRUE(controller.initialized());
  EXPECT_EQ(clock.liveTickers(), 1);
}

}  // namespace
}  // namespace brindamel::testing
