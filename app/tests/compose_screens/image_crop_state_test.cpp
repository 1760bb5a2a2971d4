// The image crop and compose screen's decisions on real pictures: the caption as sent, leaving
// crop mode, crop and undo, rotation, when the crop may be applied, the avatar finished in one
// step, and failures that leave the screen usable. Also the editor's lossless cut.
#include "compose_test_support.h"
#include "media_platform_support.h"

#include "screens/Media/chat_media_composer.h"
#include "screens/Media/image_crop_editor.h"
#include "screens/Media/image_crop_screen_state.h"
#include "widgets/snack_bars.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel::testing {
namespace {

using namespace std::chrono_literals;
using Purpose = ImageCropScreenState::Purpose;

class ImageCropState : public ::testing::Test {
 protected:
  std::unique_ptr<ImageCropScreenState> make(Purpose purpose, const QByteArray& picture,
                                             const QString& caption = QString()) {
    auto state = std::make_unique<ImageCropScreenState>();
    state->setPurpose(purpose);
    state->setImageBytes(picture);
    state->setInitialCaption(caption);
    return state;
  }

  // Waits for the running rotation, crop or encoding to end.
  static bool settle(const ImageCropScreenState& state) {
    return waitUntil([&] { return !state.busy(); }, 10s);
  }

  // The crop editor of the current version says it is ready.
  static void editorReady(ImageCropScreenState& state) { state.reportCropReady(state.cropVersion(), true); }

  const QByteArray photo = preparedForEditing(quarters({640, 480}, "JPEG"));
};

TEST_F(ImageCropState, SendsTheFinishedImageWithTheTrimmedCaption) {
  struct Case {
    const char* name;
    QString typed;
    QString sent;
  };
  const Case cases[] = {
      {"words with spaces around", QStringLiteral("  olá mundo  "), QStringLiteral("olá mundo")},
      {"only blanks", QStringLiteral("   \t \n "), QString()},
      {"nothing", QString(), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make(Purpose::Chat, photo, c.typed);
    EXPECT_EQ(state->caption(), c.typed);  // the field shows the caption as it came
    EXPECT_FALSE(state->isCropping());
    EXPECT_EQ(state->title(), QStringLiteral("Enviar foto"));
    EXPECT_TRUE(state->showCaptionBar());
    QSignalSpy finished(state.get(), &ImageCropScreenState::finished);
    state->onPrimaryAction();
    EXPECT_TRUE(state->busy());
    state->onPrimaryAction();  // a second press while busy does nothing
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 10s));
    spin(50ms);
    ASSERT_EQ(finished.count(), 1);
    const auto result = ChatMediaComposerResult::fromVariant(finished.at(0).at(0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->caption, c.sent);
    EXPECT_FALSE(result->viewOnce);
    EXPECT_FALSE(result->durationSeconds);
    EXPECT_TRUE(result->bytes.startsWith("\xFF\xD8"));
    EXPECT_EQ(QImage::fromData(result->bytes).size(), QSize(640, 480));
  }
}

TEST_F(ImageCropState, BackInCropModeReturnsToThePreviewThenCloses) {
  auto state = make(Purpose::Chat, photo);
  QSignalSpy finished(state.get(), &ImageCropScreenState::finished);
  state->enterCropMode();
  EXPECT_TRUE(state->isCropping());
  EXPECT_EQ(state->title(), QStringLiteral("Cortar foto"));
  EXPECT_EQ(state->closeTooltip(), QStringLiteral("Cancelar corte"));
  EXPECT_FALSE(state->leave());
  EXPECT_FALSE(state->isCropping());
  EXPECT_EQ(state->closeTooltip(), QStringLiteral("Cancelar"));
  EXPECT_EQ(finished.count(), 0);
  EXPECT_TRUE(state->leave());
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(0).isNull());
  EXPECT_TRUE(state->leave());  // answered once only
  EXPECT_EQ(finished.count(), 1);

