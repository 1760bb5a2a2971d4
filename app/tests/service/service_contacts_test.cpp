// The address book, contact cards, account set-up, message requests and blocking.
#include "service_fixture.h"

#include "models/group.h"
#include "models/time_point.h"
#include "protocol/invite_token.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"

namespace brindamel::testing {
namespace {

Message textMessage(const QString& id, const QString& conversation, qint64 atMs) {
  return Message(id, conversation, conversation, QStringLiteral("oi"), fromMillis(atMs), /*isMine=*/false,
                 MessageStatus::read);
}

TEST_F(ServiceTest, AddingAContactKeepsWhatIsNewer) {
  startService();
  BrindamelServiceContacts& book = service->addressBook();
  OtherAccount other;
  const QString key = other.account();
  const QString oldList = other.signedList->encode();
  other.list.v += 1;
  other.resign();
  service->deviceListCache.insert(key, *other.signedList);

  ContactAddOptions first;
  first.deviceListJson = oldList;
  first.profileTs = now();
  first.inviteToken = InviteToken::generate();
  book.addContact(key, QStringLiteral("Ana"), key, first);
  ASSERT_TRUE(service->contactsByKey.contains(key));
  EXPECT_EQ(service->contactsByKey[key].deviceListJson, other.signedList->encode()) << "an older given list";
  EXPECT_EQ(service->contactsByKey[key].inviteToken, first.inviteToken);
  EXPECT_EQ(service->conversationsByKey[key].name, QStringLiteral("Ana"));

  // A card without a profile time changes neither the name nor, once a presence key is known,
  // the invite token.
  service->requests()._applyContactPresenceKey(key, Json(std::string(64, 'c')));
  EXPECT_FALSE(service->contactsByKey[key].inviteToken);
  ContactAddOptions later;
  later.inviteToken = InviteToken::generate();
  book.addContact(key, QStringLiteral("Outro nome"), key, later);
  EXPECT_EQ(service->contactsByKey[key].displayName(), QStringLiteral("Ana"));
  EXPECT_FALSE(service->contactsByKey[key].inviteToken);

  // A list made for another account is never taken.
  OtherAccount stranger;
  ContactAddOptions foreign;
  foreign.deviceListJson = stranger.signedList->encode();
  book.addContact(QString(64, QLatin1Char('d')), QStringLiteral("D"), QString(64, QLatin1Char('d')), foreign);
  EXPECT_FALSE(service->contactsByKey[QString(64, QLatin1Char('d'))].deviceListJson);
}

TEST_F(ServiceTest, DeletingConversationsLeavesTombstones) {
  startService();
  const qint64 t = now();
  const QString saved = QStringLiteral("saved_messages");
  service->persistence()._addLoadedMessages(saved, {textMessage(QStringLiteral("m1"), saved, t - 1000),
                                                    textMessage(QStringLiteral("m2"), saved, t + 1000)});
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Grupo");
  service->groupsById.insert(group.id, group);
  service->persistence()._ensureGroupConversation(group);

  service->addressBook()._applyConversationDelete({saved, QStringLiteral("group_g1")}, t);
  ASSERT_TRUE(service->conversationsByKey.contains(saved));
  QStringList left;
  for (const Message& m : service->conversationsByKey[saved].messages) left << m.id;
  EXPECT_EQ(left, QStringList{QStringLiteral("m2")});
  EXPECT_FALSE(service->groupsById.contains(QStringLiteral("g1")));
  EXPECT_FALSE(service->conversationsByKey.contains(QStringLiteral("group_g1")));
  EXPECT_EQ(service->deletedConversations.value(saved), t);

  // An older deletion arriving from another device keeps the later tombstone.
  service->addressBook()._applyConversationDelete({saved}, t - 5000);
  EXPECT_EQ(service->deletedConversations.value(saved), t);
}

TEST_F(ServiceTest, RecoveryInputAndPreviews) {
  startService();
  BrindamelServiceContactCard& card = service->contactCard();
  const QString phrase = card.getMyRecoveryPhrase();
  ASSERT_EQ(phrase.split(QLatin1Char(' ')).size(), 32);
  const std::optional<QString> seed = card._seedFromRecoveryInput(phrase);
  ASSERT_TRUE(seed);
  EXPECT_EQ(*seed, service->identity->secretSeedHex);
  QString messy = QStringLiteral("  ") + phrase.toUpper();
  messy.replace(QLatin1Char(' '), QStringLiteral("\t  "));
  EXPECT_EQ(card._seedFromRecoveryInput(messy), seed);
  EXPECT_EQ(card._seedFromRecoveryInput(seed->left(63)), std::nullopt);
  EXPECT_EQ(card._seedFromRecoveryInput(*seed), seed);

  OtherAccount other;
  struct Case {
    const char* name;
    QString text;
    bool previewed;
  };
  const std::vector<Case> cases = {
      {"bare key", other.account(), true},
      {"upper-case key", other.account().toUpper(), true},
      {"not hex", QString(64, QLatin1Char('z')), false},
      {"63 characters", other.account().left(63), false},
      {"noise", QStringLiteral("olá"), false},
  };
  for (const Case& c : cases) {
    const std::optional<ContactPreview> preview = card.previewContact(c.text);
    EXPECT_EQ(preview.has_value(), c.previewed) << c.name;
    if (preview) {
      EXPECT_EQ(preview->accountId, other.account()) << c.name;
    }
  }

  // My own link carries my list and token and previews as me.
  const std::optional<QString> link = card.getMyContactLink();
  ASSERT_TRUE(link);
  const std::optional<ContactPreview> me = card.previewContact(*link);
  ASSERT_TRUE(me);
  EXPECT_TRUE(me->isSelf);
  EXPECT_TRUE(me->hasVerifiedList);
  EXPECT_EQ(me->inv, service->inviteToken);
}

TEST_F(ServiceTest, RestoringAnAccountOfAnotherProfileChangesNothing) {
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->needsSetup);
  const BrindamelIdentityData elsewhere = BrindamelFFI::instance().generateIdentity();
  const QString phrase = BrindamelFFI::instance().seedToMnemonic(elsewhere.secretSeedHex);
  service->contactCard().setOtherProfileCheckForTesting([&](const QString& key) { return key == elsewhere.publicId; });
  EXPECT_EQ(errorOf(service->contactCard().setupRestoreAccount(phrase, QStringLiteral("X"))),
            AccountAlreadyHereError().message());
  EXPECT_TRUE(service->needsSetup);
  EXPECT_FALSE(service->identity);
  EXPECT_FALSE(await(service->contactCard().setupRestoreAccount(QStringLiteral("palavra errada"), QString())));

