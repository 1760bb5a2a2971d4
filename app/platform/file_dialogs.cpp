#include "platform/file_dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QPalette>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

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

// Where a dialog opens: the folder of the last file saved (or opened), else home. A folder where
// a save failed is never offered again, nor one that no longer exists: the toolkit's dialog
// would show an empty list and then save nowhere.
QString startFolder() {
  if (!lastFolder().isEmpty() && QFileInfo(lastFolder()).isDir()) return lastFolder();
  return QDir::homePath();
}

void rememberFolderOf(const QString& path) { lastFolder() = QFileInfo(path).absolutePath(); }

// The row of the toolkit's file list at `scenePos`, or under the keyboard focus: its delegates
// say what they show through their fileName and fileIsDir properties.
QQuickItem* fileListOf(QObject* popup) {
  for (auto* item : popup->findChildren<QQuickItem*>(QStringLiteral("fileDialogListView"))) {
    if (item->isVisible()) return item;
  }
  return nullptr;
}

QQuickItem* rowAt(QObject* popup, const QPointF& scenePos) {
  QQuickItem* list = fileListOf(popup);
  if (!list || !list->contains(list->mapFromScene(scenePos))) return nullptr;
  auto* content = list->property("contentItem").value<QQuickItem*>();
  if (!content) return nullptr;
  // The view's own answer: rows of a listing just replaced may linger among its children.
  const QPointF at = content->mapFromScene(scenePos);
  QQuickItem* row = nullptr;
  QMetaObject::invokeMethod(list, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(qreal, at.x()), Q_ARG(qreal, at.y()));
  return row && row->property("fileIsDir").isValid() ? row : nullptr;
}

// Whether the keyboard focus is in the file list (on the list or one of its rows).
bool focusInList(QQuickItem* list, QQuickWindow* window) {
  QQuickItem* focus = window->activeFocusItem();
  return list && focus && (focus == list || list->isAncestorOf(focus));
}

// What a save dialog keeps in its name field: the name it shows, the last plain file name given,
// and the row the user chose with the keys or the pointer in the folder shown (the only row the
// list marks as chosen).
struct Naming {
  QString shown;
  QString lastPlain;
  QString chosenRow;
};

// In a save dialog a file row only names the file: the toolkit would save over it at once on a
// double-click or Enter. A click names the file only when it both starts and ends on that row of
// the folder shown: the release that ends a double-click into a folder falls on a row of the
// folder just opened, which the user never aimed at. The keys move a marked row, and Enter names
// the file of that row (or opens its folder), never a row that is not marked.
class FileRowGuard final : public QObject {
 public:
  FileRowGuard(QQuickWindow* window, std::function<QObject*()> popup, std::shared_ptr<Naming> naming,
               std::function<void(const QString&)> named)
      : _window(window), _popup(std::move(popup)), _naming(std::move(naming)), _named(std::move(named)) {
    window->installEventFilter(this);
  }
  ~FileRowGuard() override {
    if (_window) _window->removeEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _window) return false;
    QObject* popup = _popup();
    if (!popup || !popup->property("visible").toBool()) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        return _mouse(popup, static_cast<QMouseEvent*>(event));
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return _key(popup, static_cast<QKeyEvent*>(event));
      default:
        return false;
    }
  }

 private:
  struct Press {
    QUrl folder;
    QString row;
  };

  bool _mouse(QObject* popup, QMouseEvent* mouse) {
    if (mouse->button() != Qt::LeftButton) return false;
    const QUrl folder = popup->property("currentFolder").toUrl();
    QQuickItem* row = rowAt(popup, mouse->scenePosition());
    const QString rowName = row ? row->property("fileName").toString() : QString();
    if (mouse->type() == QEvent::MouseButtonPress) {
      _press = Press{folder, rowName};
      return false;
    }
    const std::optional<Press> press = mouse->type() == QEvent::MouseButtonRelease ? std::exchange(_press, {}) : _press;
    if (!row || !press || press->folder != folder || press->row != rowName) return false;
    _naming->chosenRow = rowName;
    if (row->property("fileIsDir").toBool()) return false;
    _named(rowName);
    return mouse->type() == QEvent::MouseButtonDblClick;
  }

  bool _key(QObject* popup, QKeyEvent* key) {
    auto* quick = qobject_cast<QQuickWindow*>(_window.data());
    QQuickItem* list = fileListOf(popup);
    if (!quick || !focusInList(list, quick)) return false;
    switch (key->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Home:
      case Qt::Key_End:
        if (key->type() == QEvent::KeyPress) _move(list, key->key());
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        if (key->type() == QEvent::KeyPress) _enter(popup, list);
        return true;
      default:
        return false;
    }
  }

  // The keys move the marked row themselves: the toolkit's own move takes the row for a choice
  // of its own and writes it into the name field.
  void _move(QQuickItem* list, int key) {
    const int count = list->property("count").toInt();
    if (count <= 0) return;
    const int current = list->property("currentIndex").toInt();
    int next = current;
    switch (key) {
      case Qt::Key_Up: next = current < 0 ? 0 : current - 1; break;
      case Qt::Key_Down: next = current + 1; break;
      case Qt::Key_Home: next = 0; break;
      default: next = count - 1; break;
    }
    next = std::clamp(next, 0, count - 1);
    list->setProperty("currentIndex", next);
    // ListView.Contain: scrolled only as far as needed to show the whole row.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, next), Q_ARG(int, 4));
    auto* row = list->property("currentItem").value<QQuickItem*>();
    _naming->chosenRow = row ? row->property("fileName").toString() : QString();
  }

  void _enter(QObject* popup, QQuickItem* list) {
    auto* row = list->property("currentItem").value<QQuickItem*>();
    if (!row || !row->property("fileIsDir").isValid()) return;
    const QString name = row->property("fileName").toString();
    if (name.isEmpty() || name != _naming->chosenRow) return;
    if (!row->property("fileIsDir").toBool()) {
      _named(name);
      return;
    }
    const QUrl shown = popup->property("currentFolder").toUrl();
    if (shown.isLocalFile()) popup->setProperty("currentFolder", QUrl::fromLocalFile(QDir(shown.toLocalFile()).filePath(name)));
  }

  // A plain window pointer: the guard may go while the window is half destroyed.
  QPointer<QWindow> _window;
  std::function<QObject*()> _popup;
  std::shared_ptr<Naming> _naming;
  std::function<void(const QString&)> _named;
  std::optional<Press> _press;
};

