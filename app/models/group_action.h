// One signed change of a group as it travels inside a "group_action" packet, and the exact text
// its signature covers. Signer and verifier both build that text here, so they agree byte for
// byte.
#pragma once

#include "models/json.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace brindamel {

struct GroupAction {
  // "add_member", "kick_member", "promote_admin", "leave_group", "update_info"; handlers also
  // take "update_name" and "update_image".
  QString action{};
  QString groupId{};
  QString actorPubkey{};
  std::optional<QString> actorPublicId{};  // the actor's key again
  std::optional<QString> targetPubkey{};
  std::optional<QString> newName{};
  std::optional<QString> newImage{};  // base64 picture
  int64_t epoch = 0;
  // The actor's counter for the group: one more than the highest it had seen. Changes signed
  // without it are read as before, ordered by their epoch alone.
  std::optional<int64_t> order{};
  // The signer's previous membership change in the group, as changeDigest ("" for its first):
  // each signer's changes form a chain that a removal can point into.
  std::optional<QString> previous{};
  // A removal's or a departure's view of its target: the changeDigest of the newest change of the
  // target its signer held ("" when none). Only the target's changes on the chain up to it count.
  std::optional<QString> targetHead{};
  std::optional<std::map<QString, QString>> newKeys{};  // member key -> new key material
  // A removal's new group key, as groupKeyDigest: a newcomer can tell the key it is handed is the
  // one this admin brought, not one chosen by whoever relays the change.
  std::optional<QString> newKeyDigest{};
  QString signature{};                                  // lowercase hex Ed25519 over canonicalData()

  // Epochs and counters beyond this are not believed: every JSON reader keeps them exact, and
  // one more never overflows.
  static constexpr int64_t kMaxNumber = (int64_t{1} << 53) - 1;

  // groupId:action:target:name[:picture]:epoch[:sha256hex(newKeys)][:k{newKeyDigest}][:o{order}]
  // [:p{previous}][:h{targetHead}]. The newKeys
  // digest is there whenever newKeys is (an empty map too), so a relaying member cannot swap a
  // rotated key without breaking the signature. The picture is its SHA-256 in hex when the
  // change has an order, and groupImageHash for the changes signed before: a 30-bit value lets
  // another picture with the same value be found, and stand under the same signature.
  QString canonicalData() const;

  Json toJson() const;
  // Throws RecordFormatError for a missing required key, a value of the wrong type, an epoch or a
  // counter out of range, or a chain link that is not a digest. The signature is read in lower
  // case.
  static GroupAction fromJson(const Json& object);
};

// Who signed it and what: the identity of a change, whichever copy of its signature came.
// Lowercase hex SHA-256 over the actor's key and canonicalData().
QString changeDigest(const GroupAction& action);

// Lowercase hex SHA-256 of the picture text's UTF-8 bytes.
QString groupImageDigest(const QString& text);

// Lowercase hex SHA-256 of a group key's hex text.
QString groupKeyDigest(const QString& keyHex);

// A 30-bit hash of a group picture text over its UTF-16 code units, from 1 to 2^30 - 1.
uint32_t groupImageHash(const QString& text);

// Lowercase hex SHA-256 of the compact JSON of `keys` with its keys sorted by byte value.
QString newKeysDigest(const std::map<QString, QString>& keys);

}  // namespace brindamel
