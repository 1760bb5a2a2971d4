/*
 * Checks how a contact is written to and read from JSON, how the name to show is chosen, and when
 * a received profile replaces the stored one. The tests start from Contact::withKey or a small
 * JSON record and set fields directly. The naming and profile tests are sequences: each
 * expectation rests on the names and times left by the calls before it, so their steps cannot be
 * reordered.
 */
#include "models/contact.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// Serves as both peerId and x25519PubkeyHex. Its first six digits, ab12cd, turn up in the fallback
// name "Contato ab12cd".
const QString kKey = QStringLiteral("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");

TEST(Contact, WritesKeysInOrderAndOnlyWhatIsSet) {
  Contact bare = Contact::withKey(kKey);
  bare.addedAt = fromMillis(1700000000123);
  // Comparing the dumped text pins the key order as well as the values. An absent nickname or
  // profileName is written as null and profileTs is written even at 0, while nicknameTs and the
  // later optional keys are left out.
  EXPECT_EQ(bare.toJson().dump(),
            R"({"peerId":")" + kKey.toStdString() +
                R"(","displayName":"Contato ab12cd","nickname":null,"profileName":null,"profileTs":0,)"
                R"("x25519PubkeyHex":")" + kKey.toStdString() + R"(","addedAt":1700000000123})");

  Contact full = bare;
  full.nickname = QStringLiteral("Ana");
  full.nicknameTs = 5;
  full.profileName = QStringLiteral("Ana Souza");
  full.profileTs = 6;
  full.lastKnownIp = QStringLiteral("10.0.0.2");
  full.publicEndpoint = QStringLiteral("1.2.3.4:5");
  full.avatarBase64 = QStringLiteral("QUJD");
  full.deviceListJson = QStringLiteral("{}");
  full.presenceKey = QStringLiteral("pk");
  full.inviteToken = QStringLiteral("it");
  std::vector<std::string> keys;
  // Kept in a local because items() only refers to the JSON it is called on; a temporary could be
  // gone while the loop still walks it.
  const Json written = full.toJson();
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "displayName", "nickname", "nicknameTs",
                                            "profileName", "profileTs", "x25519PubkeyHex", "addedAt",
                                            "lastKnownIp", "publicEndpoint", "avatarBase64",
                                            "deviceListJson", "presenceKey", "inviteToken"}));

  const Contact back = Contact::fromJson(full.toJson());
  EXPECT_EQ(back.toJson(), full.toJson());
}