// Sets an attached property of an object of the toolkit's dialog ("Overlay.modal",
// "Layout.columnSpan"), as the dialog's own QML file would.
void setAttached(QObject* object, const QString& name, const QVariant& value) {
  QQmlProperty property(object, name, qmlContext(object));
  if (property.isValid()) property.write(value);
}

// The toolkit takes a move to the folder it shows, written otherwise ("/srv/" for "/srv", "//"
// for "/", as a path typed into its path bar may be), for a move up from it and reads past the
// end of its own list of the folders in between: a click on that folder in the path bar brings
// the application down. The folder is kept in one form, reached through no folder at all, the one
// move the toolkit takes for neither.
void keepFolderInOneForm(QObject* popup) {
  const QUrl shown = popup->property("currentFolder").toUrl();
  if (!shown.isLocalFile() || shown.toLocalFile().isEmpty()) return;
  const QUrl clean = QUrl::fromLocalFile(QDir::cleanPath(shown.toLocalFile()));
  if (clean == shown) return;
  const QUrl selected = popup->property("selectedFile").toUrl();
  popup->setProperty("currentFolder", QUrl());
  popup->setProperty("currentFolder", clean);
  if (!selected.isEmpty()) popup->setProperty("selectedFile", selected);
}

// The toolkit sets the name, the filter list and the buttons side by side: in a narrow window the
// name is cut and the filter list (whose width also places the list's dates) shrinks to nothing.
// The label, the name, the filter and the buttons each get a row across the dialog.
void layOutSaveFooter(QObject* popup, QQuickItem* nameField) {
  auto part = [popup](const char* name) {
    return QQmlProperty(popup, QString::fromLatin1(name), qmlContext(popup)).read().value<QObject*>();
  };
  QObject* label = part("FileDialogImpl.fileNameLabel");
  QObject* filters = part("FileDialogImpl.nameFiltersComboBox");
  QObject* buttons = part("FileDialogImpl.buttonBox");
  QQuickItem* grid = nameField->parentItem();
  if (!label || !filters || !buttons || !grid) return;
  QObject* filterLabel = nullptr;
  for (QQuickItem* item : grid->childItems()) {
    if (item != label && item->inherits("QQuickLabel")) filterLabel = item;
  }
  if (!filterLabel) return;
  struct Cell {
    QObject* object;
    int row;
    int column;
    int span;
  };
  for (const Cell& cell : {Cell{label, 0, 0, 3}, Cell{nameField, 1, 0, 3}, Cell{filterLabel, 2, 0, 1},
                           Cell{filters, 2, 1, 2}, Cell{buttons, 3, 0, 3}}) {
    setAttached(cell.object, QStringLiteral("Layout.row"), cell.row);
    setAttached(cell.object, QStringLiteral("Layout.column"), cell.column);
    setAttached(cell.object, QStringLiteral("Layout.columnSpan"), cell.span);
  }
  for (QObject* object : {static_cast<QObject*>(nameField), filters}) {
    setAttached(object, QStringLiteral("Layout.rightMargin"), 20);
  }
  setAttached(nameField, QStringLiteral("Layout.leftMargin"), 20);
  setAttached(nameField, QStringLiteral("Layout.topMargin"), 0);
  setAttached(buttons, QStringLiteral("Layout.alignment"), int(Qt::AlignRight | Qt::AlignVCenter));
}

