// ContactDetailViewModel: every value the contact page shows for one account, read afresh from
// the account's service each time it notifies, and the page's actions on that account.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class BrindamelService;

class ContactDetailViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(QString accountKey READ accountKey WRITE setAccountKey NOTIFY changed)
  Q_PROPERTY(QString fallbackName READ fallbackName WRITE setFallbackName NOTIFY changed)
  Q_PROPERTY(bool isGroupKey READ isGroupKey NOTIFY changed)
  Q_PROPERTY(QString groupId READ groupId NOTIFY changed)
  Q_PROPERTY(QString shownName READ shownName NOTIFY changed)
  Q_PROPERTY(bool isContact READ isContact NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool online READ online NOTIFY changed)
  Q_PROPERTY(QString conversationName READ conversationName NOTIFY changed)
  Q_PROPERTY(QString groupsTitle READ groupsTitle NOTIFY changed)
  Q_PROPERTY(QVariantList groupRows READ groupRows NOTIFY changed)
  Q_PROPERTY(QString moreGroupsText READ moreGroupsText NOTIFY changed)
  Q_PROPERTY(bool muted READ muted NOTIFY changed)
  Q_PROPERTY(QString idText READ idText NOTIFY changed)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY changed)
  Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(QString nicknameHint READ nicknameHint NOTIFY changed)
  Q_PROPERTY(QString nicknameHelp READ nicknameHelp NOTIFY changed)
  Q_PROPERTY(QString blockTitle READ blockTitle NOTIFY changed)
  Q_PROPERTY(QString deleteContactMessage READ deleteContactMessage NOTIFY changed)

 public:
  explicit ContactDetailViewModel(QObject* parent = nullptr);

  // The account's service; the running account's when the page does not set one.
  void setService(BrindamelService* service);

  // An id of 20 characters or fewer unchanged; else its first 8, " … " and its last 8.
  Q_INVOKABLE static QString shortId(const QString& id);

  QString accountKey() const { return _accountKey; }
  void setAccountKey(const QString& key);
  QString fallbackName() const { return _fallbackName; }
  void setFallbackName(const QString& name);
  bool isGroupKey() const { return _accountKey.startsWith(QStringLiteral("group_")); }
  QString groupId() const { return isGroupKey() ? _accountKey.mid(6) : QString(); }
  QString shownName() const { return _shownName; }
  bool isContact() const { return _isContact; }
  QString subtitle() const { return _subtitle; }
  QString avatarBase64() const { return _avatarBase64; }
  QString statusText() const { return _statusText; }
  bool online() const { return _online; }
  QString conversationName() const { return _conversationName; }
  QString groupsTitle() const { return _groupsTitle; }
  QVariantList groupRows() const { return _groupRows; }
  QString moreGroupsText() const { return _moreGroupsText; }
  bool muted() const { return _muted; }
  QString idText() const { return _idText; }
  int deviceCount() const { return _deviceCount; }
  bool blocked() const { return _blocked; }
  QString nickname() const { return _nickname; }
  QString nicknameHint() const { return _nicknameHint; }
  QString nicknameHelp() const { return _nicknameHelp; }
  QString blockTitle() const { return QStringLiteral("Bloquear ") + _shownName + QStringLiteral("?"); }
  QString deleteContactMessage() const;

  Q_INVOKABLE void setMuted(bool muted);
  Q_INVOKABLE void block();
  Q_INVOKABLE void unblock();
  Q_INVOKABLE void copyId();
  // Each returns the notice the page shows.
  Q_INVOKABLE QString saveNickname(const QString& text);
  Q_INVOKABLE QString saveAsContact(const QString& text);
  Q_INVOKABLE QString deleteConversation();
  Q_INVOKABLE QString deleteContact();

  void classBegin() override {}
  void componentComplete() override;

 signals:
  void changed();

 private:
  void _refresh();

  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
  QMetaObject::Connection _presenceConnection;
  QString _accountKey;
  QString _fallbackName;
  QString _shownName;
  bool _isContact = false;
  QString _subtitle;
  QString _avatarBase64;
  QString _statusText = QStringLiteral("Offline");
  bool _online = false;
  QString _conversationName;
  QString _groupsTitle = QStringLiteral("Grupos em comum");
  QVariantList _groupRows;
  QString _moreGroupsText;
  bool _muted = false;
  QString _idText;
  int _deviceCount = 0;
  bool _blocked = false;
  QString _nickname;
  QString _nicknameHint;
  QString _nicknameHelp;
};

}  // namespace brindamel
