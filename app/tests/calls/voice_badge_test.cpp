/*
 * Checks how a voice room's secret is derived, how a badge is sealed under it and opened again,
 * and how opened badges are counted as people in a roster. The fixture makes a fresh account and
 * secret for each test. Badges come either from VoiceBadge::create or from innerBadge and
 * sealByHand, which can sign and seal a false claim correctly. Session id and time are passed in
 * on both making and opening, so age limits are tested without waiting. The roster is filled with
 * what VoiceBadge::open returns, so its entries have passed those checks.
 */
#include "calls/voice_badge.h"
#include "calls/voice_room_roster.h"
#include "calls/voice_room_secret.h"

#include "brindamel_labels.h"
#include "calls_test_support.h"
#include "protocol/relay_ref.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::makeTestAccount;
using testing::TestAccount;

constexpr qint64 kNow = 1'760'000'000'000;
// 12 × 3,600 × 1,000 ms. A badge may be this far off in either direction, the limit itself
// included.
constexpr qint64 kTwelveHours = 43'200'000;

class VoiceBadgeTest : public ::testing::Test {
protected:
  // Members are initialised in the order they are declared, so ffi must stay above the account and
  // the secret that are made with it.
  BrindamelFFI& ffi = BrindamelFFI::instance();
  TestAccount alice = makeTestAccount(ffi);
  VoiceRoomSecret secret =
      *VoiceRoomSecret::fromChannelKey(ffi, DeviceKeys::newSeed(), QStringLiteral("https://r.example"));

  // A badge written by hand, so that one field at a time can be wrong while the signature
  // still holds.
  QString sealByHand(const Json& inner, const QString& seedHex) {
    // The signature covers the label followed by this exact text, and the text travels as a string
    // inside the envelope. Writing the JSON a second time could change its bytes and break the
    // signature.
    const QString text = toJsonText(inner);
    const QString label = QString::fromLatin1(labels::kVoiceBadgeLabel.data(),
                                              qsizetype(labels::kVoiceBadgeLabel.size()));
    const QString signature = *ffi.signMessage(seedHex, label + text);
    return *ffi.encryptSymmetric(
        secret.audioKey,
        toJsonText(Json{{"b", text.toStdString()}, {"s", signature.toStdString()}}));
  }
  // A set of claims that fit together and open as they stand. Tests change one field before
  // sealing, so a refusal can be traced to that field.
  Json innerBadge(const TestAccount& account, const QString& sid, qint64 ts) {
    return Json{{"v", 1},
                {"a", account.identity.publicId.toStdString()},
                {"dd", account.device.deviceId.toStdString()},
                {"dx", account.device.x25519PublicHex.toStdString()},
                {"dl", account.list.toJson()},
                {"r", secret.roomId.toStdString()},
                {"s", sid.toStdString()},
                {"n", "Alice"},
                {"ts", ts}};
  }
};

TEST_F(VoiceBadgeTest, OpensWhatItMade) {
  // Six characters more than the 64 that come back at the end of the test: a long name is cut, not
  // refused.
  const QString name = QString(70, u'x');
  const auto sealed = VoiceBadge::create(ffi, alice.identity.publicId, alice.device, alice.list,
                                         name, secret, QStringLiteral("s1"), kNow);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->startsWith(QLatin1String("c1.")));
  const auto info = VoiceBadge::open(ffi, *sealed, secret, QStringLiteral("s1"), kNow);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->account, alice.identity.publicId);
  EXPECT_EQ(info->deviceId, alice.device.deviceId);
  EXPECT_EQ(info->deviceX, alice.device.x25519PublicHex);
  EXPECT_EQ(info->deviceList.list(), alice.list.list());
  EXPECT_EQ(info->name, QString(64, u'x'));
}

TEST_F(VoiceBadgeTest, ChecksEveryClaim) {
  const QString sid = QStringLiteral("s1");
  TestAccount revoked = makeTestAccount(ffi, /*revokeFirst=*/true);
  TestAccount mallory = makeTestAccount(ffi);
  Json wrongX = innerBadge(alice, sid, kNow);
  // A real key of the same account, but it belongs to another device than the one named in the
  // badge.
  wrongX["dx"] = alice.other.x25519PublicHex.toStdString();
  Json otherRoom = innerBadge(alice, sid, kNow);
  // A well-formed room id, so the badge can be refused only because it names a different room.
  otherRoom["r"] = std::string(64, 'a');
  Json foreignList = innerBadge(alice, sid, kNow);
  foreignList["dl"] = mallory.list.toJson();
  Json versionTwo = innerBadge(alice, sid, kNow);
  versionTwo["v"] = 2;
  Json textTime = innerBadge(alice, sid, kNow);
  textTime["ts"] = std::to_string(kNow);
  Json noName = innerBadge(alice, sid, kNow);
  noName.erase("n");

  struct Case {
    const char* name;
    QString sealed;
    QString openedAs;
    bool opens;
  };
  // The four times sit on both sides of the limit: 43,200,000 ms away still opens and 43,200,001
  // does not, in the past as in the future. A missing name is the one defect here that does not
  // stop a badge from opening.
  const Case cases[] = {
      {"12 hours old", sealByHand(innerBadge(alice, sid, kNow - kTwelveHours), alice.device.seedHex), sid, true},
      {"12 hours and 1 ms old", sealByHand(innerBadge(alice, sid, kNow - kTwelveHours - 1), alice.device.seedHex), sid, false},
      {"12 hours ahead", sealByHand(innerBadge(alice, sid, kNow + kTwelveHours), alice.device.seedHex), sid, true},
      {"12 hours and 1 ms ahead", sealByHand(innerBadge(alice, sid, kNow + kTwelveHours + 1), alice.device.seedHex), sid, false},
      {"replayed by another session", sealByHand(innerBadge(alice, sid, kNow), alice.device.seedHex), QStringLiteral("s2"), false},
      {"device revoked in its own list", sealByHand(innerBadge(revoked, sid, kNow), revoked.device.seedHex), sid, false},
      {"X25519 key of another device", sealByHand(wrongX, alice.device.seedHex), sid, false},
      {"signed by another device of the account", sealByHand(innerBadge(alice, sid, kNow), alice.other.seedHex), sid, false},
      {"another room", sealByHand(otherRoom, alice.device.seedHex), sid, false},
      {"another account's list", sealByHand(foreignList, alice.device.seedHex), sid, false},
      {"unknown version", sealByHand(versionTwo, alice.device.seedHex), sid, false},
      {"time as text", sealByHand(textTime, alice.device.seedHex), sid, false},
      {"no name", sealByHand(noName, alice.device.seedHex), sid, true},
      {"not sealed for the room", QStringLiteral("c1.AAAA"), sid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoiceBadge::open(ffi, c.sealed, secret, c.openedAs, kNow).has_value(), c.opens);
  }

  // The same badge under another room's key does not open at all.
  VoiceRoomSecret elsewhere = secret;
  // Only the key changes, while the room id stays the same, so the failure comes from the sealing
  // and not from a claim inside. The first case has just opened under the right key.
  elsewhere.audioKey = QString(64, u'b');
  EXPECT_FALSE(VoiceBadge::open(ffi, cases[0].sealed, elsewhere, sid, kNow));
}

