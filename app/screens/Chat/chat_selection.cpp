/*
 * Keeps a set of message ids and works out from the messages they name which actions the selection
 * bar offers and what the delete dialog says. No message is stored: each answer looks the ids up
 * again in the chat's list, so `changed` has to follow every change of the set or of the list. The
 * actions read what they need, clear the selection, and only then hand over to the view-model, its
 * source or the clipboard.
 */
#include "screens/Chat/chat_selection.h"

#include "screens/Chat/chat_view_model.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <utility>

namespace brindamel {

namespace {

const QString kSystemSender = QStringLiteral("system");

// canCopy and takeCopy share this test, so an offered copy yields at least one line. Text of
// spaces alone counts as empty.
bool copyable(const Message& message) {
  return !message.isDeleted && !message.isViewOnce && !message.content.trimmed().isEmpty();
}

}  // namespace

// The view-model is held by reference and must outlive this object.
ChatSelection::ChatSelection(ChatViewModel& chat, QObject* parent) : QObject(parent), _chat(chat) {}

// Returns copies, so callers may go on using them after clear() or a change of the list. The set
// has no order of its own, hence the sort by row: rows 2, 7 and 5 come out as 7, 5, 2.
std::vector<Message> ChatSelection::_selected() const {
  // Only the selected rows are looked at, never the whole list: the header asks on every change.
  const ChatMessageListModel& list = *_chat.messages();
  std::vector<std::pair<int, const Message*>> found;
  found.reserve(static_cast<size_t>(_ids.size()));
  for (const QString& id : _ids) {
    const int row = list.rowOf(id);
    // An id without a message is skipped, so the result can be shorter than `_ids`.
    if (const Message* message = list.messageAt(row)) found.emplace_back(row, message);
  }
  // Rows are newest first; actions work oldest first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Message> out;
  out.reserve(found.size());
  for (const auto& [row, message] : found) out.push_back(*message);
  return out;
}

QStringList ChatSelection::selectedIds() const {
  QStringList out;
  for (const Message& message : _selected()) out << message.id;
  return out;
}

void ChatSelection::messagesChanged() {
  if (_ids.isEmpty()) return;
  // A selected message that left the list (expired, deleted here) leaves the selection.
  const ChatMessageListModel& list = *_chat.messages();
  _ids.removeIf([&](const QString& id) { return list.rowOf(id) < 0; });
  // Emitted even when no id was dropped: a message that stayed may have been edited or marked
  // deleted, which changes the answers of the can… methods.
  Q_EMIT changed();
}

// Points at the list's own message, null unless exactly one id is selected. Use it at once and
// don't keep it.
const Message* ChatSelection::_single() const {
  if (_ids.size() != 1) return nullptr;
  return _chat.messages()->find(*_ids.cbegin());
}

// False outside a group, so the callers need no separate case for other chats.
bool ChatSelection::_removedFromGroup() const {
  const std::optional<Group> group = _chat.currentGroup();
  return group && group->isKicked;
}

// A member who was removed no longer writes to the group: a reply or an edit would go nowhere,
// and a deletion for everyone would change only his own copy.
bool ChatSelection::canReply() const {
  const Message* single = _single();
  return single && !single->isDeleted && single->senderId != kSystemSender && !_removedFromGroup();
}

bool ChatSelection::canEdit() const {
  const Message* single = _single();
  return single && single->canStillEdit(fromQDateTime(_chat.now())) && !_removedFromGroup();
}

bool ChatSelection::canCopy() const {
  for (const Message& message : _selected()) {
    if (copyable(message)) return true;
  }
  return false;
}

// One unsuitable message blocks the whole selection, while canCopy needs just one that qualifies:
// two texts and a view-once photo can be copied but not forwarded.
bool ChatSelection::canForward() const {
  const std::vector<Message> selected = _selected();
  if (selected.empty()) return false;
  for (const Message& message : selected) {
    if (message.isDeleted || message.isViewOnce || message.senderId == kSystemSender) return false;
  }
  return true;
}

bool ChatSelection::_amAdmin() const {
  const std::optional<Group> group = _chat.currentGroup();
  const QString own = _chat.source() ? _chat.source()->ownKey() : QString();
  return group && group->isAdmin(own);
}

// Every selected message must qualify: own ones do, those of others only for a group admin. Two
// own messages and one of another member pass for an admin and fail for a plain member.
bool ChatSelection::canDeleteForEveryone() const {
  const std::vector<Message> selected = _selected();
  if (selected.empty() || _chat.kind() == QStringLiteral("saved") || _removedFromGroup()) return false;
  const bool groupAdmin = _chat.currentGroup().has_value() && _amAdmin();
  for (const Message& message : selected) {
    if (message.isDeleted || message.senderId == kSystemSender) return false;
    if (!message.isMine && !groupAdmin) return false;
  }
  return true;
}

QString ChatSelection::deleteTitle() const {
  const int n = count();
  return n == 1 ? QStringLiteral("Apagar mensagem?") : QStringLiteral("Apagar %1 mensagens?").arg(n);
}

// Offers three texts: own devices only, the admin's, and the general one. An admin who selected
// only his own messages gets the general one.
QString ChatSelection::deleteText() const {
  const std::vector<Message> selected = _selected();
  if (!canDeleteForEveryone()) {
    return QStringLiteral("Isso apagará %1 dos seus aparelhos.")
        .arg(selected.size() == 1 ? QStringLiteral("a mensagem") : QStringLiteral("as mensagens"));
  }
  bool someoneElses = false;
  for (const Message& message : selected) someoneElses = someoneElses || !message.isMine;
  if (_amAdmin() && someoneElses) {
    return QStringLiteral(
        "Como administrador, você pode apagar para todos os membros do grupo ou só neste aparelho.");
  }
  return QStringLiteral("Escolha se deseja apagar para todos na conversa ou apenas para você.");
}

void ChatSelection::toggle(const QString& messageId) {
  const Message* message = _chat.messages()->find(messageId);
  if (!message || message->senderId == kSystemSender) return;
  // remove() tells whether the id was there, so a second toggle of the same message takes it out
  // again.
  if (!_ids.remove(messageId)) _ids.insert(messageId);
  Q_EMIT changed();
}

void ChatSelection::clear() {
  if (_ids.isEmpty()) return;
  _ids.clear();
  Q_EMIT changed();
}

void ChatSelection::replyToSelected() {
  const Message* single = _single();
  if (!single || !canReply()) return;
  // The id is copied and canReply asked before clear(): afterwards `_ids` is empty, and listeners
  // of `changed` have already run.
  const QString id = single->id;
  clear();
  _chat.startReply(id);
}

void ChatSelection::editSelected() {
  const Message* single = _single();
  if (!single || !canEdit()) return;
  const QString id = single->id;
  clear();
  _chat.startEdit(id);
}

// Clears the selection even when nothing can be copied. With three messages selected, one of them
// deleted, two texts are joined and the notice says 2; it counts messages, so a text with line
// breaks of its own still counts once.
ChatSelection::Copied ChatSelection::takeCopy() {
  QStringList lines;
  for (const Message& message : _selected()) {
    if (copyable(message)) lines << message.content.trimmed();
  }
  clear();
  if (lines.isEmpty()) return {};
  return {lines.join(QLatin1Char('\n')), lines.size() == 1
                                             ? QStringLiteral("Mensagem copiada")
                                             : QStringLiteral("%1 mensagens copiadas").arg(lines.size())};
}

void ChatSelection::copySelected() {
  const Copied copied = takeCopy();
  if (copied.text.isEmpty()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(copied.text);
  _chat.showNotice(copied.notice, std::chrono::milliseconds(1400));
}

void ChatSelection::deleteSelected(bool forEveryone) {
  const QStringList ids = selectedIds();
  if (ids.isEmpty() || !_chat.source()) return;
  // Has to come before clear(), since an empty selection never qualifies. A refused request leaves
  // the selection as it was.
  if (forEveryone && !canDeleteForEveryone()) return;
  clear();
  _chat.source()->deleteMessages(_chat.conversationKey(), ids, forEveryone);
}

}  // namespace brindamel
