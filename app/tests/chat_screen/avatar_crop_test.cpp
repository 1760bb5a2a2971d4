// The avatar crop: the cut lands on the chosen square of the picture, the result is the finished
// avatar (at most 512 px), files that hold no image are refused, and the screen cuts what it shows.
#include "media_platform_support.h"

#include "screens/Media/avatar_image_editor.h"
#include "screens/Media/media_actions.h"
#include "utils/image_pipeline.h"
#include "widgets/avatar_helper.h"

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

// Left half red, right half blue.
QByteArray twoColours(int width, int height, const char* format) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.fillRect(0, 0, width / 2, height, Qt::red);
  painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

TEST(AvatarCrop, CutsTheChosenSquareAndFinishesIt) {
  struct Case {
    const char* name;
    QSize picture;
    QRectF area;
    std::optional<QSize> size;  // none: no picture comes out
    QColor centre;
  };
  const Case cases[] = {
      {"left square", {200, 100}, {0, 0, 0.5, 1}, QSize(100, 100), Qt::red},
      {"right square", {200, 100}, {0.5, 0, 0.5, 1}, QSize(100, 100), Qt::blue},
      {"large picture is shrunk to the avatar size", {2000, 1000}, {0.5, 0, 0.5, 1}, QSize(512, 512), Qt::blue},
      {"area a little past the edge is kept inside", {200, 100}, {0.52, -0.01, 0.5, 1.02}, QSize(96, 100), Qt::blue},
      {"square drawn over a 4:3 photo stays square", {640, 480}, {0, 0.06, 0.66, 0.88}, QSize(422, 422), Qt::red},
      {"area outside the picture", {200, 100}, {1.2, 0, 0.5, 1}, std::nullopt, {}},
      {"empty area", {200, 100}, {0.2, 0.2, 0, 0}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QByteArray> out =
        AvatarImageEditor::cropNow(twoColours(c.picture.width(), c.picture.height(), "PNG"), c.area);
    ASSERT_EQ(out.has_value(), c.size.has_value());
    if (!out) continue;
    EXPECT_TRUE(out->startsWith("\xFF\xD8"));  // the pipeline's JPEG
    const QImage image = QImage::fromData(*out);
    EXPECT_EQ(image.size(), *c.size);
    EXPECT_TRUE(near(image.pixelColor(image.width() / 2, image.height() / 2), c.centre));
  }
  EXPECT_FALSE(AvatarImageEditor::cropNow(QByteArray("no picture"), QRectF(0, 0, 1, 1)));
}

TEST(AvatarCrop, OpensOnlyFilesThatHoldAnImage) {
  QTemporaryDir dir;
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
  };
  const std::optional<QByteArray> photo = AvatarImageEditor::openNow(write("photo.png", twoColours(300, 200, "PNG")));
  ASSERT_TRUE(photo);
  EXPECT_EQ(QImage::fromData(*photo).size(), QSize(300, 200));
  EXPECT_FALSE(AvatarImageEditor::openNow(write("notes.png", "just some text, named like a picture")));
  EXPECT_FALSE(AvatarImageEditor::openNow(dir.filePath("missing.jpg")));
}

TEST(AvatarCropView, UsesTheSquareShownOverThePicture) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
  QQuickWindow window;
  window.resize(420, 560);
  window.show();
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Brindamel.Screens.Media\nAvatarCropScreen {}\n",
                    QUrl(QStringLiteral("qrc:/avatar_crop_test.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  // Wide picture: the square starts centred on the boundary between the colours.
  const QString picture = QString::fromLatin1(twoColours(600, 300, "PNG").toBase64());
  std::unique_ptr<QQuickItem> screen(qobject_cast<QQuickItem*>(
      component.createWithInitialProperties({{QStringLiteral("imageBase64"), picture}})));
  ASSERT_TRUE(screen);
  screen->setParentItem(window.contentItem());
  screen->setSize(QSizeF(420, 560));
  ASSERT_TRUE(waitUntil([&] { return screen->property("cropReady").toBool(); }, std::chrono::seconds(10)));
  QQuickItem* square = screen->findChild<QQuickItem*>(QStringLiteral("cropSquare"));
  ASSERT_TRUE(square);
  ASSERT_TRUE(waitUntil([&] { return square->width() > 0; }, std::chrono::seconds(5)));
  // 420 − 2 × 12 wide, so the picture is drawn 396 × 198 and the square is 88 % of 198.
  EXPECT_NEAR(square->width(), 0.88 * 198, 1.5);

  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(QStringLiteral("avatar_crop.png")));
  }

  // Moved to the picture's left edge, the cut is mostly red.
  square->setX(square->x() - 1000);
  QMetaObject::invokeMethod(square, "clampInside");
  QSignalSpy finished(screen.get(), SIGNAL(finished(QString)));
  QMetaObject::invokeMethod(screen.get(), "usePhoto");
  ASSERT_TRUE(waitUntil([&] { return finished.count() > 0; }, std::chrono::seconds(10)));
  const QImage avatar = QImage::fromData(QByteArray::fromBase64(finished.at(0).at(0).toString().toLatin1()));
  ASSERT_FALSE(avatar.isNull());
  EXPECT_EQ(avatar.width(), avatar.height());
  EXPECT_TRUE(near(avatar.pixelColor(avatar.width() / 4, avatar.height() / 2), Qt::red));
  // The picture's texture goes with the scene graph's deferred deletes, which need the loop.
  screen.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