// The toolkit's dialog as the application's other dialogs are: modal, behind the same veil.
void dressPopup(QObject* popup, QQmlEngine* engine) {
  auto* veil = new QQmlComponent(engine, popup);
  veil->setData("import QtQuick\nRectangle { color: \"#99000000\" }\n",
                QUrl(QStringLiteral("qrc:/brindamel/file_dialog_veil.qml")));
  setAttached(popup, QStringLiteral("Overlay.modal"), QVariant::fromValue<QQmlComponent*>(veil));
  popup->setProperty("modal", true);
}

// The toolkit marks the current row of its list so faintly that a row reached with the keys
// cannot be told from the others: it gets the application's mark of a focused item.
void markCurrentRow(QObject* popup, QQmlEngine* engine) {
  for (QQuickItem* list : popup->findChildren<QQuickItem*>(QStringLiteral("fileDialogListView"))) {
    auto* mark = new QQmlComponent(engine, popup);
    mark->setData("import QtQuick\nimport Brindamel.Theme\n"
                  "Rectangle { color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.22)\n"
                  "  border.width: 2; border.color: Theme.accent; radius: 4 }\n",
                  QUrl(QStringLiteral("qrc:/brindamel/file_dialog_row_mark.qml")));
    if (!mark->isReady()) {
      qWarning("%s", qPrintable(mark->errorString()));
      delete mark;
      continue;
    }
    list->setProperty("highlight", QVariant::fromValue<QQmlComponent*>(mark));
    list->setProperty("highlightMoveDuration", 0);
    list->setProperty("highlightResizeDuration", 0);
  }
}

// The toolkit's dialog keeps the size of its background (about 600 by 400 px) whatever the
// window, so its list shows two rows of files: it takes the window's height, less a margin, and
// as much of its width as reads well, and follows the window's size.
void fitToWindow(QObject* popup, QWindow* window) {
  if (!window) return;
  auto fit = [popup = QPointer<QObject>(popup), window = QPointer<QWindow>(window)] {
    if (!popup || !window) return;
    const int margin = std::min(window->width(), window->height()) < 600 ? 8 : 24;
    // Wider than this, the names and the dates of the rows drift too far apart to be read together.
    constexpr int kWidest = 960;
    const int width = std::clamp(window->width() - 2 * margin, 0, kWidest);
    const int height = std::max(0, window->height() - 2 * margin);
    popup->setProperty("width", width);
    popup->setProperty("height", height);
    popup->setProperty("x", (window->width() - width) / 2);
    popup->setProperty("y", (window->height() - height) / 2);
  };
  fit();
  QObject::connect(window, &QWindow::widthChanged, popup, fit);
  QObject::connect(window, &QWindow::heightChanged, popup, fit);
}

// Until the wait on `answer` ends, the application quitting or the dialog's window or engine
// going answers it at once, so that no wait (and no dialog) is left behind.
void answerWhenLeft(FileDialogAnswer& answer, QQmlEngine* engine, QWindow* window) {
  if (QCoreApplication::instance()) {
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &answer, &FileDialogAnswer::abandon);
  }
  if (engine) QObject::connect(engine, &QObject::destroyed, &answer, &FileDialogAnswer::abandon);
  if (window) QObject::connect(window, &QObject::destroyed, &answer, &FileDialogAnswer::abandon);
}

