#include "protocol/group_creation.h"

#include "core/brindamel_ffi.h"
#include "models/group_action.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>

namespace brindamel {
namespace {

bool isSalt(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
  return pattern.match(text).hasMatch();
}

std::optional<QString> textAt(const Json& object, const char* key) {
  const Json* value = json::find(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return fromUtf8(value->get_ref<const std::string&>());
}

}  // namespace

QString GroupCreation::groupIdFor(const QString& creator, const QString& salt) {
  const QByteArray digest = QCryptographicHash::hash(
      (QStringLiteral("brindamel-group-id-v1:") + creator + QLatin1Char(':') + salt).toUtf8(),
      QCryptographicHash::Sha256);
  return QStringLiteral("grp_") + QString::fromLatin1(digest.left(16).toHex());
}

QString GroupCreation::signedText(const QString& groupId, const QString& creator) {
  return QStringLiteral("brindamel-group-v1:") + groupId + QLatin1Char(':') + creator;
}

std::optional<std::pair<QString, GroupCreationProof>> GroupCreation::make(BrindamelFFI& bridge,
                                                                          const QString& creator,
                                                                          const QString& creatorSeedHex) {
  QByteArray salt(16, Qt::Uninitialized);
  for (char& byte : salt) byte = char(QRandomGenerator::system()->bounded(256));
  GroupCreationProof proof;
  proof.salt = QString::fromLatin1(salt.toHex());
  const QString id = groupIdFor(creator, proof.salt);
  const std::optional<QString> signature = bridge.signMessage(creatorSeedHex, signedText(id, creator));
  if (!signature) return std::nullopt;
  proof.signature = *signature;
  return std::pair{id, proof};
}

bool GroupCreation::verify(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                           const GroupCreationProof& proof) {
  if (creator.isEmpty() || !isSalt(proof.salt) || groupIdFor(creator, proof.salt) != groupId) return false;
  return bridge.verifySignature(creator, signedText(groupId, creator), proof.signature);
}

QString GroupCreation::firstRecordText(const QString& groupId, const QString& creator, const QString& firstKeyDigest,
                                       const std::optional<QStringList>& firstMembers) {
  if (!firstMembers) {
    return QStringLiteral("brindamel-group-first-v1:") + groupId + QLatin1Char(':') + creator + QLatin1Char(':') +
           firstKeyDigest;
  }
  return QStringLiteral("brindamel-group-first-v2:") + groupId + QLatin1Char(':') + creator + QLatin1Char(':') +
         firstKeyDigest + QLatin1Char(':') + firstMembers->join(QLatin1Char(','));
}

bool GroupCreation::signFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                                    const QString& creatorSeedHex, const QString& firstKeyHex,
                                    const QStringList& firstMembers, GroupCreationProof& proof) {
  const QString digest = groupKeyDigest(firstKeyHex);
  const std::optional<QString> signature =
      bridge.signMessage(creatorSeedHex, firstRecordText(groupId, creator, digest, firstMembers));
  if (!signature) return false;
  proof.firstKeyDigest = digest;
  proof.firstSignature = *signature;
  proof.firstMembers = firstMembers;
  return true;
}

bool GroupCreation::verifyFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                                      const GroupCreationProof& proof) {
  if (!proof.firstKeyDigest || !proof.firstSignature) return false;
  if (proof.firstMembers) {
    // The creator first, each member once: one list has one reading.
    QStringList once = *proof.firstMembers;
    if (once.value(0) != creator || once.removeDuplicates() > 0) return false;
  }
  return bridge.verifySignature(creator, firstRecordText(groupId, creator, *proof.firstKeyDigest, proof.firstMembers),
                                *proof.firstSignature);
}

std::optional<GroupCreationProof> GroupCreation::fromInvite(const Json& invitation) {
  const std::optional<QString> salt = textAt(invitation, "creator_salt");
  const std::optional<QString> signature = textAt(invitation, "creator_sig");
  if (!salt || !signature) return std::nullopt;
  GroupCreationProof proof;
  proof.salt = *salt;
  proof.signature = *signature;
  const std::optional<QString> firstKey = textAt(invitation, "creator_first_key");
  const std::optional<QString> firstSignature = textAt(invitation, "creator_first_sig");
  if (firstKey && firstSignature) {
    proof.firstKeyDigest = firstKey;
    proof.firstSignature = firstSignature;
    const Json* members = json::find(invitation, "creator_first_members");
    if (members && members->is_array() &&
        std::all_of(members->cbegin(), members->cend(), [](const Json& m) { return m.is_string(); })) {
      QStringList list;
      for (const Json& member : *members) list.append(fromUtf8(member.get_ref<const std::string&>()));
      proof.firstMembers = list;
    }
  }
  return proof;
}

