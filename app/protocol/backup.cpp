#include "protocol/backup.h"

#include "models/json.h"

namespace brindamel {

namespace {

constexpr std::string_view kFormat = "brindamel-backup";
constexpr int kVersion = 1;
// A "c1." envelope's bytes: a 12-byte nonce and a 16-byte tag at the least.
constexpr qsizetype kMinSealedBytes = 28;

const QString kNotABackup = QStringLiteral("Este arquivo não é um backup do Brindamel.");
const QString kNewerVersion =
    QStringLiteral("Backup de uma versão mais nova do app. Atualize o Brindamel e tente de novo.");
const QString kOtherAccount =
    QStringLiteral("Este backup é de outra conta. Restaure a conta dele pela frase de recuperação.");
const QString kCorrupted = QStringLiteral("Backup corrompido.");
const QString kTampered = QStringLiteral("Backup corrompido ou alterado (a verificação falhou).");

QByteArray withPadding(QByteArray base64) {
  while (base64.size() % 4 != 0) base64.append('=');
  return base64;
}

std::optional<QByteArray> decodeBase64(const QByteArray& text) {
  auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

const Json* objectOrNull(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (value != nullptr && !value->is_object()) throw RecordFormatError(std::string(key) + " must be an object");
  return value;
}

const Json* arrayOrNull(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  if (value != nullptr && !value->is_array()) throw RecordFormatError(std::string(key) + " must be an array");
  return value;
}

void requireObject(const Json& value) {
  if (!value.is_object()) throw RecordFormatError("record must be an object");
}

AccountBackup readInner(const Json& inner, const Json& outer) {
  if (!inner.is_object()) throw RecordFormatError("inner document must be an object");
  AccountBackup backup;
  if (const Json* profile = objectOrNull(inner, "profile")) backup.profile = *profile;
  if (const Json* contacts = arrayOrNull(inner, "contacts")) {
    for (const Json& contact : *contacts) {
      requireObject(contact);
      backup.contacts.push_back(Contact::fromJson(contact));
    }
  }
  if (const Json* groups = arrayOrNull(inner, "groups")) {
    for (const Json& group : *groups) {
      requireObject(group);
      backup.groups.push_back(Group::fromJson(group));
    }
  }
  if (const Json* messages = objectOrNull(inner, "messages")) {
    for (const auto& [conversation, list] : messages->items()) {
      if (!list.is_array()) throw RecordFormatError("messages must be arrays");
      std::vector<Message>& out = backup.messages[fromUtf8(conversation)];
      for (const Json& message : list) {
        requireObject(message);
        out.push_back(AccountBackup::messageFromJson(message));
      }
    }
  }
  if (const Json* settings = objectOrNull(inner, "settings")) backup.settings = *settings;
  backup.created = fromMillis(json::optionalInteger(outer, "created").value_or(0));
  return backup;
}

}  // namespace

Json AccountBackup::messageToJson(const Message& message, bool includeAvatar) {
  Json out = Json::object();
  out["id"] = toUtf8(message.id);
  out["senderId"] = toUtf8(message.senderId);
  if (message.senderDisplayName) out["senderDisplayName"] = toUtf8(*message.senderDisplayName);
  if (message.senderAvatar && includeAvatar) out["senderAvatar"] = toUtf8(*message.senderAvatar);
  out["recipientId"] = toUtf8(message.recipientId);
  out["content"] = toUtf8(message.content);
  out["timestamp"] = toMillis(message.timestamp);
  out["isMine"] = message.isMine;
  out["status"] = std::string(toString(message.status));
  if (message.attachmentType) out["attachmentType"] = toUtf8(*message.attachmentType);
  if (message.attachmentName) out["attachmentName"] = toUtf8(*message.attachmentName);
  if (message.mediaDurationSeconds) out["mediaDurationSeconds"] = *message.mediaDurationSeconds;
  // A view-once message's media is gone once opened; never promise it to the other side.
  if (message.hasMedia && !message.isViewOnce) out["hasMedia"] = true;
  if (message.isViewOnce) out["isViewOnce"] = true;
  if (message.isOpened) out["isOpened"] = true;
  if (message.expiresInSeconds) out["expiresInSeconds"] = *message.expiresInSeconds;
  if (message.isEdited) out["isEdited"] = true;
  if (message.isDeleted) out["isDeleted"] = true;
  if (message.replyToId) out["replyToId"] = toUtf8(*message.replyToId);
  if (message.replyToSender) out["replyToSender"] = toUtf8(*message.replyToSender);
  if (message.replyToText) out["replyToText"] = toUtf8(*message.replyToText);
  return out;
}

Message AccountBackup::messageFromJson(const Json& object) {
  if (!object.is_object()) throw RecordFormatError("message must be an object");
  MessageStatus status = MessageStatus::delivered;
  if (const Json* name = json::find(object, "status")) {
    if (!name->is_string()) throw RecordFormatError("\"status\" must be a text");
    status = messageStatusFromString(name->get_ref<const std::string&>());
  }
  return Message(json::requiredText(object, "id"), json::requiredText(object, "senderId"),
                 json::requiredText(object, "recipientId"),
                 json::optionalText(object, "content").value_or(QString()),
                 fromMillis(json::requiredInteger(object, "timestamp")),
                 json::optionalFlag(object, "isMine"), status,
                 {.senderDisplayName = json::optionalText(object, "senderDisplayName"),
                  .senderAvatar = json::optionalText(object, "senderAvatar"),
                  .expiresInSeconds = json::optionalInteger(object, "expiresInSeconds"),
                  .attachmentType = json::optionalText(object, "attachmentType"),
                  .attachmentName = json::optionalText(object, "attachmentName"),
                  .hasMedia = json::optionalFlag(object, "hasMedia"),
                  .mediaDurationSeconds = json::optionalInteger(object, "mediaDurationSeconds"),
                  .isViewOnce = json::optionalFlag(object, "isViewOnce"),
                  .isOpened = json::optionalFlag(object, "isOpened"),
                  .isEdited = json::optionalFlag(object, "isEdited"),
                  .isDeleted = json::optionalFlag(object, "isDeleted"),
                  .replyToId = json::optionalText(object, "replyToId"),
                  .replyToSender = json::optionalText(object, "replyToSender"),
                  .replyToText = json::optionalText(object, "replyToText")});
}

QByteArray AccountBackup::seal(BrindamelFFI& ffi, const QString& accountId,
                               const QString& accountSeedHex) const {
  const auto key = ffi.backupKey(accountSeedHex);
  if (!key) throw WrongStateError(QStringLiteral("Chave do backup indisponível"));

  Json inner = Json::object();
  inner["v"] = kVersion;
  if (profile) inner["profile"] = *profile;
  inner["contacts"] = Json::array();
  for (const Contact& contact : contacts) inner["contacts"].push_back(contact.toJson());
  inner["groups"] = Json::array();
  for (const Group& group : groups) inner["groups"].push_back(group.toJson());
  inner["messages"] = Json::object();
  for (const auto& [conversation, list] : messages) {
    if (list.empty()) continue;
    Json array = Json::array();
    for (const Message& message : list) array.push_back(messageToJson(message));
    inner["messages"][toUtf8(conversation)] = std::move(array);
  }
  if (settings) inner["settings"] = *settings;

  const auto envelope = ffi.encryptSymmetric(*key, toJsonText(inner));
  if (!envelope || !envelope->startsWith(u"c1.")) {
    throw WrongStateError(QStringLiteral("Falha ao cifrar o backup"));
  }
  const auto sealed = decodeBase64(withPadding(envelope->mid(3).toLatin1()));
  if (!sealed || sealed->size() < kMinSealedBytes) {
    throw WrongStateError(QStringLiteral("Falha ao cifrar o backup"));
  }

  Json outer = Json::object();
  outer["format"] = std::string(kFormat);
  outer["v"] = kVersion;
  outer["account"] = toUtf8(accountId);
  outer["created"] = toMillis(created);
  outer["data"] = sealed->toBase64().toStdString();
  return toJsonText(outer).toUtf8();
}

AccountBackup AccountBackup::open(BrindamelFFI& ffi, const QByteArray& file,
                                  const QString& expectedAccountId, const QString& accountSeedHex) {
  const auto outer = parseStrictJson(std::string_view(file.constData(), static_cast<size_t>(file.size())));
  if (!outer || !outer->is_object()) throw BackupException(kNotABackup);
  const Json* format = jsonMember(*outer, "format");
  if (format == nullptr || !format->is_string() || format->get_ref<const std::string&>() != kFormat) {
    throw BackupException(kNotABackup);
  }
  const Json* version = jsonMember(*outer, "v");
  const auto versionNumber = version ? jsonInt64(*version) : std::nullopt;
  if (!versionNumber || *versionNumber > kVersion) throw BackupException(kNewerVersion);
  const Json* account = jsonMember(*outer, "account");
  if (account == nullptr || jsonText(*account) != expectedAccountId) throw BackupException(kOtherAccount);

  std::optional<QString> plaintext;
  try {
    const Json* data = jsonMember(*outer, "data");
    const auto dataText = data ? jsonText(*data) : std::nullopt;
    const auto sealed = dataText ? decodeBase64(dataText->toLatin1()) : std::nullopt;
    const auto key = ffi.backupKey(accountSeedHex);
    if (!sealed || !key || sealed->size() < kMinSealedBytes) throw BackupException(kCorrupted);
    const QByteArray unpadded = sealed->toBase64(QByteArray::OmitTrailingEquals);
    plaintext = ffi.decryptSymmetric(*key, QStringLiteral("c1.") + QString::fromLatin1(unpadded));
  } catch (const BackupException&) {
    throw;
  } catch (const std::exception&) {
    throw BackupException(kCorrupted);
  }
  if (!plaintext) throw BackupException(kTampered);

  try {
    const auto inner = parseStrictJson(*plaintext);
    if (!inner) throw BackupException(kCorrupted);
    return readInner(*inner, *outer);
  } catch (const BackupException&) {
    throw;
  } catch (const std::exception&) {
    throw BackupException(kCorrupted);
  }
}

}  // namespace brindamel
