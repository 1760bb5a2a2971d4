// The camera's model against a scripted native media channel: how configuration replies fill it,
// the lens and zoom rules, the front camera, the preview box, photos, recordings and long
// presses, closing while recording, the lifecycle, the gallery, and a missing media service.
#include "camera_test_support.h"

#include "utils/mp4_metadata.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;

// Builds one MP4 box: a big-endian 32-bit size, a four-letter type, then the payload. The size
// counts its own eight header bytes, so a payload of 9 bytes is written with size 17.
QByteArray box(const char* type, const QByteArray& payload) {
  QByteArray bytes(4, '\0');
  qToBigEndian<quint32>(static_cast<quint32>(8 + payload.size()), bytes.data());
  return bytes + QByteArray(type, 4) + payload;
}

// A small MP4 whose top level carries a user-data box that must not leave the device.
QByteArray mp4WithUserData() {
  // The explicit length 8 is needed because the brand is followed by zero bytes: without it the
  // array would end after "isom". The boxes come to 16 and 17 bytes, 33 in all.
  return box("ftyp", QByteArray("isom\0\0\0\1", 8)) + box("udta", QByteArray("author=me"));
}

// Keeps the order of the options, so the comparisons also pin the order in which the selector
// offers them.
QStringList labelsOf(const QVariantList& options) {
  QStringList labels;
  for (const QVariant& option : options) labels.append(option.toMap().value("label").toString());
  return labels;
}

// Returns a list and not a single label, so that no selection or two selections at once show up as
// a mismatch.
QStringList selectedOf(const QVariantList& options) {
  QStringList labels;
  for (const QVariant& option : options) {
    if (option.toMap().value("selected").toBool()) labels.append(option.toMap().value("label").toString());
  }
  return labels;
}

// Checks a generated name such as "foto_123.jpg" and that its number lies between `from` and now,
// both ends included. The times come from the real clock and not the harness's virtual one, so
// `from` must be read before the capture. The suffix is escaped because its dot would otherwise
// match any character; the prefix goes into the pattern as it is.
bool namedWithTime(const QString& name, const QString& prefix, const QString& suffix, qint64 from) {
  const QRegularExpression pattern(QStringLiteral("^%1(\\d+)%2$").arg(prefix, QRegularExpression::escape(suffix)));
  const auto match = pattern.match(name);
  if (!match.hasMatch()) return false;
  const qint64 ms = match.captured(1).toLongLong();
  return ms >= from && ms <= QDateTime::currentMSecsSinceEpoch();
}