// Asks over `window` whether the file `name` may be replaced; no unless the user says so.
QCoro::Task<bool> confirmReplace(QQmlEngine* engine, QWindow* window, QString name) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  if (!engine || !quick) co_return false;
  // The application's own question dialog, from its widget module.
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt/qml/Brindamel/Widgets/ConfirmDialog.qml")));
  QPointer<QObject> question;
  if (component.isReady()) {
    question = component.createWithInitialProperties({
        {QStringLiteral("parent"), QVariant::fromValue<QObject*>(quick->contentItem())},
        {QStringLiteral("titleText"), QStringLiteral("Substituir \u201C%1\u201D?").arg(name)},
        {QStringLiteral("message"), QStringLiteral("Já existe um arquivo com esse nome nesta pasta. "
                                                   "Se substituir, o conteúdo dele será perdido.")},
        {QStringLiteral("confirmLabel"), QStringLiteral("Substituir")},
        {QStringLiteral("destructive"), true},
    });
  }
  if (!question) {
    qWarning("%s", qPrintable(component.errorString()));
    co_return false;
  }
  question->setParent(quick->contentItem());
  FileDialogAnswer answer;
  QObject::connect(question, SIGNAL(answered(QVariant)), &answer, SLOT(confirm(QVariant)));
  QObject::connect(question, SIGNAL(closed()), &answer, SLOT(close()));
  QObject::connect(question, &QObject::destroyed, &answer, &FileDialogAnswer::abandon);
  answerWhenLeft(answer, engine, window);
  QMetaObject::invokeMethod(question, "open");
  const bool replace = co_await answer;
  if (question) {
    if (answer.abandoned()) {
      delete question.data();
    } else {
      question->deleteLater();
    }
  }
  co_return replace && !answer.abandoned();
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
  // The toolkit's controls write dates and sizes in the default locale (the file dialogs' list
  // among them): the application speaks Brazilian Portuguese whatever the system's language.
  QLocale::setDefault(portuguese);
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

void FileDialogAnswer::_give(bool accepted) {
  if (_result) return;
  _result = accepted;
  if (_waiting) QMetaObject::invokeMethod(this, &FileDialogAnswer::_resume, Qt::QueuedConnection);
}

void FileDialogAnswer::abandon() {
  _abandoned = true;
  if (!_result) _result = false;
  _resume();
}

void FileDialogAnswer::_resume() {
  if (std::coroutine_handle<> waiting = std::exchange(_waiting, {})) waiting.resume();
}

QuickFileDialogs::QuickFileDialogs(QQmlEngine* engine, QWindow* parentWindow)
    : _engine(engine), _parentWindow(parentWindow) {}

