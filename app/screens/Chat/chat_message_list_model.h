// ChatMessageListModel: the chat's messages for a bottom-to-top list, newest first (row 0 is the
// newest), with what each row shows around its bubble: the date header, the unread divider, run
// flags and a one-time entrance. Updates are applied as row inserts, removals, moves and changes,
// never as a reset, so the list keeps its place and its delegates.
#pragma once

#include "models/message.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace brindamel {

// One message as the chat shows it, with the sender's name as the chat resolved it. The message is
// the account's own: it must outlive the `apply` it is given to, and only the rows made copy it.
struct ChatListEntry {
  const Message* message = nullptr;
  QString senderName;
};

// What a change notice says about a conversation's messages. With `changedIds`, every message
// added, removed or changed since the last notice is named there and nothing else the chat shows
// changed: the list then compares only those rows and the ends it grew at. Without it, the list
// finds them itself when the rows it has still stand together with messages added only before and
// after them; otherwise every row is compared.
struct ChatListChange {
  std::optional<QSet<QString>> changedIds;
};

class ChatMessageListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Made by ChatViewModel")

 public:
  enum Role {
    messageIdRole = Qt::UserRole + 1,
    contentRole,
    isMineRole,
    isSystemRole,
    senderIdRole,
    senderNameRole,
    statusRole,  // "pending", "sent", "delivered", "read"
    timeTextRole,
    attachmentTypeRole,
    attachmentNameRole,
    mediaDurationSecondsRole,  // 0 when none
    isDeletedRole,
    isEditedRole,
    isViewOnceRole,
    isOpenedRole,
    hasExpiryRole,
    replyToIdRole,
    replyToSenderRole,
    replyToTextRole,
    undeliveredTextRole,  // empty when none
    startsRunRole,
    endsRunRole,
    showDateHeaderRole,
    dayLabelRole,
    showUnreadDividerRole,
    animateInRole,
    senderAvatarRole,  // the picture the message carried, "" when none
  };

  explicit ChatMessageListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Applies the visible messages (oldest first) as changes to the rows. `fresh` ids animate in
  // once; `firstUnreadId` carries the divider; `now` dates the day labels and retry notes.
  void apply(const std::vector<ChatListEntry>& oldestFirst, const QSet<QString>& fresh,
             const std::optional<QString>& firstUnreadId, const QDateTime& now,
             const ChatListChange& change = {});
  // Whether a message owes its entrance, asked once for each row made and only for those: the
  // rows kept as they were are not asked, so the caller needs no pass over every message.
  using FreshFn = std::function<bool(const Message& message)>;
  // As `apply`, asking `isFresh` instead of reading a set.
  void applyAsking(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& isFresh,
                   const std::optional<QString>& firstUnreadId, const QDateTime& now,
                   const ChatListChange& change = {});

  // The row of a message, or -1.
  Q_INVOKABLE int rowOf(const QString& messageId) const;
  // The delegate has played its entrance: the message never animates again.
  Q_INVOKABLE void entranceShown(const QString& messageId);

  // The message shown in a row (row 0 the newest).
  const Message* messageAt(int row) const;
  const Message* find(const QString& messageId) const;

 private:
  struct Row {
    Message message;
    QString senderName;
    bool startsRun = false;
    bool endsRun = false;
    bool showDateHeader = false;
    QString dayLabel;
    bool showUnreadDivider = false;
    bool animateIn = false;
    QString undeliveredText;
  };
  class Days;
  // The name a row's quote shows for the quoted message's sender.
  QString _quotedSender(const Message& m) const;
  static bool _sameShown(const Row& a, const Row& b);
  Row _rowFor(const std::vector<ChatListEntry>& oldestFirst, size_t i, Days& days, const FreshFn& fresh,
              const std::optional<QString>& firstUnreadId, const QDateTime& now) const;
  void _applyAll(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                 const std::optional<QString>& firstUnreadId, const QDateTime& now);
  bool _applyAtEnds(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                    const std::optional<QString>& firstUnreadId, const QDateTime& now,
                    const QSet<QString>& changedIds);
  qint64 _keptFrom(const std::vector<ChatListEntry>& oldestFirst) const;
  bool _applyUnnamed(const std::vector<ChatListEntry>& oldestFirst, const FreshFn& fresh,
                     const std::optional<QString>& firstUnreadId, const QDateTime& now);
  void _reindex();
  void _track(const Row& row);

  std::deque<Row> _rows;  // newest first
  // Each message's place: its row is the value minus `_frontOrd`, so that rows put in at
  // either end leave the others' entries as they are.
  QHash<QString, qint64> _rowById;
  qint64 _frontOrd = 0;
  QSet<QString> _entranceDone;
  // What the rows were last built with: labels follow the local day, and undelivered notes the
  // pending own messages.
  QDate _builtOnDay;
  std::optional<QString> _builtUnreadId;
  QSet<QString> _pendingIds;
};

}  // namespace brindamel