TEST(CameraViewModel, ConfigurationRepliesFillTheState) {
  // Each row pairs a start reply with the full state expected from it. With minZoom 2.0 and
  // maxZoom 1.5 the range becomes 2 to 2, the default zoom of 1 is raised to 2, and "2x" is the
  // selected option. In the ultra-wide row the zoom stays 1 while "0.5x" is selected: there the
  // selection follows the active lens and not the zoom number.
  const struct Row {
    const char* name;
    QVariantMap config;
    double minZoom, maxZoom, zoom;
    bool multi, ultraWide, front, texture;
    int width, height;
    QStringList options;
    QStringList selected;
    bool selector;
  } rows[] = {
      {"empty reply: defaults", {}, 1, 1, 1, false, false, false, false, 1280, 720, {"1x"}, {"1x"}, false},
      {"minZoom 0.5 without hasMultiCamera offers the ultra-wide lens",
       {{"textureId", 4}, {"minZoom", 0.5}, {"maxZoom", 8.0}}, 0.5, 8, 1, true, false, false, true, 1280,
       720, {"0.5x", "1x", "2x", "4x"}, {"1x"}, true},
      {"maxZoom below minZoom collapses to minZoom", {{"textureId", 4}, {"minZoom", 2.0}, {"maxZoom", 1.5}},
       2, 2, 2, false, false, false, true, 1280, 720, {"1x", "2x"}, {"2x"}, true},
      {"currentZoom above the range is clamped", {{"textureId", 4}, {"maxZoom", 4}, {"currentZoom", 9.0}},
       1, 4, 4, false, false, false, true, 1280, 720, {"1x", "2x", "4x"}, {"4x"}, true},
      {"currentZoom below the range is clamped", {{"minZoom", 1.0}, {"maxZoom", 3.0}, {"currentZoom", 0.2}},
       1, 3, 1, false, false, false, false, 1280, 720, {"1x", "2x"}, {"1x"}, true},
      {"hasMultiCamera false wins over a low minZoom", {{"minZoom", 0.5}, {"hasMultiCamera", false}},
       0.5, 1, 1, false, false, false, false, 1280, 720, {"1x"}, {"1x"}, false},
      {"ultra-wide lens active", {{"minZoom", 0.6}, {"maxZoom", 1.1}, {"activeLens", "ultrawide"}},
       0.6, 1.1, 1, true, true, false, false, 1280, 720, {"0.5x", "1x"}, {"0.5x"}, true},
      {"a text texture id counts as missing; sizes taken", {{"textureId", "4"}, {"width", 640}, {"height", 480.0}},
       1, 1, 1, false, false, false, false, 640, 480, {"1x"}, {"1x"}, false},
      {"a front camera hides the zoom selector", {{"facing", "front"}, {"maxZoom", 4}}, 1, 4, 1, false, false,
       true, false, 1280, 720, {"1x", "2x", "4x"}, {"1x"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new harness for each row, so no state or recorded call carries over from the row before.
    CameraHarness camera;
    camera.open(row.config);
    CameraViewModel& m = *camera.model;
    EXPECT_TRUE(m.isReady());
    EXPECT_FALSE(m.isBusy());
    EXPECT_FALSE(m.hasError());
    EXPECT_DOUBLE_EQ(m.minZoom(), row.minZoom);
    EXPECT_DOUBLE_EQ(m.maxZoom(), row.maxZoom);
    EXPECT_DOUBLE_EQ(m.zoom(), row.zoom);
    EXPECT_EQ(m.hasMultiCamera(), row.multi);
    EXPECT_EQ(m.ultraWide(), row.ultraWide);
    EXPECT_EQ(m.isFront(), row.front);
    EXPECT_EQ(m.hasTexture(), row.texture);
    EXPECT_EQ(m.previewWidth(), row.width);
    EXPECT_EQ(m.previewHeight(), row.height);
    EXPECT_EQ(labelsOf(m.zoomOptions()), row.options);
    EXPECT_EQ(selectedOf(m.zoomOptions()), row.selected);
    // The selector is a matter of its own, apart from the options: the front camera row still
    // lists three of them but hides the selector, and a single option hides it as well.
    EXPECT_EQ(m.showZoomSelector(), row.selector);
    // One start is sent, and its arguments are the same for every row, the front camera one
    // included: the rows script the reply, which cannot influence the request that came before it.
    ASSERT_EQ(camera.channel.count("cameraStart"), 1);
    EXPECT_EQ(camera.channel.calls.front().arguments,
              (QVariantMap{{"facing", "back"}, {"mode", "photo"}}));
  }
}

// A reply that is null or not a map gives one fixed message, while a failing call gives the
// permission prefix followed by the channel's own error text. Both must leave the model neither
// ready nor busy, or a retry could not start.
TEST(CameraViewModel, StartFailuresShowTheErrorAndRetryStartsAgain) {
  const struct Row {
    const char* name;
    QVariant reply;
    bool fails;
    QString error;
  } rows[] = {
      {"null reply", QVariant(), false, "Falha ao iniciar a câmera nativa."},
      {"not a map", QVariant(QStringLiteral("ok")), false, "Falha ao iniciar a câmera nativa."},
      {"call fails", QVariantMap{}, true, "Permissão ou erro de câmera: Falha do serviço de mídia."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    // Has to be set before open(), which sends the start call at once.
    if (row.fails) camera.channel.failing = {"cameraStart"};
    camera.open(row.reply);
    EXPECT_FALSE(camera.model->isReady());
    EXPECT_FALSE(camera.model->isBusy());
    EXPECT_EQ(camera.model->errorText(), row.error);

    // Both the failure and the bad reply are replaced, so that the second start can succeed in
    // every row.
    camera.channel.failing.clear();
    camera.channel.replies["cameraStart"] = QVariantMap{{"textureId", 9}};
    camera.model->startCamera();
    settle();
    EXPECT_FALSE(camera.model->hasError());
    EXPECT_TRUE(camera.model->isReady());
    // No earlier reply carried the id 9, so it can only come from the retry.
    EXPECT_EQ(camera.model->textureIdOrZero(), 9);
  }
}

TEST(CameraViewModel, WithoutAMediaServiceTheErrorOffersTheGallery) {
  // Declared before the harness, because the model is given this channel by reference and must be
  // destroyed first.
  NullNativeMedia none;
  CameraHarness camera(&none);
  camera.model->openCamera();
  settle();
  EXPECT_FALSE(camera.model->isReady());
  EXPECT_EQ(camera.model->errorText(),
            QStringLiteral("Permissão ou erro de câmera: Serviço de mídia nativo indisponível."));

  // The gallery still hands an image to the compose screen and the result to the chat.
  QTemporaryDir dir;
  const QString path = dir.filePath("praia.png");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not really a png, the compose screen is scripted");
  file.close();
  // The gallery reads its path when it is opened, so it can be set at any time before
  // pickFromGallery().
  camera.gallery.path = path;
  camera.model->setInitialCaption("olha");
  // With autoAnswer set, the harness answers inside the compose signal, so the whole path from the
  // pick to the result needs no further step here.
  camera.autoAnswer = composed("JPEG", "legenda", true);
  camera.model->pickFromGallery();
  ASSERT_TRUE(waitUntil([&] { return camera.finishedCount == 1; }));
  ASSERT_EQ(camera.asks.size(), 1u);
  EXPECT_FALSE(camera.asks[0].video);
  EXPECT_EQ(camera.asks[0].caption, "olha");
  ASSERT_TRUE(camera.result);
  // The name comes from the picked file, but the bytes and the caption are those of the compose
  // screen: "JPEG" and not the file's content, "legenda" and not the initial "olha".
  EXPECT_EQ(*camera.result, (CameraCapturedMedia{"image", "praia.png", "JPEG", "legenda", true, std::nullopt}));
  EXPECT_FALSE(camera.model->isOpen());
}

// Walks one model through a row of lens and zoom changes, each starting from the state the last
// one left. The boundary is 0.95: with an ultra-wide lens on offer, a lower zoom selects that lens
// and a higher one goes back to the main lens.
TEST(CameraViewModel, LensFollowsTheZoom) {
  CameraHarness camera;
  camera.open(QVariantMap{{"textureId", 1}, {"minZoom", 0.5}, {"maxZoom", 6.0}});
  CameraViewModel& m = *camera.model;
  camera.channel.replies["cameraSetLens"] =
      QVariantMap{{"textureId", 2}, {"minZoom", 0.5}, {"maxZoom", 6.0}, {"activeLens", "ultrawide"}};

  // Pinching down to 0.9× switches to the ultra-wide lens and sets no zoom.
  m.beginPinch();
  // Marks where the next calls begin, so the comparisons below leave out the start and whatever
  // ran earlier.
  std::size_t mark = camera.channel.calls.size();
  m.updatePinch(0.9, 1);  // one finger: nothing
  EXPECT_TRUE(camera.methodsSince(mark).isEmpty());
  // The pinch began at zoom 1, so a scale of 0.9 asks for 0.9, which is under the boundary.
  m.updatePinch(0.9, 2);
  settle();
  EXPECT_EQ(camera.methodsSince(mark), QStringList{"cameraSetLens"});
  EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"lens", "ultrawide"}}));
  EXPECT_TRUE(m.ultraWide());
  // Selected because the reply names the ultra-wide lens as active.
  EXPECT_EQ(selectedOf(m.zoomOptions()), QStringList{"0.5x"});

  // Already on it: nothing more.
  mark = camera.channel.calls.size();
  // Below 0.95 again, but the lens is already the right one, so neither a lens nor a zoom call may
  // go out.
  m.setZoom(0.5);
  settle();
  EXPECT_TRUE(camera.methodsSince(mark).isEmpty());

  // 0.95 or more goes back to the main lens first, then zooms, clamped to the range.
  camera.channel.replies["cameraSetLens"] = QVariantMap{{"textureId", 3}, {"minZoom", 0.5}, {"maxZoom", 6.0}};
  camera.channel.replies["cameraSetZoom"] = 2.0;
  mark = camera.channel.calls.size();
  m.setZoom(2.0);
  settle();
  // The order matters: the zoom ratio is meant for the main lens, so the lens has to be switched
  // before it is sent.
  EXPECT_EQ(camera.methodsSince(mark), (QStringList{"cameraSetLens", "cameraSetZoom"}));
  EXPECT_EQ(camera.channel.calls[mark].arguments, (QVariantMap{{"lens", "main"}}));
  EXPECT_EQ(camera.channel.calls[mark + 1].arguments, (QVariantMap{{"ratio", 2.0}}));
  // The lens reply names no active lens, and that counts as the main one.
  EXPECT_FALSE(m.ultraWide());
  EXPECT_DOUBLE_EQ(m.zoom(), 2.0);
  EXPECT_EQ(selectedOf(m.zoomOptions()), QStringList{"2x"});

  // The zoom badge shows the value and hides 1400 ms after the last change.
  EXPECT_TRUE(m.showZoomBadge());
  EXPECT_EQ(m.zoomBadgeText(), "2.0x");
  // Stops one millisecond short of the limit, so this step and the next together pin the time at
  // exactly 1400 ms.
  camera.clock.advance(1399ms);
  EXPECT_TRUE(m.showZoomBadge());
  camera.clock.advance(1ms);
  EXPECT_FALSE(m.showZoomBadge());

  // The service's answer wins, clamped to the range; a failed lens switch keeps the old state.
  camera.channel.replies["cameraSetZoom"] = 40.0;
  // Asks for 3.0, is told 40.0, and ends at 6.0, the top of the range.
  m.setZoom(3.0);
  settle();
  EXPECT_DOUBLE_EQ(m.zoom(), 6.0);
  camera.channel.failing = {"cameraSetLens"};
  // 0.6 calls for the ultra-wide lens, whose switch now fails. The texture id 3 checked below is
  // the one from the last switch that succeeded.
  m.setZoom(0.6);
  settle();
  EXPECT_FALSE(m.isBusy());
  EXPECT_FALSE(m.ultraWide());
  EXPECT_EQ(m.textureIdOrZero(), 3);
}

