/*
 * Checks the JSON form of groups and group actions, the hash of a group picture and the canonical
 * text of an action. Expected texts and hashes are written out in full, so a change in key order,
 * separators or hashing shows up here. The canonical text takes in the picture hash and a digest
 * of the new keys, which also have tests of their own with fixed values.
 */
#include "models/group.h"
#include "models/group_action.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// Here "c" is creator, admin and member while "m" is only a member, so the role checks can tell
// them apart. Each call returns a new value, which the tests are free to spoil.
Group sampleGroup() {
  return Group{.id = QStringLiteral("g1"),
               .name = QStringLiteral("Família"),
               .creatorPubkey = QStringLiteral("c"),
               .adminPubkeys = {QStringLiteral("c")},
               .memberPubkeys = {QStringLiteral("c"), QStringLiteral("m")},
               .epoch = 3,
               .groupKeyHex = QString(64, u'a'),
               .createdAt = fromMillis(1700000000000)};
}

TEST(Group, JsonFormAndDefaults) {
  Group group = sampleGroup();
  // isKicked is written even when false, but an unset picture leaves no key behind. Key order
  // counts, since the text is compared.
  EXPECT_EQ(group.toJson().dump(),
            R"({"id":"g1","name":"Família","creatorPubkey":"c","adminPubkeys":["c"],"memberPubkeys":["c","m"],)"
            R"("epoch":3,"groupKeyHex":")" + std::string(64, 'a') + R"(","createdAt":1700000000000,"isKicked":false})");
  group.imageBase64 = QStringLiteral("QUJD");
  group.isKicked = true;
  const Group back = Group::fromJson(group.toJson());
  EXPECT_EQ(back.toJson(), group.toJson());
  EXPECT_TRUE(back.isAdmin(QStringLiteral("c")) && back.isMember(QStringLiteral("m")) && back.isCreator(QStringLiteral("c")));
  EXPECT_FALSE(back.isAdmin(QStringLiteral("m")));

  // A missing epoch and a null one both read as 1, not as the sample's 3, and a missing isKicked
  // reads as false.
  Json noEpoch = sampleGroup().toJson();
  noEpoch.erase("epoch");
  EXPECT_EQ(Group::fromJson(noEpoch).epoch, 1);
  noEpoch["epoch"] = nullptr;
  noEpoch.erase("isKicked");
  EXPECT_EQ(Group::fromJson(noEpoch).epoch, 1);
  EXPECT_FALSE(Group::fromJson(noEpoch).isKicked);
}

