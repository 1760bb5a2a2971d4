// The text a group action's signature covers, checked through the real native library: what a
// relaying member may and may not change without breaking the signature.
#include "core/brindamel_ffi.h"
#include "models/group_action.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindamel {
namespace {

TEST(GroupActionSignature, CoversWhatAReceiverActsOn) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  ASSERT_TRUE(ffi.isAvailable()) << ffi.loadError().value_or(QString()).toStdString();
  const BrindamelIdentityData actor = ffi.generateIdentity();

  GroupAction signed_{.action = QStringLiteral("add_member"),
                      .groupId = QStringLiteral("g1"),
                      .actorPubkey = actor.publicId,
                      .actorPublicId = actor.publicId,
                      .targetPubkey = QString(64, u'3'),
                      .epoch = 4,
                      .newKeys = std::map<QString, QString>{{QString(64, u'3'), QStringLiteral("c1.AAAA")}}};
  signed_.signature = *ffi.signMessage(actor.secretSeedHex, signed_.canonicalData());

  // What travels is the JSON; the receiver reads it back and checks the text it rebuilds.
  const auto verifies = [&](const GroupAction& action) {
    const GroupAction received = GroupAction::fromJson(Json::parse(action.toJson().dump()));
    return ffi.verifySignature(received.actorPubkey, received.canonicalData(), received.signature);
  };
  ASSERT_TRUE(verifies(signed_));

  const struct {
    const char* name;
    std::function<void(GroupAction&)> change;
    bool stillValid;
  } cases[] = {
      {"actorPublicId", [](GroupAction& a) { a.actorPublicId = QStringLiteral("x"); }, true},
      {"epoch", [](GroupAction& a) { a.epoch = 5; }, false},
      {"target", [](GroupAction& a) { a.targetPubkey = QString(64, u'4'); }, false},
      {"name added", [](GroupAction& a) { a.newName = QStringLiteral("n"); }, false},
      {"image added", [](GroupAction& a) { a.newImage = QStringLiteral("QUJD"); }, false},
      {"a rotated key swapped", [](GroupAction& a) { (*a.newKeys)[QString(64, u'3')] = QStringLiteral("c1.BBBB"); }, false},
      {"a member's key added", [](GroupAction& a) { (*a.newKeys)[QString(64, u'5')] = QStringLiteral("c1.CCCC"); }, false},
      {"new keys dropped", [](GroupAction& a) { a.newKeys.reset(); }, false},
      {"new keys emptied", [](GroupAction& a) { a.newKeys->clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupAction changed = signed_;
    c.change(changed);
    EXPECT_EQ(verifies(changed), c.stillValid);
  }

  // Key order on the wire does not matter: the covered text sorts the keys.
  Json reordered = Json::parse(R"({"action":"x","groupId":"g","actorPubkey":"a","epoch":1,)"
                               R"("newKeys":{"b":"2","a":"1"},"signature":""})");
  Json sorted = reordered;
  sorted["newKeys"] = Json::parse(R"({"a":"1","b":"2"})");
  EXPECT_EQ(GroupAction::fromJson(reordered).canonicalData(), GroupAction::fromJson(sorted).canonicalData());
}

}  // namespace
}  // namespace brindamel
