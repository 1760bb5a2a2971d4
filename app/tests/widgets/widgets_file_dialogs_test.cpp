// The desktop's save dialog (the toolkit's own dialog on this platform), driven as a user drives
// it: the file name typed into it is the file written.
#include "widgets_test_support.h"

#include "platform/file_dialogs.h"
#include "screens/Media/media_saving.h"
#include "widgets/snack_bars.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace brindamel {
namespace {

using testing::Window;
using testing::onScreen;
using testing::waitFor;

QObject* named(QObject* root, const QString& name, const char* type = nullptr) {
  for (QObject* o : root->findChildren<QObject*>()) {
    if (o->objectName() == name && (!type || o->inherits(type))) return o;
  }
  return nullptr;
}

// The dialog's answers to a key or a move run in turns of the event loop that the dialog posts
// (after the toolkit's whole reaction), and an answer may post the next: once a few turns posted
// after the key have run, every answer to it has come.
void answersCome(QObject* context) {
  for (int turn = 0; turn < 3; ++turn) {
    bool ran = false;
    QTimer::singleShot(0, context, [&ran] { ran = true; });
    ASSERT_TRUE(waitFor([&ran] { return ran; }, 60000));
  }
}

// The folder buttons of the open dialog's path bar (list delegates: found through the items).
void collectPathBarFolders(QQuickItem* item, bool inBar, QList<QObject*>& found) {
  inBar = inBar || QByteArray(item->metaObject()->className()).startsWith("FolderBreadcrumbBar");
  if (inBar && item->inherits("QQuickAbstractButton") && !item->property("text").toString().isEmpty()) {
    found.append(item);
  }
  for (QQuickItem* child : item->childItems()) collectPathBarFolders(child, inBar, found);
}

QList<QObject*> pathBarFolders(QQuickWindow& window) {
  QList<QObject*> found;
  collectPathBarFolders(window.contentItem(), false, found);
  return found;
}

// HOME is a fresh folder for the test's life: where the dialogs start when no save succeeded.
class TempHome {
 public:
  TempHome() : _old(qgetenv("HOME")) {
    EXPECT_TRUE(_dir.isValid());
    qputenv("HOME", QFile::encodeName(_dir.path()));
  }
  ~TempHome() { qputenv("HOME", _old); }
  QString path() const { return _dir.path(); }
  QString make(const QString& folder) const {
    const QString made = QDir(_dir.path()).filePath(folder);
    EXPECT_TRUE(QDir().mkpath(made));
    return made;
  }

 private:
  QTemporaryDir _dir;
  QByteArray _old;
};

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<sem arquivo>");
}

// The toolkit's dialog popup that is open now.
QObject* openPopup(QQuickWindow& window) {
  for (QObject* o : window.findChildren<QObject*>()) {
    if (o->inherits("QQuickFileDialogImpl") && o->property("opened").toBool()) return o;
  }
  return nullptr;
}

void collectItems(QQuickItem* item, const std::function<bool(QQuickItem*)>& fits, QList<QQuickItem*>& found) {
  if (fits(item)) found.append(item);
  for (QQuickItem* child : item->childItems()) collectItems(child, fits, found);
}

// The list row that shows `name`, once the folder's listing has it.
QQuickItem* row(QQuickWindow& window, const QString& name) {
  QList<QQuickItem*> found;
  collectItems(window.contentItem(), [&](QQuickItem* item) {
    return item->isVisible() && item->property("fileIsDir").isValid() && item->property("fileName").toString() == name;
  }, found);
  return found.isEmpty() ? nullptr : found.first();
}

QPoint centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }

TEST(FileDialogsTest, TheTypedNameIsTheFileSaved) {
  TempHome home;
  const QString typed = QDir(home.path()).filePath(QStringLiteral("relatorio-recebido.pdf"));

  Window w;
  QuickFileDialogs dialogs(&w.engine, &w.window);
  std::optional<std::optional<QString>> result;
  QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("relatorio.pdf"), QByteArray("%PDF")),
                 &w.window, [&](std::optional<QString> path) { result = path; });
  QObject* field = nullptr;
  ASSERT_TRUE(waitFor([&] { return (field = named(&w.window, QStringLiteral("fileNameTextField"))) != nullptr; }));
  auto* input = qobject_cast<QQuickItem*>(field);
  ASSERT_NE(input, nullptr);
  // What the field does as the user types into it: its text changes and it says it was edited.
  input->setProperty("text", QStringLiteral("relatorio-recebido.pdf"));
  QMetaObject::invokeMethod(input, "textEdited");
  QObject* open = nullptr;
  for (QObject* o : w.window.findChildren<QObject*>()) {
    if (o->inherits("QQuickAbstractButton") && o->property("text").toString() == QStringLiteral("Salvar")) open = o;
  }
  ASSERT_NE(open, nullptr);
  // The path bar's folders read as the folders are named, not in the style's capitals.
  QList<QObject*> folders;
  ASSERT_TRUE(waitFor([&] { return !(folders = pathBarFolders(w.window)).isEmpty(); }, 30000));
  bool homeShown = false;
  for (QObject* folder : folders) {
    SCOPED_TRACE(folder->property("text").toString().toStdString());
    EXPECT_EQ(folder->property("font").value<QFont>().capitalization(), QFont::MixedCase);
    homeShown = homeShown || folder->property("text").toString() == QFileInfo(home.path()).fileName();
  }
  EXPECT_TRUE(homeShown);
  w.grab(QStringLiteral("file_dialog_save"));
  QMetaObject::invokeMethod(open, "clicked");
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, typed);
  QFile written(typed);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("%PDF"));
  written.remove();
}

