/*
 * Follows a contact card from its JSON text into a web link, back out of it, through parseContact
 * and into the preview shown before adding someone. The fixture creates an account with one device
 * and a signed device list, which card puts into the text. cardFromLink recovers just the card
 * text and parseContact reads the many accepted forms; neither result vouches for the device list,
 * which ContactPreview::build checks against the key.
 */
#include "protocol/contact_card.h"

#include "core/brindamel_ffi.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

class ContactCardTest : public testing::Test {
 protected:
  // The order matters: the list names the account and the device, so both identities must exist
  // before it can be signed with the account's seed.
  void SetUp() override {
    ASSERT_TRUE(ffi.isAvailable()) << ffi.loadError().value_or(QString()).toStdString();
    account = ffi.generateIdentity();
    const BrindamelIdentityData device = ffi.generateIdentity();
    DeviceInfo info;
    info.id = device.publicId;
    info.x = device.x25519PublicHex;
    info.n = QStringLiteral("PC");
    DeviceList list;
    list.a = account.publicId;
    list.v = 1;
    list.d.append(info);
    deviceList = SignedDeviceList::sign(ffi, account.secretSeedHex, list);
  }

  // Name and time are fixed, so the start of the text can be compared literally. Without an invite
  // the card tests a plain contact.
  QString card(const std::optional<QString>& invite = std::nullopt) const {
    return ContactCard::encode(QStringLiteral("Ana"), 1700000000000, *deviceList, invite);
  }

