#include "platform/file_dialogs.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QMimeDatabase>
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
#include <memory>
#include <stdexcept>

namespace brindamel {
namespace {

// FileDialog.OpenFile and FileDialog.SaveFile.
constexpr int kOpenFile = 0;
constexpr int kSaveFile = 2;

// The dialog's path bar is painted white whatever the theme; it takes the fields' colour. Its
// folders are buttons, which the style would write in capitals: they show the folder's own name.
void stylePathBar(QWindow* window) {
  if (!window) return;
  const QColor colour = QGuiApplication::palette().color(QPalette::Base);
  for (QObject* object : window->findChildren<QObject*>()) {
    if (!QByteArray(object->metaObject()->className()).startsWith("FolderBreadcrumbBar")) continue;
    if (auto* background = object->property("background").value<QObject*>()) background->setProperty("color", colour);
    // Set on the bar, the case reaches every folder button it makes, now and after a change of folder.
    QFont font = object->property("font").value<QFont>();
    if (font.capitalization() != QFont::MixedCase || !(font.resolveMask() & QFont::CapitalizationResolved)) {
      font.setCapitalization(QFont::MixedCase);
      object->setProperty("font", font);
    }
  }
}

QList<QObject*> fileNameFields(QObject* dialog, QWindow* window) {
  QList<QObject*> fields = dialog->findChildren<QObject*>(QStringLiteral("fileNameTextField"));
  if (window) fields += window->findChildren<QObject*>(QStringLiteral("fileNameTextField"));
  return fields;
}

// The toolkit's own dialog: a popup in the parent window (or in a window of its own).
QList<QObject*> fileDialogPopups(QObject* dialog, QWindow* window) {
  QList<QObject*> found;
  auto collect = [&found](QObject* root) {
    for (QObject* object : root->findChildren<QObject*>()) {
      if (object->inherits("QQuickFileDialogImpl") && !found.contains(object)) found.append(object);
    }
  };
  collect(dialog);
  if (window) collect(window);
  return found;
}

// A plain file name: no folder parts, not "." or "..".
bool isPlainName(const QString& text) {
  return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..") &&
         !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\'));
}

// The save dialog's name field: the one that was not there before this dialog opened.
QObject* newNameField(const QList<QObject*>& fields, const QList<QPointer<QObject>>& before) {
  for (QObject* field : fields) {
    if (std::none_of(before.begin(), before.end(), [&](const QPointer<QObject>& old) { return old == field; })) {
      return field;
    }
  }
  return nullptr;
}

QString& lastFolder() {
  static QString folder;
  return folder;
}

// Where a dialog opens: the folder last used, else the user's pictures (for pictures and videos)
// or documents folder, else home. A folder that does not exist is never offered: the toolkit's
// dialog would show an empty list and then save nowhere.
QString startFolder(const std::optional<QString>& suggestedName) {
  if (!lastFolder().isEmpty() && QFileInfo(lastFolder()).isDir()) return lastFolder();
  const QString type =
      suggestedName ? QMimeDatabase().mimeTypeForFile(*suggestedName, QMimeDatabase::MatchExtension).name() : QString();
  const bool media = type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"));
  const auto first = media ? QStandardPaths::PicturesLocation : QStandardPaths::DocumentsLocation;
  const auto second = media ? QStandardPaths::DocumentsLocation : QStandardPaths::PicturesLocation;
  for (const auto location : {first, second}) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  }
  return QDir::homePath();
}

// Why a file could not be written, in the user's words.
QString writeFailure(const QString& path, const QSaveFile& file) {
  const QFileInfo folder(QFileInfo(path).path());
  if (!folder.isDir()) return QStringLiteral("a pasta escolhida não existe");
  if (QFileInfo(path).isDir()) return QStringLiteral("já existe uma pasta com esse nome");
  if (!folder.isWritable()) return QStringLiteral("sem permissão para gravar nessa pasta");
  if (file.error() == QFileDevice::WriteError || file.error() == QFileDevice::ResourceError) {
    return QStringLiteral("não há espaço suficiente no disco");
  }
  return QStringLiteral("não foi possível gravar o arquivo");
}

}  // namespace