QObject* buttonLabelled(QWindow& window, const QString& text) {
  for (QObject* o : window.findChildren<QObject*>()) {
    if (o->inherits("QQuickAbstractButton") && o->property("text").toString() == text && o->property("visible").toBool()) {
      return o;
    }
  }
  return nullptr;
}

// Moves the open dialog to `folder` as its path bar does, then lets it write the folder's name
// into its name field, as it does when a folder of the path bar is clicked.
void navigate(QWindow& window, QObject* field, const QString& folder) {
  QObject* impl = nullptr;
  for (QObject* o : window.findChildren<QObject*>()) {
    if (o->inherits("QQuickFileDialogImpl")) impl = o;
  }
  ASSERT_NE(impl, nullptr);
  impl->setProperty("currentFolder", QUrl::fromLocalFile(folder));
  impl->setProperty("selectedFile", QUrl::fromLocalFile(folder));
  field->setProperty("text", QFileInfo(folder).fileName());
}

// A home without the usual folders: the dialog opens where it can save, says "Salvar", keeps the
// typed name across a change of folder, and a save that fails says why in the app's words. The
// next dialog starts where the last save succeeded, not where one failed.
TEST(FileDialogsTest, SavesUnderTheTypedNameFromAHomeWithoutDocuments) {
  TempHome home;
  ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("fotos")));
  ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("sumiu")));

  struct Case {
    QString folder;
    bool vanishes;
  };
  for (const Case& c : {Case{QStringLiteral("fotos"), false}, Case{QStringLiteral("sumiu"), true}}) {
    Window w;
    QuickFileDialogs dialogs(&w.engine, &w.window);
    std::optional<MediaSaveOutcome> outcome;
    QCoro::connect(saveMediaToFile(dialogs, QByteArray("JPEG"), QStringLiteral("foto.jpg"), QStringLiteral("foto.jpg")),
                   &w.window, [&](MediaSaveOutcome o) { outcome = o; });
    QObject* field = nullptr;
    ASSERT_TRUE(waitFor([&] { return (field = named(&w.window, QStringLiteral("fileNameTextField"))) != nullptr; }, 30000));
    QObject* save = nullptr;
    ASSERT_TRUE(waitFor([&] { return (save = buttonLabelled(w.window, QStringLiteral("Salvar"))) != nullptr; }, 30000));
    field->setProperty("text", QStringLiteral("viagem"));
    QMetaObject::invokeMethod(field, "textEdited");
    const QString folder = QDir(home.path()).filePath(c.folder);
    navigate(w.window, field, folder);
    ASSERT_TRUE(waitFor([&] { return field->property("text").toString() == QStringLiteral("viagem"); }, 30000));
    if (c.vanishes) {
      ASSERT_TRUE(QDir(folder).removeRecursively());
    }
    QMetaObject::invokeMethod(save, "clicked");
    ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }, 30000));
      if (c.vanishes) {
      EXPECT_EQ(outcome->kind, MediaSaveOutcome::Kind::failed);
      EXPECT_EQ(outcome->notice, QStringLiteral("Falha ao salvar: a pasta escolhida não existe"));
    } else {
      EXPECT_EQ(outcome->kind, MediaSaveOutcome::Kind::saved);
      QFile written(QDir(folder).filePath(QStringLiteral("viagem.jpg")));
      ASSERT_TRUE(written.open(QIODevice::ReadOnly));
      EXPECT_EQ(written.readAll(), QByteArray("JPEG"));
      EXPECT_FALSE(QFileInfo::exists(QDir(home.path()).filePath(QStringLiteral("Documents"))));
    }
  }

  // The failed save's folder is there again: still, the next dialog opens where the photo went.
  home.make(QStringLiteral("sumiu"));
  Window w;
  QuickFileDialogs dialogs(&w.engine, &w.window);
  std::optional<std::optional<QString>> result;
  QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("foto.jpg"), QByteArray("JPEG")), &w.window,
                 [&](std::optional<QString> path) { result = path; });
  QObject* popup = nullptr;
  ASSERT_TRUE(waitFor([&] { return (popup = openPopup(w.window)) != nullptr; }, 30000));
  EXPECT_EQ(popup->property("currentFolder").toUrl(), QUrl::fromLocalFile(QDir(home.path()).filePath(QStringLiteral("fotos"))));
  QObject* cancel = nullptr;
  ASSERT_TRUE(waitFor([&] { return (cancel = buttonLabelled(w.window, QStringLiteral("Cancelar"))) != nullptr; }, 30000));
  QMetaObject::invokeMethod(cancel, "clicked");
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  EXPECT_FALSE(result->has_value());
}

