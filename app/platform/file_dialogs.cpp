#include "platform/file_dialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <stdexcept>

namespace brindamel {
namespace {

// FileDialog.OpenFile and FileDialog.SaveFile.
constexpr int kOpenFile = 0;
constexpr int kSaveFile = 2;

// The dialog's path bar is painted white whatever the theme; it takes the fields' colour.
void darkenPathBar(QWindow* window) {
  if (!window) return;
  const QColor colour = QGuiApplication::palette().color(QPalette::Base);
  for (QObject* object : window->findChildren<QObject*>()) {
    if (!QByteArray(object->metaObject()->className()).startsWith("FolderBreadcrumbBar")) continue;
    if (auto* background = object->property("background").value<QObject*>()) background->setProperty("color", colour);
  }
}

QList<QObject*> fileNameFields(QObject* dialog, QWindow* window) {
  QList<QObject*> fields = dialog->findChildren<QObject*>(QStringLiteral("fileNameTextField"));
  if (window) fields += window->findChildren<QObject*>(QStringLiteral("fileNameTextField"));
  return fields;
}

// The file name the user left in the save dialog's name field (the field that was not there
// before this dialog opened): a plain name, no folder parts.
std::optional<QString> typedFileName(const QList<QObject*>& fields, const QList<QPointer<QObject>>& before) {
  for (QObject* field : fields) {
    if (std::any_of(before.begin(), before.end(), [&](const QPointer<QObject>& old) { return old == field; })) continue;
    const QString text = field->property("text").toString().trimmed();
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("..") ||
        text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('\\'))) {
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace

QuickFileDialogs::QuickFileDialogs(QQmlEngine* engine, QWindow* parentWindow)
    : _engine(engine), _parentWindow(parentWindow) {}

QCoro::Task<std::optional<QString>> QuickFileDialogs::_choose(QString title, std::optional<QString> suggestedName,
                                                             QStringList nameFilters) {
  // Nothing of this object is read after the wait: whoever asked may be gone by the answer.
  const QPointer<QWindow> parentWindow = _parentWindow;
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
  if (parentWindow) dialog->setProperty("parentWindow", QVariant::fromValue<QWindow*>(parentWindow));

  FileDialogAnswer answer;
  QObject::connect(dialog, SIGNAL(accepted()), &answer, SLOT(accept()));
  QObject::connect(dialog, SIGNAL(rejected()), &answer, SLOT(reject()));
  QList<QPointer<QObject>> fieldsBefore;
  for (QObject* field : fileNameFields(dialog, parentWindow)) fieldsBefore.append(field);
  QMetaObject::invokeMethod(dialog, "open");
  darkenPathBar(parentWindow);
  QTimer::singleShot(0, dialog, [window = parentWindow] { darkenPathBar(window); });
  const bool accepted = co_await qCoro(&answer, &FileDialogAnswer::answered);
  std::optional<QString> path;
  if (dialog) {
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (accepted && chosen.isLocalFile()) path = chosen.toLocalFile();
    // The toolkit's own save dialog keeps the name it was opened with (or none) when the user
    // types another one: the name in its field, in the folder it shows, is the one accepted.
    if (accepted && suggestedName) {
      if (const std::optional<QString> typed = typedFileName(fileNameFields(dialog, parentWindow), fieldsBefore)) {
        const QUrl shown = dialog->property("currentFolder").toUrl();
        const QString base = shown.isLocalFile() ? shown.toLocalFile() : (path ? QFileInfo(*path).path() : folder);
        path = QDir(base).filePath(*typed);
      }
    }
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