// The start reply has no minZoom, so the range is 1 to 4 and no ultra-wide lens is on offer. The
// 0.5 is raised to 1.0 before it is sent, and no lens switch is tried.
TEST(CameraViewModel, WithoutAnUltraWideLensLowZoomIsClamped) {
  CameraHarness camera;
  camera.open(QVariantMap{{"textureId", 1}, {"maxZoom", 4.0}});
  camera.channel.replies["cameraSetZoom"] = QVariant();  // no answer: the request stays
  camera.model->setZoom(0.5);
  settle();
  EXPECT_EQ(camera.methods().last(), "cameraSetZoom");
  EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"ratio", 1.0}}));
  EXPECT_DOUBLE_EQ(camera.model->zoom(), 1.0);
  EXPECT_EQ(camera.channel.count("cameraSetLens"), 0);
}

TEST(CameraViewModel, FrontCameraHidesTorchAndZoom) {
  CameraHarness camera;
  camera.open(QVariantMap{{"textureId", 1}, {"hasFlash", true}, {"maxZoom", 4.0}});
  CameraViewModel& m = *camera.model;
  // Needs a flash and the back camera. The switch further down keeps hasFlash true, so it is the
  // facing alone that hides the button there.
  EXPECT_TRUE(m.showTorchButton());
  camera.channel.replies["cameraSetTorch"] = true;
  m.toggleTorch();
  settle();
  EXPECT_TRUE(m.torchOn());
  EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"enabled", true}}));
  camera.channel.replies["cameraSetTorch"] = QVariant();  // a missing reply counts as off
  m.toggleTorch();
  settle();
  EXPECT_FALSE(m.torchOn());

  // No "facing" in the reply: the opposite of the camera before the switch.
  camera.channel.replies["cameraSwitchFacing"] = QVariantMap{{"textureId", 2}, {"hasFlash", true}, {"maxZoom", 4.0}};
  m.switchFacing();
  settle();
  // The request carries the mode but no facing: the service picks the other camera, and the model
  // works out which one that is when the reply does not say.
  EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"mode", "photo"}}));
  EXPECT_TRUE(m.isFront());
  EXPECT_FALSE(m.showTorchButton());
  EXPECT_FALSE(m.showZoomSelector());
  // The two toggles on the back camera are already counted. The number must stay the same, which
  // shows that a toggle on the front camera never reaches the service.
  const int torchCalls = camera.channel.count("cameraSetTorch");
  m.toggleTorch();
  settle();
  EXPECT_EQ(camera.channel.count("cameraSetTorch"), torchCalls);

  // A failed switch keeps the front camera; the next one goes back.
  camera.channel.failing = {"cameraSwitchFacing"};
  m.switchFacing();
  settle();
  EXPECT_TRUE(m.isFront());
  EXPECT_FALSE(m.isBusy());
  camera.channel.failing.clear();
  // The scripted reply is still the one without "facing", so the opposite of front is now back.
  m.switchFacing();
  settle();
  EXPECT_FALSE(m.isFront());
  EXPECT_TRUE(m.showTorchButton());
}