// The backup's save dialog driven with the pointer, in a folder whose first entry is a file: the
// proposed name survives the move into the folder, a double-click on the file only takes its
// name, and replacing it asks first; "Cancelar" there leaves the file as it was.
TEST(FileDialogsTest, AFileInTheListIsNeverReplacedUnasked) {
  TempHome home;
  const QString folder = home.make(QStringLiteral("pasta"));
  const QString existing = QDir(folder).filePath(QStringLiteral("a-primeiro.txt"));
  writeFile(existing, QByteArray("de outro programa"));
  home.make(QStringLiteral("pasta/z-sub"));
  const QString proposed = QStringLiteral("brindamel-2026-12-17.qzbackup");

  Window w(QSize(420, 760));
  QuickFileDialogs dialogs(&w.engine, &w.window);
  std::optional<std::optional<QString>> result;
  QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar backup do Brindamel"), proposed, QByteArray("BACKUP")),
                 &w.window, [&](std::optional<QString> path) { result = path; });
  QObject* field = nullptr;
  ASSERT_TRUE(waitFor([&] { return (field = named(&w.window, QStringLiteral("fileNameTextField"))) != nullptr; }, 30000));
  QQuickItem* folderRow = nullptr;
  ASSERT_TRUE(waitFor([&] { return (folderRow = row(w.window, QStringLiteral("pasta"))) != nullptr; }, 30000));
  // The whole proposed name fits in its field, in a window as narrow as the application's.
  auto* input = qobject_cast<QQuickItem*>(field);
  ASSERT_NE(input, nullptr);
  EXPECT_GE(input->width() - input->property("leftPadding").toReal() - input->property("rightPadding").toReal(),
            input->property("contentWidth").toReal());
  w.grab(QStringLiteral("file_dialog_backup"));

  // Once the new listing is shown, the toolkit would have chosen its first row (the file) and
  // written that row's name into the field; the proposed name stays all the same.
  QSignalSpy rewritten(field, SIGNAL(textChanged()));
  QTest::mouseDClick(&w.window, Qt::LeftButton, Qt::NoModifier, centreOf(folderRow));
  QQuickItem* fileRow = nullptr;
  ASSERT_TRUE(waitFor([&] { return (fileRow = row(w.window, QStringLiteral("a-primeiro.txt"))) != nullptr; }, 30000));
  // The toolkit's writing and the putting back both come: the field changes away and back.
  EXPECT_TRUE(waitFor([&] { return rewritten.size() >= 2 && field->property("text").toString() == proposed; }, 30000))
      << rewritten.size() << " " << field->property("text").toString().toStdString();
  // Dates read the Brazilian way.
  QList<QQuickItem*> dates;
  collectItems(fileRow, [](QQuickItem* item) {
    return QRegularExpression(QStringLiteral("^\\d{2}/\\d{2}/\\d{4}")).match(item->property("text").toString()).hasMatch();
  }, dates);
  ASSERT_EQ(dates.size(), 1);
  // Beside the size, not over it, in a window this narrow too.
  QList<QQuickItem*> sizes;
  collectItems(fileRow, [](QQuickItem* item) { return item->property("text").toString() == QStringLiteral("17 bytes"); }, sizes);
  ASSERT_EQ(sizes.size(), 1);
  EXPECT_GT(dates[0]->mapToScene(QPointF(0, 0)).x(), sizes[0]->mapToScene(QPointF(sizes[0]->width(), 0)).x());
  w.grab(QStringLiteral("file_dialog_backup_folder"));

  // A double-click on the file puts its name in the field and nothing more.
  QTest::mouseDClick(&w.window, Qt::LeftButton, Qt::NoModifier, centreOf(fileRow));
  ASSERT_TRUE(waitFor([&] { return field->property("text").toString() == QStringLiteral("a-primeiro.txt"); }, 30000));
  EXPECT_FALSE(result.has_value());
  ASSERT_NE(openPopup(w.window), nullptr);
  EXPECT_EQ(readFile(existing), QByteArray("de outro programa"));

  // "Salvar" on that name asks; "Cancelar" brings the dialog back as it was.
  QObject* save = buttonLabelled(w.window, QStringLiteral("Salvar"));
  ASSERT_NE(save, nullptr);
  QMetaObject::invokeMethod(save, "clicked");
  QPointer<QObject> question;
  ASSERT_TRUE(waitFor([&] {
    question = w.find(QStringLiteral("confirmDialog"));
    return question && question->property("opened").toBool();
  }, 30000));
  EXPECT_EQ(question->property("titleText").toString(), QStringLiteral("Substituir \u201Ca-primeiro.txt\u201D?"));
  w.grab(QStringLiteral("file_dialog_replace"));
  ASSERT_TRUE(w.tap(QStringLiteral("confirmCancel")));
  QObject* popup = nullptr;
  ASSERT_TRUE(waitFor([&] { return (popup = openPopup(w.window)) != nullptr; }, 30000));
  EXPECT_EQ(popup->property("currentFolder").toUrl(), QUrl::fromLocalFile(folder));
  EXPECT_TRUE(waitFor([&] { return field->property("text").toString() == QStringLiteral("a-primeiro.txt"); }, 30000));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(readFile(existing), QByteArray("de outro programa"));

  // Asked again and confirmed, the file is replaced.
  save = buttonLabelled(w.window, QStringLiteral("Salvar"));
  ASSERT_NE(save, nullptr);
  QMetaObject::invokeMethod(save, "clicked");
  ASSERT_TRUE(waitFor([&] {
    QObject* again = w.find(QStringLiteral("confirmDialog"));
    return !question && again && again->property("opened").toBool();
  }, 30000));
  ASSERT_TRUE(w.tap(QStringLiteral("confirmAccept")));
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, existing);
  EXPECT_EQ(readFile(existing), QByteArray("BACKUP"));
}