// Defaults cover absent values only: an epoch of 1.5 is refused rather than rounded, and "no" is
// not taken for false.
TEST(Group, RefusesMissingOrMistypedValues) {
  const struct {
    const char* name;
    const char* key;
    Json value;  // null: remove the key
  } cases[] = {{"no createdAt", "createdAt", nullptr},   {"createdAt as text", "createdAt", "1"},
               {"members not an array", "memberPubkeys", "c"}, {"admin not a text", "adminPubkeys", Json::array({1})},
               {"epoch fraction", "epoch", 1.5},           {"no id", "id", nullptr},
               {"isKicked as text", "isKicked", "no"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid record per case, so that the exception can only come from the one key spoiled
    // below.
    Json json = sampleGroup().toJson();
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    EXPECT_THROW(Group::fromJson(json), RecordFormatError);
  }
}

TEST(GroupImageHash, KnownValues) {
  // canonicalData carries this number for an action with a picture, so another algorithm would
  // change that text too. A null text gives 1, not 0.
  EXPECT_EQ(groupImageHash(QStringLiteral("abc")), 756227931u);
  EXPECT_EQ(groupImageHash(QStringLiteral("a")), 170824770u);
  EXPECT_EQ(groupImageHash(QString()), 1u);
  EXPECT_EQ(groupImageHash(QStringLiteral("QUJD")), 891343803u);
}

TEST(GroupAction, CanonicalData) {
  GroupAction promote{.action = QStringLiteral("promote_admin"), .groupId = QStringLiteral("g1"),
                      .actorPubkey = QStringLiteral("c"), .targetPubkey = QStringLiteral("m"), .epoch = 3};
  // The parts are group, action, target, new name and epoch. An absent name leaves its place
  // empty, hence the two colons before 3.
  EXPECT_EQ(promote.canonicalData(), QStringLiteral("g1:promote_admin:m::3"));

  GroupAction info{.action = QStringLiteral("update_info"), .groupId = QStringLiteral("g1"),
                   .actorPubkey = QStringLiteral("c"), .newName = QStringLiteral("Nova"),
                   .newImage = QStringLiteral("abc"), .epoch = 2};
  // A picture adds a sixth part, its hash, between name and epoch. Without one no place is kept
  // for it, as the five parts of the text above show; the absent target does leave its place
  // empty.
  EXPECT_EQ(info.canonicalData(), QStringLiteral("g1:update_info::Nova:756227931:2"));

  // A key rotation is covered too, whatever order the keys came in.
  promote.newKeys = std::map<QString, QString>{{QStringLiteral("b"), QStringLiteral("2")},
                                               {QStringLiteral("a"), QStringLiteral("1")}};
  // The digest follows the epoch, so an action without new keys keeps the shorter text.
  EXPECT_EQ(promote.canonicalData(),
            QStringLiteral("g1:promote_admin:m::3:21f76dfbfe6dfe21f762080ef484112cf2952974cef30741fd1931e1c6d92112"));
  // Were it treated as absent, the text would end at the epoch again and the two states could not
  // be told apart.
  promote.newKeys = std::map<QString, QString>{};  // an empty map still counts as present
  EXPECT_EQ(promote.canonicalData(),
            QStringLiteral("g1:promote_admin:m::3:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));
}

TEST(GroupAction, NewKeysDigestSortsByUtf8Bytes) {
  // UTF-16 order would put the emoji (a surrogate pair) first; the digest follows UTF-8 bytes.
  const std::map<QString, QString> keys{{QStringLiteral("😀"), QStringLiteral("2")},
                                        {QStringLiteral("！"), QStringLiteral("1")}};
  // The emoji starts with the unit D83D in UTF-16, below FF01 of the full-width mark, but with
  // byte F0 in UTF-8, above EF. The map iterates in QString order, so the digest cannot simply
  // follow it.
  EXPECT_EQ(newKeysDigest(keys), QStringLiteral("b733dda2872d545c5f7e766c7e328c853794b936d7e36275e33c19be73399325"));
}

TEST(GroupAction, JsonFormRoundTripsAndRefusesWrongTypes) {
  const GroupAction bare{.action = QStringLiteral("leave_group"), .groupId = QStringLiteral("g1"),
                         .actorPubkey = QStringLiteral("c"), .epoch = 4, .signature = QStringLiteral("5e")};
  // Unset optional members are left out here, not written as null as a contact's nickname is.
  EXPECT_EQ(bare.toJson().dump(), R"({"action":"leave_group","groupId":"g1","actorPubkey":"c","epoch":4,"signature":"5e"})");

  GroupAction full = bare;
  full.actorPublicId = QStringLiteral("c");
  full.targetPubkey = QStringLiteral("m");
  full.newName = QStringLiteral("n");
  full.newImage = QStringLiteral("i");
  full.newKeys = std::map<QString, QString>{{QStringLiteral("m"), QStringLiteral("k")}};
  // The optional members have fixed places: the ids and new values stand before the epoch, the new
  // keys between epoch and signature.
  EXPECT_EQ(full.toJson().dump(),
            R"({"action":"leave_group","groupId":"g1","actorPubkey":"c","actorPublicId":"c","targetPubkey":"m",)"
            R"("newName":"n","newImage":"i","epoch":4,"newKeys":{"m":"k"},"signature":"5e"})");
  const GroupAction back = GroupAction::fromJson(full.toJson());
  EXPECT_EQ(back.toJson(), full.toJson());
  EXPECT_EQ(back.canonicalData(), full.canonicalData());

  // Each case replaces one member of a complete action. The null signature is stored as null, not
  // removed, and the number under "m" shows that the values inside newKeys are checked too.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"signature", nullptr}, {"epoch", "4"}, {"newKeys", Json::array()}, {"newKeys", {{"m", 1}}},
           {"targetPubkey", 5}}) {
    SCOPED_TRACE(key);
    Json json = full.toJson();
    json[key] = value;
    EXPECT_THROW(GroupAction::fromJson(json), RecordFormatError);
  }
}

}  // namespace
}  // namespace brindamel
