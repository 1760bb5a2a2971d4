/*
 * Chooses which name a contact shows, takes in the profiles it publishes, and turns the record
 * into JSON and back. displayName and secondaryName both rest on hasNickname, so they agree on
 * whether a nickname counts. setNickname and applyProfile keep separate timestamps, and only
 * applyProfile compares its own before writing. The JSON also carries the derived display name,
 * which the reader takes up only from older records.
 */
#include "models/contact.h"

namespace brindamel {

namespace {

constexpr qsizetype kMaxProfileNameLength = 64;

void putOptional(Json& out, const char* key, const std::optional<QString>& value) {
  if (value) out[key] = toUtf8(*value);
}

// Writes null rather than leaving the key out, unlike putOptional. fromJson goes by the presence
// of these keys to recognise the newer form; without them a fallback such as "Contato 3fa9c1" in
// displayName would be read back as a nickname.
Json textOrNull(const std::optional<QString>& value) {
  return value ? Json(toUtf8(*value)) : Json(nullptr);
}

}  // namespace

Contact Contact::withKey(const QString& accountKey) {
  Contact contact;
  contact.peerId = accountKey;
  contact.x25519PubkeyHex = accountKey;
  return contact;
}

bool Contact::hasNickname() const {
  if (!nickname) return false;
  const QString trimmed = nickname->trimmed();
  if (trimmed.isEmpty()) return false;
  // With profile name "Ana", a nickname " Ana " does not count, while "Aninha" does.
  return !profileName || trimmed != profileName->trimmed();
}

QString Contact::displayName() const {
  if (hasNickname()) return nickname->trimmed();
  if (profileName) {
    const QString trimmed = profileName->trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return QStringLiteral("Contato ") + x25519PubkeyHex.left(6);
}

std::optional<QString> Contact::secondaryName() const {
  if (!hasNickname() || !profileName) return std::nullopt;
  const QString trimmed = profileName->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

void Contact::setNickname(const std::optional<QString>& name, std::optional<int64_t> at) {
  const QString trimmed = name ? name->trimmed() : QString();
  nickname = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  // Stamped on clearing too, so nicknameTs dates the removal as well.
  nicknameTs = at.value_or(nowMillis());
}

bool Contact::applyProfile(const std::optional<QString>& avatar, const std::optional<QString>& name,
                           int64_t ts) {
  if (ts < profileTs) return false;
  bool changed = false;

  if (name) {
    const QString trimmed = name->trimmed();
    // A blank, overlong or unchanged name is skipped, yet the picture and the timestamp below are
    // still taken.
    if (!trimmed.isEmpty() && trimmed.size() <= kMaxProfileNameLength && trimmed != profileName) {
      // A nickname that only repeated the old profile name gives way to the new one.
      if (nickname && profileName && nickname->trimmed() == profileName->trimmed()) {
        // Must come before profileName is overwritten, since the test needs the old one. With both
        // "Ana" and a new "Ana Lima", keeping the nickname would make it count and hide the new
        // name.
        nickname.reset();
      }
      profileName = trimmed;
      changed = true;
    }
  }
  // An empty picture is ignored, so a profile cannot clear the stored one.
  if (avatar && !avatar->isEmpty() && avatar != avatarBase64) {
    avatarBase64 = avatar;
    changed = true;
  }
  if (profileTs < ts) {
    profileTs = ts;
    changed = true;
  }
  return changed;
}

Json Contact::toJson() const {
  Json out = Json::object();
  out["peerId"] = toUtf8(peerId);
  out["displayName"] = toUtf8(displayName());
  out["nickname"] = textOrNull(nickname);
  if (nicknameTs > 0) out["nicknameTs"] = nicknameTs;
  out["profileName"] = textOrNull(profileName);
  out["profileTs"] = profileTs;
  out["x25519PubkeyHex"] = toUtf8(x25519PubkeyHex);
  out["addedAt"] = toMillis(addedAt);
  putOptional(out, "lastKnownIp", lastKnownIp);
  putOptional(out, "publicEndpoint", publicEndpoint);
  putOptional(out, "avatarBase64", avatarBase64);
  putOptional(out, "deviceListJson", deviceListJson);
  putOptional(out, "presenceKey", presenceKey);
  putOptional(out, "inviteToken", inviteToken);
  return out;
}

Contact Contact::fromJson(const Json& object) {
  if (!object.is_object()) throw RecordFormatError("contact must be an object");
  Contact contact;
  contact.peerId = json::requiredText(object, "peerId");
  contact.x25519PubkeyHex = json::requiredText(object, "x25519PubkeyHex");
  // Older writers had only "displayName", which then was the user's own name for the contact.
  // Once either newer key is present, "nickname" alone holds it.
  const bool newerForm = object.contains("nickname") || object.contains("profileName");
  contact.nickname = json::optionalText(object, newerForm ? "nickname" : "displayName");
  // A mistyped timestamp falls back to 0 instead of rejecting the contact.
  contact.nicknameTs = json::lenientInteger(object, "nicknameTs", 0);
  contact.profileName = json::optionalText(object, "profileName");
  contact.profileTs = json::lenientInteger(object, "profileTs", 0);
  contact.lastKnownIp = json::optionalText(object, "lastKnownIp");
  contact.publicEndpoint = json::optionalText(object, "publicEndpoint");
  contact.avatarBase64 = json::optionalText(object, "avatarBase64");
  contact.deviceListJson = json::optionalText(object, "deviceListJson");
  contact.presenceKey = json::optionalText(object, "presenceKey");
  contact.inviteToken = json::optionalText(object, "inviteToken");
  // Without addedAt the contact keeps the time of reading, from the field's default.
  if (const auto added = json::optionalInteger(object, "addedAt")) contact.addedAt = fromMillis(*added);
  return contact;
}

}  // namespace brindamel
