/*
 * Builds the text a group change is signed over, the digests inside that text, and the change's
 * JSON form. canonicalData joins the fields and calls the picture and key-map digests;
 * changeDigest then hashes that text with the actor's key, giving the value that later changes
 * carry as previous or targetHead. Which optional fields are set shapes the signed text, so toJson
 * and fromJson must keep unset and empty apart.
 */
#include "models/group_action.h"

#include <QCryptographicHash>

#include <algorithm>

namespace brindamel {
namespace {

// Upper-case digits fail, so a digest has a single accepted spelling.
bool isHex(const QString& text, qsizetype length) {
  if (text.size() != length) return false;
  return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
  });
}
bool isDigest(const QString& text) { return isHex(text, 64); }

}  // namespace

uint32_t groupImageHash(const QString& text) {
  uint32_t h = 0;
  for (const QChar c : text) {
    h += c.unicode();
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  // The sums above wrap at 32 bits, and the mask then keeps the low 30. Zero is replaced below, so
  // an empty text gives 1, while "a" gives 170824770.
  h &= (1u << 30) - 1;
  return h == 0 ? 1 : h;
}

QString groupImageDigest(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Hashes the hex text, not the bytes it stands for, so "AB" and "ab" give different digests.
QString groupKeyDigest(const QString& keyHex) { return groupImageDigest(keyHex); }

QString changeDigest(const GroupAction& action) {
  // canonicalData leaves the actor out, so its key is put in front; two actors making the same
  // change get different digests.
  return groupImageDigest(action.actorPubkey + QLatin1Char('\n') + action.canonicalData());
}

QString newKeysDigest(const std::map<QString, QString>& keys) {
  // nlohmann::json (not the ordered kind) keeps object keys sorted by their UTF-8 bytes, which
  // gives one text for one map whatever order the keys arrived in.
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [member, key] : keys) sorted[toUtf8(member)] = toUtf8(key);
  // Compact text without spaces, as in {"ab":"cd"}; an empty map hashes as {}.
  const std::string text = sorted.dump();
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())),
                               QCryptographicHash::Sha256)
          .toHex());
}

QString GroupAction::canonicalData() const {
  const QChar sep(u':');
  // A missing target or name still leaves its slot. Removing "ab" from "g1" at epoch 3 with order
  // 7 gives "g1:kick_member:ab::3:o7".
  QString out = groupId + sep + action + sep + targetPubkey.value_or(QString()) + sep +
                newName.value_or(QString());
  if (newImage) out += sep + (order ? groupImageDigest(*newImage) : QString::number(groupImageHash(*newImage)));
  out += sep + QString::number(epoch);
  if (newKeys) out += sep + newKeysDigest(*newKeys);
  // The letters k, o, p and h tell the optional parts apart; changing a letter or the sequence
  // breaks existing signatures.
  if (newKeyDigest) out += sep + QLatin1Char('k') + *newKeyDigest;
  if (order) out += sep + QLatin1Char('o') + QString::number(*order);
  if (previous) out += sep + QLatin1Char('p') + *previous;
  if (targetHead) out += sep + QLatin1Char('h') + *targetHead;
  return out;
}

Json GroupAction::toJson() const {
  Json out = Json::object();
  out["action"] = toUtf8(action);
  out["groupId"] = toUtf8(groupId);
  out["actorPubkey"] = toUtf8(actorPubkey);
  if (actorPublicId) out["actorPublicId"] = toUtf8(*actorPublicId);
  if (targetPubkey) out["targetPubkey"] = toUtf8(*targetPubkey);
  if (newName) out["newName"] = toUtf8(*newName);
  if (newImage) out["newImage"] = toUtf8(*newImage);
  out["epoch"] = epoch;
  if (order) out["order"] = *order;
  if (previous) out["prev"] = toUtf8(*previous);
  if (targetHead) out["head"] = toUtf8(*targetHead);
  if (newKeyDigest) out["newKeyDigest"] = toUtf8(*newKeyDigest);
  if (newKeys) {
    // An empty map is written as {} and reads back as an empty map, so its digest stays in the
    // signed text.
    Json keys = Json::object();
    for (const auto& [member, key] : *newKeys) keys[toUtf8(member)] = toUtf8(key);
    out["newKeys"] = std::move(keys);
  }
  out["signature"] = toUtf8(signature);
  return out;
}

GroupAction GroupAction::fromJson(const Json& object) {
  if (!object.is_object()) throw RecordFormatError("group action must be an object");
  GroupAction action;
  action.action = json::requiredText(object, "action");
  action.groupId = json::requiredText(object, "groupId");
  action.actorPubkey = json::requiredText(object, "actorPubkey");
  action.actorPublicId = json::optionalText(object, "actorPublicId");
  action.targetPubkey = json::optionalText(object, "targetPubkey");
  action.newName = json::optionalText(object, "newName");
  action.newImage = json::optionalText(object, "newImage");
  action.epoch = json::requiredInteger(object, "epoch");
  // Epoch 0 is accepted, while order below starts at 1; both end at 9007199254740991.
  if (action.epoch < 0 || action.epoch > kMaxNumber) throw RecordFormatError("\"epoch\" out of range");
  if (const Json* order = json::find(object, "order"); order && !order->is_null()) {
    action.order = json::requiredInteger(object, "order");
    if (*action.order < 1 || *action.order > kMaxNumber) throw RecordFormatError("\"order\" out of range");
  }
  action.previous = json::optionalText(object, "prev");
  action.targetHead = json::optionalText(object, "head");
  // An empty link means no earlier change and passes; otherwise it must be 64 lower-case hex
  // digits.
  for (const auto& link : {action.previous, action.targetHead}) {
    if (link && !link->isEmpty() && !isDigest(*link)) throw RecordFormatError("a chain link must be a digest");
  }
  action.newKeyDigest = json::optionalText(object, "newKeyDigest");
  if (const Json* keys = json::find(object, "newKeys")) {
    if (!keys->is_object()) throw RecordFormatError("\"newKeys\" must be an object");
    std::map<QString, QString> copy;
    for (const auto& [member, key] : keys->items()) {
      if (!key.is_string()) throw RecordFormatError("\"newKeys\" must map texts to texts");
      copy[fromUtf8(member)] = fromUtf8(key.get_ref<const std::string&>());
    }
    action.newKeys = std::move(copy);
  }
  // Read in lower case: a re-cased copy of a signature is the same change, not another one.
  action.signature = json::requiredText(object, "signature").toLower();
  return action;
}

}  // namespace brindamel