// The file list of the open dialog.
QQuickItem* fileList(QQuickWindow& window) {
  QList<QQuickItem*> found;
  collectItems(window.contentItem(), [](QQuickItem* item) {
    return item->isVisible() && item->objectName() == QStringLiteral("fileDialogListView");
  }, found);
  return found.isEmpty() ? nullptr : found.first();
}

// A double-click as a hand makes it: the second press soon after the first (a double-click to
// the toolkit), and the button let go only once `beforeRelease` holds, as a hand lets go some
// tenths of a second later, when the folder opened may already be listed under the pointer.
void handDoubleClick(QWindow& window, QPoint at, const std::function<bool()>& beforeRelease) {
  const QPointF global = window.mapToGlobal(QPointF(at));
  int time = QTest::lastMouseTimestamp + 1000;
  auto send = [&](QEvent::Type type, Qt::MouseButtons held, int after) {
    time += after;
    qt_handleMouseEvent(&window, QPointF(at), global, held, Qt::LeftButton, type, Qt::NoModifier, time);
    QCoreApplication::processEvents();
  };
  send(QEvent::MouseButtonPress, Qt::LeftButton, 0);
  send(QEvent::MouseButtonRelease, Qt::NoButton, 60);
  send(QEvent::MouseButtonPress, Qt::LeftButton, 90);
  EXPECT_TRUE(waitFor(beforeRelease, 30000));
  send(QEvent::MouseButtonRelease, Qt::NoButton, 150);
  // Later clicks of QTest come after this one, never as its double.
  QTest::lastMouseTimestamp = time + 1000;
}