  service->contactCard().setOtherProfileCheckForTesting([](const QString&) { return false; });
  EXPECT_TRUE(await(service->contactCard().setupRestoreAccount(phrase, QStringLiteral(" Bia "))));
  EXPECT_EQ(service->accountKey(), elsewhere.publicId);
  EXPECT_TRUE(service->phraseConfirmed);
  EXPECT_EQ(service->username, QStringLiteral("Bia"));
}

TEST_F(ServiceTest, StrangersNeedATicket) {
  startService();
  BrindamelServiceRequests& requests = service->requests();
  const QString token = *service->inviteToken;
  const QString stranger = QString(64, QLatin1Char('e'));
  const QString member = QString(64, QLatin1Char('f'));
  Group group;
  group.id = QStringLiteral("g");
  group.memberPubkeys = {service->accountKey(), member};
  service->groupsById.insert(group.id, group);

  EXPECT_TRUE(requests._strangerMayWrite(stranger, Json(toUtf8(token)), false)) << "current token";
  EXPECT_FALSE(requests._strangerMayWrite(stranger, Json(), false)) << "no ticket";
  EXPECT_TRUE(requests._strangerMayWrite(member, Json(), false)) << "group in common";
  requests.resetMyContactLink();
  EXPECT_FALSE(requests._strangerMayWrite(stranger, Json(toUtf8(token)), false)) << "old token";
  ASSERT_TRUE(requests._admitStrangerMessage(stranger, std::nullopt, QStringLiteral("Eva\tX"), 1));
  EXPECT_EQ(requests._strangerName(stranger), QStringLiteral("~Eva X"));
  requests.setContactsOnly(true);
  EXPECT_FALSE(requests._strangerMayWrite(member, Json(toUtf8(*service->inviteToken)), false)) << "contacts only";
  EXPECT_TRUE(requests._strangerMayWrite(stranger, Json(), false)) << "pending request";

  // The 101st distinct stranger finds no room; one with a request still does.
  for (int i = 0; service->requestsByAccount.size() < BrindamelServiceRequests::kMaxRequests; ++i) {
    ASSERT_TRUE(requests._admitStrangerMessage(QString::number(i).rightJustified(64, QLatin1Char('0')), std::nullopt,
                                               std::nullopt, 0));
  }
  EXPECT_FALSE(requests._admitStrangerMessage(member, std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(requests._admitStrangerMessage(stranger, std::nullopt, std::nullopt, 0));
}

TEST_F(ServiceTest, BlockingAContactRotatesThePresenceKey) {
  startService();
  BrindamelServiceRequests& requests = service->requests();
  OtherAccount other;
  ContactAddOptions options;
  options.deviceListJson = other.signedList->encode();
  service->addressBook().addContact(other.account(), QStringLiteral("Ana"), other.account(), options);
  const std::optional<QString> before = service->presenceKey;
  ASSERT_TRUE(before);
  requests.blockAccount(other.account());
  EXPECT_TRUE(requests.isBlocked(other.account()));
  EXPECT_NE(service->presenceKey, before);
  EXPECT_TRUE(service->contactsByKey.contains(other.account())) << "a blocked contact stays a contact";
  const std::optional<QString> rotated = service->presenceKey;
  requests.blockAccount(other.account());
  EXPECT_EQ(service->presenceKey, rotated) << "blocking twice";

  // A requester's conversation goes with the block.
  const QString stranger = QString(64, QLatin1Char('e'));
  service->persistence()._addLoadedMessages(stranger, {textMessage(QStringLiteral("s1"), stranger, now())});
  ASSERT_TRUE(requests._admitStrangerMessage(stranger, std::nullopt, QStringLiteral("Eva"), 1));
  EXPECT_EQ(requests.messageRequests().size(), 1);
  requests.blockAccount(stranger);
  EXPECT_FALSE(service->conversationsByKey.contains(stranger));
  EXPECT_FALSE(service->requestsByAccount.contains(stranger));
  EXPECT_EQ(service->presenceKey, rotated);
}

TEST_F(ServiceTest, ANewPresenceKeyGoesToTheOtherUnblockedContactsOnly) {
  startService();
  BrindamelServiceRequests& requests = service->requests();
  OtherAccount blockedNow, blockedBefore, friendly;
  for (const OtherAccount* other : {&blockedNow, &blockedBefore, &friendly}) {
    ContactAddOptions options;
    options.deviceListJson = other->signedList->encode();
    service->addressBook().addContact(other->account(), QStringLiteral("Contato"), other->account(), options);
  }
  requests.blockAccount(blockedBefore.account());
  for (const OtherAccount* other : {&blockedNow, &blockedBefore, &friendly}) inbox(other->device);

  requests.blockAccount(blockedNow.account());
  const auto profiles = [&](const OtherAccount& other) {
    std::vector<Json> found;
    for (const OpenedPacket& packet : inbox(other.device)) {
      if (packet.p.value("type", std::string()) == "profile") found.push_back(packet.p);
    }
    return found;
  };
  const std::vector<Json> told = profiles(friendly);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].value("pk", std::string()), toUtf8(*service->presenceKey));
  EXPECT_TRUE(profiles(blockedNow).empty());
  EXPECT_TRUE(profiles(blockedBefore).empty());
}

TEST_F(ServiceTest, ARefusedEnvelopeStaysRefusedAfterAnUnblock) {
  startService();
  BrindamelServiceRequests& requests = service->requests();
  OtherAccount other;
  ContactAddOptions options;
  options.deviceListJson = other.signedList->encode();
  service->addressBook().addContact(other.account(), QStringLiteral("Ana"), other.account(), options);
  const QString me = service->deviceKeys->x25519PublicHex;
  auto chat = [&](const char* id, const char* text) {
    return other.seal(Json{{"type", "chat"}, {"payload", toJsonText(Json{{"message_id", id}, {"text", text}}).toStdString()}}, me);
  };
  auto texts = [&] {
    waitUntil([&] { return service->backgroundTasksForTesting() == 0; });
    QStringList list;
    for (const Message& m : service->conversationsByKey.value(other.account()).messages) list << m.content;
    return list;
  };

  requests.blockAccount(other.account());
  const QString refused = chat("m1", "bloqueado");
  // Refused on the direct path, the sender falls back to its relays and outbox with the same
  // envelope; that copy may arrive after the unblock.
  EXPECT_FALSE(service->protocol()._onSecurePacket(QStringLiteral("10.0.0.7"), refused));
  EXPECT_FALSE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), refused));
  requests.unblockAccount(other.account());
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), refused)) << "settled as a replay";
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), chat("m2", "liberado")));
  EXPECT_EQ(texts(), QStringList{QStringLiteral("liberado")});
}

