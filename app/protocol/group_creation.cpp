#include "protocol/group_creation.h"

#include "core/brindamel_ffi.h"
#include "models/group_action.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>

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

QString GroupCreation::firstRecordText(const QString& groupId, const QString& creator, const QString& firstKeyDigest) {
  return QStringLiteral("brindamel-group-first-v1:") + groupId + QLatin1Char(':') + creator + QLatin1Char(':') +
         firstKeyDigest;
}

bool GroupCreation::signFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                                    const QString& creatorSeedHex, const QString& firstKeyHex,
                                    GroupCreationProof& proof) {
  const QString digest = groupKeyDigest(firstKeyHex);
  const std::optional<QString> signature = bridge.signMessage(creatorSeedHex, firstRecordText(groupId, creator, digest));
  if (!signature) return false;
  proof.firstKeyDigest = digest;
  proof.firstSignature = *signature;
  return true;
}

bool GroupCreation::verifyFirstRecord(BrindamelFFI& bridge, const QString& groupId, const QString& creator,
                                      const GroupCreationProof& proof) {
  if (!proof.firstKeyDigest || !proof.firstSignature) return false;
  return bridge.verifySignature(creator, firstRecordText(groupId, creator, *proof.firstKeyDigest), *proof.firstSignature);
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
  }
  return proof;
}

void GroupCreation::addToInvite(Json& invitation, const GroupCreationProof& proof) {
  invitation["creator_salt"] = toUtf8(proof.salt);
  invitation["creator_sig"] = toUtf8(proof.signature);
  if (proof.firstKeyDigest && proof.firstSignature) {
    invitation["creator_first_key"] = toUtf8(*proof.firstKeyDigest);
    invitation["creator_first_sig"] = toUtf8(*proof.firstSignature);
  }
}

}  // namespace brindamel
