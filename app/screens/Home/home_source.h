// HomeSource: everything the home screen reads of the account and asks of it, behind one small
// interface so that the home view-models follow any account state. ServiceHomeSource is the
// running account's service; it re-reads the account manager on every switch.
#pragma once

#include "models/call_record.h"
#include "models/contact.h"
#include "models/conversation.h"
#include "models/group.h"
#include "services/service_change.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class BrindamelService;

// A pending incoming one-to-one call or group ring, as the home screen routes it.
struct RingingCall {
  QString id;      // the call id, or the ring id of a group ring
  QString caller;  // the caller's account key
  bool isVideo = false;
  bool autoAccept = false;
  std::optional<QString> groupId;  // set only for a group ring
};

// One account seen on the local network or by its packets.
struct SeenPeer {
  QString account;
  QString address;  // bare IP address, or empty
};

class HomeSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The home screen's account source comes from C++.")
  Q_PROPERTY(bool relayOffline READ relayOffline NOTIFY changed)

 public:
  using QObject::QObject;

  // Ready with an identity: pending payloads may be consumed.
  virtual bool isReady() const = 0;
  virtual QString ownKey() const = 0;
  // In display order: saved messages, pinned, then by the newest message.
  virtual QList<Conversation> conversations() const = 0;
  // The same list without copying the conversations: the pointers hold until the next change.
  // What the conversation list reads on every change of a large account.
  virtual QList<const Conversation*> conversationRefs() const = 0;
  // One conversation as the account holds it, without copying it: valid until the next change;
  // null when the account has none under `key`.
  virtual const Conversation* conversationRef(const QString& key) const;
  // Whether the home list shows the conversation (what conversationRefs() keeps).
  virtual bool isListed(const Conversation& conversation) const;
  // The conversation's messages from others not yet read; what the account keeps counted.
  virtual int unreadCount(const QString& key) const;
  virtual std::optional<Conversation> conversation(const QString& key) const = 0;
  virtual QList<Contact> contacts() const = 0;
  virtual std::optional<Contact> contact(const QString& accountKey) const = 0;
  virtual QList<SeenPeer> seenPeers() const = 0;
  virtual std::optional<Group> group(const QString& groupId) const = 0;
  virtual bool isMuted(const QString& conversationKey) const = 0;
  virtual bool isOnline(const QString& accountKey) const = 0;
  virtual bool relayOffline() const = 0;
  // Newest first, one entry per call id.
  virtual QList<CallRecord> callLogs() const = 0;
  virtual std::optional<RingingCall> incomingCall() const = 0;
  virtual bool hasCallInProgress() const = 0;

  virtual void togglePin(const QString& conversationKey) = 0;
  virtual void markRead(const QString& conversationKey) = 0;
  virtual QCoro::Task<void> setMuted(QString conversationKey, bool muted) = 0;
  // False while I am still a member: the members could not be told, and I stay.
  virtual QCoro::Task<bool> leaveGroup(QString groupId) = 0;
  virtual void deleteConversations(const QStringList& keys) = 0;
  virtual void deleteContacts(const QStringList& accountKeys) = 0;
  virtual void editContact(const QString& accountKey, const QString& nickname) = 0;
  // The existing conversation, or a new empty one the account keeps from now on.
  virtual Conversation getOrCreateConversation(const QString& accountKey, const QString& name) = 0;
  virtual QCoro::Task<std::optional<Group>> createGroup(QString name, QStringList members,
                                                        std::optional<QString> image) = 0;
  Q_INVOKABLE virtual bool canPreviewContact(const QString& text) = 0;
  virtual void lock() = 0;
  virtual void setAppForeground(bool foreground) = 0;
  // Looks for peers on the local network and polls the relays; completes when the poll ends.
  virtual QCoro::Task<void> refresh() = 0;

  // What the change being announced touched, for the listeners of `changed`. Outside of an
  // announcement, and for the listeners still to run after a change announced within another's
  // handling, it says everything.
  const ServiceChange& lastChange() const { return _lastChange; }

 signals:
  // Any change of the account's state, or another account becoming the running one.
  void changed();

 protected:
  // Emits `changed` with `change` as lastChange().
  void announce(const ServiceChange& change);

 private:
  ServiceChange _lastChange = ServiceChange::all();
};

// The running account's service, through the account manager.
class ServiceHomeSource : public HomeSource {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit ServiceHomeSource(QObject* parent = nullptr);
  // Over one given service, whatever the account manager runs (tests).
  explicit ServiceHomeSource(BrindamelService& service, QObject* parent = nullptr);

  bool isReady() const override;
  QString ownKey() const override;
  QList<Conversation> conversations() const override;
  QList<const Conversation*> conversationRefs() const override;
  const Conversation* conversationRef(const QString& key) const override;
  bool isListed(const Conversation& conversation) const override;
  int unreadCount(const QString& key) const override;
  std::optional<Conversation> conversation(const QString& key) const override;
  QList<Contact> contacts() const override;
  std::optional<Contact> contact(const QString& accountKey) const override;
  QList<SeenPeer> seenPeers() const override;
  std::optional<Group> group(const QString& groupId) const override;
  bool isMuted(const QString& conversationKey) const override;
  bool isOnline(const QString& accountKey) const override;
  bool relayOffline() const override;
  QList<CallRecord> callLogs() const override;
  std::optional<RingingCall> incomingCall() const override;
  bool hasCallInProgress() const override;

  void togglePin(const QString& conversationKey) override;
  void markRead(const QString& conversationKey) override;
  QCoro::Task<void> setMuted(QString conversationKey, bool muted) override;
  QCoro::Task<bool> leaveGroup(QString groupId) override;
  void deleteConversations(const QStringList& keys) override;
  void deleteContacts(const QStringList& accountKeys) override;
  void editContact(const QString& accountKey, const QString& nickname) override;
  Conversation getOrCreateConversation(const QString& accountKey, const QString& name) override;
  QCoro::Task<std::optional<Group>> createGroup(QString name, QStringList members,
                                                std::optional<QString> image) override;
  bool canPreviewContact(const QString& text) override;
  void lock() override;
  void setAppForeground(bool foreground) override;
  QCoro::Task<void> refresh() override;

 private:
  void _follow();
  BrindamelService* _service() const;

  QPointer<BrindamelService> _current;
  QMetaObject::Connection _connection;
  QMetaObject::Connection _presenceConnection;
};

}  // namespace brindamel