// The open dialog, answering with one file (or none, as when cancelled); it tells what it offered.
class OnePicture final : public FileDialogs {
 public:
  explicit OnePicture(std::optional<QString> path) : _path(std::move(path)) {}
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QByteArray) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> openFile(QString) override { co_return _path; }
  QCoro::Task<std::optional<QString>> openFileFiltered(QString, QStringList nameFilters) override {
    offered = nameFilters;
    co_return _path;
  }
  QStringList offered;

 private:
  std::optional<QString> _path;
};

// The whole pick: the dialog's answer, the crop screen on the caller's stack, the answer given once.
TEST(AvatarCropView, PickerAnswersWithTheCroppedPictureOrNothing) {
  QTemporaryDir dir;
  const auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return QUrl::fromLocalFile(file.fileName());
  };
  struct Case {
    const char* name;
    std::optional<QUrl> file;  // none: the dialog is cancelled
    bool picture;
  };
  const Case cases[] = {
      {"a photo", write("photo.jpg", twoColours(640, 480, "JPEG")), true},
      {"a file with no image", write("fake.png", "not a picture"), false},
      {"cancelled", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
    QQuickWindow window;
    window.resize(420, 560);
    window.show();
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Brindamel.Screens.Media
StackView {
    id: stack
    property int answers: 0
    property var answer
    initialItem: Page {
        id: caller
        objectName: "caller"
        function pick() {
            AvatarPicker.pickImageAsBase64(caller, function(value) { stack.answer = value; stack.answers += 1 })
        }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/avatar_picker_test.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    std::unique_ptr<QQuickItem> stack(qobject_cast<QQuickItem*>(component.create()));
    ASSERT_TRUE(stack);
    stack->setParentItem(window.contentItem());
    stack->setSize(QSizeF(420, 560));
    QObject* caller = stack->findChild<QObject*>(QStringLiteral("caller"));
    ASSERT_TRUE(caller);
    OnePicture dialogs(c.file ? std::optional<QString>(c.file->toLocalFile()) : std::nullopt);
    setMediaFileDialogsForTesting(&dialogs);
    struct Restore {
      ~Restore() { setMediaFileDialogsForTesting(nullptr); }
    } restore;
    QMetaObject::invokeMethod(caller, "pick");
    if (c.picture) {
      ASSERT_TRUE(waitUntil([&] { return stack->property("depth").toInt() == 2; }, std::chrono::seconds(10)));
      QObject* crop = stack->findChild<QObject*>(QStringLiteral("avatarCropScreen"));
      ASSERT_TRUE(crop);
      ASSERT_TRUE(waitUntil([&] { return crop->property("cropReady").toBool(); }, std::chrono::seconds(10)));
      QMetaObject::invokeMethod(crop, "usePhoto");
    }
    ASSERT_TRUE(waitUntil([&] { return stack->property("answers").toInt() > 0; }, std::chrono::seconds(10)));
    const QVariant answer = stack->property("answer");
    if (c.picture) {
      const QImage avatar = QImage::fromData(QByteArray::fromBase64(answer.toString().toLatin1()));
      EXPECT_EQ(avatar.width(), avatar.height());
      EXPECT_LE(avatar.width(), 512);
      EXPECT_GT(avatar.width(), 0);
    } else {
      EXPECT_TRUE(answer.isNull() || !answer.isValid()) << answer.toString().toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return stack->property("depth").toInt() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(stack->property("answers").toInt(), 1);
    ASSERT_EQ(dialogs.offered.size(), 1);
    EXPECT_TRUE(dialogs.offered.first().startsWith(QStringLiteral("Imagens (")));
    stack.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

}  // namespace
}  // namespace brindamel::testing