void GroupCreation::addToInvite(Json& invitation, const GroupCreationProof& proof) {
  invitation["creator_salt"] = toUtf8(proof.salt);
  invitation["creator_sig"] = toUtf8(proof.signature);
  if (proof.firstKeyDigest && proof.firstSignature) {
    invitation["creator_first_key"] = toUtf8(*proof.firstKeyDigest);
    invitation["creator_first_sig"] = toUtf8(*proof.firstSignature);
    if (proof.firstMembers) {
      Json members = Json::array();
      for (const QString& member : *proof.firstMembers) members.push_back(toUtf8(member));
      invitation["creator_first_members"] = std::move(members);
    }
  }
}

GroupMembership GroupCreation::invitedMembership(const QString& groupId, const Json& invitation, const QString& sender,
                                                 const Verify& verify) {
  auto texts = [&](const char* key) {
    QStringList list;
    const Json* value = json::find(invitation, key);
    if (!value || !value->is_array()) return list;
    for (const Json& item : *value) {
      if (item.is_string()) list.append(fromUtf8(item.get_ref<const std::string&>()));
    }
    return list;
  };
  const QString key = textAt(invitation, "group_key").value_or(QString());
  const qint64 epoch = std::clamp<qint64>(json::lenientInteger(invitation, "epoch", 1), 0, GroupAction::kMaxNumber);
  const std::optional<GroupCreationProof> proof = fromInvite(invitation);
  const std::optional<QString> creator = textAt(invitation, "creator_pubkey");
  const bool fromFirst = proof && proof->firstMembers && proof->firstKeyDigest && creator;
  GroupMembership record =
      fromFirst ? GroupMembership::fromRecord(*proof->firstMembers, {*creator},
                                              groupKeyDigest(key) == *proof->firstKeyDigest ? std::optional(key) : std::nullopt,
                                              1, GroupMembership::recordStamp(1))
                : GroupMembership::fromRecord(texts("member_pubkeys"), texts("admin_pubkeys"), key, epoch,
                                              GroupMembership::recordStamp(epoch));
  const Json* carried = json::find(invitation, "membership");
  const std::optional<GroupMembership> membership = carried ? GroupMembership::fromJson(*carried) : std::nullopt;
  if (!membership) return record;
  auto signedChanges = [&](const QList<GroupChange>& changes) {
    QList<GroupChange> out;
    for (const GroupChange& change : changes) {
      const GroupAction& a = change.action;
      if (a.groupId != groupId || !verify(a.actorPubkey, a.canonicalData(), a.signature)) continue;
      GroupChange taken = change;
      // A key only as the removal names it by its signed digest.
      if (taken.newKey && a.newKeyDigest && groupKeyDigest(*taken.newKey) != *a.newKeyDigest) taken.newKey.reset();
      out.append(taken);
    }
    return out;
  };
  const QList<GroupChange> after = signedChanges(membership->changes());
  const QList<GroupChange> signedProof = signedChanges(membership->proof());
  // The changes a folded record's heads and stamp must be: its signers' own word, not the
  // record writer's.
  QList<GroupChange> behindHeads = signedChanges(membership->headChanges());
  behindHeads.append(signedProof);
  GroupMembership checked = record;
  if (!fromFirst) {
    const std::optional<GroupMembership> lists =
        GroupMembership::fromJson(Json{{"record", (*carried)["record"]}, {"changes", Json::array()}});
    if (lists && (!lists->compacted() || lists->headsShownBy(behindHeads))) checked = *lists;
  } else if (membership->compacted()) {
    // Folded past the first record: the changes that proved it are gone but for the proof kept
    // beside it, and the members it lists are the word of the admin who signed it (who may add
    // anyone anyway). That admin is the one inviting: a record relayed from anyone else may be
    // the word of an admin removed since.
    const std::optional<QString> signer = textAt(invitation, "record_signer");
    const std::optional<QString> signature = textAt(invitation, "record_sig");
    const GroupMembership folded = membership->recordWith(signedProof);
    if (signer && *signer == sender && signature && verify(*signer, folded.recordText(groupId, *signer), *signature) &&
        folded.recordProvenBy(*signer, *creator, after) && folded.headsShownBy(behindHeads)) {
      checked = folded;
    }
  }
  checked.addAll(after);
  return checked;
}

void GroupCreation::addMembership(Json& invitation, const GroupMembership& membership, const QString& signer,
                                  const std::optional<QString>& signature) {
  invitation["membership"] = membership.toJson(/*withKeys=*/false);
  if (membership.compacted() && signature) {
    invitation["record_signer"] = toUtf8(signer);
    invitation["record_sig"] = toUtf8(*signature);
  } else {
    invitation.erase("record_signer");
    invitation.erase("record_sig");
  }
}

}  // namespace brindamel
