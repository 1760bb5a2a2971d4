/*
 * Pins the text formats and the accept-or-refuse rules of the protocol helpers: token shapes and
 * hashes, the account-deletion notice, what a stranger may send and how a group invitation is
 * judged. The rules are asked with literal inputs, and the freshness check gets its clock as an
 * argument, so the boundary cases do not depend on when the test runs. Most checks walk a table in
 * which each row gives the inputs and the expected verdict, and SCOPED_TRACE puts the row into a
 * failure's output. The invitation tests share a fixture that builds a matching invitation and
 * stored group.
 */
#include "protocol/account_deletion.h"
#include "protocol/invite_token.h"
#include "protocol/policies.h"
#include "protocol/tokens.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <limits>

namespace brindamel {
namespace {

TEST(PresenceToken, TokenHashAndKeys) {
  // SHA-256 of "<presence label>:<key>:<mailbox>" and of the token's bytes, by an independent tool.
  const QString token = PresenceToken::forMailbox(QString(64, u'1'), QStringLiteral("ab").repeated(32));
  EXPECT_EQ(token, QStringLiteral("c9d6904474b02331d581c4b30758f7cbcc8d9e2fc7c6c6cc8dbad9ed15e589f4"));
  EXPECT_EQ(PresenceToken::hash(token), QStringLiteral("678e46fe212382d318ad0367cd7e7527326950cddbf815e8c31228cbd7f741d2"));
  // The hash covers the bytes the hex stands for, so text that does not decode to whole bytes must
  // throw: "zz" has no hex digits and "abc" has an odd number of them.
  EXPECT_THROW(PresenceToken::hash(QStringLiteral("zz")), InvalidArgumentError);
  EXPECT_THROW(PresenceToken::hash(QStringLiteral("abc")), InvalidArgumentError);

  EXPECT_TRUE(PresenceToken::isValidKey(QString(64, u'f')));
  EXPECT_FALSE(PresenceToken::isValidKey(QString(64, u'F')));
  EXPECT_FALSE(PresenceToken::isValidKey(QString(63, u'f')));
  // Keys may come straight from parsed JSON, so a value of another type has to give false, not a
  // conversion error.
  EXPECT_FALSE(PresenceToken::isValidKey(Json(nullptr)));
  EXPECT_FALSE(PresenceToken::isValidKey(Json(5)));
  EXPECT_TRUE(PresenceToken::isValidKey(Json(std::string(64, '0'))));
}

TEST(InviteToken, GenerateAndValidate) {
  const QString token = InviteToken::generate();
  EXPECT_TRUE(InviteToken::isValid(token));
  // Guards against a generator that returns a fixed value, which the shape check alone would let
  // through.
  EXPECT_NE(token, InviteToken::generate());
  const QString good(32, u'a');
  EXPECT_TRUE(InviteToken::isValid(good));
  EXPECT_FALSE(InviteToken::isValid(good.toUpper()));
  EXPECT_FALSE(InviteToken::isValid(QString(31, u'a')));
  EXPECT_FALSE(InviteToken::isValid(Json(12345)));
}

TEST(AccountDeletion, MessageAndFreshness) {
  EXPECT_EQ(AccountDeletion::message(QStringLiteral("k"), 1700000000000),
            QStringLiteral("brindamel-account-deleted-v1:k:1700000000000"));
  const int64_t now = 1700000000000;
  const int64_t day = 86400000;
  // The extremes of int64_t catch a check that simply subtracts: kMax - kMin does not fit in 64
  // bits, and signed overflow is undefined behaviour.
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  // Both ends of the window are inclusive: a notice may be 8 days old (691200000 ms) or 1 day
  // ahead, and one millisecond beyond either end makes it stale.
  const struct {
    int64_t notice;
    int64_t now;
    bool fresh;
  } cases[] = {{now - 8 * day, now, true},  {now - 8 * day - 1, now, false}, {now + day, now, true},
               {now + day + 1, now, false}, {now, now, true},                {kMin, now, false},
               {kMax, now, false},          {kMax, kMin, false},             {kMin, kMax, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    EXPECT_EQ(AccountDeletion::isFresh(c.notice, c.now), c.fresh);
  }
}

TEST(StrangerPolicy, WhatAStrangerMaySend) {
  // The two verdicts are independent: a chat passes only when relayed, a pairing message only when
  // direct, and the two group types both ways. "groupie" makes sure that group types are not
  // matched by the prefix "group", and a missing type is refused on both paths.
  const struct {
    std::optional<QString> type;
    bool relayed;
    bool direct;
  } cases[] = {{QStringLiteral("chat"), true, false},          {QStringLiteral("chat_edit"), true, false},
               {QStringLiteral("chat_delete"), true, false},   {QStringLiteral("group_message"), true, true},
               {QStringLiteral("group_invite"), true, true},   {QStringLiteral("pair_request"), false, true},
               {QStringLiteral("pair_grant"), false, true},    {QStringLiteral("sync"), false, false},
               {QStringLiteral("r1"), false, false},           {QStringLiteral("groupie"), false, false},
               {std::nullopt, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or(QStringLiteral("<null>")).toStdString());
    EXPECT_EQ(StrangerPolicy::acceptsType(c.type), c.relayed);
    EXPECT_EQ(StrangerPolicy::acceptsDirect(c.type), c.direct);
  }
  // A line break inside the name becomes a space and the outer spaces go, so the name stays on one
  // line.
  EXPECT_EQ(StrangerPolicy::cleanName(QStringLiteral(" a\nb ")), QStringLiteral("a b"));
}

// Builds an invitation to g1 and the stored group it refers to with the same members and admin, so
// that a test varies only the epoch, key, sender or field it is about.
class GroupInvitePolicyTest : public testing::Test {
 protected:
  const QString me = QString(64, u'1');
  const QString admin = QString(64, u'2');
  const QString member = QString(64, u'3');
  // known() stores keyA, so an invitation with keyA repeats the stored key and one with keyB
  // brings a different one.
  const QString keyA = QString(64, u'a');
  const QString keyB = QString(64, u'b');

  Json invitation(std::optional<int64_t> epoch, const QString& key) const {
    Json out = {{"group_id", "g1"},
                {"group_key", key.toStdString()},
                {"member_pubkeys", {me.toStdString(), admin.toStdString(), member.toStdString()}},
                {"admin_pubkeys", {admin.toStdString()}}};
    // Without an epoch the field is left out altogether, not written as null; the "missing epoch"
    // cases depend on that.
    if (epoch) out["epoch"] = *epoch;
    return out;
  }
  Group known(int64_t epoch) const {
    return Group{.id = QStringLiteral("g1"), .name = QStringLiteral("G"), .creatorPubkey = admin,
                 .adminPubkeys = {admin}, .memberPubkeys = {me, admin, member}, .epoch = epoch, .groupKeyHex = keyA};
  }
};

TEST_F(GroupInvitePolicyTest, RefusesMalformedInvitations) {
  const auto mutate = [&](const char* key, Json value) {
    Json out = invitation(2, keyA);
    // A discarded value serves as the mark for "remove this field", because a JSON null would
    // leave the field present.
    if (value.is_discarded()) out.erase(key); else out[key] = std::move(value);
    return out;
  };
  const struct {
    const char* name;
    Json invitation;
  } cases[] = {
      {"empty group id", mutate("group_id", "")},
      {"numeric group id", mutate("group_id", 7)},
      {"no key", mutate("group_key", Json(Json::value_t::discarded))},
      {"upper-case key", mutate("group_key", std::string(64, 'A'))},
      {"short key", mutate("group_key", std::string(62, 'a'))},
      {"epoch as text", mutate("epoch", "2")},
      {"members not texts", mutate("member_pubkeys", {me.toStdString(), 1})},
      {"admins missing", mutate("admin_pubkeys", Json(Json::value_t::discarded))},
      {"no admins", mutate("admin_pubkeys", Json::array())},
      {"not addressed to me", mutate("member_pubkeys", {admin.toStdString()})},
      {"admin who is not a member", mutate("admin_pubkeys", {admin.toStdString(), QString(64, u'9').toStdString()})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unknown group, sender who is a member and a contact: the conditions under which a
    // well-formed invitation is accepted, so the changed field is what causes the refusal.
    EXPECT_EQ(GroupInvitePolicy::evaluate(nullptr, me, c.invitation, admin, true), GroupInviteDecision::reject);
  }
}

TEST_F(GroupInvitePolicyTest, DecidesBySenderAndEpoch) {
  using enum GroupInviteDecision;
  const Group atThree = known(3);
  const Group atOne = known(1);
  // Same epoch and key as atThree, but without me among the members, so the verdicts that differ
  // come from having left.
  Group leftAtThree = known(3);
  leftAtThree.memberPubkeys.removeAll(me);
  leftAtThree.isKicked = true;
  const QString stranger = QString(64, u'8');
  // Against a group at epoch 3 with keyA, epoch 2 is refused, epoch 3 updates only with keyA, and
  // epoch 4 updates even with keyB. After leaving, the admin's invitation at epoch 3 brings me
  // back, while my own device's is refused even at epoch 4.
  const struct {
    const char* name;
    const Group* known;
    Json invitation;
    QString sender;
    bool contact;
    GroupInviteDecision decision;
  } cases[] = {
      {"new group from a contact who is a member", nullptr, invitation(1, keyA), admin, true, accept},
      {"new group from a non-contact", nullptr, invitation(1, keyA), admin, false, reject},
      {"new group from a contact who is not a member", nullptr, invitation(1, keyA), stranger, true, reject},
      {"new group from my own device", nullptr, invitation(1, keyA), me, false, accept},
      {"older epoch", &atThree, invitation(2, keyA), admin, true, reject},
      {"same epoch, same key", &atThree, invitation(3, keyA), admin, true, update},
      {"same epoch, other key", &atThree, invitation(3, keyB), admin, true, reject},
      {"newer epoch", &atThree, invitation(4, keyB), admin, true, update},
      {"known group, sender not its admin", &atThree, invitation(4, keyB), member, true, reject},
      {"my own device still needs a newer epoch", &atThree, invitation(2, keyB), me, true, reject},
      {"a group I left, from my own device's older copy", &leftAtThree, invitation(3, keyA), me, true, reject},
      {"a group I left, from my own device at a newer epoch", &leftAtThree, invitation(4, keyB), me, true, reject},
      {"a group I left, its admin adds me again", &leftAtThree, invitation(3, keyA), admin, true, update},
      {"missing epoch counts as 1", &atOne, invitation(std::nullopt, keyA), admin, true, update},
      {"missing epoch is older than 3", &atThree, invitation(std::nullopt, keyA), admin, true, reject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GroupInvitePolicy::evaluate(c.known, me, c.invitation, c.sender, c.contact), c.decision);
  }
}

TEST_F(GroupInvitePolicyTest, KnownAdminMustAlsoBeAdminInTheInvitation) {
  Group group = known(1);
  // The stored group now has two admins while the invitation still lists one. Epoch 2 is newer
  // than 1, so only the sender's absence from the invitation's admins can explain the refusal.
  group.adminPubkeys.append(member);
  EXPECT_EQ(GroupInvitePolicy::evaluate(&group, me, invitation(2, keyB), member, true), GroupInviteDecision::reject);
}

}  // namespace
}  // namespace brindamel