TEST_F(VoiceBadgeTest, RoomSecrets) {
  const QString channelKey = DeviceKeys::newSeed();
  const auto first = VoiceRoomSecret::fromChannelKey(ffi, channelKey, QStringLiteral("https://r.example"));
  const auto again = VoiceRoomSecret::fromChannelKey(ffi, channelKey, QStringLiteral("https://r.example"));
  ASSERT_TRUE(first);
  // Everyone who holds the channel key must arrive at the same room, so the derivation may not
  // contain anything random.
  EXPECT_EQ(first, again);
  EXPECT_TRUE(isRoomHex(first->roomId));
  EXPECT_TRUE(isRoomHex(first->audioKey));
  // The room id is part of the address sent to the relay, while the audio key seals the badges, so
  // the one must not give away the other.
  EXPECT_NE(first->roomId, first->audioKey);
  EXPECT_FALSE(VoiceRoomSecret::fromChannelKey(ffi, QStringLiteral("zz"), QStringLiteral("https://r.example")));

  const QString groupKey = DeviceKeys::newSeed();
  const auto group = VoiceRoomSecret::forGroup(ffi, 3, QStringLiteral("g1"), groupKey);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->relayUrl, QString::fromUtf8(kDefaultRelayUrl.data(), qsizetype(kDefaultRelayUrl.size())));
  EXPECT_EQ(VoiceRoomSecret::forGroup(ffi, 3, QStringLiteral("g1"), groupKey), group);
  // Changing either the number or the group id alone must lead to another room, even with the same
  // group key.
  EXPECT_NE(VoiceRoomSecret::forGroup(ffi, 4, QStringLiteral("g1"), groupKey)->roomId, group->roomId);
  EXPECT_NE(VoiceRoomSecret::forGroup(ffi, 3, QStringLiteral("g2"), groupKey)->roomId, group->roomId);
}

TEST_F(VoiceBadgeTest, RosterCountsEachDeviceOnce) {
  TestAccount bob = makeTestAccount(ffi);
  const auto badgeOf = [&](const TestAccount& account, const DeviceKeys& device, const QString& sid,
                           const QString& name) {
    return *VoiceBadge::open(ffi,
                             *VoiceBadge::create(ffi, account.identity.publicId, device,
                                                 account.list, name, secret, sid, kNow),
                             secret, sid, kNow);
  };
  // Sessions a1 and a2 are the same device of alice, and a3 is her other one. While a1 is present
  // it stands for the device, so a2 is hidden. Once a1 leaves, a2 appears at its own place in the
  // order of arrival, which is after Bob.
  VoiceRoomRoster roster;
  roster.insert(QStringLiteral("a1"), badgeOf(alice, alice.device, QStringLiteral("a1"), QStringLiteral("janela 1")));
  roster.insert(QStringLiteral("b1"), badgeOf(bob, bob.device, QStringLiteral("b1"), QStringLiteral("Bob")));
  roster.insert(QStringLiteral("a2"), badgeOf(alice, alice.device, QStringLiteral("a2"), QStringLiteral("janela 2")));
  roster.insert(QStringLiteral("a3"), badgeOf(alice, alice.other, QStringLiteral("a3"), QStringLiteral("outro")));

  auto names = [&] {
    QStringList list;
    for (const VoiceBadgeInfo& person : roster.people()) list.append(person.name);
    return list;
  };
  EXPECT_EQ(names(), (QStringList{QStringLiteral("janela 1"), QStringLiteral("Bob"), QStringLiteral("outro")}));
  EXPECT_TRUE(roster.remove(QStringLiteral("a1")));
  EXPECT_FALSE(roster.remove(QStringLiteral("a1")));
  EXPECT_EQ(names(), (QStringList{QStringLiteral("Bob"), QStringLiteral("janela 2"), QStringLiteral("outro")}));
  roster.clear();
  EXPECT_TRUE(roster.people().isEmpty());
}

}  // namespace
}  // namespace brindamel