// The presence of the profileName key decides, not its value: without it displayName is read as
// the nickname, and with it, even as null, displayName is ignored.
TEST(Contact, ReadsTheNicknameFromTheRightKey) {
  const std::string key = kKey.toStdString();
  const struct {
    const char* name;
    Json json;
    std::optional<QString> nickname;
  } cases[] = {
      {"older form: displayName was the nickname",
       {{"peerId", key}, {"x25519PubkeyHex", key}, {"displayName", "Zé"}}, QStringLiteral("Zé")},
      {"profileName present (null) hides displayName",
       {{"peerId", key}, {"x25519PubkeyHex", key}, {"displayName", "Zé"}, {"profileName", nullptr}},
       std::nullopt},
      {"nickname wins", {{"peerId", key}, {"x25519PubkeyHex", key}, {"displayName", "Zé"}, {"nickname", "Z"}},
       QStringLiteral("Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contact::fromJson(c.json).nickname, c.nickname);
  }
}

// The first four records spoil a single value and the last is no object at all; each must throw
// RecordFormatError instead of yielding a half-read contact.
TEST(Contact, RefusesMissingKeysAndMistypedValues) {
  const std::string key = kKey.toStdString();
  const struct {
    const char* name;
    Json json;
  } cases[] = {
      {"no peerId", {{"x25519PubkeyHex", key}}},
      {"numeric key", {{"peerId", key}, {"x25519PubkeyHex", 5}}},
      {"addedAt as text", {{"peerId", key}, {"x25519PubkeyHex", key}, {"addedAt", "1"}}},
      {"nickname as number", {{"peerId", key}, {"x25519PubkeyHex", key}, {"nickname", 1}}},
      {"not an object", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(Contact::fromJson(c.json), RecordFormatError);
  }
  // Timestamps of the wrong type are not worth refusing a contact for.
  const Contact lenient =
      Contact::fromJson({{"peerId", key}, {"x25519PubkeyHex", key}, {"profileTs", "7"}, {"nicknameTs", 1.5}});
  // The text "7" and the fraction 1.5 both become 0: they are neither parsed nor rounded.
  EXPECT_EQ(lenient.profileTs, 0);
  EXPECT_EQ(lenient.nicknameTs, 0);
}

TEST(Contact, ChoosesTheNameToShow) {
  Contact contact = Contact::withKey(kKey);
  EXPECT_EQ(contact.displayName(), QStringLiteral("Contato ab12cd"));

  contact.profileName = QStringLiteral("Ana");
  // The trailing space shows that the comparison does not count it, so secondaryName() has nothing
  // to add either.
  contact.nickname = QStringLiteral("Ana ");  // only repeats the profile name
  EXPECT_FALSE(contact.hasNickname());
  EXPECT_EQ(contact.displayName(), QStringLiteral("Ana"));
  EXPECT_EQ(contact.secondaryName(), std::nullopt);

  // Setting trims the text and stores the time beside it. As the nickname now differs from the
  // profile name, the profile name moves to second place.
  contact.setNickname(QStringLiteral("  Aninha "), /*at=*/42);
  EXPECT_EQ(contact.nickname, QStringLiteral("Aninha"));
  EXPECT_EQ(contact.nicknameTs, 42);
  EXPECT_EQ(contact.displayName(), QStringLiteral("Aninha"));
  EXPECT_EQ(contact.secondaryName(), QStringLiteral("Ana"));

  // Blank text clears the nickname, so no empty name is ever stored here.
  contact.setNickname(QStringLiteral("   "), 43);
  EXPECT_EQ(contact.nickname, std::nullopt);
}

TEST(Contact, AppliesOnlyCurrentProfiles) {
  Contact contact = Contact::withKey(kKey);
  contact.profileName = QStringLiteral("Ana");
  contact.profileTs = 100;

  // 99 is older than the stored 100, so the update is dropped whole: neither name nor picture
  // changes.
  EXPECT_FALSE(contact.applyProfile(QStringLiteral("NEW"), QStringLiteral("Bia"), 99));
  EXPECT_EQ(contact.profileName, QStringLiteral("Ana"));
  EXPECT_EQ(contact.avatarBase64, std::nullopt);

  EXPECT_TRUE(contact.applyProfile(QStringLiteral("NEW"), std::nullopt, 100));  // equal ts applies
  EXPECT_EQ(contact.avatarBase64, QStringLiteral("NEW"));

  // Only the 65 character name is dropped. The call still returns true and moves profileTs from
  // 100 to 101.
  EXPECT_TRUE(contact.applyProfile(std::nullopt, QString(65, u'x'), 101));  // too long: name kept
  EXPECT_EQ(contact.profileName, QStringLiteral("Ana"));
  EXPECT_EQ(contact.profileTs, 101);

  // The time 101 is recent enough, but the picture is already "NEW" and " Ana " trims to the
  // stored name, so false reports that nothing changed.
  EXPECT_FALSE(contact.applyProfile(QStringLiteral("NEW"), QStringLiteral(" Ana "), 101));

  // A nickname that only repeated the old profile name gives way; a real one stays.
  contact.nickname = QStringLiteral("Ana");
  // Left in place, the nickname "Ana" would now differ from the profile name and hide "Ana Lima".
  EXPECT_TRUE(contact.applyProfile(std::nullopt, QStringLiteral("Ana Lima"), 102));
  EXPECT_EQ(contact.nickname, std::nullopt);
  EXPECT_EQ(contact.profileName, QStringLiteral("Ana Lima"));
  contact.nickname = QStringLiteral("Tia");
  EXPECT_TRUE(contact.applyProfile(std::nullopt, QStringLiteral("Ana L."), 103));
  EXPECT_EQ(contact.nickname, QStringLiteral("Tia"));
}

}  // namespace
}  // namespace brindamel
