#include "screens/Media/message_media_view_model.h"

#include "screens/Media/media_actions.h"
#include "utils/media_text.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QImageIOHandler>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <exception>

namespace brindamel {
namespace {

const QString kImage = QStringLiteral("image");

int percentOf(double progress) { return static_cast<int>(std::lround(progress * 100)); }

}  // namespace

std::optional<QSize> pictureSizeOf(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  QByteArray copy = bytes;  // shared, not copied
  QBuffer buffer(&copy);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  const QSize stored = reader.size();
  if (!reader.canRead() || !stored.isValid() || stored.isEmpty()) return std::nullopt;
  return reader.transformation().testFlag(QImageIOHandler::TransformationRotate90) ? stored.transposed() : stored;
}

bool isDecodablePicture(const QByteArray& bytes) { return pictureSizeOf(bytes).has_value(); }

MessageMediaViewModel::MessageMediaViewModel(QObject* parent) : QObject(parent) {}

MessageMediaViewModel::~MessageMediaViewModel() = default;

void MessageMediaViewModel::setSource(QObject* source) {
  ChatSource* chatSource = asChatSource(source);
  if (chatSource == _source) return;
  QObject::disconnect(_sourceConnection);
  _source = chatSource;
  if (_source) {
    _sourceConnection = connect(_source, &ChatSource::changed, this, [this] {
      // Only a change that may touch this message is read again.
      const std::optional<QSet<QString>> named = _source->changedMessageIds(_key);
      if (!named || named->contains(_id)) _refresh();
    });
  }
  emit inputChanged();
  _refresh();
}

void MessageMediaViewModel::setConversationKey(const QString& key) {
  if (key == _key) return;
  _key = key;
  emit inputChanged();
  _refresh();
}

void MessageMediaViewModel::setMessageId(const QString& id) {
  if (id == _id) return;
  _id = id;
  emit inputChanged();
  _refresh();
}

void MessageMediaViewModel::setHidden(bool hidden) {
  if (hidden == _hidden) return;
  _hidden = hidden;
  emit inputChanged();
  _refresh();
}

void MessageMediaViewModel::_refresh() {
  _message.reset();
  if (_source && !_key.isEmpty() && !_id.isEmpty()) {
    // Read in place: every media view on screen looks again on every change of the account, in
    // chats of many thousands of messages. Shown messages are mostly recent ones.
    if (const Conversation* conversation = _source->conversationRef(_key)) {
      const auto found = std::find_if(conversation->messages.crbegin(), conversation->messages.crend(),
                                      [&](const Message& message) { return message.id == _id; });
      if (found != conversation->messages.crend()) _message = *found;
    }
  }
  _startLoad();
  _followBytes();
  emit changed();
}

void MessageMediaViewModel::_startLoad() {
  // Once per view, and never for hidden media: loading may start a download from the relay.
  if (_loadStarted || !_complete || _hidden || !_message || !_source) return;
  _loadStarted = true;
  // On the next turn: the chat may still be telling this view that its media is hidden.
  QMetaObject::invokeMethod(this, &MessageMediaViewModel::_beginLoad, Qt::QueuedConnection);
}

void MessageMediaViewModel::_beginLoad() {
  if (_hidden || !_message || !_source) {
    _loadStarted = false;
    return;
  }
  auto load = [](QPointer<ChatSource> source, QString key, Message message) -> QCoro::Task<std::optional<QByteArray>> {
    if (!source) co_return std::nullopt;
    try {
      QCoro::Task<std::optional<QByteArray>> loading = source->loadMessageMedia(key, message);
      std::optional<QByteArray> bytes = co_await loading;
      co_return bytes;
    } catch (const std::exception&) {
      co_return std::nullopt;  // shown as media not on this device
    }
  };
  QCoro::connect(load(_source, _key, *_message), this, [this](std::optional<QByteArray> bytes) {
    _loadFinished = true;
    _loaded = std::move(bytes);
    _followBytes();
    emit changed();
  });
}

QByteArray MessageMediaViewModel::_bytes() const {
  if (_hidden) return {};
  if (_loaded && !_loaded->isEmpty()) return *_loaded;
  if (_message && _message->mediaBytes && !_message->mediaBytes->isEmpty()) return *_message->mediaBytes;
  return {};
}

void MessageMediaViewModel::_followBytes() {
  const QByteArray bytes = _bytes();
  if (bytes.isEmpty() || (bytes.constData() == _shownBytes.constData() && bytes.size() == _shownBytes.size())) return;
  _shownBytes = bytes;
  _image.reset();
  _decodes = false;
  _pictureSize = {};
  if (_message && !_message->isVideoAttachment()) {
    if (const std::optional<QSize> size = pictureSizeOf(bytes)) {
      _decodes = true;
      _pictureSize = *size;
      _image = MediaImageHandle(bytes);
    }
  }
  if (_message && _message->isVideoAttachment() && !_infoStarted) {
    _infoStarted = true;
    QFuture<VideoThumbnail> future = VideoHelper::getThumbnail(
        _key + QLatin1Char('|') + _id, bytes,
        _message->mediaDurationSeconds ? std::optional<int>(static_cast<int>(*_message->mediaDurationSeconds))
                                       : std::nullopt);
    auto wait = [](QFuture<VideoThumbnail> pending) -> QCoro::Task<std::optional<VideoThumbnail>> {
      try {
        co_return co_await pending;
      } catch (const std::exception&) {
        co_return std::nullopt;
      }
    };
    QCoro::connect(wait(std::move(future)), this, [this](std::optional<VideoThumbnail> info) {
      if (!info) return;  // the gradient box stays
      _info = std::move(info);
      if (_info->thumb && isDecodablePicture(*_info->thumb)) _thumb = MediaImageHandle(*_info->thumb);
      emit changed();
    });
  }
}

std::optional<BlobRef> MessageMediaViewModel::_pending() const {
  return _source ? _source->pendingBlob(_key, _id) : std::nullopt;
}

std::optional<double> MessageMediaViewModel::_progress() const {
  return _source ? _source->blobProgress(_key, _id) : std::nullopt;
}

std::optional<QString> MessageMediaViewModel::_error() const {
  return _source ? _source->blobError(_key, _id) : std::nullopt;
}

QString MessageMediaViewModel::kind() const {
  if (_hidden) return QStringLiteral("hidden");
  if (!hasBytes() && _loadFinished && _pending()) return QStringLiteral("download");
  if (!_message) return QStringLiteral("file");
  if (_message->attachmentType == kImage) return QStringLiteral("photo");
  if (_message->isVideoAttachment()) return QStringLiteral("video");
  return QStringLiteral("file");
}

QString MessageMediaViewModel::pageState() const {
  if (hasBytes()) return isVideo() ? QStringLiteral("video") : QStringLiteral("photo");
  if (_hidden) return QStringLiteral("unavailable");
  if (!_loadFinished) return QStringLiteral("loading");
  return _pending() ? QStringLiteral("pending") : QStringLiteral("unavailable");
}

QString MessageMediaViewModel::attachmentName() const {
  return _message ? _message->attachmentName.value_or(QString()) : QString();
}

QString MessageMediaViewModel::placeholderIcon() const {
  if (_hidden) return QStringLiteral("eye-off");
  if (isVideo()) return _loadFinished ? QStringLiteral("camera-off") : QStringLiteral("camera");
  if (hasBytes()) return QStringLiteral("broken-image");  // bytes that hold no picture
  return _loadFinished ? QStringLiteral("broken-image") : QStringLiteral("image");
}

QString MessageMediaViewModel::placeholderText() const {
  if (_hidden) return QStringLiteral("Mídia oculta até você aceitar a conversa");
  if (isVideo()) {
    return _loadFinished ? QStringLiteral("Vídeo indisponível neste aparelho") : QStringLiteral("Carregando vídeo…");
  }
  if (hasBytes()) return QStringLiteral("Imagem inválida");
  return _loadFinished ? QStringLiteral("Foto indisponível neste aparelho") : QStringLiteral("Carregando foto…");
}

QString MessageMediaViewModel::videoLabel() const {
  const qint64 duration = _info ? _info->durationSeconds
                                : (_message ? _message->mediaDurationSeconds.value_or(0) : 0);
  const QString size = formatBytes(_bytes().size());
  return duration >= 1 ? formatDuration(duration) + QStringLiteral(" · ") + size : size;
}

QString MessageMediaViewModel::fileName() const {
  const QString name = attachmentName();
  return name.isEmpty() ? QStringLiteral("arquivo") : name;
}

QString MessageMediaViewModel::fileLine() const {
  return hasBytes() ? formatBytes(_bytes().size()) : QStringLiteral("Arquivo indisponível neste aparelho");
}

QString MessageMediaViewModel::cardTitle() const {
  if (_message && _message->attachmentType == kImage) return QStringLiteral("Foto");
  if (isVideo()) return QStringLiteral("Vídeo");
  const QString name = attachmentName();
  return name.isEmpty() ? QStringLiteral("Arquivo") : name;
}

QString MessageMediaViewModel::cardIcon() const {
  if (_message && _message->attachmentType == kImage) return QStringLiteral("image");
  return isVideo() ? QStringLiteral("video") : QStringLiteral("file");
}

QString MessageMediaViewModel::cardLine() const {
  const std::optional<BlobRef> pending = _pending();
  const QString size = formatBytes(pending ? pending->p : 0);
  if (const std::optional<double> p = _progress()) {
    return QStringLiteral("Baixando %1% · ").arg(percentOf(*p)) + size;
  }
  if (const std::optional<QString> error = _error()) return *error;
  return size;
}

bool MessageMediaViewModel::cardLineIsError() const { return !_progress() && _error().has_value(); }

QString MessageMediaViewModel::cardButton() const {
  if (_progress()) return {};
  return _error() ? QStringLiteral("Tentar de novo") : QStringLiteral("Baixar");
}

QString MessageMediaViewModel::pageText() const {
  const QString state = pageState();
  if (state == QStringLiteral("unavailable")) return QStringLiteral("Mídia indisponível neste aparelho.");
  if (state != QStringLiteral("pending")) return {};
  if (const std::optional<double> p = _progress()) return QStringLiteral("Baixando %1%…").arg(percentOf(*p));
  return QStringLiteral("Mídia de ") + formatBytes(_pending()->p) + QStringLiteral(" disponível para baixar");
}

void MessageMediaViewModel::download() {
  if (_hidden || !_source || _progress()) return;
  _source->downloadBlob(_key, _id);
}

void MessageMediaViewModel::save() {
  const QByteArray bytes = _bytes();
  if (_busy || bytes.isEmpty()) return;
  _busy = true;
  emit changed();
  QCoro::connect(saveMediaWithNotice(this, bytes, attachmentName(), fileName()), this,
                 [this](const MediaSaveOutcome&) {
                   _busy = false;
                   emit changed();
                 });
}

}  // namespace brindamel
