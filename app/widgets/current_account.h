// CurrentAccount: what the own-avatar button, the phrase banner and the relay banner read of
// the running account, each property announced only when it really changes.
#pragma once

#include <QJSEngine>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class AccountManager;
class AccountWatch;

class CurrentAccount final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString username READ username NOTIFY changed)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY changed)
  Q_PROPERTY(QString accountId READ accountId NOTIFY changed)
  Q_PROPERTY(bool hasIdentity READ hasIdentity NOTIFY changed)
  Q_PROPERTY(bool phraseConfirmed READ phraseConfirmed NOTIFY changed)
  Q_PROPERTY(bool relayOffline READ relayOffline NOTIFY changed)
  Q_PROPERTY(int badge READ badge NOTIFY changed)
  Q_PROPERTY(int accountCount READ accountCount NOTIFY changed)

 public:
  // The dot on the own avatar.
  enum Badge { NoBadge, PhraseBadge, UnreadBadge };
  Q_ENUM(Badge)

  // The phrase still to be written down wins over unread messages of other accounts.
  static Badge badgeFor(bool hasIdentity, bool phraseConfirmed, bool otherAccountUnread);

  static CurrentAccount& instance();
  static CurrentAccount* create(QQmlEngine*, QJSEngine*) { return &instance(); }
  explicit CurrentAccount(AccountManager& manager, QObject* parent = nullptr);

  QString username() const { return _state.username; }
  QString avatarBase64() const { return _state.avatarBase64; }
  QString accountId() const { return _state.accountId; }
  bool hasIdentity() const { return _state.hasIdentity; }
  bool phraseConfirmed() const { return _state.phraseConfirmed; }
  bool relayOffline() const { return _state.relayOffline; }
  int badge() const { return _state.badge; }
  int accountCount() const { return _state.accountCount; }

 signals:
  void changed();

 private:
  struct State {
    QString username;
    QString avatarBase64;
    QString accountId;
    bool hasIdentity = false;
    bool phraseConfirmed = false;
    bool relayOffline = false;
    int badge = NoBadge;
    int accountCount = 0;
    bool operator==(const State&) const = default;
  };
  void _read();

  AccountWatch* _watch;
  State _state;
};

}  // namespace brindamel
