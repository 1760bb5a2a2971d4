#include "platform/file_dialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <QWindow>

#include <stdexcept>

namespace brindamel {
namespace {

// FileDialog.OpenFile and FileDialog.SaveFile.
constexpr int kOpenFile = 0;
constexpr int kSaveFile = 2;

}  // namespace

QuickFileDialogs::QuickFileDialogs(QQmlEngine* engine, QWindow* parentWindow)
    : _engine(engine), _parentWindow(parentWindow) {}

QCoro::Task<std::optional<QString>> QuickFileDialogs::_choose(QString title, std::optional<QString> suggestedName,
                                                             QStringList nameFilters) {
  if (!_engine) co_return std::nullopt;
  QQmlComponent component(_engine);
  component.setData("import QtQuick\nimport QtQuick.Dialogs\nFileDialog {}\n",
                    QUrl(QStringLiteral("qrc:/brindamel/file_dialog.qml")));
  QPointer<QObject> dialog = component.create();
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  dialog->setProperty("title", title);
  dialog->setProperty("fileMode", suggestedName ? kSaveFile : kOpenFile);
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
  if (suggestedName) dialog->setProperty("selectedFile", QUrl::fromLocalFile(QDir(folder).filePath(*suggestedName)));
  if (!nameFilters.isEmpty()) dialog->setProperty("nameFilters", nameFilters);
  if (_parentWindow) dialog->setProperty("parentWindow", QVariant::fromValue<QWindow*>(_parentWindow));

  FileDialogAnswer answer;
  QObject::connect(dialog, SIGNAL(accepted()), &answer, SLOT(accept()));
  QObject::connect(dialog, SIGNAL(rejected()), &answer, SLOT(reject()));
  QMetaObject::invokeMethod(dialog, "open");
  const bool accepted = co_await qCoro(&answer, &FileDialogAnswer::answered);
  std::optional<QString> path;
  if (dialog) {
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (accepted && chosen.isLocalFile()) path = chosen.toLocalFile();
    dialog->deleteLater();
  }
  co_return path;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::saveFile(QString title, QString suggestedName, QByteArray bytes) {
  const std::optional<QString> path = co_await _choose(title, suggestedName);
  if (!path) co_return std::nullopt;
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    throw std::runtime_error(file.errorString().toStdString());
  }
  co_return path;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::openFile(QString title) {
  co_return co_await _choose(title, std::nullopt);
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::openFileFiltered(QString title, QStringList nameFilters) {
  co_return co_await _choose(title, std::nullopt, nameFilters);
}

}  // namespace brindamel
