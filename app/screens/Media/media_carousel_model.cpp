/*
 * Drives the paging of a conversation's photos and videos. openAt takes a snapshot of the eligible
 * message ids, and everything shown for a page is then looked up again by id in the conversation,
 * so texts follow the account while the list of pages stays fixed. A change of the account or of
 * the page is announced through currentChanged, which all per-page properties share. Saving and
 * watching first load the bytes in a coroutine, and _busy keeps a second save from starting before
 * the first ends.
 */
#include "screens/Media/media_carousel_model.h"

#include "models/shown_name.h"
#include "screens/Media/media_actions.h"
#include "utils/video_helper.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>

namespace brindamel {
namespace {

bool isCarouselItem(const Message& message, TimePoint now) {
  const bool hasBytes = message.mediaBytes && !message.mediaBytes->isEmpty();
  return !message.isDeleted && !message.isViewOnce && !message.isExpired(now) && message.isVisualMedia() &&
         (message.hasMedia || hasBytes);
}

// The media of `message`: the stored or downloaded bytes, else those on the message.
QCoro::Task<QByteArray> loadBytes(QPointer<ChatSource> source, QString key, Message message) {
  // Taken up front because it is the answer in three cases: no source, an empty or absent load,
  // and a load that throws. Callers therefore only have to check for empty bytes.
  const QByteArray own = message.mediaBytes.value_or(QByteArray());
  if (!source) co_return own;
  try {
    QCoro::Task<std::optional<QByteArray>> loading = source->loadMessageMedia(key, message);
    const std::optional<QByteArray> loaded = co_await loading;
    if (loaded && !loaded->isEmpty()) co_return *loaded;
  } catch (const std::exception&) {
  }
  co_return own;
}

}  // namespace

CarouselStart carouselStartFor(const std::vector<Message>& messages, const QString& tappedId, TimePoint now) {
  CarouselStart start;
  for (const Message& message : messages) {
    if (!isCarouselItem(message, now)) continue;
    // The size before the append is the index this message is about to get. With a text, photo A,
    // a deleted photo and video B, tapping B finds only A in the list, so the index is 1.
    if (message.id == tappedId) start.index = static_cast<int>(start.ids.size());
    start.ids.append(message.id);
  }
  if (start.ids.isEmpty()) return {};
  // The tapped message was filtered out or is unknown, so the last item is shown; the empty list
  // was handled above, which keeps this index at 0 or more.
  if (start.index < 0) start.index = static_cast<int>(start.ids.size()) - 1;
  return start;
}

MediaCarouselModel::MediaCarouselModel(QObject* parent) : QAbstractListModel(parent) {}

void MediaCarouselModel::setSource(QObject* source) {
  ChatSource* chatSource = asChatSource(source);
  if (chatSource == _source) return;
  // Without this, notices of the previous account would keep refreshing the page after the switch.
  QObject::disconnect(_sourceConnection);
  _source = chatSource;
  // Names and captions follow the account; the items stay as opened.
  if (_source) {
    _sourceConnection = connect(_source, &ChatSource::changed, this, [this] {
      // No set at all counts as "anything may have changed" and refreshes; an empty set means this
      // conversation was not touched, so the notice is dropped.
      const std::optional<QSet<QString>> named = _source->changedMessageIds(_key);
      if (!named || !named->isEmpty()) emit currentChanged();
    });
  }
  emit sourceChanged();
  emit currentChanged();
}

void MediaCarouselModel::setConversationKey(const QString& key) {
  if (key == _key) return;
  _key = key;
  emit sourceChanged();
}

void MediaCarouselModel::setCurrentIndex(int index) {
  // Out-of-range values are ignored rather than clamped, so _current stays a valid index, or -1
  // while there are no items.
  if (index < 0 || index >= count() || index == _current) return;
  _current = index;
  emit currentChanged();
}

bool MediaCarouselModel::openAt(const QString& messageId) {
  const Conversation* conversation = _source ? _source->conversationRef(_key) : nullptr;
  // Without a source or a conversation the list is empty, which gives no ids and index -1 and
  // makes openAt return false.
  const CarouselStart start = carouselStartFor(conversation ? conversation->messages : std::vector<Message>{}, messageId);
  beginResetModel();
  // Ids and index change together inside the reset, so views never see a new list with an index
  // that belongs to the old one.
  _ids = start.ids;
  _current = start.index;
  endResetModel();
  emit itemsChanged();
  emit currentChanged();
  return !_ids.isEmpty();
}

std::optional<Message> MediaCarouselModel::_find(const QString& id) const {
  if (!_source || id.isEmpty()) return std::nullopt;
  // Read in place: every view of the open carousel asks on every notice of the account.
  const Conversation* conversation = _source->conversationRef(_key);
  if (!conversation) return std::nullopt;
  for (const Message& message : conversation->messages) {
    // Returns a copy, which saveCurrent and watchCurrent can carry across their awaits even if the
    // conversation changes.
    if (message.id == id) return message;
  }
  return std::nullopt;
}

QString MediaCarouselModel::senderText() const {
  const std::optional<Message> message = _find(currentId());
  if (!message) return {};
  if (message->isMine) return QStringLiteral("Você");
  const std::optional<Contact> contact = _source ? _source->contact(message->senderId) : std::nullopt;
  return shownPersonName(contact, message->senderDisplayName.value_or(QString()), QStringLiteral("Contato"),
                         message->senderId);
}

QString MediaCarouselModel::infoText() const {
  const std::optional<Message> message = _find(currentId());
  if (!message) return {};
  // _current counts from 0 and the text from 1: index 2 among 12 items reads "3 de 12".
  return toQDateTime(message->timestamp).toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")) +
         QStringLiteral(" · %1 de %2").arg(_current + 1).arg(count());
}

QString MediaCarouselModel::caption() const {
  const std::optional<Message> message = _find(currentId());
  if (!message || message->content.isEmpty()) return {};
  // Content that merely repeats the file name is not a caption, so nothing is shown for it.
  if (message->attachmentName && message->content == *message->attachmentName) return {};
  return message->content;
}

bool MediaCarouselModel::currentIsVideo() const {
  const std::optional<Message> message = _find(currentId());
  return message && message->isVideoAttachment();
}

// A flat list: rows exist only under the invalid root index.
int MediaCarouselModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant MediaCarouselModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count()) return {};
  const QString id = _ids.at(index.row());
  if (role == messageIdRole) return id;
  if (role == isVideoRole) {
    const std::optional<Message> message = _find(id);
    return message && message->isVideoAttachment();
  }
  return {};
}

