#include "models/message_request.h"

#include "models/clean_name.h"

namespace brindamel {

QString MessageRequest::displayName() const {
  if (name && !name->isEmpty()) return QStringLiteral("~") + *name;
  return QStringLiteral("Desconhecido ") + accountId.left(6);
}

bool MessageRequest::applyProfile(const std::optional<QString>& avatar,
                                  const std::optional<QString>& newName, int64_t ts) {
  if (ts < profileTs) return false;
  bool changed = false;
  if (const auto cleaned = cleanName(newName); cleaned && cleaned != name) {
    name = cleaned;
    changed = true;
  }
  if (avatar && !avatar->isEmpty() && avatar->size() <= kMaxRequestAvatarLength &&
      avatar != avatarBase64) {
    avatarBase64 = avatar;
    changed = true;
  }
  if (profileTs < ts) {
    profileTs = ts;
    changed = true;
  }
  return changed;
}

Json MessageRequest::toJson() const {
  Json out = Json::object();
  out["a"] = toUtf8(accountId);
  if (name) out["n"] = toUtf8(*name);
  if (avatarBase64) out["av"] = toUtf8(*avatarBase64);
  if (profileTs > 0) out["ts"] = profileTs;
  if (deviceListJson) out["dl"] = toUtf8(*deviceListJson);
  out["f"] = firstAtMs;
  return out;
}

std::optional<MessageRequest> MessageRequest::fromJson(const Json& object) {
  const Json* account = json::find(object, "a");
  if (account == nullptr || !account->is_string()) return std::nullopt;
  MessageRequest request;
  request.accountId = fromUtf8(account->get_ref<const std::string&>());
  if (request.accountId.size() != 64) return std::nullopt;
  request.name = json::optionalText(object, "n");
  request.avatarBase64 = json::optionalText(object, "av");
  request.deviceListJson = json::optionalText(object, "dl");
  request.profileTs = json::lenientInteger(object, "ts", 0);
  request.firstAtMs = json::lenientInteger(object, "f", request.firstAtMs);
  return request;
}

}  // namespace brindamel
