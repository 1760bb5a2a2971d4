// The native media service: a program without one fails every call; the Qt one plays a real
// H.264 clip from memory to its end, refuses calls that lack what they need, and (with no camera
// on the machine) fails the camera's start with a text the camera screen can show.
#include "media_platform_support.h"

#include "platform/native_media_channel.h"
#include "platform/qt_native_media.h"
#include "platform/texture_registry.h"

#include "await_task.h"

#include <QCameraDevice>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QTimer>
#include <QVideoFrame>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel {
namespace {

using namespace std::chrono_literals;
using testing::await;

const char* const kMethods[] = {
    "cameraStart", "cameraStop", "cameraSetMode", "cameraSwitchFacing", "cameraSetLens",
    "cameraSetZoom", "cameraSetTorch", "cameraTapToFocus", "cameraTakePhoto", "cameraStartVideo",
    "cameraStopVideo", "videoCreate", "videoPlay", "videoPause", "videoSeek", "videoStatus",
    "videoDispose"};

// The failure text of a call, or none when it did not fail.
std::optional<QString> failureOf(NativeMediaChannel& channel, const QString& method,
                                 const QVariantMap& arguments = {}) {
  try {
    await(channel.invoke(method, arguments));
  } catch (const NativeMediaError& error) {
    return error.text();
  }
  return std::nullopt;
}

TEST(NullNativeMedia, FailsEveryCall) {
  NullNativeMedia channel;
  for (const char* method : kMethods) {
    SCOPED_TRACE(method);
    EXPECT_EQ(failureOf(channel, QString::fromLatin1(method)),
              QString::fromUtf8("Serviço de mídia nativo indisponível."));
  }
}

TEST(QtNativeMedia, WithoutCameraTheCameraFailsInPortuguese) {
  if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
  QtNativeMedia channel;
  EXPECT_EQ(failureOf(channel, QStringLiteral("cameraStart"),
                      {{QStringLiteral("facing"), QStringLiteral("back")},
                       {QStringLiteral("mode"), QStringLiteral("photo")}}),
            QString::fromUtf8("Nenhuma câmera encontrada neste computador."));
  // Everything that needs the open camera says it is not open; stopping is never an error.
  for (const char* method : {"cameraSwitchFacing", "cameraSetLens", "cameraSetZoom", "cameraSetTorch",
                             "cameraTapToFocus", "cameraTakePhoto", "cameraStartVideo",
                             "cameraStopVideo"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(failureOf(channel, QString::fromLatin1(method)),
              QString::fromUtf8("A câmera não está aberta."));
  }
  EXPECT_EQ(failureOf(channel, QStringLiteral("cameraStop")), std::nullopt);
  EXPECT_EQ(failureOf(channel, QStringLiteral("cameraSetMode"), {{QStringLiteral("mode"), QStringLiteral("video")}}),
            std::nullopt);
}

TEST(QtNativeMedia, CallsLackingWhatTheyNeedFail) {
  QtNativeMedia channel;
  const struct {
    const char* method;
    QVariantMap arguments;
    const char* failure;
  } rows[] = {
      {"videoCreate", {}, "O vídeo está vazio."},
      {"videoCreate", {{"bytes", QByteArray()}}, "O vídeo está vazio."},
      {"videoCreate", {{"bytes", QByteArray("not a video at all")}}, "Não foi possível abrir este vídeo."},
      {"videoPlay", {}, "Vídeo não encontrado."},
      {"videoPause", {{"id", "video-99"}}, "Vídeo não encontrado."},
      {"videoSeek", {{"positionMs", 10}}, "Vídeo não encontrado."},
      {"videoStatus", {{"id", 7}}, "Vídeo não encontrado."},
      {"cameraSetMode", {{"mode", "panorama"}}, "Modo de câmera inválido."},
      {"videoRewind", {}, "Método de mídia desconhecido: videoRewind"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(failureOf(channel, QString::fromLatin1(row.method), row.arguments),
              QString::fromUtf8(row.failure));
  }
  EXPECT_EQ(channel.playerCountForTesting(), 0);
  // Letting go of a player that is not there is no error.
  EXPECT_EQ(failureOf(channel, QStringLiteral("videoDispose"), {{QStringLiteral("id"), QStringLiteral("video-1")}}),
            std::nullopt);
}

TEST(QtNativeMedia, ClipPlaysFromMemoryToItsEnd) {
  const QByteArray clip = testing::makeClip(30);  // 1 s
  ASSERT_FALSE(clip.isEmpty());
  QtNativeMedia channel;
  const QVariant created = await(channel.invoke(
      QStringLiteral("videoCreate"), {{QStringLiteral("bytes"), clip}, {QStringLiteral("loop"), false}}));
  const QVariantMap reply = created.toMap();
  for (const char* key : {"id", "textureId", "width", "height", "durationMs"}) {
    EXPECT_TRUE(reply.contains(QString::fromLatin1(key))) << key;
  }
  const QString id = reply.value(QStringLiteral("id")).toString();
  EXPECT_EQ(reply.value(QStringLiteral("width")).toDouble(), 320.0);
  EXPECT_EQ(reply.value(QStringLiteral("height")).toDouble(), 240.0);
  EXPECT_NEAR(reply.value(QStringLiteral("durationMs")).toLongLong(), 1000, 50);
  QVideoSink* surface = TextureRegistry::instance().sink(reply.value(QStringLiteral("textureId")).toLongLong());
  ASSERT_NE(surface, nullptr);
  int frames = 0;
  QObject::connect(surface, &QVideoSink::videoFrameChanged, surface,
                   [&frames](const QVideoFrame& frame) { frames += frame.isValid() ? 1 : 0; });

  auto status = [&] {
    return await(channel.invoke(QStringLiteral("videoStatus"), {{QStringLiteral("id"), id}})).toMap();
  };
  EXPECT_FALSE(status().value(QStringLiteral("playing")).toBool());
  await(channel.invoke(QStringLiteral("videoPlay"), {{QStringLiteral("id"), id}}));
  EXPECT_TRUE(status().value(QStringLiteral("playing")).toBool());

  QVariantMap last;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        last = status();
        return !last.value(QStringLiteral("playing")).toBool();
      },
      10s));
  EXPECT_EQ(last.value(QStringLiteral("positionMs")), last.value(QStringLiteral("durationMs")));
  EXPECT_GE(frames, 20);

