#include "protocol/policies.h"

#include "models/clean_name.h"

#include <QStringList>

#include <algorithm>

namespace brindamel {

namespace {

bool isGroupType(const QString& type) { return type.startsWith(u"group_"); }

bool isGroupKeyHex(const QString& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

std::optional<QStringList> textArray(const Json& invitation, std::string_view key) {
  const Json* value = jsonMember(invitation, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  QStringList out;
  for (const Json& element : *value) {
    const auto text = jsonText(element);
    if (!text) return std::nullopt;
    out.append(*text);
  }
  return out;
}

}  // namespace

bool StrangerPolicy::acceptsType(const std::optional<QString>& type) {
  if (!type) return false;
  return *type == u"chat" || *type == u"chat_edit" || *type == u"chat_delete" || isGroupType(*type);
}

bool StrangerPolicy::acceptsDirect(const std::optional<QString>& type) {
  if (!type) return false;
  return isGroupType(*type) || *type == u"pair_request" || *type == u"pair_grant";
}

std::optional<QString> StrangerPolicy::cleanName(const std::optional<QString>& name) {
  return brindamel::cleanName(name);
}

GroupInviteDecision GroupInvitePolicy::evaluate(const Group* known, const QString& ownAccountKey,
                                                const Json& invitation,
                                                const QString& senderAccountKey,
                                                bool senderIsContact) {
  using enum GroupInviteDecision;
  if (!invitation.is_object()) return reject;

  const Json* idValue = jsonMember(invitation, "group_id");
  const Json* keyValue = jsonMember(invitation, "group_key");
  const auto groupId = idValue ? jsonText(*idValue) : std::nullopt;
  const auto groupKey = keyValue ? jsonText(*keyValue) : std::nullopt;
  if (!groupId || groupId->isEmpty() || !groupKey) return reject;

  if (!isGroupKeyHex(*groupKey)) return reject;
  int64_t epoch = 1;
  if (const Json* epochValue = jsonMember(invitation, "epoch"); epochValue && !epochValue->is_null()) {
    const auto value = jsonInt64(*epochValue);
    if (!value) return reject;
    epoch = *value;
  }

  const auto members = textArray(invitation, "member_pubkeys");
  const auto admins = textArray(invitation, "admin_pubkeys");
  if (!members || !admins) return reject;
  if (admins->isEmpty()) return reject;
  if (!members->contains(ownAccountKey)) return reject;
  for (const QString& admin : *admins) {
    if (!members->contains(admin)) return reject;
  }

  if (senderAccountKey == ownAccountKey) {
    // One of this account's own devices. Its copy of a group this device left or was removed
    // from is at best as new as the departure: only an admin brings me back, and an admin's
    // invitation reaches every device of mine by itself.
    if (known == nullptr) return accept;
    if (known->isKicked) return reject;
  } else if (known == nullptr) {
    return members->contains(senderAccountKey) && senderIsContact ? accept : reject;
  } else if (!known->isAdmin(senderAccountKey) || !admins->contains(senderAccountKey)) {
    return reject;
  }

  // Only a newer invitation, or the same epoch with the same key, may update a known group.
  if (epoch < known->epoch) return reject;
  if (epoch == known->epoch && *groupKey != known->groupKeyHex) return reject;
  return update;
}

}  // namespace brindamel