QCoro::Task<std::optional<QString>> QuickFileDialogs::_choose(QString title, std::optional<QString> suggestedName,
                                                             QStringList nameFilters) {
  if (!_engine) co_return std::nullopt;
  // The window and engine may go while the dialog is open: nothing of this object is used after.
  const QPointer<QQmlEngine> engine = _engine;
  const QPointer<QWindow> parentWindow = _parentWindow;
  QQmlComponent component(engine);
  component.setData("import QtQuick\nimport QtQuick.Dialogs\nFileDialog {}\n",
                    QUrl(QStringLiteral("qrc:/brindamel/file_dialog.qml")));
  QPointer<QObject> dialog = component.create();
  if (!dialog) throw std::runtime_error(component.errorString().toStdString());
  const QString folder = startFolder();
  dialog->setProperty("title", title);
  dialog->setProperty("fileMode", suggestedName ? kSaveFile : kOpenFile);
  dialog->setProperty("acceptLabel", suggestedName ? QStringLiteral("Salvar") : QStringLiteral("Abrir"));
  dialog->setProperty("rejectLabel", QStringLiteral("Cancelar"));
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
  if (suggestedName) dialog->setProperty("selectedFile", QUrl::fromLocalFile(QDir(folder).filePath(*suggestedName)));
  if (!nameFilters.isEmpty()) dialog->setProperty("nameFilters", nameFilters);
  if (parentWindow) dialog->setProperty("parentWindow", QVariant::fromValue<QWindow*>(parentWindow.data()));

  FileDialogAnswer answer;
  QObject::connect(dialog, SIGNAL(accepted()), &answer, SLOT(accept()));
  QObject::connect(dialog, SIGNAL(rejected()), &answer, SLOT(reject()));
  QObject::connect(dialog, &QObject::destroyed, &answer, &FileDialogAnswer::abandon);
  answerWhenLeft(answer, engine, parentWindow);
  QList<QPointer<QObject>> fieldsBefore;
  for (QObject* field : fileNameFields(dialog, parentWindow)) fieldsBefore.append(field);
  auto popup = [dialog, parentWindow]() -> QObject* {
    if (!dialog) return nullptr;
    const QList<QObject*> popups = fileDialogPopups(dialog, parentWindow);
    return popups.isEmpty() ? nullptr : popups.last();
  };

  // The name the field must show: what the user typed, the file row clicked, or the suggested
  // name. The toolkit writes into the field by itself (the row it selects once a folder's
  // listing has loaded, a folder of the path bar), and whatever it writes is put back, whenever
  // it comes.
  auto naming = std::make_shared<Naming>();
  naming->shown = suggestedName.value_or(QString());
  naming->lastPlain = naming->shown;
  QPointer<QObject> nameField;
  std::unique_ptr<FileRowGuard> rowGuard;
  auto putBack = [dialog, popup, naming](QObject* field) {
    if (!dialog || !field || field->property("text").toString() == naming->shown) return;
    field->setProperty("text", naming->shown);
    const QUrl shownFolder = dialog->property("currentFolder").toUrl();
    if (!shownFolder.isLocalFile() || !isPlainName(naming->shown)) return;
    // The accept button acts on the selected entry: it must be the file to save, not a folder;
    // and no other row looks chosen.
    if (QObject* impl = popup()) {
      impl->setProperty("selectedFile", QUrl::fromLocalFile(QDir(shownFolder.toLocalFile()).filePath(naming->shown)));
      if (QQuickItem* list = fileListOf(impl)) {
        auto* current = list->property("currentItem").value<QQuickItem*>();
        const QString currentName = current ? current->property("fileName").toString() : QString();
        if (current && currentName != naming->shown && currentName != naming->chosenRow) list->setProperty("currentIndex", -1);
      }
    }
  };

  // The toolkit leaves its popup in the window when the dialog goes: it goes too.
  QPointer<QObject> shownPopup;
  auto dispose = [&dialog, &shownPopup, &rowGuard](bool now) {
    rowGuard.reset();
    for (QPointer<QObject>* object : {&dialog, &shownPopup}) {
      if (!*object) continue;
      // Once the application quits, no event loop may run again to delete them later.
      if (now) {
        delete object->data();
      } else {
        (*object)->deleteLater();
      }
    }
  };

  std::optional<QString> path;
  for (bool first = true;; first = false) {
    answer.reset();
    QMetaObject::invokeMethod(dialog, "open");
    if (!shownPopup && (shownPopup = popup())) {
      dressPopup(shownPopup, engine);
      markCurrentRow(shownPopup, engine);
      fitToWindow(shownPopup, parentWindow);
      keepFolderInOneForm(shownPopup);
      // Connected after the toolkit's own parts: they have all seen the change when it is undone.
      QObject::connect(shownPopup, SIGNAL(currentFolderChanged(QUrl)), &answer, SLOT(folderShown()));
      QObject::connect(&answer, &FileDialogAnswer::folderChanged, &answer, [shownPopup, naming] {
        // A row chosen in the folder left is no row of this one.
        naming->chosenRow.clear();
        if (shownPopup) keepFolderInOneForm(shownPopup);
      });
    }
    stylePathBar(parentWindow);
    QTimer::singleShot(0, dialog, [parentWindow] { stylePathBar(parentWindow); });
    if (suggestedName && first) {
      nameField = newNameField(fileNameFields(dialog, parentWindow), fieldsBefore);
      if (nameField) {
        if (auto* item = qobject_cast<QQuickItem*>(nameField.data()); item && shownPopup) {
          layOutSaveFooter(shownPopup, item);
        }
        QObject::connect(nameField, SIGNAL(textEdited()), &answer, SLOT(nameEdited()));
        QObject::connect(&answer, &FileDialogAnswer::nameChanged, &answer, [nameField, naming] {
          if (!nameField) return;
          naming->shown = nameField->property("text").toString();
          if (isPlainName(naming->shown.trimmed())) naming->lastPlain = naming->shown.trimmed();
        });
        QObject::connect(nameField, SIGNAL(textChanged()), &answer, SLOT(nameShown()));
        // Enter in the name field saves, as the accept button does.
        QObject::connect(nameField, SIGNAL(accepted()), &answer, SLOT(nameAccepted()));
        QObject::connect(&answer, &FileDialogAnswer::nameSubmitted, &answer, [popup] {
          if (QObject* impl = popup()) QMetaObject::invokeMethod(impl, "accept");
        });
        // After the toolkit's whole reaction (and after the user's edit, told just after the
        // change): only a text that neither the user nor a clicked row gave is put back.
        QObject::connect(&answer, &FileDialogAnswer::nameRewritten, &answer, [nameField, putBack] {
          QTimer::singleShot(0, nameField, [nameField, putBack] { putBack(nameField); });
        });
        if (auto* quick = qobject_cast<QQuickWindow*>(parentWindow.data())) {
          rowGuard = std::make_unique<FileRowGuard>(quick, popup, naming, [nameField, naming, putBack](const QString& name) {
            if (!isPlainName(name)) return;
            naming->shown = name;
            naming->lastPlain = name;
            putBack(nameField);
          });
        }
        // The toolkit makes a row of a listing current by itself (the first, once a folder is
        // listed): only the row that the user chose, or the file named, stays marked.
        if (QObject* impl = popup()) {
          for (QQuickItem* list : impl->findChildren<QQuickItem*>(QStringLiteral("fileDialogListView"))) {
            QObject::connect(list, SIGNAL(currentIndexChanged()), &answer, SLOT(currentRowShown()));
          }
        }
        QObject::connect(&answer, &FileDialogAnswer::currentRowChanged, &answer, [&answer, popup, naming] {
          // After the toolkit's whole reaction to the move, as the name is put back.
          QTimer::singleShot(0, &answer, [popup, naming] {
            QObject* impl = popup();
            QQuickItem* list = impl ? fileListOf(impl) : nullptr;
            auto* current = list ? list->property("currentItem").value<QQuickItem*>() : nullptr;
            const QString name = current ? current->property("fileName").toString() : QString();
            if (current && name != naming->shown && name != naming->chosenRow) list->setProperty("currentIndex", -1);
          });
        });
      }
    }
    if (nameField) putBack(nameField);

    const bool accepted = co_await answer;
    if (answer.abandoned() || !dialog || !accepted) break;
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (!suggestedName) {
      if (chosen.isLocalFile()) path = chosen.toLocalFile();
      if (path) rememberFolderOf(*path);
      break;
    }
    const QUrl shownFolder = dialog->property("currentFolder").toUrl();
    const QString base =
        shownFolder.isLocalFile() ? shownFolder.toLocalFile() : (chosen.isLocalFile() ? QFileInfo(chosen.toLocalFile()).path() : folder);
    QString name = nameField ? nameField->property("text").toString().trimmed() : naming->shown.trimmed();
    if (!isPlainName(name) || QFileInfo(QDir(base).filePath(name)).isDir()) name = naming->lastPlain;
    if (!isPlainName(name)) {
      dispose(false);
      throw std::runtime_error("escolha um nome de arquivo");
    }
    // A name typed without an extension keeps the one the file had.
    const QString suffix = QFileInfo(*suggestedName).suffix();
    if (QFileInfo(name).suffix().isEmpty() && !suffix.isEmpty()) name += QLatin1Char('.') + suffix;
    const QString target = QDir(base).filePath(name);
    if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink()) {
      path = target;
      break;
    }
    // An existing file is replaced only when the user says so; otherwise the dialog comes back
    // where it was, with the same name.
    const bool replace = co_await confirmReplace(engine, parentWindow, name);
    if (replace) {
      path = target;
      break;
    }
    if (answer.abandoned() || !dialog || !engine) break;
    naming->shown = name;
    naming->lastPlain = name;
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(base));
    dialog->setProperty("selectedFile", QUrl::fromLocalFile(target));
  }
  dispose(answer.abandoned());
  if (answer.abandoned()) co_return std::nullopt;
  co_return path;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::saveFile(QString title, QString suggestedName, QByteArray bytes) {
  const std::optional<QString> path = co_await _choose(title, suggestedName);
  if (!path) co_return std::nullopt;
  QSaveFile file(*path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    throw std::runtime_error(writeFailure(*path, file).toStdString());
  }
  rememberFolderOf(*path);
  co_return path;
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::openFile(QString title) {
  co_return co_await _choose(title, std::nullopt);
}

QCoro::Task<std::optional<QString>> QuickFileDialogs::openFileFiltered(QString title, QStringList nameFilters) {
  co_return co_await _choose(title, std::nullopt, nameFilters);
}

}  // namespace brindamel
