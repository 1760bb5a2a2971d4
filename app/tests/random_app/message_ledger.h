// What a random run may expect of the messages its peers send the account, told by what the run
// itself did and saw, each at its moment. An excuse holds only for the messages its moment
// covers, and each excuse is counted by its reason:
// - the account refuses a peer's messages (blocked, deleted, out of the group) only after the
//   user confirmed a block, a deletion of the contact or conversation, or a departure from the
//   group on that conversation, or the run's removal of the account from the group was answered
//   ok, shortly before (kActMs of the account running); a refusal with no such act is a failure,
//   and so is the account still blocking a peer kActMs after the user unblocked it;
// - a refusal covers the messages sent while it held and those still in flight when it began:
//   not yet shown by the account, not acknowledged to the sender, and not overdue (a relay had
//   held one while the account ran for kFetchMs, or its sender and the account both ran that
//   long since it was sent);
// - a message the account showed and shows no more is excused only when the user confirmed a
//   removal of it in its conversation after it was shown and shortly before (kRemovalMs): a
//   deletion of messages covers the ones it deleted, an act on the whole conversation all of
//   them; or when it carried a disappearing timer that had run out since it was sent;
// - an edit or deletion the sender made is excused from reaching the account only when a refusal
//   held when it went out or began while it was still in flight.
// Everything else the sender still has must be shown by the account as the sender shows it.
// A ledger key is a peer's account key for its one-to-one messages, or "<conversation>|<peer>"
// for what the peer writes in a group conversation.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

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
    qint64 expiresInSeconds = 0;  // its disappearing timer, 0 for none
  };

  // What the user confirmed on a conversation, or the run did to the account.
  enum class Act {
    block,
    unblock,
    deletion,        // of the contact or of the whole conversation
    leave,           // the user's departure from the group
    removal,         // the run had a peer remove the account from the group
    messageDeletion, // of the messages it names
    other,           // any other confirmed removal (a member, say): it explains nothing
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
  // The user confirmed `kind` on `conversation` (a peer's account key or a group's conversation
  // key), on the messages `ids` for a deletion of messages. The run's removal of the account
  // explains a refusal only once `answered` ok; meanwhile it may (the account can hear of it
  // before the run hears the reply).
  void acted(const QString& conversation, Act kind, qint64 atMs, const QStringList& ids = {});
  // The reply to the run's removal sent at `atMs`; a failure for each refusal it explained when
  // it failed and no other act does.
  std::vector<std::string> answered(const QString& conversation, qint64 atMs, bool ok);
  // Whether the user removed message `id` of `conversation` at or after `atMs`.
  bool removedSince(const QString& conversation, const QString& id, qint64 atMs) const;
  // The account refuses the ledger key's messages from `atMs` on, or takes them again. A refusal
  // starts at the act that explains it; with no such act it is a failure, told here.
  std::optional<std::string> refusing(const QString& peer, bool refusing, qint64 atMs);
  // Whether the account blocks `peer` (an account key) at `atMs`; a failure, told once, when it
  // still does kActMs of the account running after the user unblocked it.
  std::optional<std::string> blocking(const QString& peer, bool blocked, qint64 atMs);
  // Whether a refusal beginning at `atMs` would no longer excuse message `id`.
  bool overdue(const QString& id, qint64 atMs) const;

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
    qint64 expiresInSeconds = 0;
    std::string removedAs;  // gone from the account with this excuse ("removed" or "expired")
  };
  struct Span {
    qint64 from;
    std::optional<qint64> to;
  };
  struct ActRecord {
    Act kind;
    qint64 atMs;
    QStringList ids;
    bool pending = false;  // the run's removal, not answered yet
    bool failed = false;   // the run's removal, answered with a failure
  };
  struct Refusal {
    Span span;
    qint64 seenMs;                // when the run saw it begin
    std::optional<qint64> actMs;  // the act that explains it
  };
  struct Blocked {
    std::optional<qint64> sinceMs;
    bool reported = false;
  };

  Entry* _find(const QString& id);
  static qint64 _upMs(const std::vector<Span>& spans, qint64 from, qint64 to);
  static void _mark(std::vector<Span>& spans, bool on, qint64 atMs);
  bool _refused(const Entry& e) const;
  // Whether `e` was still on its way to the account at `atMs`.
  bool _inFlight(const Entry& e, qint64 atMs) const;
  // The act that explains a refusal of `peer` beginning at `atMs` after `afterMs`.
  std::optional<qint64> _explaining(const QString& peer, qint64 afterMs, qint64 atMs) const;
  // The reason an absent or differing message is excused at the end, or none.
  std::optional<std::string> _excuse(const Entry& e, const QHash<QString, Copy>& shown,
                                     const QHash<QString, Copy>& senders) const;
  bool _changeRefused(const Entry& e) const;

  std::vector<Entry> _entries;
  QHash<QString, std::size_t> _byId;
  QHash<QString, std::vector<Refusal>> _refusals;
  std::vector<Span> _up;
  QHash<QString, std::vector<Span>> _sendersUp;
  // Confirmed acts by conversation; a refusal takes the last act after the last refusal's end.
  QHash<QString, std::vector<ActRecord>> _acts;
  QHash<QString, Blocked> _blocked;
};

}  // namespace brindamel::testing