TEST(CameraViewModel, PreviewBoxFollowsTheSensorRotation) {
  // The cover scale is the larger of the two side ratios, so that the box fills the screen in both
  // directions. A 640 × 480 box over 1280 × 720 gives 2.0 and 1.5, hence 2.0; a box turned to 720
  // × 1280 gives 1280/720, about 1.78.
  const struct Row {
    const char* name;
    QVariantMap config;
    int boxWidth, boxHeight;
    double cover;  // over a 1280 × 720 screen
  } rows[] = {
      {"rotation 90 swaps the box", {{"sensorRotation", 90}}, 720, 1280, 1280.0 / 720},
      {"rotation 270 swaps the box", {{"sensorRotation", 270}}, 720, 1280, 1280.0 / 720},
      {"rotation 180 keeps it", {{"sensorRotation", 180}}, 1280, 720, 1.0},
      {"sizes not above 0 count as 1280 × 720", {{"width", 0}, {"height", -5}}, 1280, 720, 1.0},
      {"a small stream is scaled up", {{"width", 640}, {"height", 480}}, 640, 480, 2.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    camera.open(row.config);
    EXPECT_EQ(camera.model->boxWidth(), row.boxWidth);
    EXPECT_EQ(camera.model->boxHeight(), row.boxHeight);
    EXPECT_DOUBLE_EQ(camera.model->coverScale(1280, 720), row.cover);
  }
}

TEST(CameraViewModel, TapToFocusSendsFractionsAndShowsTheMarker) {
  CameraHarness camera;
  camera.open();
  CameraViewModel& m = *camera.model;
  const std::size_t mark = camera.channel.calls.size();
  m.tapToFocus(10, 10, 0, 720);  // no area: ignored
  EXPECT_TRUE(camera.methodsSince(mark).isEmpty());
  // The x lies beyond the area: 1600/1280 is 1.25 and is cut to 1.0, while 180/720 gives 0.25.
  m.tapToFocus(1600, 180, 1280, 720);
  settle();
  EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"x", 1.0}, {"y", 0.25}}));
  // The marker keeps the point as it was tapped, while the service gets the clamped fractions.
  EXPECT_EQ(m.focusPointOrOrigin(), QPointF(1600, 180));
  // The marker is timed by the virtual clock, and is gone once 1600 ms have passed.
  camera.clock.advance(1600ms);
  EXPECT_FALSE(m.hasFocusPoint());
}

