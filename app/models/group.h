// A group: a set of accounts sharing one symmetric key, changed by its creator and admins.
#pragma once

#include "models/json.h"
#include "models/time_point.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace brindamel {

// The creator's proof that it made the group: the salt its id derives from, and its signature.
struct GroupCreationProof {
  QString salt{};       // 32 lowercase hex digits
  QString signature{};  // 128 hex digits
  // The creator's signature over the first record: the id, the creator as its only admin and
  // groupKeyDigest of the first key. None for groups made before it was signed.
  std::optional<QString> firstKeyDigest{};
  std::optional<QString> firstSignature{};
  // The first members the creator signed into its first record, itself first; none for groups
  // whose first record named no members.
  std::optional<QStringList> firstMembers{};

  bool operator==(const GroupCreationProof&) const = default;
};

struct Group {
  QString id{};
  QString name{};
  QString creatorPubkey{};
  QStringList adminPubkeys{};
  QStringList memberPubkeys{};  // admins included
  int64_t epoch = 1;          // group-key generation; rises by one per key replacement
  QString groupKeyHex{};        // 32 bytes, lowercase hex
  TimePoint createdAt = nowTime();
  bool isKicked = false;  // this account was removed
  std::optional<QString> imageBase64{};
  // None for groups made before ids were bound to their creator.
  std::optional<GroupCreationProof> creatorProof{};

  bool isAdmin(const QString& accountKey) const { return adminPubkeys.contains(accountKey); }
  bool isMember(const QString& accountKey) const { return memberPubkeys.contains(accountKey); }
  bool isCreator(const QString& accountKey) const { return creatorPubkey == accountKey; }

  Json toJson() const;
  // Throws RecordFormatError for a missing required key or a value of the wrong type.
  static Group fromJson(const Json& object);
};

}  // namespace brindamel
