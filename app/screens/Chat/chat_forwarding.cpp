/*
 * Forwards the selected messages of a chat to one chosen target. prepare builds the list of
 * targets, targetRows turns it into rows for the dialog, and forwardTo finds the chosen row by id,
 * so prepare has to run first. forward then works from local copies, sending the messages one
 * after another through the account, and ends with a single notice that includes the number of
 * failures. It can outlast the chat it started from.
 */
#include "screens/Chat/chat_forwarding.h"

#include "models/conversation.h"
#include "widgets/snack_bars.h"

#include <QCoreApplication>
#include <QVariantMap>

namespace brindamel {

namespace {

const QString kSystemSender = QStringLiteral("system");
const QString kGroupKeyPrefix = QStringLiteral("group_");

// Deleted, view-once and system messages are left out of a forward, even when selected.
bool forwardable(const Message& message) {
  return !message.isDeleted && !message.isViewOnce && message.senderId != kSystemSender;
}

}  // namespace

bool ForwardTarget::isSaved() const { return id == QStringView(kSavedMessagesId); }

ChatForwarding::ChatForwarding(QObject* parent)
    : QObject(parent), _noticeSink([](const QString& text, int durationMs) {
        SnackBars::instance().show(text, SnackBars::Neutral, durationMs);
      }) {}

void ChatForwarding::setChat(ChatViewModel* chat) {
  if (chat == _chat.data()) return;
  _chat = chat;
  Q_EMIT chatChanged();
}

// Looks the selected ids up afresh at each call and skips those no longer in the list. The
// messages are returned as copies, so they outlive changes to the chat.
std::vector<Message> ChatForwarding::_forwardable() const {
  std::vector<Message> out;
  if (!_chat) return out;
  for (const QString& id : _chat->selection()->selectedIds()) {
    const Message* message = _chat->messages()->find(id);
    if (message && forwardable(*message)) out.push_back(*message);
  }
  return out;
}

// Rebuilds the list from nothing and returns false, with an empty list, when the selection holds
// nothing to forward. The order of saved messages, groups and contacts matters: headingAt relies
// on each kind standing together.
bool ChatForwarding::prepare() {
  _targets.clear();
  const std::shared_ptr<ChatAccount> account =
      _chat && _chat->source() ? _chat->source()->account() : nullptr;
  if (!_chat || _forwardable().empty()) {
    Q_EMIT targetsChanged();
    return false;
  }
  const QString current = _chat->conversationKey();
  // Saved messages come first, even inside the saved-messages chat itself.
  _targets.push_back({std::nullopt, QString::fromUtf16(kSavedMessagesId), false,
                      QStringLiteral("Mensagens Salvas")});
  if (account) {
    for (const Group& group : account->groups()) {
      // Groups are addressed by a prefixed id: "abc" becomes "group_abc". The prefix is added
      // before comparing, so that the group now open is recognised and skipped.
      const QString id = kGroupKeyPrefix + group.id;
      if (group.isKicked || id == current) continue;
      _targets.push_back({group.imageBase64, id, true, group.name});
    }
    // Only contacts whose devices are known can receive anything.
    for (const Contact& contact : account->contacts()) {
      const bool hasDevices = contact.deviceListJson && !contact.deviceListJson->isEmpty();
      if (!hasDevices || contact.x25519PubkeyHex == current) continue;
      _targets.push_back({contact.avatarBase64, contact.x25519PubkeyHex, false, contact.displayName()});
    }
  }
  Q_EMIT targetsChanged();
  return true;
}

QString ChatForwarding::headingAt(std::size_t index) const {
  if (index >= _targets.size() || _targets[index].isSaved()) return {};
  const ForwardTarget& row = _targets[index];
  // A heading goes on the first row of each kind. For saved, group, group, contact the results are
  // empty, "GRUPOS", empty, "CONTATOS".
  const bool starts = index == 0 || _targets[index - 1].isSaved() || _targets[index - 1].isGroup != row.isGroup;
  if (!starts) return {};
  return (row.isGroup ? QStringLiteral("Grupos") : QStringLiteral("Contatos")).toUpper();
}

QVariantList ChatForwarding::targetRows() const {
  QVariantList rows;
  for (std::size_t i = 0; i < _targets.size(); ++i) {
    const ForwardTarget& target = _targets[i];
    rows.append(QVariantMap{{QStringLiteral("id"), target.id},
                            {QStringLiteral("name"), target.name},
                            {QStringLiteral("avatar"), target.avatar.value_or(QString())},
                            {QStringLiteral("isGroup"), target.isGroup},
                            {QStringLiteral("saved"), target.isSaved()},
                            {QStringLiteral("heading"), headingAt(i)}});
  }
  return rows;
}

// An id that is not in the prepared list does nothing.
void ChatForwarding::forwardTo(const QString& targetId) {
  if (!_chat || !_chat->isShown()) return;
  for (const ForwardTarget& target : _targets) {
    if (target.id != targetId) continue;
    // The forward goes on to its last message even if the chat closes meanwhile.
    QCoro::connect(forward(target), QCoreApplication::instance(), [] {});
    return;
  }
}

// The target is taken by value, because the list it came from may be rebuilt while the coroutine
// is suspended.
QCoro::Task<void> ChatForwarding::forward(ForwardTarget target) {
  const QPointer<ChatViewModel> chat = _chat;
  if (!chat || !chat->isShown()) co_return;
  // Must come before the selection is cleared below, since the messages are found through it.
  const std::vector<Message> messages = _forwardable();
  if (messages.empty()) co_return;
  const std::shared_ptr<ChatAccount> account = chat->source() ? chat->source()->account() : nullptr;
  const QString from = chat->conversationKey();
  // Copied along with the account so that the loop needs no member of this object after a
  // suspension.
  const NoticeSink notice = _noticeSink;
  chat->selection()->clear();

  int failed = 0;
  for (const Message& message : messages) {
    // Checked for each message, as the account may shut down during an earlier wait; the remaining
    // messages then count as failed.
    if (!account || !account->isLive()) {
      ++failed;
      continue;
    }
    std::optional<QByteArray> media;
    try {
      QCoro::Task<std::optional<QByteArray>> loading = account->loadMessageMedia(from, message);
      media = co_await loading;
    } catch (const std::exception&) {
      // A failed load is not yet a failure of the message: a blob reference may still be enough to
      // forward it.
      media.reset();
    }
    // Empty bytes are treated like missing ones, so the check below catches them too.
    if (media && media->isEmpty()) media.reset();
    std::optional<BlobRef> ref = account->pendingBlob(from, message.id);
    // An attachment with neither its bytes here nor a reference to pass on would arrive as an
    // empty file: it is not sent and counts among the failures.
    if (message.attachmentType && !media && !ref) {
      ++failed;
      continue;
    }
    // An existing reference is reused without a new upload. Only larger media without one is
    // uploaded, and a failed upload skips this message, not the rest.
    if (!ref && media && media->size() > kInlineBytes) {
      try {
        QCoro::Task<BlobRef> uploading = account->uploadLargeAttachment(*media, {});
        ref = co_await uploading;
      } catch (const std::exception&) {
        ++failed;
        continue;
      }
    }
    // Forwarded copies carry no expiry, no view-once flag and no reply.
    ChatOutgoing copy;
    copy.text = message.content;
    copy.attachmentType = message.attachmentType;
    copy.attachmentName = message.attachmentName;
    copy.mediaBytes = media;
    if (message.mediaDurationSeconds) copy.mediaDurationSeconds = *message.mediaDurationSeconds;
    copy.blob = ref;
    // Asked again because loading or uploading may have taken a while since the check at the top
    // of the loop.
    if (account->isLive()) {
      account->send(target.id, copy);
    } else {
      ++failed;
    }
  }

  // Messages already sent stay sent; only the notice is dropped when the chat is no longer shown.
  if (!chat || !chat->isShown()) co_return;
  QString text = QStringLiteral("Encaminhada para ") + target.name;
  if (failed > 0) {
    text += QStringLiteral("; %1 arquivo(s) grande(s) não puderam ser enviados agora").arg(failed);
  }
  if (notice) notice(text, kNoticeMs);
}

}  // namespace brindamel