  // URL-safe alphabet without trailing "=", the form the links carry after their marker.
  static QString base64Url(const QString& text) {
    return QString::fromLatin1(
        text.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  }

  BrindamelFFI& ffi = BrindamelFFI::instance();
  BrindamelIdentityData account;
  // Filled at the end of SetUp, since signing needs the generated account. card dereferences it
  // without asking, so it must not be called earlier.
  std::optional<SignedDeviceList> deviceList;
};

TEST_F(ContactCardTest, OwnCardTravelsAsALinkAndReadsBack) {
  const QString invite(32, u'7');
  const QString text = card(invite);
  // Checked as text, so the order of the leading keys is fixed; the next check puts the invite
  // last.
  EXPECT_TRUE(text.startsWith(QStringLiteral(R"({"brindamel":2,"name":"Ana","pts":1700000000000,"dl":{"l":)")));
  EXPECT_TRUE(text.endsWith(QStringLiteral(R"(,"inv":")") + invite + QStringLiteral(R"("})")));

  const QString link = ContactCardLink::toWebLink(text);
  EXPECT_TRUE(link.startsWith(QStringView(kContactLinkBase).toString() + QStringLiteral("#z=")));
  EXPECT_FALSE(link.mid(link.indexOf(QStringLiteral("#z=")) + 3).contains(u'='));
  EXPECT_EQ(ContactCardLink::cardFromLink(link), text);

  // Spaces and line breaks around a pasted link are tolerated.
  const auto parsed = parseContact(QStringLiteral("  ") + link + QStringLiteral("\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key, account.publicId);
  EXPECT_EQ(parsed->name, QStringLiteral("Ana"));
  EXPECT_EQ(parsed->pts, 1700000000000);
  EXPECT_EQ(parsed->inv, invite);
  EXPECT_EQ(parsed->endpoint, std::nullopt);
  // The list must come through with exactly the text it was encoded to, as the preview hands that
  // same text on in deviceListJson.
  EXPECT_EQ(parsed->dl, deviceList->encode());

  // The 64 ones act as the viewer's own account id. They differ from the card's key, so isSelf is
  // false; passing the card's own key further down turns it true.
  const auto preview = ContactPreview::build(ffi, *parsed, QString(64, u'1'), std::nullopt);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->hasVerifiedList);
  ASSERT_EQ(preview->devices.size(), 1);
  EXPECT_EQ(preview->devices[0].n, QStringLiteral("PC"));
  EXPECT_EQ(preview->deviceListJson, deviceList->encode());
  EXPECT_FALSE(preview->isSelf);
  EXPECT_TRUE(ContactPreview::build(ffi, *parsed, account.publicId, std::nullopt)->isSelf);
}

TEST_F(ContactCardTest, ReadsEveryLinkShape) {
  const QString text = card();
  const QString z = ContactCardLink::toWebLink(text);
  // Skips the three characters of "#z=" to get the bare payload, which the cases then put behind
  // other addresses.
  const QString encoded = z.mid(z.indexOf(QStringLiteral("#z=")) + 3);
  const struct {
    const char* name;
    QString link;
    // Whether a card comes out. The host does not matter, but the scheme does, and without a
    // scheme the marker has to stand at the very start.
    bool reads;
  } cases[] = {
      {"web link", z, true},
      {"tracking parameters after &", z + QStringLiteral("&utm_source=x&y=1"), true},
      {"plain http", QStringLiteral("http://example.org/c#z=") + encoded, true},
      {"app scheme", QStringLiteral("brindamel://c#z=") + encoded, true},
      {"marker at the very start", QStringLiteral("#z=") + encoded, true},
      {"uncompressed #c=", QStringLiteral("https://x.org/#c=") + base64Url(text), true},
      {"other scheme", QStringLiteral("ftp://x.org/#z=") + encoded, false},
      {"text before the marker", QStringLiteral("olha: #z=") + encoded, false},
      {"no marker", QStringLiteral("https://x.org/c"), false},
      {"bad base64", QStringLiteral("#z=@@@@"), false},
      {"not deflate", QStringLiteral("#z=") + base64Url(QStringLiteral("not compressed")), false},
      {"not an object", QStringLiteral("#c=") + base64Url(QStringLiteral("[1]")), false},
      {"not UTF-8", QStringLiteral("#c=") + QString::fromLatin1(QByteArray("{\xff}").toBase64(
                                                 QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContactCardLink::cardFromLink(c.link).has_value(), c.reads);
    if (c.reads) {
      // parseContact must take the same link directly, so callers need not unpack it first.
      EXPECT_EQ(parseContact(c.link)->key, account.publicId);
    }
  }
}

TEST_F(ContactCardTest, BoundsLinkAndCardSizes) {
  // 6144 bytes of JSON are exactly 8192 characters of base64url.
  const QString json6144 = QStringLiteral(R"({"x":")") + QString(6144 - 8, u'a') + QStringLiteral(R"("})");
  // Guards the arithmetic: the JSON around the letters takes 8 characters, and 6144 bytes at four
  // characters per three bytes make 8192. One more character must be refused.
  ASSERT_EQ(base64Url(json6144).size(), 8192);
  EXPECT_TRUE(ContactCardLink::cardFromLink(QStringLiteral("#c=") + base64Url(json6144)));
  EXPECT_FALSE(ContactCardLink::cardFromLink(QStringLiteral("#c=") + base64Url(json6144) + u'A'));

  // Gives a card of exactly the requested size in bytes. The repeated letter compresses to very
  // little, so the links stay short and it is the limit on the inflated card, 32768 bytes, that
  // decides.
  const auto cardOf = [](qsizetype bytes) {
    return QStringLiteral(R"({"x":")") + QString(bytes - 8, u'a') + QStringLiteral(R"("})");
  };
  EXPECT_EQ(ContactCardLink::cardFromLink(ContactCardLink::toWebLink(cardOf(32768))), cardOf(32768));
  EXPECT_EQ(ContactCardLink::cardFromLink(ContactCardLink::toWebLink(cardOf(32769))), std::nullopt);
  // A small link that would inflate far beyond the limit is refused without inflating it all.
  EXPECT_EQ(ContactCardLink::cardFromLink(ContactCardLink::toWebLink(cardOf(4 << 20))), std::nullopt);
}

TEST_F(ContactCardTest, ParsesCardsKeysAndAppLinks) {
  const QString key = account.publicId;
  const QString upper = key.toUpper();
  const QString zeroKey(64, u'0');  // of small order: no account can own it
  Json shortCard = Json::parse(card().toStdString());
  // Replaces the list inside an otherwise good card with one whose account is one character short
  // of 64.
  shortCard["dl"]["l"] = R"({"a":")" + std::string(63, 'a') + R"("})";
  Json upperInvite = Json::parse(card().toStdString());
  // Upper-case hex is not accepted for an invite. The check at the end shows that the invite alone
  // is dropped and the card still reads.
  upperInvite["inv"] = std::string(32, 'A');

  const struct {
    const char* name;
    QString text;
    // nullopt means the text must be refused; the two defaulted fields below then go unchecked.
    std::optional<QString> key;
    std::optional<QString> endpoint = std::nullopt;
    // Holds the expected contact name; the field without the underscore labels the case.
    std::optional<QString> name_ = std::nullopt;
  } cases[] = {
      {"bare key", key, key},
      {"bare key keeps its case", upper, upper},
      {"bare key with address", key + QStringLiteral(" @ 10.0.0.2:42424"), key, QStringLiteral("10.0.0.2:42424")},
      {"bare key with a non-hex character", key.left(63) + u'g', std::nullopt},
      {"empty", QStringLiteral("   "), std::nullopt},
      {"key object", QStringLiteral(R"({"key":")") + key + QStringLiteral(R"(","name":"Ana"})"), key, std::nullopt,
       QStringLiteral("Ana")},
      {"pubkey with address and username",
       QStringLiteral(R"({"pubkey":")") + key + QStringLiteral(R"(@1.2.3.4:5","username":"Bia"})"), key,
       QStringLiteral("1.2.3.4:5"), QStringLiteral("Bia")},
      {"given endpoint wins over the address",
       QStringLiteral(R"({"key":")") + key + QStringLiteral(R"(@1.2.3.4:5","endpoint":"e:1"})"), key,
       QStringLiteral("e:1")},
      {"short key object", QStringLiteral(R"({"key":"abc"})"), std::nullopt},
      {"app link", QStringLiteral("brindamel://add?key=") + key + QStringLiteral("&name=Ana%20S"), key, std::nullopt,
       QStringLiteral("Ana S")},
      {"app link with pubkey and address", QStringLiteral("brindamel://add?pubkey=") + key + QStringLiteral("%401.2.3.4:5"),
       key, QStringLiteral("1.2.3.4:5")},
      {"card with a 63-character account", QString::fromStdString(shortCard.dump()), std::nullopt},
      {"small-order bare key", zeroKey, std::nullopt},
      {"small-order key object", QStringLiteral(R"({"key":")") + zeroKey + QStringLiteral(R"("})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseContact(c.text);
    // Stops at a mismatch, because the lines below would otherwise dereference an empty result.
    ASSERT_EQ(parsed.has_value(), c.key.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, *c.key);
    EXPECT_EQ(parsed->endpoint, c.endpoint);
    EXPECT_EQ(parsed->name, c.name_);
    // None of the readable forms in this table carries a time, so it stays zero.
    EXPECT_EQ(parsed->pts, 0);
  }
  const auto upperInviteCard = parseContact(QString::fromStdString(upperInvite.dump()));
  ASSERT_TRUE(upperInviteCard);
  EXPECT_EQ(upperInviteCard->inv, std::nullopt);
}

TEST_F(ContactCardTest, PreviewVerifiesTheListAgainstTheKey) {
  // A pasted upper-case key is previewed in lower case; without a list there are no devices.
  const auto bare = ContactPreview::build(ffi, *parseContact(account.publicId.toUpper()), QString(64, u'1'),
                                          Contact::withKey(account.publicId));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->accountId, account.publicId);
  EXPECT_FALSE(bare->hasVerifiedList);
  EXPECT_TRUE(bare->devices.isEmpty());
  // The contact passed in as already known is handed on in the preview.
  EXPECT_TRUE(bare->existing.has_value());

  // Someone else's valid list under this key does not verify for it.
  const BrindamelIdentityData other = ffi.generateIdentity();
  // Pairs one account's key with a list signed by another. The preview is still built, since the
  // key itself is fine, but it must show neither the devices nor the list text.
  ParsedContact forged{.key = other.publicId, .dl = deviceList->encode()};
  const auto preview = ContactPreview::build(ffi, forged, QString(64, u'1'), std::nullopt);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->hasVerifiedList);
  EXPECT_TRUE(preview->devices.isEmpty());
  EXPECT_EQ(preview->deviceListJson, std::nullopt);

  // The key object form does not check hex; the preview refuses what is no account key.
  EXPECT_EQ(ContactPreview::build(ffi, ParsedContact{.key = QString(64, u'z')}, QString(), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brindamel