TEST_F(ServiceTest, InviteSettingsAndPresenceKeysConvergeByTime) {
  startService();
  BrindamelServiceRequests& requests = service->requests();
  service->inviteTs = 100;
  service->inviteToken = QString(32, QLatin1Char('5'));
  service->contactsOnly = false;
  service->contactsOnlyTs = 100;
  struct Case {
    const char* name;
    Json record;
    QString token;
    bool contactsOnly;
  };
  const QString low(32, QLatin1Char('1')), high(32, QLatin1Char('9'));
  const std::vector<Case> cases = {
      {"older token and flag", Json{{"k", toUtf8(high)}, {"ts", 99}, {"co", true}, {"cots", 99}}, QString(32, QLatin1Char('5')), false},
      {"same time, smaller token", Json{{"k", toUtf8(low)}, {"ts", 100}}, QString(32, QLatin1Char('5')), false},
      {"same time, larger token", Json{{"k", toUtf8(high)}, {"ts", 100}}, high, false},
      {"a later flag", Json{{"co", true}, {"cots", 101}}, high, true},
      {"a mistyped time", Json{{"k", toUtf8(low)}, {"ts", "200"}, {"co", false}, {"cots", 300.5}}, high, true},
  };
  for (const Case& c : cases) {
    requests._adoptInviteSettings(c.record);
    EXPECT_EQ(service->inviteToken, c.token) << c.name;
    EXPECT_EQ(service->contactsOnly, c.contactsOnly) << c.name;
  }

  service->presenceKey = QString(64, QLatin1Char('5'));
  service->presenceKeyTs = 100;
  requests._adoptPresenceKey(Json(std::string(64, '1')), Json(100));
  EXPECT_EQ(service->presenceKey, QString(64, QLatin1Char('5')));
  requests._adoptPresenceKey(Json(std::string(64, 'A')), Json(200));
  EXPECT_EQ(service->presenceKey, QString(64, QLatin1Char('5'))) << "upper case is no key";
  requests._adoptPresenceKey(Json(std::string(64, '1')), Json(101));
  EXPECT_EQ(service->presenceKey, QString(64, QLatin1Char('1')));
  EXPECT_TRUE(service->requests()._myPresenceHash());
  service->showOnline = false;
  EXPECT_FALSE(service->requests()._myPresenceHash());
}

}  // namespace
}  // namespace brindamel::testing
