// SharedContentViewModel: what one conversation has shared, for the shared-content card and page.
// Everything is worked out afresh from the account's messages whenever the account notifies;
// only the media tiles keep state, so that each loads its media once.
#pragma once

#include "models/shared_content.h"
#include "screens/Chat/chat_source.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class FileDialogs;
class MediaThumbLoad;

class SharedContentViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  // A ChatSource; typed loosely, as the chat's module is the one that declares it to QML.
  Q_PROPERTY(QObject* source READ sourceObject WRITE setSourceObject NOTIFY sourceChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY sourceChanged)
  Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY changed)
  Q_PROPERTY(int mediaCount READ mediaCount NOTIFY changed)
  Q_PROPERTY(int fileCount READ fileCount NOTIFY changed)
  Q_PROPERTY(int linkCount READ linkCount NOTIFY changed)
  Q_PROPERTY(int totalCount READ totalCount NOTIFY changed)
  // While the conversation is a message request its media stays unloaded, as in the chat.
  Q_PROPERTY(bool mediaHeld READ mediaHeld NOTIFY changed)
  Q_PROPERTY(QStringList mediaIds READ mediaIds NOTIFY changed)
  // Rows of {id, title, subtitle, icon}, documents and audio together, newest first.
  Q_PROPERTY(QVariantList files READ files NOTIFY changed)
  // Rows of {host, text, subtitle}, newest first.
  Q_PROPERTY(QVariantList links READ links NOTIFY changed)

 public:
  explicit SharedContentViewModel(QObject* parent = nullptr);
  ~SharedContentViewModel() override;

  ChatSource* source() const { return _source; }
  void setSource(ChatSource* source);
  QObject* sourceObject() const { return _source; }
  // Anything but a ChatSource counts as none.
  void setSourceObject(QObject* source) { setSource(qobject_cast<ChatSource*>(source)); }
  QString conversationKey() const { return _conversationKey; }
  void setConversationKey(const QString& key);

  bool isEmpty() const { return _content.isEmpty(); }
  int mediaCount() const { return static_cast<int>(_content.media.size()); }
  int fileCount() const { return static_cast<int>(_files.size()); }
  int linkCount() const { return static_cast<int>(_content.links.size()); }
  int totalCount() const;
  bool mediaHeld() const { return _mediaHeld; }
  QStringList mediaIds() const { return _mediaIds; }
  QVariantList files() const { return _fileRows; }
  QVariantList links() const { return _linkRows; }

  // The tile state of one media item, the same object for as long as the item is listed.
  Q_INVOKABLE brindamel::MediaThumbLoad* thumb(const QString& messageId);
  // Loads the file's media and asks where to save it.
  Q_INVOKABLE void saveFile(const QString& messageId);
  // Opens the link in the browser, or tells the user it could not be opened.
  Q_INVOKABLE void openLink(int index);
  Q_INVOKABLE void copyLink(int index);

  Q_INVOKABLE static int clampTab(int tab);
  Q_INVOKABLE static int stripColumns(double width);
  Q_INVOKABLE static double stripTileSide(double width);
  Q_INVOKABLE static int gridColumns(double width);
  Q_INVOKABLE static double gridTileSide(double width);

  void setNowForTesting(std::function<QDateTime()> now);
  void setUrlOpenerForTesting(std::function<bool(const QUrl&)> opener) { _openUrl = std::move(opener); }
  void setFileDialogsForTesting(FileDialogs* dialogs) { _dialogsOverride = dialogs; }
  // Receives the notices in place of the window's snack bars.
  void setNoticesForTesting(std::function<void(const QString&, bool failure)> notice) { _notice = std::move(notice); }

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void sourceChanged();
  void changed();

 private:
  void _refresh();
  QString _senderOf(const Message& message) const;
  QCoro::Task<void> _save(Message message);
  // Shared with a save under way, so that the dialog outlives a page closed meanwhile.
  std::shared_ptr<FileDialogs> _dialogs();
  void _dropThumbs();

  QPointer<ChatSource> _source;
  QMetaObject::Connection _sourceConnection;
  QString _conversationKey;
  bool _complete = false;
  std::function<QDateTime()> _now;
  std::function<bool(const QUrl&)> _openUrl;
  std::function<void(const QString&, bool failure)> _notice;
  FileDialogs* _dialogsOverride = nullptr;
  std::shared_ptr<FileDialogs> _quickDialogs;

  SharedContent _content;
  QList<Message> _files;
  bool _mediaHeld = false;
  QStringList _mediaIds;
  QVariantList _fileRows;
  QVariantList _linkRows;
  QHash<QString, MediaThumbLoad*> _thumbs;
};

}  // namespace brindamel
