// What a random run may expect of the messages its peers send the account, told by what the run
// itself did and saw, each at its moment. An excuse holds only for the messages its moment
// covers:
// - a refusal (the user blocked the peer, or deleted it) covers the messages sent while it held
//   and those still in flight when it began: not yet shown by the account, not acknowledged to
//   the sender, and not overdue (a relay had held one while the account ran for kFetchMs);
// - a message the account showed and shows no more is excused only when the user had used a
//   control that removes things shortly before (kRemovalMs), or it carried a disappearing timer;
// - an edit or deletion the sender made is excused from reaching the account only when a refusal
//   held at some moment after it went out.
// Everything else the sender still has must be shown by the account as the sender shows it.
#pragma once

#include <QHash>
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace brindamel::testing {

class MessageLedger {
 public:
  // Longer than any fetch of a running account takes on a loaded machine.
  static constexpr qint64 kFetchMs = 60000;
  // From a removing control's use to the removal being shown, confirmations included.
  static constexpr qint64 kRemovalMs = 60000;

  // A message as one side shows it.
  struct Copy {
    QString text;
    bool deleted = false;  // deleted for everyone: a placeholder
    bool edited = false;
    bool expires = false;  // carries a disappearing timer
  };

  // The peer's outbox took message `id`; its send went out at `atMs`.
  void sent(const QString& peer, const QString& id, qint64 atMs);
  // The peer told that a relay took it.
  void deposited(const QString& id, qint64 atMs);
  // The peer told that the account's device took it (a delivery or read receipt).
  void receipted(const QString& id, qint64 atMs);
  // The peer edited or deleted it for everyone.
  void changedBySender(const QString& id, qint64 atMs);
  // The account runs with its relays on, or not.
  void accountUp(bool up, qint64 atMs);
  // The account refuses the peer's messages from `atMs` on (the user blocked or deleted it), or
  // takes them again.
  void refusing(const QString& peer, bool refusing, qint64 atMs);
  // The user used a control that may remove messages (delete, clear, block, leave).
  void userRemoved(qint64 atMs);

  // A look at the account's copies of `peer`'s messages; a failure for each one shown before
  // that is gone without an excuse.
  std::vector<std::string> look(const QString& peer, const QHash<QString, Copy>& shown, qint64 atMs);
  // The end: a failure for each of `peer`'s messages that the account does not show as the
  // sender's own copy (`senders`) says it should.
  std::vector<std::string> check(const QString& peer, const QHash<QString, Copy>& shown,
                                 const QHash<QString, Copy>& senders) const;
  // Of `peer`'s messages, how many a refusal excused from arriving (shown in the run's summary).
  int refusedCount(const QString& peer, const QHash<QString, Copy>& shown) const;
  // How many messages the ledger follows, of senders whose name starts with `prefix`.
  std::size_t count(const QString& prefix = QString()) const;

 private:
  struct Entry {
    QString peer;
    QString id;
    qint64 sentMs = 0;
    std::optional<qint64> depositedMs;
    std::optional<qint64> receiptMs;
    std::optional<qint64> firstSeenMs;
    std::optional<qint64> changedMs;
    bool shownNow = false;
    bool expires = false;
    bool removed = false;  // gone from the account with an excuse
  };
  struct Span {
    qint64 from;
    std::optional<qint64> to;
  };

  Entry* _find(const QString& id);
  qint64 _upMs(qint64 from, qint64 to) const;
  bool _refused(const Entry& e) const;
  bool _refusedAfter(const QString& peer, qint64 atMs) const;

  std::vector<Entry> _entries;
  QHash<QString, std::size_t> _byId;
  QHash<QString, std::vector<Span>> _refusals;
  std::vector<Span> _up;
  std::vector<qint64> _removals;
};

}  // namespace brindamel::testing