TEST(CameraViewModel, PhotoGoesThroughTheComposeScreen) {
  CameraHarness camera;
  camera.open();
  CameraViewModel& m = *camera.model;
  m.setInitialCaption("oi");
  // Read from the real clock before any capture, as the lower bound for the time in the generated
  // name.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();

  // Empty bytes: back to the preview, no message, nothing composed.
  camera.channel.replies["cameraTakePhoto"] = QVariantMap{{"bytes", QByteArray()}};
  m.shutterTapped();
  settle();
  EXPECT_FALSE(m.isBusy());
  EXPECT_TRUE(camera.asks.empty());
  EXPECT_TRUE(camera.notices.isEmpty());

  // Cancelled in the compose screen: the camera stays open.
  camera.channel.replies["cameraTakePhoto"] = QVariantMap{{"bytes", QByteArray("raw")}};
  // Not followed by settle(): the flash and the busy state are looked at while the compose request
  // is still open.
  m.shutterTapped();
  EXPECT_TRUE(m.isBusy());
  EXPECT_TRUE(m.flashing());
  camera.clock.advance(120ms);
  EXPECT_FALSE(m.flashing());
  ASSERT_EQ(camera.asks.size(), 1u);
  EXPECT_EQ(camera.asks[0].bytes, "raw");
  EXPECT_EQ(camera.asks[0].caption, "oi");
  m.shutterTapped();  // busy: refused
  // Two calls in all: the empty photo and the one now being composed. The refused tap added none.
  EXPECT_EQ(camera.channel.count("cameraTakePhoto"), 2);
  // An invalid variant means that the compose screen was left without sending. The request number
  // ties the answer to the screen that was asked.
  m.composeFinished(camera.asks[0].request, QVariant());
  ASSERT_TRUE(waitUntil([&] { return !m.isBusy(); }));
  EXPECT_TRUE(m.isOpen());
  EXPECT_EQ(camera.finishedCount, 0);

  // Composed: the camera closes with the image; no name in the reply gives "foto_<ms>.jpg".
  m.shutterTapped();
  ASSERT_EQ(camera.asks.size(), 2u);
  // The answer carries a length of 5 seconds, which must not reach the result, since an image has
  // no duration.
  m.composeFinished(camera.asks[1].request, composed("JPEG", "com legenda", false, 5));
  ASSERT_TRUE(waitUntil([&] { return camera.finishedCount == 1; }));
  ASSERT_TRUE(camera.result);
  EXPECT_EQ(camera.result->kind, "image");
  EXPECT_TRUE(namedWithTime(camera.result->name, "foto_", ".jpg", before)) << camera.result->name.toStdString();
  EXPECT_EQ(camera.result->bytes, "JPEG");
  EXPECT_EQ(camera.result->caption, "com legenda");
  EXPECT_FALSE(camera.result->viewOnce);
  EXPECT_EQ(camera.result->durationSeconds, std::nullopt);
  EXPECT_FALSE(m.isOpen());
  // Closing with a result still has to let the camera go, as the last call of all.
  EXPECT_EQ(camera.methods().last(), "cameraStop");
}

