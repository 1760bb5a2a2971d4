// ConversationListModel: the conversations tab's rows, in the account's display order, filtered
// by the search query (name, peer key or any message text). It follows the account's change
// signal row by row (see KeyedListModel): a change that names its conversations remakes only
// their rows and puts them in place; any other re-reads the list.
#pragma once

#include "screens/Home/home_source.h"
#include "screens/Home/keyed_list_model.h"

#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

struct ConversationRow {
  QString key;
  QString name;
  QString peer;
  QString groupId;      // empty unless a group with a group id
  QString avatar;       // base64, or empty
  QString timeText;     // "HH:mm" of the last message, or empty
  QString preview;
  QString statusMark;   // "", "pending", "sent", "delivered" or "read"
  int unread = 0;
  bool hasMessages = false;
  bool saved = false;
  bool isGroup = false;
  bool pinned = false;
  bool muted = false;
  bool online = false;  // one-to-one only
  qint64 lastMs = 0;    // the last message's time, what orders the rows; 0 without messages

  bool operator==(const ConversationRow&) const = default;
};

class ConversationListModel : public KeyedListModel<ConversationRow> {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1, NameRole, PeerRole, GroupIdRole, AvatarRole, TimeRole, PreviewRole,
    StatusRole, UnreadRole, HasMessagesRole, SavedRole, GroupRole, PinnedRole, MutedRole, OnlineRole,
  };

  explicit ConversationListModel(QObject* parent = nullptr);

  // The row of one conversation; `muted`, `online` and `unread` as the account reports them
  // (without `unread`, the conversation's messages are counted); `lastSender` the contact who
  // wrote a group's last message, when that is a contact.
  static ConversationRow rowFor(const Conversation& conversation, bool muted, bool online,
                                QHash<qint64, QString>* timeTexts = nullptr, std::optional<int> unread = std::nullopt,
                                const std::optional<Contact>& lastSender = std::nullopt);
  // Whether a lower-cased, trimmed query keeps the conversation.
  static bool matches(const Conversation& conversation, const QString& query);
  // The conversations that a lower-cased, trimmed query keeps, in their order.
  static QList<const Conversation*> filter(const QList<const Conversation*>& conversations, const QString& query);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  int count() const { return rowCount(); }

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Re-reads the source; what a change that names nothing runs.
  void refresh();

 signals:
  void sourceChanged();
  void queryChanged();
  void countChanged();

 private:
  void _onChanged();
  // Remakes the row of one conversation and puts it in its place, or takes it out.
  void _updateRow(const QString& key);
  ConversationRow _rowOf(const Conversation& conversation);

  QPointer<HomeSource> _source;
  QMetaObject::Connection _connection;
  QString _query;
  // "HH:mm" by message time: local-time conversion is the costly part of a row.
  QHash<qint64, QString> _timeTexts;
};

}  // namespace brindamel
