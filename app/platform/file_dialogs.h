// FileDialogs: the native dialogs that save given bytes under a chosen name and pick one file to
// read. The desktop's dialogs come from QtQuick.Dialogs; tests script the answers instead.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <coroutine>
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

// One answer of a dialog (the toolkit's file dialog, or the question asked before a file is
// replaced), awaited by the coroutine that opened it. The dialog's own answers reach the waiting
// coroutine through the event loop, after the dialog's signal has returned. An answer given
// because the application quits, or the dialog's window or engine goes, reaches it at once: no
// event loop may run again to carry it.
class FileDialogAnswer final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  bool given() const { return _result.has_value(); }
  bool accepted() const { return _result.value_or(false); }
  // True once the answer came from the application going away rather than from the user.
  bool abandoned() const { return _abandoned; }
  // Makes the answer ready for the dialog's next opening.
  void reset() { _result.reset(); _confirmed = false; }

  struct Awaiter {
    FileDialogAnswer* answer;
    bool await_ready() const noexcept { return answer->given(); }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { answer->_waiting = waiting; }
    bool await_resume() const noexcept { return answer->accepted(); }
  };
  Awaiter operator co_await() { return Awaiter{this}; }

 public slots:
  void accept() { _give(true); }
  void reject() { _give(false); }
  // A question's "answered(value)" records the user's choice; its "closed()" gives it.
  void confirm(const QVariant& value) { _confirmed = value.toBool(); }
  void close() { _give(_confirmed); }
  // Answers "no" now, resuming the waiting coroutine on this call.
  void abandon();
  void nameEdited() { emit nameChanged(); }
  void nameShown() { emit nameRewritten(); }
  void folderShown() { emit folderChanged(); }
  void nameAccepted() { emit nameSubmitted(); }
  void currentRowShown() { emit currentRowChanged(); }
 signals:
  // Relays of the dialog's own signals, which only the string-based connect can reach.
  void nameChanged();
  void nameRewritten();
  void folderChanged();
  void nameSubmitted();
  void currentRowChanged();

 private:
  void _give(bool accepted);
  void _resume();

  std::optional<bool> _result;
  bool _confirmed = false;
  bool _abandoned = false;
  std::coroutine_handle<> _waiting;
};

}  // namespace brindamel