  // An avatar has no preview to go back to: back closes at once.
  auto avatar = make(Purpose::Avatar, photo);
  EXPECT_TRUE(avatar->isCropping());
  EXPECT_EQ(avatar->title(), QStringLiteral("Ajustar foto"));
  EXPECT_EQ(avatar->closeTooltip(), QStringLiteral("Cancelar"));
  EXPECT_TRUE(avatar->leave());
}

TEST_F(ImageCropState, CropThenUndoGivesBackThePictureAsItArrived) {
  auto state = make(Purpose::Chat, photo);
  QSignalSpy cropRequested(state.get(), &ImageCropScreenState::cropRequested);
  state->enterCropMode();
  state->selectRatio(1);  // "1:1"
  EXPECT_DOUBLE_EQ(state->cropRatio(), 1.0);
  editorReady(*state);
  state->onPrimaryAction();
  ASSERT_EQ(cropRequested.count(), 1);
  EXPECT_TRUE(state->busy());
  const auto cut = ImageCropEditor::cropNow(state->image(), QRectF(0, 0, 0.75, 1), 1.0);
  ASSERT_TRUE(cut);
  state->onCroppedBytes(*cut);
  EXPECT_FALSE(state->busy());
  EXPECT_FALSE(state->isCropping());
  EXPECT_TRUE(state->edited());
  EXPECT_TRUE(state->showUndo());
  EXPECT_EQ(state->image(), *cut);
  EXPECT_EQ(QImage::fromData(state->image()).size(), QSize(480, 480));

  const int version = state->cropVersion();
  state->resetToOriginal();
  EXPECT_EQ(state->image(), photo);
  EXPECT_FALSE(state->edited());
  EXPECT_FALSE(state->showUndo());
  EXPECT_FALSE(state->isCropping());
  EXPECT_EQ(state->ratioIndex(), 0);
  EXPECT_EQ(state->ratioLabels().at(state->ratioIndex()), QStringLiteral("Livre"));
  EXPECT_GT(state->cropVersion(), version);
}

TEST_F(ImageCropState, FourRotationsComeBackToTheStartingOrientation) {
  auto state = make(Purpose::Chat, photo);
  state->enterCropMode();
  QSizeF size(640, 480);
  for (int turn = 1; turn <= 4; ++turn) {
    SCOPED_TRACE(turn);
    editorReady(*state);
    const int version = state->cropVersion();
    const QByteArray before = state->image();
    state->rotate();
    EXPECT_TRUE(state->busy());
    state->rotate();  // ignored while the first one runs
    ASSERT_TRUE(settle(*state));
    // Still cropping, on a fresh editor that has to report again.
    EXPECT_TRUE(state->isCropping());
    EXPECT_EQ(state->cropVersion(), version + 1);
    EXPECT_FALSE(state->cropReady());
    EXPECT_TRUE(state->edited());
    EXPECT_NE(state->image(), before);  // re-encoded each time
    size.transpose();
    EXPECT_EQ(QImage::fromData(state->image()).size(), size.toSize());
  }
  const QuarterColours colours = quarterColours(QImage::fromData(state->image()));
  EXPECT_TRUE(near(colours.topLeft, Qt::red));
  EXPECT_TRUE(near(colours.topRight, Qt::green));
  EXPECT_TRUE(near(colours.bottomLeft, Qt::blue));
  EXPECT_TRUE(near(colours.bottomRight, Qt::yellow));

  // One more turn: red moves to the top right.
  state->rotate();
  ASSERT_TRUE(settle(*state));
  EXPECT_TRUE(near(quarterColours(QImage::fromData(state->image())).topRight, Qt::red));

  // A rotation that gives no image changes nothing and says nothing.
  auto broken = make(Purpose::Chat, QByteArray("no picture here"));
  SnackBars::instance().hideCurrent();
  broken->rotate();
  ASSERT_TRUE(settle(*broken));
  EXPECT_EQ(broken->image(), QByteArray("no picture here"));
  EXPECT_FALSE(broken->edited());
  EXPECT_EQ(broken->cropVersion(), 0);
}

