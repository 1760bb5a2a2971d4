/*
 * Checks the sealed envelope from both ends: what seal writes can be opened by the addressed
 * device, and open refuses an envelope that breaks one of its rules. The fixture makes two
 * accounts, alice sending and bob receiving, with two devices each. For the refusals, validParts
 * describes a good envelope, a case changes it, and build signs and encrypts the result, so the
 * envelope is still well made apart from the chosen defect.
 */
#include "protocol/sealed_envelope.h"

#include "brindamel_labels.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindamel {
namespace {

// One account with the secrets of both devices at hand, so that a test can sign or receive as
// either of them.
struct Account {
  BrindamelIdentityData identity;
  DeviceKeys device;
  DeviceKeys other;  // a second device of the same account
  SignedDeviceList list;
};

// Adds both devices before any revocation and signs last, so a list that revokes the first device
// still carries a valid account signature.
Account makeAccount(BrindamelFFI& ffi, bool revokeFirstDevice = false) {
  const auto identity = ffi.generateIdentity();
  const auto device = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed());
  const auto other = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed());
  DeviceList list{identity.publicId, 0, {}, {}, 0};
  for (const DeviceKeys* keys : {&device, &other}) {
    DeviceInfo info;
    info.id = keys->deviceId;
    info.x = keys->x25519PublicHex;
    // withDevice hands back the extended list, so the result has to be assigned or the device is
    // lost.
    list = list.withDevice(info);
  }
  if (revokeFirstDevice) list = list.withoutDevice(device.deviceId);
  return {identity, device, other, SignedDeviceList::sign(ffi, identity.secretSeedHex, list)};
}

class SealedEnvelopeTest : public ::testing::Test {
protected:
  // Must stay above alice and bob: members are initialised in declaration order, and makeAccount
  // already uses it.
  BrindamelFFI& ffi = BrindamelFFI::instance();
  Account alice = makeAccount(ffi);
  Account bob = makeAccount(ffi);
  Json payload = Json::parse(R"({"type":"chat","text":"olá"})");

  // An envelope built by hand, so that one rule at a time can be broken.
  struct Parts {
    Json body;
    // build takes just "v" and "dl" from here; "b" and "s" are computed, so setting them in a case
    // would have no effect.
    Json outer;
    QString signingSeed;
    QString encryptTo;
    // How "b" travels; the signature always covers the compact text.
    std::function<QString(const Json&)> encodeBody = [](const Json& b) { return toJsonText(b); };
  };
  // A message from alice's first device to bob's first device. The pad is a fixed eight characters
  // instead of a computed filler, and the baseline check shows that open accepts it.
  Parts validParts() const {
    Parts parts;
    parts.body = Json{{"fa", alice.identity.publicId.toStdString()},
                      {"fd", alice.device.deviceId.toStdString()},
                      {"td", bob.device.x25519PublicHex.toStdString()},
                      {"ts", 1700000000000},
                      {"n", std::string(24, 'a')},
                      {"p", payload},
                      {"pad", "xxxxxxxx"}};
    parts.outer = Json{{"v", 2}, {"dl", alice.list.toJson()}};
    parts.signingSeed = alice.device.seedHex;
    parts.encryptTo = bob.device.x25519PublicHex;
    return parts;
  }
  // Signs the label followed by the compact body, then places the body as encodeBody wrote it.
  // With the default encoder both texts are the same; a case that swaps the encoder makes them
  // differ while the signature itself stays genuine.
  QString build(const Parts& parts) {
    const QString b = parts.encodeBody(parts.body);
    const QString label = QString::fromUtf8(labels::kEnvelope.data(), qsizetype(labels::kEnvelope.size()));
    Json outer = Json::object();
    outer["v"] = parts.outer["v"];
    outer["b"] = b.toStdString();
    outer["s"] = ffi.signMessage(parts.signingSeed, label + toJsonText(parts.body))->toStdString();
    outer["dl"] = parts.outer["dl"];
    return *ffi.encrypt(parts.encryptTo, toJsonText(outer));
  }
};

