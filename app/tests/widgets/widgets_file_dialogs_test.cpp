// The desktop's save dialog (the toolkit's own dialog on this platform), driven as a user drives
// it: the file name typed into it is the file written.
#include "widgets_test_support.h"

#include "platform/file_dialogs.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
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
    if (o->inherits("QQuickAbstractButton") && o->property("text").toString() == QStringLiteral("Open")) open = o;
  }
  ASSERT_NE(open, nullptr);
  QMetaObject::invokeMethod(open, "clicked");
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, typed);
  QFile written(typed);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("%PDF"));
  written.remove();
}

}  // namespace
}  // namespace brindamel
