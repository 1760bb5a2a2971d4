// What a member needs to reach the members who are not its contacts: each member's signed device
// list and the name it goes by, handed on by the members who hold them. A list is taken only
// when it verifies against the member's own account key, so whoever hands it on can pass an
// old list at worst, never a device of its own choosing. Copies that cannot be sealed yet for
// want of a list wait here, at rest, and leave when the list comes.
#pragma once

#include "models/group.h"
#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel {

class BrindamelService;

class BrindamelServiceGroupDirectory final {
 public:
  // Copies waiting for a list: at most this many, and this many envelope characters in all; the
  // oldest leaves first, with a log line.
  static constexpr int kMaxWaitingCopies = 512;
  static constexpr qsizetype kMaxWaitingChars = 16 * 1024 * 1024;
  // Entries read from one packet: a group is far smaller, and each entry costs a verification.
  static constexpr int kMaxEntriesPerPacket = 256;
  // A member still lacking a list asks again for one group no sooner than this.
  static constexpr qint64 kAskAgainMs = 60000;
  static inline const QString kDirectoryPrefix = QStringLiteral("group_directory_v1:");
  static inline const QString kWaitingPrefix = QStringLiteral("group_copy_awaiting_list_v1:");
  // Group messages that came before their group or their key, kept at rest until read.
  static inline const QString kEarlyMessagePrefix = QStringLiteral("group_early_message_v1:");

  explicit BrindamelServiceGroupDirectory(BrindamelService& service) : _service(service) {}

  // Adds "member_devices" (account key -> signed device list object) and "member_names"
  // (account key -> name) for the members of `group` (only those of `only`, when given) whose
  // list this device holds.
  void addTo(Json& object, const Group& group, const QStringList& only = {});
  // Takes the lists and names that `object` carries for members of `groupId` (and for the
  // accounts of `alsoFor`), when this device holds that group and `sender` is one of its members
  // (or this account). Lists that do not verify are dropped; a name only when it is the
  // sender's own (or my own devices hand it on).
  void absorb(const QString& sender, const QString& groupId, const Json& object, const QStringList& alsoFor = {});
  // Nothing is kept for `groupId` any more, in memory or at rest: its lists and names, and the
  // copies of its packets that waited for a list.
  void forget(const QString& groupId);
  // The name a member of `groupId` goes by, as it handed it on; nullopt when unknown.
  std::optional<QString> nameOf(const QString& groupId, const QString& account) const;

  // Keeps `packet` for `account` until its device list comes, stored at rest, and asks the
  // group's admins for the list.
  QCoro::Task<void> keepUntilListed(QString account, Json packet);
  // A list of `account` became known: what waited for it leaves now, with anything else the
  // outbox could not hold before.
  void listArrived(const QString& account);
  // Hands every waiting copy whose member's list is known to the outbox, in the order they
  // waited. A copy the outbox cannot hold keeps waiting, at rest, and is handed over again once
  // the outbox has made room, or when the next list arrives.
  void handOverListed();
  // At start: the lists and names kept for groups, and the copies that were waiting. Once per
  // session; later calls do nothing.
  QCoro::Task<void> load();

  // Stores a group message that waits for its group or key; the key it is stored under.
  QString keepEarlyMessage(const QString& sender, const Json& payload);
  void forgetEarlyMessage(const QString& storedAs);
  // For copies whose messages were just taken up: they go once the messages are at rest.
  void forgetEarlyMessagesOnceSaved(QStringList storedAs);
  // At start: the group messages that waited are handled again, as if they came in now. Once per
  // session.
  QCoro::Task<void> restoreEarlyMessages();

  int waitingCopiesForTesting() const { return int(_waiting.size()); }

 private:
  struct WaitingCopy {
    QString id;
    QString account;
    Json packet;
    qint64 at = 0;
    qsizetype size = 0;
  };
  static QString _groupOfPacket(const Json& packet);
  void _store(const QString& groupId);
  void _askFor(const QString& groupId);
  void _removeStored(const QString& id);
  // Hands the copies waiting for `account` over, oldest first, until the outbox refuses one.
  QCoro::Task<void> _handOver(QString account);

  BrindamelService& _service;
  // Per group: member -> encoded signed list, member -> name.
  QMap<QString, QMap<QString, QString>> _lists;
  QMap<QString, QMap<QString, QString>> _names;
  QList<WaitingCopy> _waiting;  // oldest first
  QSet<QString> _handing;  // accounts whose copies are being handed to the outbox now
  QHash<QString, qint64> _askedAt;  // group id -> when its admins were last asked
  bool _loaded = false;    // load ran in this session
  bool _restored = false;  // restoreEarlyMessages ran in this session
  QSet<QString> _earlyThisSession;  // early messages stored by this session, which it holds
};

}  // namespace brindamel