TEST_F(ImageCropState, ApplyWaitsForTheEditorOfTheCurrentChoice) {
  auto state = make(Purpose::Chat, photo);
  QSignalSpy cropRequested(state.get(), &ImageCropScreenState::cropRequested);
  state->enterCropMode();
  EXPECT_EQ(state->primaryLabel(), QStringLiteral("Aplicar corte"));
  EXPECT_FALSE(state->primaryEnabled());
  state->onPrimaryAction();
  EXPECT_EQ(cropRequested.count(), 0);
  EXPECT_FALSE(state->busy());

  editorReady(*state);
  EXPECT_TRUE(state->primaryEnabled());

  // A new ratio makes a new editor, which has to report again; the old one's word is dropped.
  const int oldVersion = state->cropVersion();
  state->selectRatio(4);  // "16:9"
  EXPECT_DOUBLE_EQ(state->cropRatio(), 16.0 / 9.0);
  EXPECT_FALSE(state->primaryEnabled());
  state->reportCropReady(oldVersion, true);
  EXPECT_FALSE(state->cropReady());
  editorReady(*state);
  EXPECT_TRUE(state->primaryEnabled());

  // The ratio already chosen changes nothing: no new editor.
  const int version = state->cropVersion();
  state->selectRatio(4);
  EXPECT_EQ(state->cropVersion(), version);
  EXPECT_TRUE(state->cropReady());

  state->onPrimaryAction();
  EXPECT_EQ(cropRequested.count(), 1);
  EXPECT_TRUE(state->busy());
  // While the crop runs, the other controls do nothing.
  state->selectRatio(0);
  state->cancelCropMode();
  state->resetToOriginal();
  EXPECT_EQ(state->ratioIndex(), 4);
  EXPECT_TRUE(state->isCropping());
  EXPECT_FALSE(state->primaryEnabled());
}

TEST_F(ImageCropState, AvatarIsCutAndFinishedInOneStep) {
  struct Case {
    const char* name;
    QSize picture;
    QSize expected;
  };
  const Case cases[] = {
      {"a large photo is brought down to 512", {2000, 1500}, {512, 512}},
      {"a small picture is not enlarged", {300, 200}, {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray picture = preparedForEditing(quarters(c.picture, "PNG"));
    auto state = make(Purpose::Avatar, picture);
    QSignalSpy cropRequested(state.get(), &ImageCropScreenState::cropRequested);
    QSignalSpy finished(state.get(), &ImageCropScreenState::finished);
    EXPECT_EQ(state->primaryLabel(), QStringLiteral("Usar foto"));
    EXPECT_DOUBLE_EQ(state->cropRatio(), 1.0);
    editorReady(*state);
    state->onPrimaryAction();
    ASSERT_EQ(cropRequested.count(), 1);
    // The editor's square: the middle of the picture's shorter side.
    const double side = double(std::min(c.picture.width(), c.picture.height()));
    const auto square = ImageCropEditor::cropNow(
        state->image(), QRectF((c.picture.width() - side) / 2 / c.picture.width(), 0, side / c.picture.width(), 1), 1.0);
    ASSERT_TRUE(square);
    state->onCroppedBytes(*square);
    EXPECT_TRUE(state->busy());  // still busy until the screen closes
    ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 10s));
    const QImage avatar = QImage::fromData(resultBytes(finished.at(0).at(0)));
    EXPECT_EQ(avatar.size(), c.expected);
    EXPECT_LE(std::max(avatar.width(), avatar.height()), 512);
  }
}

