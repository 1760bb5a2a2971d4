// What a random run may expect of the messages its peers send the account, told by what the run
// itself did and saw, each at its moment. An excuse holds only for the messages its moment
// covers, and each excuse is counted by its reason:
// - the account refuses a peer's messages (blocked, deleted, out of the group) only after the
//   user confirmed a block, delete or leave on that conversation, or the run had the account
//   removed from the group, shortly before (kActMs of the account running); a refusal with no
//   such act is a failure;
// - a refusal covers the messages sent while it held and those still in flight when it began:
//   not yet shown by the account, not acknowledged to the sender, and not overdue (a relay had
//   held one while the account ran for kFetchMs, or its sender and the account both ran that
//   long since it was sent);
// - a message the account showed and shows no more is excused only when the user confirmed a
//   removal in its conversation after it was shown and shortly before (kRemovalMs), or it
//   carried a disappearing timer;
// - an edit or deletion the sender made is excused from reaching the account only when a refusal
//   held at some moment after it went out.
// Everything else the sender still has must be shown by the account as the sender shows it.
// A ledger key is a peer's account key for its one-to-one messages, or "<conversation>|<peer>"
// for what the peer writes in a group conversation.
#pragma once

#include <QHash>
#include <QString>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindamel::testing {

class MessageLedger {
 public:
  // Longer than any fetch of a running account takes on a loaded machine.
  static constexpr qint64 kFetchMs = 60000;
  // From a confirmed removal to the removal being shown.
  static constexpr qint64 kRemovalMs = 60000;
  // From a confirmed block, delete or leave (or the run's removal of the account from a group)
  // to the account refusing the conversation's messages.
  static constexpr qint64 kActMs = 60000;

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
  // The peer (an account key) runs, or not.
  void senderUp(const QString& sender, bool up, qint64 atMs);
  // The user confirmed a block, delete or leave on `conversation` (a peer's account key or a
  // group's conversation key), or the run had the account removed from the group.
  void acted(const QString& conversation, qint64 atMs);
  // Whether an act on `conversation` came at or after `atMs`.
  bool actedSince(const QString& conversation, qint64 atMs) const;
  // The account refuses the ledger key's messages from `atMs` on, or takes them again. A refusal
  // starts at the act that explains it; with no such act it is a failure, told here.
  std::optional<std::string> refusing(const QString& peer, bool refusing, qint64 atMs);

  // A look at the account's copies of `peer`'s messages; a failure for each one shown before
  // that is gone without an excuse.
  std::vector<std::string> look(const QString& peer, const QHash<QString, Copy>& shown, qint64 atMs);
  // The end: a failure for each of `peer`'s messages that the account does not show as the
  // sender's own copy (`senders`) says it should.
  std::vector<std::string> check(const QString& peer, const QHash<QString, Copy>& shown,
                                 const QHash<QString, Copy>& senders) const;
  // Of `peer`'s messages, how many each excuse spared from the end's check, by reason.
  std::map<std::string, int> excused(const QString& peer, const QHash<QString, Copy>& shown,
                                     const QHash<QString, Copy>& senders) const;
  // The conversation a ledger key's messages are in, and who sent them.
  static QString conversationOf(const QString& peer) { return peer.section(QLatin1Char('|'), 0, 0); }
  static QString senderOf(const QString& peer) { return peer.section(QLatin1Char('|'), -1); }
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
    std::string removedAs;  // gone from the account with this excuse ("removed" or "expired")
  };
  struct Span {
    qint64 from;
    std::optional<qint64> to;
  };

  Entry* _find(const QString& id);
  static qint64 _upMs(const std::vector<Span>& spans, qint64 from, qint64 to);
  static void _mark(std::vector<Span>& spans, bool on, qint64 atMs);
  bool _refused(const Entry& e) const;
  // The reason an absent or differing message is excused at the end, or none.
  std::optional<std::string> _excuse(const Entry& e, const QHash<QString, Copy>& shown,
                                     const QHash<QString, Copy>& senders) const;
  bool _refusedAfter(const QString& peer, qint64 atMs) const;

  std::vector<Entry> _entries;
  QHash<QString, std::size_t> _byId;
  QHash<QString, std::vector<Span>> _refusals;
  std::vector<Span> _up;
  QHash<QString, std::vector<Span>> _sendersUp;
  // Confirmed acts by conversation; a refusal takes the first act after the last refusal's end.
  QHash<QString, std::vector<qint64>> _acts;
};

}  // namespace brindamel::testing