TEST(CameraViewModel, CaptureFailuresShowTheirMessages) {
  // Each row breaks one step, either a service call or the compose screen, and expects the message
  // that belongs to it. A failed compose counts as a failed capture for a photo and as a failed
  // save for a video.
  const struct Row {
    const char* name;
    QString failing;  // a method that fails, or none
    bool video;
    bool composeFails;
    QString notice;
  } rows[] = {
      {"photo call fails", "cameraTakePhoto", false, false,
       "Falha ao capturar foto: Falha do serviço de mídia."},
      {"image compose fails", "", false, true, "Falha ao capturar foto: imagem danificada"},
      {"recording start fails", "cameraStartVideo", true, false,
       "Falha ao iniciar vídeo: Falha do serviço de mídia."},
      {"recording stop fails", "cameraStopVideo", true, false,
       "Falha ao salvar vídeo: Falha do serviço de mídia."},
      {"video compose fails", "", true, true, "Falha ao salvar vídeo: imagem danificada"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    camera.open();
    // Without a method name nothing fails in the service, and the failure comes from the compose
    // handlers below.
    if (!row.failing.isEmpty()) camera.channel.failing = {row.failing};
    camera.channel.replies["cameraTakePhoto"] = QVariantMap{{"bytes", QByteArray("raw")}};
    camera.channel.replies["cameraStopVideo"] = QVariantMap{{"bytes", mp4WithUserData()}};
    // Runs beside the harness's own handler, which just records the request because autoAnswer is
    // not set. The lambda takes the request number alone; Qt lets a slot leave out the signal's
    // later arguments.
    QObject::connect(camera.model.get(), &CameraViewModel::composeImageRequested, camera.model.get(),
                     [&](int request) { if (row.composeFails) camera.model->composeFailed(request, "imagem danificada"); });
    QObject::connect(camera.model.get(), &CameraViewModel::composeVideoRequested, camera.model.get(),
                     [&](int request) { if (row.composeFails) camera.model->composeFailed(request, "imagem danificada"); });
    if (row.video) {
      camera.model->changeMode("video");
      camera.model->shutterTapped();
      settle();
      // Tapped again only if the recording runs. After a failed start this tap would begin a new
      // recording instead of ending one.
      if (camera.model->isRecording()) camera.model->shutterTapped();
    } else {
      camera.model->shutterTapped();
    }
    ASSERT_TRUE(waitUntil([&] { return !camera.notices.isEmpty(); }));
    // Compares the whole list, so a failure that is reported twice does not pass.
    EXPECT_EQ(camera.notices, QStringList{row.notice});
    EXPECT_EQ(camera.noticeMs, QList<int>{4000});
    EXPECT_FALSE(camera.model->isBusy());
    EXPECT_FALSE(camera.model->isRecording());
    // A failed capture leaves the user on the open camera page with no answer given, ready to try
    // again.
    EXPECT_TRUE(camera.model->isOpen());
    EXPECT_EQ(camera.finishedCount, 0);
  }
}

TEST(CameraViewModel, RecordingIsTimedStrippedAndComposed) {
  // The model has its own count of the recording time, 65 seconds here. It is used when the
  // compose screen sends no duration; a duration that is sent, such as 63, replaces it.
  const struct Row {
    const char* name;
    QVariant composedDuration;
    qint64 expected;
  } rows[] = {
      {"the compose screen learned no length", QVariant(), 65},
      {"the compose screen's length wins", 63, 63},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    camera.open();
    CameraViewModel& m = *camera.model;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    m.changeMode("video");
    settle();
    EXPECT_EQ(camera.channel.calls.back().method, "cameraSetMode");
    EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"mode", "video"}}));
    m.shutterTapped();
    settle();
    ASSERT_TRUE(m.isRecording());
    m.changeMode("photo");  // ignored while recording
    EXPECT_EQ(m.modeName(), "video");
    m.switchFacing();  // refused while recording
    EXPECT_EQ(camera.channel.count("cameraSwitchFacing"), 0);
    // 65 seconds are one minute and five seconds, shown as "01:05".
    camera.clock.advance(65s);
    EXPECT_EQ(m.recordSeconds(), 65);
    EXPECT_EQ(m.recordTimerText(), "01:05");

    camera.channel.replies["cameraStopVideo"] = QVariantMap{{"bytes", mp4WithUserData()}};
    // Set before the tap that stops the recording, because the harness answers from within the
    // compose signal.
    camera.autoAnswer = composed("MP4", "vídeo", true, row.composedDuration);
    m.shutterTapped();
    ASSERT_TRUE(waitUntil([&] { return camera.finishedCount == 1; }));
    ASSERT_EQ(camera.asks.size(), 1u);
    EXPECT_TRUE(camera.asks[0].video);
    // The user-data box is blanked before the compose screen sees the bytes.
    EXPECT_EQ(camera.asks[0].bytes, stripMp4Metadata(mp4WithUserData()));
    // Shows that stripping really changed these bytes. Without this the comparison above would
    // also hold if nothing had been removed.
    EXPECT_NE(camera.asks[0].bytes, mp4WithUserData());
    EXPECT_TRUE(namedWithTime(camera.asks[0].name, "video_", ".mp4", before));
    ASSERT_TRUE(camera.result);
    EXPECT_EQ(camera.result->kind, "video");
    // The name is made once, and the result keeps the one the compose screen was given.
    EXPECT_EQ(camera.result->name, camera.asks[0].name);
    EXPECT_EQ(camera.result->bytes, "MP4");
    EXPECT_TRUE(camera.result->viewOnce);
    EXPECT_EQ(camera.result->durationSeconds, row.expected);
  }
}

// Minutes are not carried over into hours: 6000 seconds are 100 minutes, so the text grows to
// three digits and does not start again at zero.
TEST(CameraViewModel, TimerTextHasTwoDigitsEach) {
  const std::pair<qint64, const char*> rows[] = {{0, "00:00"}, {7, "00:07"}, {65, "01:05"}, {750, "12:30"}, {6000, "100:00"}};
  for (const auto& [seconds, text] : rows) EXPECT_EQ(formatRecordTimer(seconds), text) << seconds;
}