void installToolkitTranslations() {
  static bool installed = false;
  if (installed || !QCoreApplication::instance()) return;
  installed = true;
  const QLocale portuguese(QLocale::Portuguese, QLocale::Brazil);
  auto* toolkit = new QTranslator(QCoreApplication::instance());
  if (toolkit->load(portuguese, QStringLiteral("qt"), QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(toolkit);
  } else {
    delete toolkit;
  }
  auto* ours = new QTranslator(QCoreApplication::instance());
  if (ours->load(QStringLiteral(":/brindamel/translations/toolkit_pt_BR.qm"))) {
    QCoreApplication::installTranslator(ours);
  } else {
    delete ours;
  }
}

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
  // The window may close while the dialog is open: nothing of this object is used after it.
  const QPointer<QWindow> parentWindow = _parentWindow;
  const QString folder = startFolder(suggestedName);
  dialog->setProperty("title", title);
  dialog->setProperty("fileMode", suggestedName ? kSaveFile : kOpenFile);
  dialog->setProperty("acceptLabel", suggestedName ? QStringLiteral("Salvar") : QStringLiteral("Abrir"));
  dialog->setProperty("rejectLabel", QStringLiteral("Cancelar"));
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
  stylePathBar(parentWindow);
  QTimer::singleShot(0, dialog, [parentWindow] { stylePathBar(parentWindow); });

  // The toolkit's save dialog writes the name of whatever the user clicks into its name field, a
  // folder of the path bar included, and forgets what was typed when the folder changes. The
  // name the user typed (or the suggested one) is put back after every change of folder; a file
  // clicked in the list still names the file to replace.
  auto wanted = std::make_shared<QString>(suggestedName.value_or(QString()));
  QPointer<QObject> nameField;
  if (suggestedName) {
    nameField = newNameField(fileNameFields(dialog, parentWindow), fieldsBefore);
    if (nameField) {
      QObject::connect(nameField, SIGNAL(textEdited()), &answer, SLOT(nameEdited()));
      QObject::connect(&answer, &FileDialogAnswer::nameChanged, &answer, [nameField, wanted] {
        if (!nameField) return;
        const QString text = nameField->property("text").toString().trimmed();
        if (isPlainName(text)) *wanted = text;
      });
      QObject::connect(dialog, SIGNAL(currentFolderChanged()), &answer, SLOT(folderChanged()));
      QObject::connect(&answer, &FileDialogAnswer::folderMoved, &answer, [dialog, nameField, wanted, parentWindow] {
        // After the dialog's own reaction to the new folder, which may rewrite the field and
        // select the folder itself (its accept button would then open that folder, not save).
        QTimer::singleShot(0, nameField, [dialog, nameField, wanted, parentWindow] {
          if (!dialog || !nameField || wanted->isEmpty()) return;
          nameField->setProperty("text", *wanted);
          const QUrl shown = dialog->property("currentFolder").toUrl();
          if (!shown.isLocalFile()) return;
          const QUrl file = QUrl::fromLocalFile(QDir(shown.toLocalFile()).filePath(*wanted));
          for (QObject* impl : fileDialogPopups(dialog, parentWindow)) impl->setProperty("selectedFile", file);
        });
      });
    }
  }

  const bool accepted = co_await qCoro(&answer, &FileDialogAnswer::answered);
  std::optional<QString> path;
  if (dialog) {
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (accepted && chosen.isLocalFile()) path = chosen.toLocalFile();
    if (accepted && suggestedName) {
      const QUrl shown = dialog->property("currentFolder").toUrl();
      const QString base = shown.isLocalFile() ? shown.toLocalFile() : (path ? QFileInfo(*path).path() : folder);
      QString name = nameField ? nameField->property("text").toString().trimmed() : QString();
      if (!isPlainName(name) || QFileInfo(QDir(base).filePath(name)).isDir()) name = *wanted;
      if (!isPlainName(name)) {
        dialog->deleteLater();
        throw std::runtime_error("escolha um nome de arquivo");
      }
      // A name typed without an extension keeps the one the file had.
      const QString suffix = QFileInfo(*suggestedName).suffix();
      if (QFileInfo(name).suffix().isEmpty() && !suffix.isEmpty()) name += QLatin1Char('.') + suffix;
      path = QDir(base).filePath(name);
    }
    if (path) lastFolder() = QFileInfo(*path).path();
    dialog->deleteLater();
  }
  co_return path;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::saveFile(QString title, QString suggestedName, QByteArray bytes) {
  const std::optional<QString> path = co_await _choose(title, suggestedName);
  if (!path) co_return std::nullopt;
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    throw std::runtime_error(writeFailure(*path, file).toStdString());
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