QHash<int, QByteArray> MediaCarouselModel::roleNames() const {
  return {{messageIdRole, "messageId"}, {isVideoRole, "isVideo"}};
}

void MediaCarouselModel::saveCurrent() {
  const std::optional<Message> message = _find(currentId());
  if (_busy || !message) return;
  // Set before the coroutine starts and cleared only by the completion callback below, which also
  // runs after the early exits inside it.
  _busy = true;
  emit currentChanged();
  // The lambda captures nothing on purpose: parameters are copied into the coroutine frame, while
  // captures would die with the lambda object at the first suspension. The QPointers turn null if
  // the model or the source is destroyed during the load.
  auto run = [](QPointer<MediaCarouselModel> self, QPointer<ChatSource> source, QString key,
                Message message) -> QCoro::Task<void> {
    const QByteArray bytes = co_await loadBytes(source, key, message);
    if (!self) co_return;  // the carousel was closed meanwhile
    if (bytes.isEmpty()) {
      showMediaNotice(QStringLiteral("Mídia ainda não baixada neste aparelho."), /*failure=*/false);
      co_return;
    }
    co_await saveMediaWithNotice(self.data(), bytes, message.attachmentName.value_or(QString()),
                                 defaultMediaName(message.isVideoAttachment()));
  };
  // With `this` as the context, the callback is not run once the model has been destroyed.
  QCoro::connect(run(this, _source, _key, *message), this, [this] {
    _busy = false;
    emit currentChanged();
  });
}

void MediaCarouselModel::watchCurrent() {
  const std::optional<Message> message = _find(currentId());
  if (!message || !message->isVideoAttachment()) return;
  auto run = [](QPointer<ChatSource> source, QString key, Message message) -> QCoro::Task<void> {
    const QByteArray bytes = co_await loadBytes(source, key, message);
    if (bytes.isEmpty()) co_return;
    // No external player exists here; the answer is not shown.
    co_await VideoHelper::playVideoExternally(bytes, message.attachmentName.value_or(QString()));
  };
  // Needs no completion work, since watching does not touch _busy.
  QCoro::connect(run(_source, _key, *message), this, [] {});
}

}  // namespace brindamel
