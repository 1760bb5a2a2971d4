#include "peer_commands_messages.h"

#include "core/errors.h"
#include "platform/notification_facility.h"
#include "protocol/device_list.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/notification_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QCoro/QCoroTimer>

namespace brindamel::peer {
namespace {

constexpr qint64 kInlineAttachmentBytes = 614400;

QString text(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

std::optional<QString> optionalText(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

// The message a command names: "message_id", or "id" for a caller whose request ids are kept
// apart some other way ("id" is also the request's own id on a command line).
QString messageIdOf(const Json& command) {
  if (const std::optional<QString> id = optionalText(command, "message_id")) return *id;
  return text(command, "id");
}

std::string categoryOf(NotificationCategory category) {
  switch (category) {
    case NotificationCategory::message: return "message";
    case NotificationCategory::call: return "call";
    case NotificationCategory::none: break;
  }
  return "other";
}

class PrintingFacility final : public NotificationFacility {
 public:
  explicit PrintingFacility(EventSink sink) : _sink(std::move(sink)) {}

  QCoro::Task<bool> initialize(NotificationFacilitySettings settings, TapHandler onTap) override {
    (void)settings;
    (void)onTap;
    co_return true;
  }
  QCoro::Task<void> show(DesktopNotification n) override {
    _sink(Json{{"event", "notification"}, {"kind", categoryOf(n.descriptor.category)}, {"id", n.id},
               {"title", toUtf8(n.title)}, {"body", toUtf8(n.body)}, {"key", toUtf8(n.payload)}});
    co_return;
  }
  QCoro::Task<void> cancel(std::uint32_t id) override {
    _sink(Json{{"event", "notification"}, {"kind", "cancel"}, {"id", id}, {"title", nullptr}, {"body", nullptr},
               {"key", nullptr}});
    co_return;
  }

 private:
  EventSink _sink;
};

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

void installPrintingNotifications(EventSink sink) {
  NotificationService& gateway = NotificationService::instance();
  gateway.installFacility(std::make_unique<PrintingFacility>(sink));
  QObject::connect(&gateway, &NotificationService::inAppNotices, &gateway, [sink](const InAppNotice& notice) {
    sink(Json{{"event", "in_app"}, {"key", toUtf8(notice.conversationId())}, {"title", toUtf8(notice.title())},
              {"body", toUtf8(notice.body())}});
  });
}

void followMessages(BrindamelService& service, QObject* context, EventSink sink) {
  auto known = std::make_shared<QHash<QString, MessageStatus>>();  // conv|id -> last status told
  QPointer<BrindamelService> alive(&service);
  auto scan = [alive, known, sink](bool silent) {
    if (!alive) return;
    for (const Conversation& conversation : alive->conversationsByKey) {
      for (const Message& m : conversation.messages) {
        const QString key = conversation.id + QLatin1Char('|') + m.id;
        const auto told = known->constFind(key);
        if (!silent && told == known->cend() && !m.isMine && m.senderId != QLatin1String("system")) {
          sink(Json{{"event", "message"}, {"conv", toUtf8(conversation.id)}, {"id", toUtf8(m.id)},
                    {"from", toUtf8(m.senderId)}});
        }
        if (!silent && m.isMine && (told == known->cend() || *told != m.status)) {
          sink(Json{{"event", "status"}, {"conv", toUtf8(conversation.id)}, {"id", toUtf8(m.id)},
                    {"status", std::string(toString(m.status))}});
        }
        known->insert(key, m.status);
      }
    }
  };
  // What the start-up load brings back was told before the restart.
  QObject::connect(&service, &BrindamelService::loadFinished, context, [scan] { scan(true); });
  QObject::connect(&service, &BrindamelService::changed, context, [alive, scan] {
    if (alive) scan(!alive->isReady);
  });
}

Json messageRowExtras(const Message& m) {
  return Json{{"deleted", m.isDeleted},
              {"edited", m.isEdited},
              {"view_once", m.isViewOnce},
              {"has_media", m.hasMedia},
              {"media_sha256", m.mediaBytes ? Json(toUtf8(sha256Of(*m.mediaBytes))) : Json(nullptr)},
              {"attachment_type", m.attachmentType ? Json(toUtf8(*m.attachmentType)) : Json(nullptr)},
              {"duration", m.mediaDurationSeconds ? Json(*m.mediaDurationSeconds) : Json(nullptr)},
              {"expires", m.expiresInSeconds ? Json(*m.expiresInSeconds) : Json(nullptr)},
              {"opened", m.isOpened},
              {"reply_to_id", m.replyToId ? Json(toUtf8(*m.replyToId)) : Json(nullptr)},
              {"reply_to_sender", m.replyToSender ? Json(toUtf8(*m.replyToSender)) : Json(nullptr)},
              {"reply_to_text", m.replyToText ? Json(toUtf8(*m.replyToText)) : Json(nullptr)}};
}

QCoro::Task<std::optional<Json>> dispatchMessageCommand(BrindamelService& s, std::string name, Json command) {
  QPointer<BrindamelService> alive(&s);
  if (name == "trust_contact") {
    const Json* list = json::find(command, "list");
    std::optional<SignedDeviceList> verified;
    if (list && list->is_string()) verified = SignedDeviceList::verifyString(s.bridge, fromUtf8(list->get<std::string>()), std::nullopt);
    else if (list && list->is_object()) verified = SignedDeviceList::verify(s.bridge, *list, std::nullopt);
    if (!verified) throw InvalidArgumentError(QStringLiteral("Lista de dispositivos inválida"));
    const QString account = verified->list().a;
    if (account == s.accountKey()) throw InvalidArgumentError(QStringLiteral("Esta é a minha própria conta"));
    Contact contact = s.contactsByKey.value(account, Contact::withKey(account));
    contact.deviceListJson = verified->encode();
    s.contactsByKey.insert(account, contact);
    if (verified->supersedes(s.protocol()._deviceListOf(account))) s.deviceListCache.insert(account, *verified);
    s.persistence()._ensureContactConversation(contact);
    auto save = s.persistence()._saveContacts();
    co_await std::move(save);
    if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
    s._notify();
    co_return Json{{"account", toUtf8(account)}};
  }
  if (name == "send") {
    const QString conv = text(command, "conv");
    const QString body = optionalText(command, "text").value_or(QString());
    std::optional<QString> attachmentName;
    std::optional<QString> attachmentType;
    std::optional<QByteArray> bytes;
    std::optional<BlobRef> blob;
    if (const std::optional<QString> path = optionalText(command, "file")) {
      QFile file(*path);
      if (!file.open(QIODevice::ReadOnly)) throw InvalidArgumentError(QStringLiteral("Arquivo ilegível: ") + *path);
      bytes = file.readAll();
      attachmentName = QFileInfo(*path).fileName();
      attachmentType = optionalText(command, "attachment_type").value_or(QStringLiteral("document"));
      if (bytes->size() > kInlineAttachmentBytes) {
        auto upload = s.blobs().uploadLargeAttachment(*bytes);
        blob = co_await std::move(upload);
        if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
      }
    }
    SendMessageOptions options;
    options.isViewOnce = command.value("view_once", false);
    if (const Json* expires = json::find(command, "expires"); expires && expires->is_number_integer()) {
      options.expiresInSeconds = expires->get<qint64>();
    }
    if (const std::optional<QString> replyTo = optionalText(command, "reply_to")) {
      const auto conversation = s.conversationsByKey.constFind(conv);
      if (conversation != s.conversationsByKey.cend()) {
        for (const Message& m : conversation->messages) {
          if (m.id != *replyTo) continue;
          options.replyToId = m.id;
          options.replyToSender = m.isMine ? QStringLiteral("Você") : m.senderDisplayName.value_or(QString());
          options.replyToText = m.previewText();
        }
      }
    }
    const QString id = s.messaging().sendMessage(conv, body.trimmed(),
                                                 attachmentName, attachmentType, blob, bytes, std::nullopt, options);
    if (id.isEmpty()) throw WrongStateError(QStringLiteral("Mensagem não enviada"));
    co_return Json{{"message_id", toUtf8(id)}};
  }
  if (name == "read") {
    s.messaging().markMessagesAsRead(text(command, "conv"));
    co_return Json::object();
  }
  if (name == "edit") {
    auto edit = s.messaging().editMessage(text(command, "conv"), messageIdOf(command), text(command, "text"));
    co_await std::move(edit);
    co_return Json::object();
  }
  if (name == "delete") {
    const QString conv = text(command, "conv");
    const QStringList ids = json::requiredTextArray(command, "ids");
    if (command.value("everyone", false)) {
      auto deleting = s.messaging().deleteMessagesForEveryone(conv, ids);
      co_await std::move(deleting);
    } else {
      auto deleting = s.messaging().deleteMessagesForMe(conv, ids);
      co_await std::move(deleting);
    }
    co_return Json::object();
  }
  if (name == "open_view_once") {
    auto open = s.messaging().openViewOnce(text(command, "conv"), messageIdOf(command));
    const std::optional<Message> opened = co_await std::move(open);
    if (!opened) co_return Json{{"opened", false}};
    co_return Json{{"opened", true},
                   {"text", toUtf8(opened->content)},
                   {"media_sha256", opened->mediaBytes ? Json(toUtf8(sha256Of(*opened->mediaBytes))) : Json(nullptr)}};
  }
  if (name == "download") {
    const QString conv = text(command, "conv");
    const QString id = messageIdOf(command);
    auto download = s.blobs().downloadBlob(conv, id);
    co_await std::move(download);
    if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
    // A download started earlier may still run: wait for it to settle.
    while (alive && s.blobs().blobProgress(conv, id)) {
      co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    if (!alive) throw WrongStateError(QStringLiteral("Conta encerrada"));
    if (const std::optional<QString> error = s.blobs().blobError(conv, id)) throw WrongStateError(*error);
    std::optional<QByteArray> bytes;
    if (const auto conversation = s.conversationsByKey.constFind(conv); conversation != s.conversationsByKey.cend()) {
      for (const Message& m : conversation->messages) {
        if (m.id == id && m.mediaBytes) bytes = m.mediaBytes;
      }
    }
    co_return Json{{"media_sha256", bytes ? Json(toUtf8(sha256Of(*bytes))) : Json(nullptr)}};
  }
  if (name == "visible") {
    const Json* conv = json::find(command, "conv");
    if (conv && conv->is_string()) {
      s.notifications().setVisibleConversation(fromUtf8(conv->get_ref<const std::string&>()));
    } else if (s.visibleConversation) {
      s.notifications().clearVisibleConversation(*s.visibleConversation);
    }
    co_return Json::object();
  }
  if (name == "foreground") {
    const bool value = command.value("value", false);
    NotificationService::instance().setLifecycleState(value ? AppLifecycleState::resumed : AppLifecycleState::hidden);
    s.relay().setAppForeground(value);
    co_return Json::object();
  }
  co_return std::nullopt;
}

}  // namespace brindamel::peer