TEST_F(SealedEnvelopeTest, SealsAndOpens) {
  const Json bundle = Json::parse(R"({"i":1,"k":"kk","s":"ss"})");
  const auto envelope = SecureEnvelope::seal(ffi, alice.identity.publicId, alice.device, alice.list,
                                             payload, bob.device.x25519PublicHex, bundle);
  ASSERT_TRUE(envelope);
  const auto opened = SecureEnvelope::open(ffi, bob.device, *envelope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->fa, alice.identity.publicId);
  EXPECT_EQ(opened->device.id, alice.device.deviceId);
  EXPECT_EQ(opened->deviceList.l(), alice.list.l());
  EXPECT_EQ(opened->p, payload);
  EXPECT_EQ(opened->n.size(), 24);
  EXPECT_EQ(opened->pk, bundle);

  // The body is padded to the next multiple of 128, never by fewer than 8 characters.
  const auto outer = parseJsonObject(*ffi.decrypt(bob.device.x25519SecretHex, *envelope));
  // "b" is a JSON text inside the outer object, not a nested object, so it takes a second parse.
  // Its size as a string is what the padding check measures.
  const QString b = *jsonText((*outer)["b"]);
  Json body = *parseJsonObject(b);
  const auto keysOf = [](const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  };
  // Compared as ordered vectors, so this fixes the order in which the keys are written as well as
  // their names.
  EXPECT_EQ(keysOf(*outer), (std::vector<std::string>{"v", "b", "s", "dl", "pk"}));
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"fa", "fd", "td", "ts", "n", "p", "pad"}));
  const std::string pad = body["pad"].get<std::string>();
  // The filler is computed from the body with an empty pad. If that were 300 characters, 84 more
  // would bring it to 384, three times 128.
  body["pad"] = "";
  EXPECT_EQ(b.size(), toJsonText(body).size() + SecureEnvelope::fillerLength(toJsonText(body).size()));
  EXPECT_EQ(pad.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);

  // Sealing the same payload again must give a different envelope with a fresh "n". No bundle is
  // passed this time, so "pk" has to be absent.
  const auto again = SecureEnvelope::seal(ffi, alice.identity.publicId, alice.device, alice.list,
                                          payload, bob.device.x25519PublicHex);
  EXPECT_NE(again, envelope);
  const auto reopened = SecureEnvelope::open(ffi, bob.device, *again);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->n, opened->n);
  EXPECT_FALSE(reopened->pk);
}

TEST_F(SealedEnvelopeTest, FillerLengths) {
  // A length already on a multiple gets a whole further block: 128 gives 128. At 125 just three
  // characters are missing, so the floor of eight applies and the total is 133, off the multiple.
  const std::pair<int, int> cases[] = {{100, 28}, {128, 128}, {125, 8}, {120, 8}, {0, 128}, {129, 127}};
  for (const auto& [length, filler] : cases) {
    SCOPED_TRACE(length);
    EXPECT_EQ(SecureEnvelope::fillerLength(length), filler);
  }
}

TEST_F(SealedEnvelopeTest, RefusesEachBrokenRule) {
  // Without this baseline the refusals below would prove nothing, since a faulty fixture would be
  // refused too.
  EXPECT_TRUE(SecureEnvelope::open(ffi, bob.device, build(validParts()))) << "the fixture itself";

  const Account revoked = makeAccount(ffi, /*revokeFirstDevice=*/true);
  const struct {
    const char* name;
    std::function<void(Parts&)> breakIt;
  } cases[] = {
      {"sealed to another device", [&](Parts& p) { p.encryptTo = bob.other.x25519PublicHex; }},
      {"version 1", [](Parts& p) { p.outer["v"] = 1; }},
      {"list as a text", [&](Parts& p) { p.outer["dl"] = alice.list.encode().toStdString(); }},
      {"list of another account", [&](Parts& p) { p.outer["dl"] = bob.list.toJson(); }},
      {"addressed to another device of the account",
       [&](Parts& p) { p.body["td"] = bob.other.x25519PublicHex.toStdString(); }},
      {"sending device revoked by its own list",
       [&](Parts& p) {
         // Account, device, list and signing seed change together, so that they agree with each
         // other and the revocation is what remains to be refused.
         p.body["fa"] = revoked.identity.publicId.toStdString();
         p.body["fd"] = revoked.device.deviceId.toStdString();
         p.outer["dl"] = revoked.list.toJson();
         p.signingSeed = revoked.device.seedHex;
       }},
      {"signed by another device", [&](Parts& p) { p.signingSeed = alice.other.seedHex; }},
      {"body re-encoded after signing",
       [](Parts& p) {
         // dump(1) adds line breaks and indentation: the same JSON value, but not the text that
         // was signed. open must therefore check the signature against the text received.
         p.encodeBody = [](const Json& b) { return QString::fromStdString(b.dump(1)); };
       }},
      {"payload not an object", [](Parts& p) { p.body["p"] = "texto"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh parts for each case, so that one defect does not carry over into the next.
    Parts parts = validParts();
    c.breakIt(parts);
    EXPECT_FALSE(SecureEnvelope::open(ffi, bob.device, build(parts)));
  }
  // This one decrypts properly but holds no JSON; the next is not a usable ciphertext. Both must
  // give an empty result.
  EXPECT_FALSE(SecureEnvelope::open(ffi, bob.device, *ffi.encrypt(bob.device.x25519PublicHex, QStringLiteral("não é JSON"))));
  EXPECT_FALSE(SecureEnvelope::open(ffi, bob.device, QStringLiteral("c1.AAAA")));
}

}  // namespace
}  // namespace brindamel