// The three parts build on each other. The first press switches the model to video mode and leaves
// it there, which the second part relies on; the third has to go back to photo mode by itself.
TEST(CameraViewModel, LongPressRecordsInPhotoModeOnly) {
  CameraHarness camera;
  camera.open();
  CameraViewModel& m = *camera.model;

  std::size_t mark = camera.channel.calls.size();
  m.shutterLongPressBegan();
  settle();
  // The mode must be video before the recording starts, so the order of the calls is part of what
  // is checked.
  EXPECT_EQ(camera.methodsSince(mark), (QStringList{"cameraSetMode", "cameraStartVideo"}));
  EXPECT_TRUE(m.isRecording());
  camera.autoAnswer = QVariant();  // the compose screen is left without sending
  camera.channel.replies["cameraStopVideo"] = QVariantMap{{"bytes", mp4WithUserData()}, {"name", "clip.mp4"}};
  m.shutterLongPressEnded();
  ASSERT_TRUE(waitUntil([&] { return !m.isBusy(); }));
  EXPECT_FALSE(m.isRecording());
  // A name in the service's reply is used as it is; one made from the time is needed just when the
  // reply has none.
  EXPECT_EQ(camera.asks.back().name, "clip.mp4");

  // In video mode a long press starts nothing.
  mark = camera.channel.calls.size();
  m.shutterLongPressBegan();
  m.shutterLongPressEnded();
  settle();
  EXPECT_TRUE(camera.methodsSince(mark).isEmpty());

  // Let go before the recording had started: it stops as soon as it runs.
  m.changeMode("photo");
  settle();
  // Keeps the start call without an answer, so that the finger can be lifted while the recording
  // is still starting.
  camera.channel.held = {"cameraStartVideo"};
  mark = camera.channel.calls.size();
  m.shutterLongPressBegan();
  settle();
  m.shutterLongPressEnded();
  camera.channel.release("cameraStartVideo");
  // The count of 2 includes the stop of the first long press. Waiting for the model to be idle as
  // well makes sure the second recording has been dealt with.
  ASSERT_TRUE(waitUntil([&] { return camera.channel.count("cameraStopVideo") == 2 && !m.isBusy(); }));
  EXPECT_EQ(camera.methodsSince(mark), (QStringList{"cameraSetMode", "cameraStartVideo", "cameraStopVideo"}));
  EXPECT_FALSE(m.isRecording());
}