// A double-click into a folder opens it and nothing more: the release that ends it, over a file
// of the folder just opened, does not name that file, whether the name was proposed or typed.
TEST(FileDialogsTest, ADoubleClickIntoAFolderKeepsTheName) {
  struct Case {
    const char* name;
    QString typed;  // empty: the proposed name is kept
    QString saved;
  };
  for (const Case& c : {Case{"proposed", QString(), QStringLiteral("relatorio.txt")},
                        Case{"typed", QStringLiteral("meu-relatorio"), QStringLiteral("meu-relatorio.txt")}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const QString folder = home.make(QStringLiteral("pasta"));
    const QString under = QDir(folder).filePath(QStringLiteral("b.txt"));
    writeFile(under, QByteArray("de antes"));
    writeFile(QDir(folder).filePath(QStringLiteral("c.txt")), QByteArray("de antes"));

    Window w(QSize(1280, 720));
    QuickFileDialogs dialogs(&w.engine, &w.window);
    std::optional<std::optional<QString>> result;
    QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("relatorio.txt"), QByteArray("NOVO")),
                   &w.window, [&](std::optional<QString> path) { result = path; });
    QObject* field = nullptr;
    ASSERT_TRUE(waitFor([&] { return (field = named(&w.window, QStringLiteral("fileNameTextField"))) != nullptr; }, 30000));
    QQuickItem* folderRow = nullptr;
    ASSERT_TRUE(waitFor([&] { return (folderRow = row(w.window, QStringLiteral("pasta"))) != nullptr; }, 30000));
    if (!c.typed.isEmpty()) {
      field->setProperty("text", c.typed);
      QMetaObject::invokeMethod(field, "textEdited");
    }
    const QString expected = c.typed.isEmpty() ? QStringLiteral("relatorio.txt") : c.typed;
    const QPoint at = centreOf(folderRow);
    handDoubleClick(w.window, at, [&] {
      QQuickItem* file = row(w.window, QStringLiteral("b.txt"));
      return file && file->contains(file->mapFromScene(QPointF(at)));
    });
    QObject* popup = openPopup(w.window);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->property("currentFolder").toUrl(), QUrl::fromLocalFile(folder));
    QObject* save = buttonLabelled(w.window, QStringLiteral("Salvar"));
    ASSERT_NE(save, nullptr);
    QMetaObject::invokeMethod(save, "clicked");
    ASSERT_TRUE(waitFor([&] { return result.has_value() || w.find(QStringLiteral("confirmDialog")) != nullptr; }, 30000))
        << field->property("text").toString().toStdString();
    ASSERT_TRUE(result.has_value()) << "asked to replace " << field->property("text").toString().toStdString();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, QDir(folder).filePath(c.saved));
    EXPECT_EQ(readFile(**result), QByteArray("NOVO"));
    EXPECT_EQ(readFile(under), QByteArray("de antes"));
  }
}

// The list takes the dialog's height: in a wide window and in a narrow, tall one, many rows of a
// full folder show at once.
TEST(FileDialogsTest, TheListFillsTheDialog) {
  TempHome home;
  for (int i = 1; i <= 20; ++i) writeFile(QDir(home.path()).filePath(QStringLiteral("nota-%1.txt").arg(i, 2, 10, QLatin1Char('0'))), "x");
  struct Case {
    QSize size;
    const char* shot;
  };
  for (const Case& c : {Case{QSize(1280, 720), "file_dialog_wide"}, Case{QSize(420, 800), "file_dialog_narrow"}}) {
    SCOPED_TRACE(c.shot);
    Window w(c.size);
    QuickFileDialogs dialogs(&w.engine, &w.window);
    std::optional<std::optional<QString>> result;
    QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("relatorio.txt"), QByteArray("NOVO")),
                   &w.window, [&](std::optional<QString> path) { result = path; });
    ASSERT_TRUE(waitFor([&] { return row(w.window, QStringLiteral("nota-01.txt")) != nullptr; }, 30000));
    QQuickItem* list = fileList(w.window);
    ASSERT_NE(list, nullptr);
    QObject* popup = openPopup(w.window);
    ASSERT_NE(popup, nullptr);
    // The dialog within the window, and most of the window's height.
    const QRectF box(popup->property("x").toReal(), popup->property("y").toReal(), popup->property("width").toReal(),
                     popup->property("height").toReal());
    EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(c.size)).contains(box)) << box.x() << "," << box.y() << " " << box.width()
                                                                     << "x" << box.height();
    EXPECT_GE(box.height(), c.size.height() * 0.9);
    int whole = 0;
    QList<QQuickItem*> rows;
    collectItems(list, [](QQuickItem* item) { return item->isVisible() && item->property("fileIsDir").isValid(); }, rows);
    for (QQuickItem* r : rows) {
      const QRectF inList = r->mapRectToItem(list, QRectF(0, 0, r->width(), r->height()));
      if (inList.top() >= 0 && inList.bottom() <= list->height()) ++whole;
    }
    EXPECT_GE(whole, 5) << "list " << list->height() << " px tall";
    w.grab(QString::fromLatin1(c.shot));
    QObject* cancel = buttonLabelled(w.window, QStringLiteral("Cancelar"));
    ASSERT_NE(cancel, nullptr);
    QMetaObject::invokeMethod(cancel, "clicked");
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  }
}

