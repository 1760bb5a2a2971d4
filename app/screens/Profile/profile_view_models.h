// IdentityViewModel: the user's own profile page (name, photo, contact link and its QR code,
// account id). SafetyViewModel: the safety code shared with one account, in its groups of five
// digits.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class BrindamelService;

class IdentityViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY changed)
  Q_PROPERTY(bool hasAvatar READ hasAvatar NOTIFY changed)
  Q_PROPERTY(QString link READ link NOTIFY changed)
  Q_PROPERTY(bool hasLink READ hasLink NOTIFY changed)
  Q_PROPERTY(QString accountId READ accountId NOTIFY changed)
  Q_PROPERTY(bool directConnection READ directConnection NOTIFY changed)

 public:
  explicit IdentityViewModel(QObject* parent = nullptr);
  void setService(BrindamelService* service);

  bool loaded() const { return _loaded; }
  QString displayName() const { return _displayName; }
  QString avatarBase64() const { return _avatarBase64; }
  bool hasAvatar() const { return !_avatarBase64.isEmpty(); }
  QString link() const { return _link.value_or(QString()); }
  bool hasLink() const { return _link.has_value(); }
  QString accountId() const { return _accountId; }
  bool directConnection() const { return _directConnection; }

  Q_INVOKABLE void setAvatar(const QString& base64);
  Q_INVOKABLE void removeAvatar();
  // False for a blank name: nothing is saved and the dialog stays open.
  Q_INVOKABLE bool saveName(const QString& text);
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void resetLink();
  Q_INVOKABLE void copyId();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void changed();
  void notice(const QString& text);

 private:
  void _refresh();
  void _show(const QString& text);
  static QCoro::Task<void> _updateProfile(QPointer<IdentityViewModel> self, QPointer<BrindamelService> service,
                                          QString name, std::optional<QString> avatar, QString doneNotice);

  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  bool _loaded = false;
  QString _displayName;
  QString _avatarBase64;
  std::optional<QString> _link;
  QString _accountId;
  bool _directConnection = false;
};

class SafetyViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString accountKey READ accountKey WRITE setAccountKey NOTIFY changed)
  Q_PROPERTY(QString conversationName READ conversationName WRITE setConversationName NOTIFY changed)
  Q_PROPERTY(QString intro READ intro NOTIFY changed)
  Q_PROPERTY(QStringList groups READ groups NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  explicit SafetyViewModel(QObject* parent = nullptr);
  void setService(BrindamelService* service);

  QString accountKey() const { return _accountKey; }
  void setAccountKey(const QString& key);
  QString conversationName() const { return _conversationName; }
  void setConversationName(const QString& name);
  QString intro() const;
  QStringList groups() const { return _groups; }
  QString errorText() const { return _errorText; }

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void changed();

 private:
  void _refresh();

  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  QString _accountKey;
  QString _conversationName;
  QStringList _groups;
  QString _errorText;
};

}  // namespace brindamel