// Both ways of leaving must first stop the recording and then the camera, and must throw the
// recorded bytes away.
TEST(CameraViewModel, ClosingWhileRecordingDropsTheRecording) {
  const struct Row {
    const char* name;
    bool destroyInstead;  // the page goes away without closing first
  } rows[] = {{"close button", false}, {"page destroyed", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    camera.open();
    camera.model->changeMode("video");
    camera.model->shutterTapped();
    settle();
    ASSERT_TRUE(camera.model->isRecording());
    camera.channel.replies["cameraStopVideo"] = QVariantMap{{"bytes", mp4WithUserData()}};
    // Holding the stop call keeps it pending while the page closes or the model is destroyed, so
    // its answer arrives late.
    camera.channel.held = {"cameraStopVideo"};
    const std::size_t mark = camera.channel.calls.size();
    if (row.destroyInstead) {
      // The channel and the clock belong to the harness and outlive the model, so the clean-up
      // under way can still reach the service.
      camera.model.reset();
    } else {
      camera.model->close();
      // The close is answered at once, without waiting for the held stop call.
      EXPECT_EQ(camera.finishedCount, 1);
      EXPECT_FALSE(camera.result);
      EXPECT_FALSE(camera.model->isOpen());
    }
    camera.channel.release("cameraStopVideo");
    ASSERT_TRUE(waitUntil([&] { return camera.channel.count("cameraStop") == 1; }));
    settle();
    // The camera is stopped after the recording has been stopped, even when the model that asked
    // for both no longer exists.
    EXPECT_EQ(camera.methodsSince(mark), (QStringList{"cameraStopVideo", "cameraStop"}));
    // The stop call does return a video, but it must not open a compose screen on a page that is
    // gone.
    EXPECT_TRUE(camera.asks.empty());
    EXPECT_FALSE(camera.result);
  }
}

TEST(CameraViewModel, OnlyHidingOrSuspendingStopsTheCamera) {
  CameraHarness camera;
  camera.open();
  CameraViewModel& m = *camera.model;
  m.changeMode("video");
  m.shutterTapped();
  settle();
  ASSERT_TRUE(m.isRecording());

  // Another window taking the focus changes nothing, and coming back starts nothing.
  std::size_t mark = camera.channel.calls.size();
  // Losing the focus does not hide the page, so a running recording must survive it.
  m.lifecycleChanged(AppLifecycleState::inactive);
  m.lifecycleChanged(AppLifecycleState::resumed);
  settle();
  EXPECT_TRUE(camera.methodsSince(mark).isEmpty());
  EXPECT_TRUE(m.isRecording());
  EXPECT_TRUE(m.isReady());

  // Both states go through the same cycle on one model: stop, resume, resume again. Each pass
  // needs a recording already running when it begins.
  const AppLifecycleState stops[] = {AppLifecycleState::hidden, AppLifecycleState::paused};
  for (const AppLifecycleState state : stops) {
    SCOPED_TRACE(std::string(toString(state)));
    camera.channel.replies["cameraStopVideo"] = QVariantMap{{"bytes", mp4WithUserData()}};
    mark = camera.channel.calls.size();
    m.lifecycleChanged(state);
    settle();
    // A running recording is discarded; the camera is let go.
    EXPECT_EQ(camera.methodsSince(mark), (QStringList{"cameraStopVideo", "cameraStop"}));
    EXPECT_FALSE(m.isRecording());
    EXPECT_FALSE(m.isReady());
    // The texture belongs to the stopped camera, so it has to be dropped along with the ready
    // state.
    EXPECT_FALSE(m.hasTexture());
    EXPECT_TRUE(camera.asks.empty());

    // Back in front: the camera starts again, facing back, in the selected mode.
    mark = camera.channel.calls.size();
    m.lifecycleChanged(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(camera.methodsSince(mark), QStringList{"cameraStart"});
    // The mode chosen by the user survives the pause and is sent with the new start; "video" shows
    // that it did not fall back to "photo".
    EXPECT_EQ(camera.channel.calls.back().arguments, (QVariantMap{{"facing", "back"}, {"mode", "video"}}));
    EXPECT_TRUE(m.isReady());
    // A second resume while it runs starts nothing.
    mark = camera.channel.calls.size();
    m.lifecycleChanged(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(camera.methodsSince(mark).isEmpty());
    m.shutterTapped();  // record again for the next state
    settle();
  }
  // One for each state. The recording begun at the end of the second pass is still running here
  // and adds no stop.
  EXPECT_EQ(camera.channel.count("cameraStopVideo"), 2);
}

TEST(CameraViewModel, GalleryPicksImagesAndVideos) {
  QTemporaryDir dir;
  // Writes a file into the temporary directory and returns its full path. The file is closed, and
  // so written out, when the helper returns.
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  };
  // A file counts as a video by its content, as "clip.bin" does with its MP4 boxes, or by its
  // type, as "filme.webm" does although its bytes are plain text. No recording was timed for a
  // picked video, so without a length from the compose screen the result has none.
  const struct Row {
    const char* name;
    std::optional<QString> path;
    QVariant answer;
    std::optional<CameraCapturedMedia> result;
    QByteArray composedBytes;  // what the compose screen got; empty: not asked
    QString notice;
  } rows[] = {
      {"an image", write("foto.jpg", "jpeg bytes"), composed("J", "a", false),
       CameraCapturedMedia{"image", "foto.jpg", "J", "a", false, std::nullopt}, "jpeg bytes", ""},
      {"a video by its bytes, stripped", write("clip.bin", mp4WithUserData()), composed("V", "", true, 12),
       CameraCapturedMedia{"video", "clip.bin", "V", "", true, 12}, stripMp4Metadata(mp4WithUserData()), ""},
      {"a video by its type, of unknown length", write("filme.webm", "webm bytes"), composed("W", "b", false),
       CameraCapturedMedia{"video", "filme.webm", "W", "b", false, std::nullopt}, "webm bytes", ""},
      {"cancelled in the compose screen", write("foto2.jpg", "jpeg"), QVariant(), std::nullopt, "jpeg", ""},
      {"nothing picked", std::nullopt, composed("J", "", false), std::nullopt, "", ""},
      {"an empty file", write("vazio.jpg", ""), composed("J", "", false), std::nullopt, "", ""},
      {"an unreadable file", dir.filePath("sumiu.jpg"), composed("J", "", false), std::nullopt, "",
       "Erro ao abrir galeria: não foi possível ler o arquivo."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraHarness camera;
    camera.open();
    camera.gallery.path = row.path;
    // A null answer still fills the optional, so the harness sends it and the model sees a
    // cancelled screen. An empty optional would leave the request waiting.
    camera.autoAnswer = row.answer;
    camera.model->pickFromGallery();
    settle();
    EXPECT_EQ(camera.gallery.opened, 1);
    EXPECT_EQ(camera.result, row.result);
    // Only a composed file closes the camera. After a cancel, an empty file or a read error the
    // page stays and gives no answer.
    EXPECT_EQ(camera.finishedCount, row.result ? 1 : 0);
    EXPECT_EQ(camera.asks.empty() ? QByteArray() : camera.asks[0].bytes, row.composedBytes);
    // Just the unreadable file gives a notice; picking nothing and picking an empty file pass
    // silently.
    EXPECT_EQ(camera.notices, row.notice.isEmpty() ? QStringList{} : QStringList{row.notice});
  }

  // Refused while recording.
  CameraHarness camera;
  camera.open();
  camera.model->changeMode("video");
  camera.model->shutterTapped();
  settle();
  camera.model->pickFromGallery();
  settle();
  // The check comes before the file dialog, so the dialog is not even opened.
  EXPECT_EQ(camera.gallery.opened, 0);
  // Ends the recording that is still running before the harness is destroyed.
  camera.model->close();
  settle();
}

}  // namespace
}  // namespace brindamel::testing
