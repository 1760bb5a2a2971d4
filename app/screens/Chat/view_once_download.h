// ViewOnceDownload: what the row of a received, unopened view-once message says while its file
// is still on the relay: that a tap fetches it, the download's progress, or why it failed. Opening
// waits until the file is here, so the row tells the user what the tap is doing meanwhile.
#pragma once

#include "screens/Chat/chat_source.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class ViewOnceDownload : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The account, a ChatSource.
  Q_PROPERTY(QObject* source READ source WRITE setSource NOTIFY inputChanged)
  Q_PROPERTY(QString conversationKey READ conversationKey WRITE setConversationKey NOTIFY inputChanged)
  Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY inputChanged)

  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  // The row's text: how to open it, or where its download stands.
  Q_PROPERTY(QString line READ line NOTIFY changed)

 public:
  using QObject::QObject;

  QObject* source() const { return _source.data(); }
  void setSource(QObject* source);
  QString conversationKey() const { return _key; }
  void setConversationKey(const QString& key);
  QString messageId() const { return _id; }
  void setMessageId(const QString& id);

  bool downloading() const { return _progress().has_value(); }
  double progress() const { return _progress().value_or(0); }
  bool failed() const { return !downloading() && _pending() && _error().has_value(); }
  QString line() const;

 Q_SIGNALS:
  void inputChanged();
  void changed();

 private:
  std::optional<BlobRef> _pending() const;
  std::optional<double> _progress() const;
  std::optional<QString> _error() const;

  QPointer<ChatSource> _source;
  QMetaObject::Connection _sourceConnection;
  QString _key;
  QString _id;
};

}  // namespace brindamel
