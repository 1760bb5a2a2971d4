#include "models/message.h"

#include "models/json.h"

#include <QStringView>

namespace brindamel {

namespace {

constexpr std::chrono::seconds kEditWindow{900};

QStringView marker() { return QStringView(kStoredContentMarker, kStoredContentMarkerLength); }

bool isTextOrNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_string();
}

bool isFlagOrNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() || it->is_boolean();
}

bool isTrue(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Message::Message(QString id_, QString senderId_, QString recipientId_, QString content_,
                 TimePoint timestamp_, bool isMine_, MessageStatus status_, MessageOptions options)
    : id(std::move(id_)),
      senderId(std::move(senderId_)),
      recipientId(std::move(recipientId_)),
      content(std::move(content_)),
      timestamp(timestamp_),
      senderDisplayName(std::move(options.senderDisplayName)),
      senderAvatar(std::move(options.senderAvatar)),
      expiresInSeconds(options.expiresInSeconds),
      attachmentType(std::move(options.attachmentType)),
      attachmentName(std::move(options.attachmentName)),
      mediaBytes(std::move(options.mediaBytes)),
      mediaDurationSeconds(options.mediaDurationSeconds),
      replyToId(std::move(options.replyToId)),
      replyToSender(std::move(options.replyToSender)),
      replyToText(std::move(options.replyToText)),
      status(status_),
      isMine(isMine_),
      hasMedia(options.hasMedia.value_or(mediaBytes.has_value() && !mediaBytes->isEmpty())),
      isViewOnce(options.isViewOnce),
      isOpened(options.isOpened),
      isEdited(options.isEdited),
      isDeleted(options.isDeleted) {}

QString Message::previewText() const {
  if (isDeleted) return QStringLiteral("🚫 Mensagem apagada");
  if (isViewOnce) return QStringLiteral("🔂 Visualização única");
  if (!content.isEmpty()) return content;
  const QString type = attachmentType.value_or(QString());
  if (type == u"image") return QStringLiteral("📷 Foto");
  if (type == u"video") return QStringLiteral("🎬 Vídeo");
  if (type == u"audio") return QStringLiteral("🎤 Mensagem de voz");
  if (type == u"document") {
    if (isVideoAttachment()) return QStringLiteral("🎬 Vídeo");
    return QStringLiteral("📄 ") + attachmentName.value_or(QStringLiteral("Arquivo"));
  }
  return content;
}

bool Message::isVideoAttachment() const {
  if (attachmentType == u"video") return true;
  if (attachmentType != u"document") return false;
  const QString name = attachmentName.value_or(QString()).toLower();
  for (const char* extension : {".mp4", ".mov", ".webm", ".mkv", ".m4v"}) {
    if (name.endsWith(QLatin1String(extension))) return true;
  }
  return false;
}

bool Message::isVisualMedia() const { return attachmentType == u"image" || isVideoAttachment(); }

bool Message::isExpired(TimePoint now) const {
  if (!expiresInSeconds || *expiresInSeconds == 0) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - timestamp);
  return elapsed.count() > *expiresInSeconds;
}

bool Message::canStillEdit(TimePoint now) const {
  if (!isMine || isDeleted || isViewOnce || attachmentType == u"audio") return false;
  return now - timestamp <= kEditWindow;
}

Message Message::consumedViewOnce() const {
  return Message(id, senderId, recipientId, QString(), timestamp, isMine, status,
                 {.senderDisplayName = senderDisplayName,
                  .senderAvatar = senderAvatar,
                  .expiresInSeconds = expiresInSeconds,
                  .attachmentType = attachmentType,
                  .hasMedia = false,
                  .mediaDurationSeconds = mediaDurationSeconds,
                  .isViewOnce = true,
                  .isOpened = true});
}

QString Message::encodeStoredContent() const {
  const bool wrap = isEdited || isDeleted || replyToId.has_value() || content.startsWith(marker());
  if (!wrap) return content;
  Json meta = Json::object();
  meta["t"] = toUtf8(content);
  if (isEdited) meta["e"] = true;
  if (isDeleted) meta["d"] = true;
  if (replyToId) meta["ri"] = toUtf8(*replyToId);
  if (replyToSender) meta["rs"] = toUtf8(*replyToSender);
  if (replyToText) meta["rt"] = toUtf8(*replyToText);
  return marker().toString() + fromUtf8(meta.dump());
}

StoredContent Message::decodeStoredContent(const QString& text) {
  StoredContent plain{.text = text};
  if (!text.startsWith(marker())) return plain;
  const Json meta = Json::parse(toUtf8(text.mid(kStoredContentMarkerLength)), nullptr,
                                /*allow_exceptions=*/false);
  if (!meta.is_object()) return plain;
  for (const char* key : {"t", "ri", "rs", "rt"}) {
    if (!isTextOrNull(meta, key)) return plain;
  }
  if (!isFlagOrNull(meta, "e") || !isFlagOrNull(meta, "d")) return plain;
  return StoredContent{.text = json::optionalText(meta, "t").value_or(QString()),
                       .deleted = isTrue(meta, "d"),
                       .edited = isTrue(meta, "e"),
                       .replyToId = json::optionalText(meta, "ri"),
                       .replyToSender = json::optionalText(meta, "rs"),
                       .replyToText = json::optionalText(meta, "rt")};
}

}  // namespace brindamel