TEST_F(ImageCropState, FailuresLeaveTheScreenUsable) {
  SnackBars& bars = SnackBars::instance();
  // The editor could not cut: back to crop mode, not busy, able to try again.
  auto state = make(Purpose::Chat, photo);
  state->enterCropMode();
  editorReady(*state);
  state->onPrimaryAction();
  bars.hideCurrent();
  state->onCropFailed();
  EXPECT_FALSE(state->busy());
  EXPECT_TRUE(state->isCropping());
  EXPECT_TRUE(state->primaryEnabled());
  EXPECT_EQ(bars.text(), QStringLiteral("Não deu para cortar a imagem."));
  EXPECT_EQ(bars.kind(), SnackBars::Failure);

  // The finished image cannot be made: the same screen, not busy, nothing answered.
  auto avatar = make(Purpose::Avatar, photo);
  QSignalSpy finished(avatar.get(), &ImageCropScreenState::finished);
  editorReady(*avatar);
  avatar->onPrimaryAction();
  bars.hideCurrent();
  avatar->onCroppedBytes(QByteArray("not an image at all"));
  ASSERT_TRUE(settle(*avatar));
  EXPECT_EQ(finished.count(), 0);
  EXPECT_TRUE(avatar->isCropping());
  EXPECT_EQ(bars.text(), QStringLiteral("Não deu para gerar a imagem."));

  // Closed while the encoding ran: its answer is dropped.
  auto closing = make(Purpose::Chat, photo);
  QSignalSpy closingFinished(closing.get(), &ImageCropScreenState::finished);
  closing->onPrimaryAction();
  closing->markClosed();
  spin(500ms);
  EXPECT_EQ(closingFinished.count(), 0);
  bars.hideCurrent();
}

TEST_F(ImageCropState, ViewOnceIsToldAndSent) {
  SnackBars& bars = SnackBars::instance();
  auto state = make(Purpose::Chat, photo);
  bars.show(QStringLiteral("outra mensagem"));
  state->toggleViewOnce();
  EXPECT_TRUE(state->viewOnce());
  EXPECT_EQ(bars.text(), QStringLiteral("Foto configurada para visualização única"));
  state->toggleViewOnce();
  EXPECT_EQ(bars.text(), QStringLiteral("Visualização única desativada"));
  QSignalSpy finished(state.get(), &ImageCropScreenState::finished);
  state->onPrimaryAction();
  state->toggleViewOnce();  // the switch works while the image is being finished
  ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, 10s));
  EXPECT_TRUE(finished.at(0).at(0).toMap().value(QStringLiteral("viewOnce")).toBool());
  bars.hideCurrent();
}

TEST(ImageCropEditorCut, CutsTheRectangleWithoutLoss) {
  const QByteArray picture = quarters({400, 200}, "PNG");
  struct Case {
    const char* name;
    QRectF area;
    std::optional<double> ratio;
    std::optional<QSize> size;  // none: nothing is cut
    QColor corner;              // the cut's top-left pixel
  };
  const Case cases[] = {
      {"free rectangle", {0.5, 0.5, 0.5, 0.5}, std::nullopt, QSize(200, 100), Qt::yellow},
      {"16:9 stays 16:9 after rounding", {0.1, 0.1, 0.445, 0.5}, 16.0 / 9.0, QSize(178, 100), Qt::red},
      {"square over the green quarter", {0.5, 0, 0.25, 0.5}, 1.0, QSize(100, 100), Qt::green},
      {"cut short at the edge keeps what fits", {0.9, 0, 0.2, 1}, 1.0, QSize(40, 200), Qt::green},
      {"outside the picture", {1.1, 0, 0.2, 0.2}, std::nullopt, std::nullopt, {}},
      {"empty", {0.3, 0.3, 0, 0}, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cut = ImageCropEditor::cropNow(picture, c.area, c.ratio);
    ASSERT_EQ(cut.has_value(), c.size.has_value());
    if (!cut) continue;
    EXPECT_TRUE(cut->startsWith("\x89PNG"));
    const QImage image = QImage::fromData(*cut);
    EXPECT_EQ(image.size(), *c.size);
    // Lossless: the pixels are exactly the source's.
    EXPECT_EQ(image.pixelColor(0, 0), c.corner);
  }
  EXPECT_FALSE(ImageCropEditor::cropNow(QByteArray("nothing"), QRectF(0, 0, 1, 1), std::nullopt));
}

}  // namespace
}  // namespace brindamel::testing
