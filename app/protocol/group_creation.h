// Who made a group. A group id is derived from its creator's account key and a random salt, and
// the creator signs the id with that key: nobody else can claim the id as his group, and nobody
// can name as creator someone who never made it. Every invitation carries the proof.
#pragma once

#include "models/group.h"
#include "models/json.h"
#include "protocol/group_membership.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace brindamel {

class BrindamelFFI;

class GroupCreation {
 public:
  // "grp_" and the first 32 hex digits of SHA-256 over the creator's key and the salt.
  static QString groupIdFor(const QString& creator, const QString& salt);
  static QString signedText(const QString& groupId, const QString& creator);
  // A new group id of `creator` with its proof; none when signing fails.
  static std::optional<std::pair<QString, GroupCreationProof>> make(BrindamelFFI& bridge, const QString& creator,
                                                                    const QString& creatorSeedHex);
  // The id is the creator's and the creator signed it.
  static bool verify(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                     const GroupCreationProof& proof);

  // The first record the creator signs: the id, the creator as its only admin, groupKeyDigest of
  // the first key and the first members (groups made before members were signed: none). Members,
  // admins and keys after it must be reached from it by signed changes.
  static QString firstRecordText(const QString& groupId, const QString& creator, const QString& firstKeyDigest,
                                 const std::optional<QStringList>& firstMembers);
  // Signs the first record, with the first members, into `proof`; false when signing fails.
  static bool signFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                              const QString& creatorSeedHex, const QString& firstKeyHex,
                              const QStringList& firstMembers, GroupCreationProof& proof);
  // `proof` carries a first record and the creator signed it.
  static bool verifyFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                                const GroupCreationProof& proof);

  // The invitation's "creator_salt" and "creator_sig" when both are texts, with its
  // "creator_first_key" and "creator_first_sig" when both are texts, and its
  // "creator_first_members" when it is a list of texts; none otherwise.
  static std::optional<GroupCreationProof> fromInvite(const Json& invitation);
  static void addToInvite(Json& invitation, const GroupCreationProof& proof);

  // Checks `signature` by `signer` over `text`.
  using Verify = std::function<bool(const QString& signer, const QString& text, const QString& signature)>;

  // An invitation's membership: a group whose creator signed its first members starts from them,
  // whoever sends it (the sender's lists, stamp and epoch are its word), or from a record folded
  // past them that an admin those first members reach signed ("record_signer", "record_sig")
  // with the proof it carries, when that admin is the `sender` and the record's heads and stamp
  // are signed changes it carries; an older group from the sender's record, which only its
  // creator's word is taken for. Then every carried change for `groupId` whose signature checks,
  // as the rules take it.
  static GroupMembership invitedMembership(const QString& groupId, const Json& invitation, const QString& sender,
                                           const Verify& verify);
  // Puts `membership`'s record, signed by `signer` as `signature` over its recordText, and the
  // membership itself into `invitation`.
  static void addMembership(Json& invitation, const GroupMembership& membership, const QString& signer,
                            const std::optional<QString>& signature);
};

}  // namespace brindamel