// Enter in the name field saves under the name typed there.
TEST(FileDialogsTest, EnterInTheNameFieldSaves) {
  TempHome home;
  Window w;
  QuickFileDialogs dialogs(&w.engine, &w.window);
  std::optional<std::optional<QString>> result;
  QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("foto.jpg"), QByteArray("JPEG")), &w.window,
                 [&](std::optional<QString> path) { result = path; });
  QQuickItem* field = nullptr;
  ASSERT_TRUE(waitFor([&] { return (field = qobject_cast<QQuickItem*>(named(&w.window, QStringLiteral("fileNameTextField")))) != nullptr; }, 30000));
  ASSERT_TRUE(waitFor([&] { return buttonLabelled(w.window, QStringLiteral("Salvar")) != nullptr; }, 30000));
  QTest::mouseClick(&w.window, Qt::LeftButton, Qt::NoModifier, centreOf(field));
  ASSERT_TRUE(waitFor([&] { return field->hasActiveFocus(); }, 30000));
  QTest::keyClick(&w.window, Qt::Key_A, Qt::ControlModifier);
  for (const char key : {'v', 'i', 'a', 'g', 'e', 'm'}) QTest::keyClick(&w.window, key);
  ASSERT_TRUE(waitFor([&] { return field->property("text").toString() == QStringLiteral("viagem"); }, 30000));
  QTest::keyClick(&w.window, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, QDir(home.path()).filePath(QStringLiteral("viagem.jpg")));
  EXPECT_EQ(readFile(**result), QByteArray("JPEG"));
}

// The arrow keys move a row the list marks for all to see, without touching the name; Enter
// names the file of the marked row and nothing else, and opens a marked folder.
TEST(FileDialogsTest, ArrowKeysMoveAMarkedRowThatEnterNames) {
  TempHome home;
  home.make(QStringLiteral("0-pasta"));
  writeFile(QDir(home.path()).filePath(QStringLiteral("0-pasta/dentro.txt")), "x");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) writeFile(QDir(home.path()).filePath(QString::fromLatin1(name)), "x");
  Window w;
  QuickFileDialogs dialogs(&w.engine, &w.window);
  std::optional<std::optional<QString>> result;
  QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("novo.txt"), QByteArray("NOVO")), &w.window,
                 [&](std::optional<QString> path) { result = path; });
  QObject* field = nullptr;
  ASSERT_TRUE(waitFor([&] { return (field = named(&w.window, QStringLiteral("fileNameTextField"))) != nullptr; }, 30000));
  ASSERT_TRUE(waitFor([&] { return row(w.window, QStringLiteral("c.txt")) != nullptr; }, 30000));
  QQuickItem* list = fileList(w.window);
  ASSERT_NE(list, nullptr);
  list->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitFor([&] { return list->hasActiveFocus(); }, 30000));

  // The marked row: the list's current row, under a mark that shows.
  auto marked = [&]() -> QString {
    auto* current = list->property("currentItem").value<QQuickItem*>();
    auto* mark = list->property("highlightItem").value<QQuickItem*>();
    if (!current || !mark || !mark->isVisible() || mark->opacity() < 1) return QString();
    if (std::abs(mark->y() - current->y()) > 0.5 || std::abs(mark->height() - current->height()) > 0.5) return QString();
    return current->property("fileName").toString();
  };
  // 0-pasta, a.txt, b.txt, c.txt, whether folders come first or not.
  QTest::keyClick(&w.window, Qt::Key_Down);
  QTest::keyClick(&w.window, Qt::Key_Down);
  QTest::keyClick(&w.window, Qt::Key_Down);
  ASSERT_TRUE(waitFor([&] { return marked() == QStringLiteral("b.txt"); }, 30000)) << marked().toStdString();
  // The toolkit's answers to the move have come and gone: the name is still the one proposed.
  answersCome(&w.window);
  EXPECT_EQ(marked(), QStringLiteral("b.txt"));
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("novo.txt"));
  w.grab(QStringLiteral("file_dialog_keys"));

  QTest::keyClick(&w.window, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return field->property("text").toString() == QStringLiteral("b.txt"); }, 30000));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(readFile(QDir(home.path()).filePath(QStringLiteral("b.txt"))), QByteArray("x"));

  // Home: the folder is marked; Enter opens it and the name stays.
  QTest::keyClick(&w.window, Qt::Key_Home);
  ASSERT_TRUE(waitFor([&] { return marked() == QStringLiteral("0-pasta"); }, 30000));
  QTest::keyClick(&w.window, Qt::Key_Return);
  QObject* popup = openPopup(w.window);
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(waitFor([&] { return row(w.window, QStringLiteral("dentro.txt")) != nullptr; }, 30000));
  EXPECT_EQ(popup->property("currentFolder").toUrl(), QUrl::fromLocalFile(QDir(home.path()).filePath(QStringLiteral("0-pasta"))));
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("b.txt"));
  // No row is marked in the folder opened: Enter there names nothing.
  list = fileList(w.window);
  ASSERT_NE(list, nullptr);
  list->forceActiveFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitFor([&] { return list->hasActiveFocus(); }, 30000));
  answersCome(&w.window);
  EXPECT_TRUE(marked().isEmpty()) << marked().toStdString();
  QTest::keyClick(&w.window, Qt::Key_Return);
  answersCome(&w.window);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("b.txt"));
  EXPECT_FALSE(result.has_value());

  QObject* cancel = buttonLabelled(w.window, QStringLiteral("Cancelar"));
  ASSERT_NE(cancel, nullptr);
  QMetaObject::invokeMethod(cancel, "clicked");
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  EXPECT_FALSE(result->has_value());
}

