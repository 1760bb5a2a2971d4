#include "protocol/device_keys.h"
#include "protocol/device_list.h"
#include "protocol/key_checks.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

DeviceInfo device(const QString& id, qint64 t, std::optional<qint64> u = std::nullopt) {
  DeviceInfo info;
  info.id = id;
  info.x = QString(64, u'e');
  info.t = t;
  info.u = u;
  return info;
}

QString key(char c) { return QString(64, QChar::fromLatin1(c)); }

TEST(DeviceInfo, ReadsDefaultsAndWritesInOrder) {
  const auto minimal = DeviceInfo::fromJson(Json::parse(R"({"x":"xx","id":"ii"})"));
  EXPECT_EQ(minimal.n, QStringLiteral("Dispositivo"));
  EXPECT_EQ(minimal.t, 0);
  EXPECT_TRUE(minimal.r.isEmpty());
  EXPECT_FALSE(minimal.u);
  EXPECT_EQ(toJsonText(minimal.toJson()),
            QStringLiteral(R"({"id":"ii","x":"xx","n":"Dispositivo","t":0})"));

  const auto full = DeviceInfo::fromJson(Json::parse(
      R"({"id":"ii","x":"xx","n":"Note","t":5,"u":7,"r":[{"u":"https://a.ex"},{"u":"https://a.ex","t":"k"},)"
      R"({"u":"ftp://bad"},{"u":"https://b.ex"},{"u":"https://c.ex"},{"u":"https://d.ex"}]})"));
  EXPECT_EQ(toJsonText(full.toJson()),
            QStringLiteral(R"({"id":"ii","x":"xx","n":"Note","t":5,"r":[{"u":"https://a.ex"},)"
                           R"({"u":"https://b.ex"},{"u":"https://c.ex"}],"u":7})"));

  for (const char* u : {R"("7")", "7.5"}) {
    SCOPED_TRACE(u);
    const auto text = std::string(R"({"id":"i","x":"x","u":)") + u + "}";
    EXPECT_FALSE(DeviceInfo::fromJson(Json::parse(text)).u);
  }
  for (const char* bad : {R"({"x":"x"})", R"({"id":"i","x":"x","n":3})", R"({"id":"i","x":"x","t":"1"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DeviceInfo::fromJson(Json::parse(bad)), InvalidArgumentError);
  }
  const RelayRef local(QStringLiteral("http://127.0.0.1:8080"));
  EXPECT_EQ(minimal.effectiveRelays(local), QList<RelayRef>{local});
}

TEST(DeviceList, JsonRoundTripAndLookups) {
  const QString text = QStringLiteral(
      R"({"a":"acc","v":3,"d":[{"id":"d1","x":"k","n":"A","t":1},{"id":"d2","x":"k","n":"B","t":2}],)"
      R"("r":["d1"],"t":9})");
  const auto list = DeviceList::fromJson(*parseJsonObject(text));
  EXPECT_EQ(toJsonText(list.toJson()), text);
  EXPECT_EQ(list.byId(QStringLiteral("d1")), nullptr) << "revoked, though still listed";
  ASSERT_NE(list.byX25519(QStringLiteral("k")), nullptr);
  EXPECT_EQ(list.byX25519(QStringLiteral("k"))->id, QStringLiteral("d2"));
  EXPECT_EQ(toJsonText(DeviceList::fromJson(Json::parse(R"({"a":"a","v":0,"d":[]})")).toJson()),
            QStringLiteral(R"({"a":"a","v":0,"d":[],"r":[],"t":0})"));
  EXPECT_THROW(DeviceList::fromJson(Json::parse(R"({"a":"a","v":1.5,"d":[]})")), InvalidArgumentError);
  EXPECT_THROW(DeviceList::fromJson(Json::parse(R"({"a":"a","v":1,"d":[],"r":[1]})")), InvalidArgumentError);
}

TEST(DeviceList, AddsReplacesAndRefusesDevices) {
  DeviceList list{QStringLiteral("acc"), 0, {}, {}, 0};
  for (int i = 0; i < 5; ++i) list = list.withDevice(device(QString::number(i), i));
  // Replacing one of the five is allowed and moves it to the end.
  const DeviceList replaced = list.withDevice(device(QStringLiteral("1"), 100));
  EXPECT_EQ(replaced.d.size(), 5);
  EXPECT_EQ(replaced.d.last().t, 100);
  EXPECT_GT(replaced.v, list.v);
  try {
    list.withDevice(device(QStringLiteral("6"), 0));
    ADD_FAILURE() << "a sixth device was admitted";
  } catch (const WrongStateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Limite de 5 dispositivos por conta atingido"));
  }
  const DeviceList revoked = list.withoutDevice(QStringLiteral("2"));
  EXPECT_EQ(revoked.r, QStringList{QStringLiteral("2")});
  EXPECT_EQ(revoked.d.size(), 4);
  try {
    revoked.withDevice(device(QStringLiteral("2"), 0));
    ADD_FAILURE() << "a revoked device came back";
  } catch (const WrongStateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Este dispositivo foi revogado e não pode voltar à conta"));
  }
  EXPECT_EQ(revoked.withoutDevice(QStringLiteral("2")).r.size(), 1);

  const qint64 ahead = QDateTime::currentSecsSinceEpoch() + 100000;
  EXPECT_EQ(nextDeviceListVersion(ahead), ahead + 1);
  EXPECT_GE(nextDeviceListVersion(0), QDateTime::currentSecsSinceEpoch());
}

TEST(DeviceList, MergesTwoViews) {
  const DeviceList mine{QStringLiteral("acc"), 10,
                        {device(QStringLiteral("a"), 1), device(QStringLiteral("b"), 1, 50),
                         device(QStringLiteral("gone"), 1)},
                        {QStringLiteral("x")}, 0};
  const DeviceList theirs{QStringLiteral("acc"), 5000000000,
                          {device(QStringLiteral("b"), 1, 40), device(QStringLiteral("a"), 9),
                           device(QStringLiteral("c"), 1), device(QStringLiteral("x"), 99)},
                          {QStringLiteral("gone")}, 0};
  const DeviceList merged = mine.mergedWith(theirs);
  QStringList ids;
  for (const auto& d : merged.d) ids << d.id;
  EXPECT_EQ(ids, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
  EXPECT_EQ(merged.d[0].t, 9) << "the later change wins";
  EXPECT_EQ(merged.d[1].u, 50) << "an earlier change does not";
  EXPECT_EQ(merged.r, (QStringList{QStringLiteral("x"), QStringLiteral("gone")}));
  EXPECT_EQ(merged.v, 5000000001);
  EXPECT_TRUE(merged.includes(mine));
  EXPECT_TRUE(merged.includes(theirs));
  EXPECT_FALSE(mine.includes(theirs));
  EXPECT_THROW(mine.mergedWith(DeviceList{QStringLiteral("other"), 0, {}, {}, 0}),
               InvalidArgumentError);
}

class SignedDeviceListTest : public ::testing::Test {
protected:
  BrindamelFFI& ffi = BrindamelFFI::instance();
  BrindamelIdentityData account = ffi.generateIdentity();
  DeviceKeys keys = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed());

  DeviceList listWith(const QString& x) const {
    DeviceInfo info;
    info.id = keys.deviceId;
    info.x = x;
    return DeviceList{account.publicId, 0, {}, {}, 0}.withDevice(info);
  }
};

TEST_F(SignedDeviceListTest, VerifiesTheTextAsSigned) {
  const auto signedList = SignedDeviceList::sign(ffi, account.secretSeedHex, listWith(keys.x25519PublicHex));
  const auto back = SignedDeviceList::verifyString(ffi, signedList.encode(), account.publicId);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->l(), signedList.l());
  EXPECT_EQ(back->list(), signedList.list());
  EXPECT_TRUE(SignedDeviceList::verify(ffi, signedList.toJson(), std::nullopt));

  // The same list re-encoded with spaces no longer verifies.
  Json reencoded = signedList.toJson();
  reencoded["l"] = parseJsonObject(signedList.l())->dump(1);
  EXPECT_FALSE(SignedDeviceList::verify(ffi, reencoded, std::nullopt));
  EXPECT_FALSE(SignedDeviceList::verifyString(ffi, signedList.encode(), key('1')));
  EXPECT_FALSE(SignedDeviceList::verifyString(ffi, QString(), std::nullopt));
  EXPECT_FALSE(SignedDeviceList::verifyString(ffi, QStringLiteral("[]"), std::nullopt));

  // A device X25519 key of small order is refused even under a valid signature.
  const auto weak = SignedDeviceList::sign(ffi, account.secretSeedHex, listWith(key('0')));
  EXPECT_FALSE(SignedDeviceList::verifyString(ffi, weak.encode(), std::nullopt));

  try {
    SignedDeviceList::sign(ffi, QStringLiteral("zz"), listWith(keys.x25519PublicHex));
    ADD_FAILURE();
  } catch (const WrongStateError& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Falha ao assinar a lista de dispositivos"));
  }
}

TEST_F(SignedDeviceListTest, RefusesListsLargerThanAnAccountBuilds) {
  const DeviceList one = listWith(keys.x25519PublicHex);
  const auto withDevices = [&](int count) {
    DeviceList list = one;
    for (int i = 1; i < count; ++i) {
      DeviceInfo extra = list.d.first();
      extra.id = DeviceKeys::fromSeed(ffi, DeviceKeys::newSeed()).deviceId;
      list.d.append(extra);
    }
    return list;
  };
  const auto withRevoked = [&](int count) {
    DeviceList list = one;
    for (int i = 0; i < count; ++i) list.r.append(QString::number(i));
    return list;
  };
  const struct {
    const char* name;
    DeviceList list;
    bool verifies;
  } cases[] = {{"five devices", withDevices(kMaxDevices), true},
               {"six devices", withDevices(kMaxDevices + 1), false},
               {"forty devices", withDevices(40), false},
               {"revoked at the bound", withRevoked(kMaxRevokedDevices), true},
               {"revoked past the bound", withRevoked(kMaxRevokedDevices + 1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signedList = SignedDeviceList::sign(ffi, account.secretSeedHex, c.list);
    EXPECT_EQ(SignedDeviceList::verifyString(ffi, signedList.encode(), account.publicId).has_value(),
              c.verifies);
  }
}

TEST_F(SignedDeviceListTest, SupersedesByVersionThenSignature) {
  const DeviceList base = listWith(keys.x25519PublicHex);
  DeviceList older = base;
  older.v = 10;
  DeviceList newer = base;
  newer.v = 11;
  DeviceList twin = base;
  twin.v = 10;
  twin.t = 1;
  const auto a = SignedDeviceList::sign(ffi, account.secretSeedHex, older);
  const auto b = SignedDeviceList::sign(ffi, account.secretSeedHex, newer);
  const auto c = SignedDeviceList::sign(ffi, account.secretSeedHex, twin);
  EXPECT_TRUE(a.supersedes(std::nullopt));
  EXPECT_TRUE(b.supersedes(a));
  EXPECT_FALSE(a.supersedes(b));
  EXPECT_FALSE(a.supersedes(a));
  EXPECT_EQ(a.supersedes(c), a.s() > c.s());
  EXPECT_NE(a.supersedes(c), c.supersedes(a));
}

TEST(DeviceKeys, ComeFromTheSeed) {
  BrindamelFFI& ffi = BrindamelFFI::instance();
  const QString seed = DeviceKeys::newSeed();
  EXPECT_EQ(seed.size(), 64);
  EXPECT_NE(seed, DeviceKeys::newSeed());
  const auto keys = DeviceKeys::fromSeed(ffi, seed);
  EXPECT_EQ(keys.deviceId, ffi.importIdentity(seed)->publicId);
  EXPECT_THROW(DeviceKeys::fromSeed(ffi, QStringLiteral("abc")), WrongStateError);
}

TEST(KeyChecks, SmallOrderKeysInEveryEncoding) {
  const char* smallOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ECFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
  };
  for (const char* hex : smallOrder) {
    SCOPED_TRACE(hex);
    EXPECT_TRUE(isSmallOrderKey(QString::fromLatin1(hex)));
    EXPECT_FALSE(isAcceptablePublicKey(QString::fromLatin1(hex)));
  }
  const auto identity = BrindamelFFI::instance().generateIdentity();
  EXPECT_TRUE(isAcceptablePublicKey(identity.publicId));
  EXPECT_TRUE(isAcceptablePublicKey(identity.x25519PublicHex));
  EXPECT_FALSE(isAcceptablePublicKey(identity.publicId.toUpper()));
  EXPECT_FALSE(isSmallOrderKey(QStringLiteral("00")));
}

}  // namespace
}  // namespace brindamel
