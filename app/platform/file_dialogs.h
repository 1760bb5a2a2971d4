// FileDialogs: the native dialogs that save given bytes under a chosen name and pick one file to
// read. The desktop's dialogs come from QtQuick.Dialogs; tests script the answers instead.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

class QQmlEngine;
class QWindow;

namespace brindamel {

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Asks where to save, then writes `bytes` there. The chosen path, or none when cancelled;
  // raises std::runtime_error when the file cannot be written.
  virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QByteArray bytes) = 0;
  // The path of the chosen file, or none when cancelled.
  virtual QCoro::Task<std::optional<QString>> openFile(QString title) = 0;
  // As openFile, offering only the files that `nameFilters` name (entries such as
  // "Imagens (*.jpg *.png)"). Dialogs that cannot filter offer every file.
  virtual QCoro::Task<std::optional<QString>> openFileFiltered(QString title, QStringList nameFilters) {
    (void)nameFilters;
    QCoro::Task<std::optional<QString>> opening = openFile(std::move(title));
    co_return co_await opening;
  }
};

// Loads the toolkit's Brazilian Portuguese texts (its buttons, its dialogs' labels), so that its
// own dialogs speak the application's language. Once per process; needs the application object.
void installToolkitTranslations();

// The dialogs of QtQuick.Dialogs, made in `engine` over `parentWindow`.
class QuickFileDialogs final : public FileDialogs {
 public:
  QuickFileDialogs(QQmlEngine* engine, QWindow* parentWindow);

  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QByteArray bytes) override;
  QCoro::Task<std::optional<QString>> openFile(QString title) override;
  QCoro::Task<std::optional<QString>> openFileFiltered(QString title, QStringList nameFilters) override;

 private:
  QCoro::Task<std::optional<QString>> _choose(QString title, std::optional<QString> suggestedName,
                                              QStringList nameFilters = {});

  QPointer<QQmlEngine> _engine;
  QPointer<QWindow> _parentWindow;
};

// Turns a dialog's accepted() and rejected() into one answer.
class FileDialogAnswer final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 public slots:
  void accept() { emit answered(true); }
  void reject() { emit answered(false); }
  void nameEdited() { emit nameChanged(); }
  void folderChanged() { emit folderMoved(); }
 signals:
  void answered(bool accepted);
  // Relays of the dialog's own signals, which only the string-based connect can reach.
  void nameChanged();
  void folderMoved();
};

}  // namespace brindamel