// A dialog still open when the application quits (the file dialog, or the question before a file
// is replaced) answers as cancelled: nothing waits past the end, and the dialog goes with it.
TEST(FileDialogsTest, ADialogOpenAtQuitIsAnswered) {
  for (const bool atQuestion : {false, true}) {
    SCOPED_TRACE(atQuestion ? "question" : "file dialog");
    TempHome home;
    writeFile(QDir(home.path()).filePath(QStringLiteral("foto.jpg")), QByteArray("antiga"));
    Window w;
    std::optional<std::optional<QString>> result;
    QPointer<QObject> popup;
    QPointer<QObject> question;
    {
      QuickFileDialogs dialogs(&w.engine, &w.window);
      QCoro::connect(dialogs.saveFile(QStringLiteral("Salvar"), QStringLiteral("foto.jpg"), QByteArray("JPEG")),
                     &w.window, [&](std::optional<QString> path) { result = path; });
    }
    ASSERT_TRUE(waitFor([&] { return (popup = openPopup(w.window)) != nullptr; }, 30000));
    if (atQuestion) {
      QObject* save = nullptr;
      ASSERT_TRUE(waitFor([&] { return (save = buttonLabelled(w.window, QStringLiteral("Salvar"))) != nullptr; }, 30000));
      QMetaObject::invokeMethod(save, "clicked");
      ASSERT_TRUE(waitFor([&] {
        question = w.find(QStringLiteral("confirmDialog"));
        return question && question->property("opened").toBool();
      }, 30000));
    }
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(popup.isNull());
    EXPECT_TRUE(question.isNull());
    EXPECT_EQ(readFile(QDir(home.path()).filePath(QStringLiteral("foto.jpg"))), QByteArray("antiga"));
  }
}

// Relative luminance, for the contrast of a text on its background.
// A folder typed into the path bar with slashes after it, then clicked there: the dialog stays
// open, in that folder, as the path bar writes it.
TEST(FileDialogsTest, AFolderTypedWithASlashAfterItCanBeClickedInThePathBar) {
  TempHome home;
  const QString folder = home.make(QStringLiteral("pasta"));
  struct Case {
    QString typed;
    QString shown;
  };
  for (const Case& c : {Case{folder + QStringLiteral("/"), folder}, Case{folder + QStringLiteral("//"), folder}}) {
    SCOPED_TRACE(c.typed.toStdString());
    Window w;
    QuickFileDialogs dialogs(&w.engine, &w.window);
    std::optional<std::optional<QString>> result;
    QCoro::connect(dialogs.openFile(QStringLiteral("Abrir")), &w.window, [&](std::optional<QString> path) { result = path; });
    QObject* popup = nullptr;
    ASSERT_TRUE(waitFor([&] { return (popup = openPopup(w.window)) != nullptr; }, 30000));
    QObject* bar = nullptr;
    for (QObject* o : w.window.findChildren<QObject*>()) {
      if (QByteArray(o->metaObject()->className()).startsWith("FolderBreadcrumbBar")) bar = o;
    }
    ASSERT_NE(bar, nullptr);
    auto* pathField = bar->property("textField").value<QObject*>();
    ASSERT_NE(pathField, nullptr);
    // What the path bar's field does when a path is typed into it and Enter pressed.
    pathField->setProperty("text", c.typed);
    QMetaObject::invokeMethod(pathField, "accepted");
    const QUrl shown = QUrl::fromLocalFile(c.shown);
    EXPECT_TRUE(waitFor([&] { return popup->property("currentFolder").toUrl() == shown; }, 30000))
        << popup->property("currentFolder").toUrl().toString().toStdString();
    const QString name = QFileInfo(c.shown).fileName();
    QObject* crumb = nullptr;
    ASSERT_TRUE(waitFor([&] {
      for (QObject* f : pathBarFolders(w.window)) {
        if (f->property("text").toString() == name) crumb = f;
      }
      return crumb != nullptr;
    }, 30000));
    QMetaObject::invokeMethod(crumb, "clicked");
    EXPECT_EQ(popup->property("currentFolder").toUrl(), shown);
    QObject* cancel = nullptr;
    ASSERT_TRUE(waitFor([&] { return (cancel = buttonLabelled(w.window, QStringLiteral("Cancelar"))) != nullptr; }, 30000));
    QMetaObject::invokeMethod(cancel, "clicked");
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
    EXPECT_FALSE(result->has_value());
  }
}

