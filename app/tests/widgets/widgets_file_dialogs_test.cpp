// The desktop's save dialog (the toolkit's own dialog on this platform), driven as a user drives
// it: the file name typed into it is the file written.
#include "widgets_test_support.h"

#include "platform/file_dialogs.h"
#include "screens/Media/media_saving.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QQuickItem>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::Window;
using testing::waitFor;

QObject* named(QObject* root, const QString& name, const char* type = nullptr) {
  for (QObject* o : root->findChildren<QObject*>()) {
    if (o->objectName() == name && (!type || o->inherits(type))) return o;
  }
  return nullptr;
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

TEST(FileDialogsTest, TheTypedNameIsTheFileSaved) {
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  ASSERT_TRUE(QDir().mkpath(documents));
  const QString typed = QDir(documents).filePath(QStringLiteral("relatorio-recebido.pdf"));
  QFile::remove(typed);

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
  bool documentsShown = false;
  for (QObject* folder : folders) {
    SCOPED_TRACE(folder->property("text").toString().toStdString());
    EXPECT_EQ(folder->property("font").value<QFont>().capitalization(), QFont::MixedCase);
    documentsShown = documentsShown || folder->property("text").toString() == QFileInfo(documents).fileName();
  }
  EXPECT_TRUE(documentsShown);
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
// typed name across a change of folder, and a save that fails says why in the app's words.
TEST(FileDialogsTest, SavesUnderTheTypedNameFromAHomeWithoutDocuments) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QByteArray oldHome = qgetenv("HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  struct Restore {
    QByteArray value;
    ~Restore() { qputenv("HOME", value); }
  } restore{oldHome};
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
}

}  // namespace
}  // namespace brindamel
