/*
 * Writes a group to JSON and reads it back under the same keys. The identity, member lists, key
 * and creation time are required on reading, while the epoch, kicked flag, image and creator proof
 * may be missing. A mistyped value throws before the group is returned, so the caller gets a whole
 * record or none.
 */
#include "models/group.h"

namespace brindamel {

Json Group::toJson() const {
  Json out = Json::object();
  out["id"] = toUtf8(id);
  out["name"] = toUtf8(name);
  out["creatorPubkey"] = toUtf8(creatorPubkey);
  out["adminPubkeys"] = json::textArray(adminPubkeys);
  out["memberPubkeys"] = json::textArray(memberPubkeys);
  out["epoch"] = epoch;
  out["groupKeyHex"] = toUtf8(groupKeyHex);
  out["createdAt"] = toMillis(createdAt);
  out["isKicked"] = isKicked;
  if (imageBase64) out["imageBase64"] = toUtf8(*imageBase64);
  if (creatorProof) {
    // A braced list of text-and-value pairs becomes a JSON object here, not an array.
    out["creatorProof"] = Json{{"salt", toUtf8(creatorProof->salt)}, {"sig", toUtf8(creatorProof->signature)}};
    // The first-key digest and its signature are written only as a pair, and the first members
    // only beside them.
    if (creatorProof->firstKeyDigest && creatorProof->firstSignature) {
      out["creatorProof"]["firstKey"] = toUtf8(*creatorProof->firstKeyDigest);
      out["creatorProof"]["firstSig"] = toUtf8(*creatorProof->firstSignature);
      if (creatorProof->firstMembers) out["creatorProof"]["firstMembers"] = json::textArray(*creatorProof->firstMembers);
    }
  }
  return out;
}

Group Group::fromJson(const Json& object) {
  if (!object.is_object()) throw RecordFormatError("group must be an object");
  Group group;
  group.id = json::requiredText(object, "id");
  group.name = json::requiredText(object, "name");
  group.creatorPubkey = json::requiredText(object, "creatorPubkey");
  group.adminPubkeys = json::requiredTextArray(object, "adminPubkeys");
  group.memberPubkeys = json::requiredTextArray(object, "memberPubkeys");
  // A missing or null epoch reads as the first generation, 1; a mistyped one still throws.
  group.epoch = json::optionalInteger(object, "epoch").value_or(1);
  group.groupKeyHex = json::requiredText(object, "groupKeyHex");
  group.createdAt = fromMillis(json::requiredInteger(object, "createdAt"));
  group.isKicked = json::optionalFlag(object, "isKicked");
  group.imageBase64 = json::optionalText(object, "imageBase64");
  if (const Json* proof = json::find(object, "creatorProof"); proof && !proof->is_null()) {
    if (!proof->is_object()) throw RecordFormatError("\"creatorProof\" must be an object");
    group.creatorProof = GroupCreationProof{};
    group.creatorProof->salt = json::requiredText(*proof, "salt");
    group.creatorProof->signature = json::requiredText(*proof, "sig");
    group.creatorProof->firstKeyDigest = json::optionalText(*proof, "firstKey");
    group.creatorProof->firstSignature = json::optionalText(*proof, "firstSig");
    // The presence test leaves firstMembers unset when absent or null, where requiredTextArray
    // would throw; an empty array stays an empty list.
    if (json::find(*proof, "firstMembers")) group.creatorProof->firstMembers = json::requiredTextArray(*proof, "firstMembers");
  }
  return group;
}

}  // namespace brindamel