double luminance(const QColor& colour) {
  auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The group picture's picker is the application's open dialog: it starts at home, and the
// folders of its path bar read on the bar's background.
TEST(FileDialogsTest, ThePicturePickerStartsAtHomeWithAReadablePathBar) {
  TempHome home;
  home.make(QStringLiteral("imagens"));
  Window w;
  QQuickItem* caller = w.load(
      "import QtQuick\nimport Brindamel.Screens.Media\n"
      "Item { property int answers: 0\n"
      "  Component.onCompleted: ChatMediaComposer.pickAndCropImage(this, function(image) { answers++ }) }");
  ASSERT_NE(caller, nullptr);
  QObject* popup = nullptr;
  ASSERT_TRUE(waitFor([&] { return (popup = openPopup(w.window)) != nullptr; }, 30000));
  EXPECT_EQ(popup->property("currentFolder").toUrl(), QUrl::fromLocalFile(home.path()));
  QList<QObject*> folders;
  ASSERT_TRUE(waitFor([&] { return !(folders = pathBarFolders(w.window)).isEmpty(); }, 30000));
  QObject* bar = nullptr;
  for (QObject* o : w.window.findChildren<QObject*>()) {
    if (QByteArray(o->metaObject()->className()).startsWith("FolderBreadcrumbBar")) bar = o;
  }
  ASSERT_NE(bar, nullptr);
  auto* background = bar->property("background").value<QObject*>();
  ASSERT_NE(background, nullptr);
  const QColor behind = background->property("color").value<QColor>();
  for (QObject* folder : folders) {
    auto* label = folder->property("contentItem").value<QObject*>();
    ASSERT_NE(label, nullptr);
    SCOPED_TRACE(folder->property("text").toString().toStdString());
    EXPECT_GE(contrast(label->property("color").value<QColor>(), behind), 4.5);
  }
  w.grab(QStringLiteral("file_dialog_picture"));
  QObject* cancel = buttonLabelled(w.window, QStringLiteral("Cancelar"));
  ASSERT_NE(cancel, nullptr);
  QMetaObject::invokeMethod(cancel, "clicked");
  EXPECT_TRUE(waitFor([&] { return caller->property("answers").toInt() == 1; }, 30000));
}

// "Arquivo salvo." told while a full-window viewer is open is seen over it, as the save dialogs
// are seen over the rest of the window, behind a veil.
TEST(FileDialogsTest, TheSavedNoticeShowsAboveTheViewer) {
  Window w;
  QQuickItem* root = w.load(
      "import QtQuick\nimport QtQuick.Controls\nimport Brindamel.Widgets\n"
      "Item { anchors.fill: parent\n"
      "  SnackBarHost { anchors.fill: parent }\n"
      "  Popup { objectName: 'viewer'; modal: true; x: 0; y: 0; width: parent.width; height: parent.height\n"
      "    background: Rectangle { color: 'black' } } }");
  ASSERT_NE(root, nullptr);
  QObject* viewer = w.find(QStringLiteral("viewer"));
  ASSERT_NE(viewer, nullptr);
  QMetaObject::invokeMethod(viewer, "open");
  ASSERT_TRUE(waitFor([&] { return viewer->property("opened").toBool(); }, 30000));
  SnackBars::instance().show(QStringLiteral("Arquivo salvo."));
  auto* bar = w.waitForObject<QQuickItem>(QStringLiteral("snackBar"));
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }, 30000));
  const QPoint inside = bar->mapToScene(QPointF(6, bar->height() / 2)).toPoint();
  // The topmost item there, in drawing order, is the bar (or its text).
  auto* viewerBackground = viewer->property("background").value<QQuickItem*>();
  ASSERT_NE(viewerBackground, nullptr);
  QQuickItem* popupItem = viewerBackground->parentItem();
  EXPECT_EQ(bar->parentItem(), popupItem->parentItem());
  EXPECT_GT(bar->z(), popupItem->z());
  if (onScreen()) {
    const QImage shot = w.grab(QStringLiteral("saved_notice_over_viewer"));
    EXPECT_EQ(QColor(shot.pixel(inside)), bar->property("color").value<QColor>());
  }
  SnackBars::instance().hideCurrent();
  QMetaObject::invokeMethod(viewer, "close");
}

}  // namespace
}  // namespace brindamel