  // A seek beyond the end lands on the end; a negative one on the start.
  await(channel.invoke(QStringLiteral("videoSeek"), {{QStringLiteral("id"), id}, {QStringLiteral("positionMs"), -50}}));
  EXPECT_LT(status().value(QStringLiteral("positionMs")).toLongLong(), 100);

  await(channel.invoke(QStringLiteral("videoDispose"), {{QStringLiteral("id"), id}}));
  EXPECT_EQ(channel.playerCountForTesting(), 0);
  EXPECT_EQ(TextureRegistry::instance().sink(reply.value(QStringLiteral("textureId")).toLongLong()), nullptr);
  EXPECT_EQ(failureOf(channel, QStringLiteral("videoStatus"), {{QStringLiteral("id"), id}}),
            QString::fromUtf8("Vídeo não encontrado."));
}

TEST(QtNativeMedia, ServiceGoneWhileCreatingFailsTheCall) {
  const QByteArray clip = testing::makeClip(10);
  ASSERT_FALSE(clip.isEmpty());
  auto channel = std::make_unique<QtNativeMedia>();
  auto creating = channel->invoke(QStringLiteral("videoCreate"), {{QStringLiteral("bytes"), clip}});
  channel.reset();
  try {
    await(std::move(creating));
    ADD_FAILURE() << "the call succeeded";
  } catch (const NativeMediaError& error) {
    EXPECT_EQ(error.text(), QString::fromUtf8("O serviço de mídia foi encerrado."));
  }
}

// Keeps the failure of a video open where the test can read it after the open's frame is gone.
QCoro::Task<void> openInto(QtNativeMedia& channel, QByteArray clip, std::shared_ptr<std::optional<QString>> failure) {
  try {
    auto creating = channel.invoke(QStringLiteral("videoCreate"), {{QStringLiteral("bytes"), clip}});
    co_await creating;
    *failure = QString();
  } catch (const NativeMediaError& error) {
    *failure = error.text();
  }
}

// The program ends while a video is still opening: once the loop has stopped nothing would resume
// the open's wait, so quitting ends it, and no suspended open is left for the leak checker.
TEST(QtNativeMedia, QuittingEndsAVideoStillOpening) {
  const QByteArray clip = testing::makeClip(10);
  ASSERT_FALSE(clip.isEmpty());
  QtNativeMedia channel;
  auto failure = std::make_shared<std::optional<QString>>();
  QCoro::Task<void> opening = openInto(channel, clip, failure);
  ASSERT_FALSE(failure->has_value());
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_TRUE(opening.isReady()) << "the open was left suspended";
  EXPECT_EQ(*failure, QString::fromUtf8("O vídeo foi descartado."));
  EXPECT_EQ(channel.playerCountForTesting(), 0);
}

}  // namespace
}  // namespace brindamel
