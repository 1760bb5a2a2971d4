#include "calls/voice_badge.h"

#include "brindamel_labels.h"

#include <QDateTime>

namespace brindamel {

namespace {

QString badgeLabel() {
  return QString::fromLatin1(labels::kVoiceBadgeLabel.data(),
                             qsizetype(labels::kVoiceBadgeLabel.size()));
}

// The first characters of `name`, never ending on the first half of a surrogate pair, which
// would not survive as UTF-8.
QString cutName(const QString& name) {
  if (name.size() <= VoiceBadge::kMaxNameLength) return name;
  qsizetype length = VoiceBadge::kMaxNameLength;
  if (name.at(length - 1).isHighSurrogate()) --length;
  return name.left(length);
}

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return std::nullopt;
  return jsonText(*value);
}

}  // namespace

std::optional<QString> VoiceBadge::create(BrindamelFFI& ffi, const QString& accountKey,
                                          const DeviceKeys& deviceKeys,
                                          const SignedDeviceList& deviceList, const QString& name,
                                          const VoiceRoomSecret& secret, const QString& sessionId,
                                          qint64 nowMs) {
  const Json badge{{"v", 1},
                   {"a", accountKey.toStdString()},
                   {"dd", deviceKeys.deviceId.toStdString()},
                   {"dx", deviceKeys.x25519PublicHex.toStdString()},
                   {"dl", deviceList.toJson()},
                   {"r", secret.roomId.toStdString()},
                   {"s", sessionId.toStdString()},
                   {"n", cutName(name).toStdString()},
                   {"ts", nowMs}};
  const QString text = toJsonText(badge);
  const std::optional<QString> signature = ffi.signMessage(deviceKeys.seedHex, badgeLabel() + text);
  if (!signature) return std::nullopt;
  const Json sealed{{"b", text.toStdString()}, {"s", signature->toStdString()}};
  return ffi.encryptSymmetric(secret.audioKey, toJsonText(sealed));
}

std::optional<QString> VoiceBadge::create(BrindamelFFI& ffi, const QString& accountKey,
                                          const DeviceKeys& deviceKeys,
                                          const SignedDeviceList& deviceList, const QString& name,
                                          const VoiceRoomSecret& secret,
                                          const QString& sessionId) {
  return create(ffi, accountKey, deviceKeys, deviceList, name, secret, sessionId,
                QDateTime::currentMSecsSinceEpoch());
}

std::optional<VoiceBadgeInfo> VoiceBadge::open(BrindamelFFI& ffi, const QString& sealed,
                                               const VoiceRoomSecret& secret,
                                               const QString& sessionId, qint64 nowMs) {
  try {
    const std::optional<QString> plain = ffi.decryptSymmetric(secret.audioKey, sealed);
    if (!plain) return std::nullopt;
    const std::optional<Json> outer = parseJsonObject(*plain);
    if (!outer) return std::nullopt;
    const std::optional<QString> text = textMember(*outer, "b");
    const std::optional<QString> signature = textMember(*outer, "s");
    if (!text || !signature) return std::nullopt;
    const std::optional<Json> badge = parseJsonObject(*text);
    if (!badge) return std::nullopt;

    const Json* version = jsonMember(*badge, "v");
    if (version == nullptr || jsonInt64(*version) != 1) return std::nullopt;
    if (textMember(*badge, "r") != secret.roomId) return std::nullopt;
    // A badge copied into another session fails here.
    if (textMember(*badge, "s") != sessionId) return std::nullopt;

    const Json* created = jsonMember(*badge, "ts");
    const std::optional<qint64> ts = created ? jsonInt64(*created) : std::nullopt;
    if (!ts) return std::nullopt;
    // Compared without subtracting first: a forged extreme time must not overflow.
    if (*ts < nowMs - kMaxSkewMs || *ts > nowMs + kMaxSkewMs) return std::nullopt;

    const std::optional<QString> account = textMember(*badge, "a");
    const std::optional<QString> deviceId = textMember(*badge, "dd");
    const std::optional<QString> deviceX = textMember(*badge, "dx");
    const Json* listJson = jsonMember(*badge, "dl");
    if (!account || !deviceId || !deviceX || listJson == nullptr) return std::nullopt;
    std::optional<SignedDeviceList> list = SignedDeviceList::verify(ffi, *listJson, *account);
    if (!list || list->list().a != *account) return std::nullopt;
    const DeviceInfo* device = list->list().byId(*deviceId);
    if (device == nullptr || device->x != *deviceX) return std::nullopt;

    if (!ffi.verifySignature(*deviceId, badgeLabel() + *text, *signature)) return std::nullopt;

    return VoiceBadgeInfo{*account, device->id, device->x, std::move(*list),
                          textMember(*badge, "n").value_or(QString())};
  } catch (...) {
    // Anything a stranger's badge makes a reader raise counts as a badge that does not open.
    return std::nullopt;
  }
}

std::optional<VoiceBadgeInfo> VoiceBadge::open(BrindamelFFI& ffi, const QString& sealed,
                                               const VoiceRoomSecret& secret,
                                               const QString& sessionId) {
  return open(ffi, sealed, secret, sessionId, QDateTime::currentMSecsSinceEpoch());
}

}  // namespace brindamel
