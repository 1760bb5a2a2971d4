// Contacts, links and blocking between brindamel-peer programs over a real relay.
#include "peer_accounts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

// Each test gets its own temporary folder, with one subfolder per device and one for the relay, so
// tests share no state on disk.
class ContactsEndToEnd : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a usable folder.
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  // The name serves both as the folder and as the account's name, so two accounts in one test need
  // different names.
  std::unique_ptr<PeerRunner> account(const QString& name, const QString& relayUrl) {
    return newAccount(_dir.filePath(name), name, relayUrl);
  }

  // The list name is both the command and the key of its reply: "contacts" is sent and
  // reply["contacts"] is read. The result maps account to name, so comparing it checks the whole
  // list whatever its order.
  static Json namesOf(PeerRunner& peer, const std::string& list) {
    Json names = Json::object();
    const Json reply = peer.command(list);
    for (const Json& entry : reply[list]) names[entry["account"].get<std::string>()] = entry["name"];
    return names;
  }

  // Asks `peer` until `holds` is true of the reply.
  static bool eventually(PeerRunner& peer, const std::string& name, Json args,
                         const std::function<bool(const Json&)>& holds) {
    // The qualified name reaches the free function of the namespace; without it, lookup would stop
    // at this member. The command is sent again on each try.
    return testing::eventually([&] { return holds(peer.command(name, args)); });
  }

  // Gives null when the group isn't listed. Callers test is_object() or compare a field, and a
  // field read from null is null, so a missing group never matches.
  static Json groupOf(const Json& reply, const std::string& id) {
    for (const Json& group : reply.value("groups", Json::array())) {
      if (group.value("id", std::string()) == id) return group;
    }
    return Json();
  }

  // Removed with the fixture, after the peers and the relay, which are locals of the test body.
  QTemporaryDir _dir;
};

TEST_F(ContactsEndToEnd, TwoAccountsAddEachOtherByLinkAndBlock) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  const std::string aKey = a->command("whoami")["account"];
  const std::string bKey = b->command("whoami")["account"];

  const Json added = b->command("add_contact", Json{{"link", linkOf(*a)}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  EXPECT_EQ(added["account"], aKey);
  // Without a nickname, the contact shows the name that account chose for itself.
  EXPECT_EQ(namesOf(*b, "contacts"), (Json{{aKey, "Ana"}}));
  // Adding sends my profile to the new contact.
  EXPECT_TRUE(waitProfile(*a, bKey));

  ASSERT_TRUE(a->command("add_contact", Json{{"link", linkOf(*b)}, {"nickname", "Bru"}}).value("ok", false));
  // The nickname "Bru" is shown instead of "Bruno", the account's own name.
  EXPECT_EQ(namesOf(*a, "contacts"), (Json{{bKey, "Bru"}}));
  EXPECT_TRUE(waitProfile(*b, aKey));

  const Json bad = a->command("add_contact", Json{{"link", "https://example.org/nada"}});
  // The whole text is compared here and for the phrase below, so rewording either message in the
  // app means changing this test.
  EXPECT_EQ(bad.value("error", std::string()), "Isso não é um contato do Brindamel (QR, link ou chave inválidos).");
  const Json restore = a->command("restore", Json{{"phrase", "uma frase qualquer"}, {"name", "X"}});
  EXPECT_EQ(restore.value("error", std::string()), "Frase de recuperação inválida.");

  // A new link carries a new token; blocking keeps B a contact and reaches B as A's new key.
  const std::string before = linkOf(*a);
  ASSERT_TRUE(a->command("reset_link").value("ok", false));
  EXPECT_NE(linkOf(*a), before);
  ASSERT_TRUE(a->command("block", Json{{"account", bKey}}).value("ok", false));
  // Compares the full map: the blocked account is still listed and keeps its nickname.
  EXPECT_EQ(namesOf(*a, "contacts"), (Json{{bKey, "Bru"}}));
  ASSERT_TRUE(a->command("unblock", Json{{"account", bKey}}).value("ok", false));
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
  // The relay ends last, since the peers use it until they have stopped.
  EXPECT_EQ(relay.finish(), "");
}

// Shows that a chat sent during a block doesn't turn up after the unblock. It first waits for the
// refusal itself, because unblocking earlier could let the message through by timing alone.
TEST_F(ContactsEndToEnd, ABlockedAccountsChatIsRefusedForGood) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  const std::string aKey = a->command("whoami")["account"];
  const std::string bKey = b->command("whoami")["account"];
  ASSERT_TRUE(b->command("add_contact", Json{{"link", linkOf(*a)}}).value("ok", false));
  ASSERT_TRUE(a->command("add_contact", Json{{"link", linkOf(*b)}}).value("ok", false));
  // Waits until B's profile has reached A, so the block falls on a contact that already works.
  ASSERT_TRUE(waitProfile(*a, bKey));

  ASSERT_TRUE(a->command("block", Json{{"account", bKey}}).value("ok", false));
  // B's send reports ok although A is blocking it. The refusal shows only on A, as an envelope
  // event with result false.
  ASSERT_TRUE(b->command("send", Json{{"conv", aKey}, {"text", "bloqueado"}}).value("ok", false));
  // The chat goes plain or ratchet-wrapped, depending on whether B holds A's prekeys yet.
  bool refused = false;
  while (!refused) {
    // Each wait uses up one event, so the loop moves past refused envelopes of other types. The
    // runner waits 70 seconds and the peer 60, so a timeout comes back as the peer's own error
    // reply.
    const Json e = a->command("wait", Json{{"event", "envelope"}, {"where", Json{{"from", bKey}, {"result", false}}},
                                           {"timeout_ms", 60000}},
                              std::chrono::seconds(70));
    ASSERT_TRUE(e.value("ok", false)) << e.dump();
    refused = e["type"] == "chat" || e["type"] == "r1";
  }
  ASSERT_TRUE(a->command("unblock", Json{{"account", bKey}}).value("ok", false));
  ASSERT_TRUE(b->command("send", Json{{"conv", aKey}, {"text", "liberado"}}).value("ok", false));
  // Whatever copy of the refused envelope comes in later is a replay, so once the new message is
  // there the conversation holds it alone.
  const auto texts = [](const Json& reply) {
    std::vector<std::string> list;
    for (const Json& m : reply.value("messages", Json::array())) list.push_back(m.value("text", std::string()));
    return list;
  };
  // Waits for the first text of either kind. Had the blocked message been let in, the exact
  // comparison below would show it.
  EXPECT_TRUE(eventually(*a, "messages", Json{{"conv", bKey}}, [&](const Json& r) { return !texts(r).empty(); }));
  EXPECT_EQ(texts(a->command("messages", Json{{"conv", bKey}})), std::vector<std::string>{"liberado"});
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
  EXPECT_EQ(relay.finish(), "");
}

// The same account C writes twice, first with a link A has reset and then with the current one.
// Only the second chat may open a request.
TEST_F(ContactsEndToEnd, OnlyTheNewLinkOpensARequest) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto c = account(QStringLiteral("C"), relay.url());
  const std::string aKey = a->command("whoami")["account"];
  const std::string cKey = c->command("whoami")["account"];
  // Sends a chat and returns once A has settled it, whether accepted or not. Asking for replay
  // false keeps a second copy of the first chat from satisfying the wait for the second. ASSERT
  // leaves only this lambda, so the test body goes on after a failure here.
  auto chatFromC = [&](const std::string& text) {
    ASSERT_TRUE(c->command("send", Json{{"conv", aKey}, {"text", text}}).value("ok", false));
    ASSERT_TRUE(a->command("wait", Json{{"event", "envelope"}, {"where", Json{{"type", "chat"}, {"from", cKey}, {"replay", false}}},
                                        {"timeout_ms", 60000}},
                           std::chrono::seconds(70))
                    .value("ok", false))
        << text;
  };
  // Reads A's conversation with C once, without polling, which is enough after chatFromC has seen
  // the envelope settled.
  auto textsOnA = [&] {
    std::vector<std::string> texts;
    const Json reply = a->command("messages", Json{{"conv", cKey}});
    for (const Json& m : reply.value("messages", Json::array())) texts.push_back(m.value("text", std::string()));
    return texts;
  };

  // Read before the reset, so that it holds the token the reset makes useless.
  const std::string oldLink = linkOf(*a);
  ASSERT_TRUE(a->command("reset_link").value("ok", false));
  // C can add A by the old link without an error; the difference shows only when A receives the
  // chat.
  ASSERT_TRUE(c->command("add_contact", Json{{"link", oldLink}}).value("ok", false));
  chatFromC("antigo");
  // A has already settled the chat by now, so an empty list means it was turned down, not that it
  // is still on its way.
  EXPECT_EQ(namesOf(*a, "requests"), Json::object()) << "an old link leaves no request";
  EXPECT_TRUE(textsOnA().empty());

  ASSERT_TRUE(c->command("add_contact", Json{{"link", linkOf(*a)}}).value("ok", false));
  chatFromC("novo");
  // Until the request is accepted, the name carries a "~"; afterwards the same account appears as
  // plain "C".
  EXPECT_EQ(namesOf(*a, "requests"), (Json{{cKey, "~C"}}));
  ASSERT_TRUE(a->command("accept_request", Json{{"account", cKey}}).value("ok", false));
  EXPECT_EQ(namesOf(*a, "requests"), Json::object());
  EXPECT_EQ(namesOf(*a, "contacts"), (Json{{cKey, "C"}}));
  // Accepting brings in "novo" alone: the chat sent under the old link isn't recovered.
  EXPECT_EQ(textsOnA(), (std::vector<std::string>{"novo"}));
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(c->stop());
  EXPECT_EQ(relay.finish(), "");
}

// Follows one group through a kick and then through the deletion of its creator's account, looking
// at it from the members who stay and from the one removed.
TEST_F(ContactsEndToEnd, AGroupLosesAKickedMemberAndADeletedAccount) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  auto c = account(QStringLiteral("Carla"), relay.url());
  const std::string aKey = a->command("whoami")["account"];
  const std::string bKey = b->command("whoami")["account"];
  const std::string cKey = c->command("whoami")["account"];
  const std::string aLink = linkOf(*a);
  // Both members become contacts of A in each direction, but B and C never add each other. The
  // group has to work between them all the same.
  for (PeerRunner* peer : {b.get(), c.get()}) {
    ASSERT_TRUE(peer->command("add_contact", Json{{"link", aLink}}).value("ok", false));
    ASSERT_TRUE(a->command("add_contact", Json{{"link", linkOf(*peer)}}).value("ok", false));
  }

  const Json made = a->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({bKey, cKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  for (PeerRunner* peer : {b.get(), c.get()}) {
    // Both must hold the group before the kick, or C would have nothing to mark as removed.
    EXPECT_TRUE(eventually(*peer, "groups", Json::object(), [&](const Json& r) { return groupOf(r, id).is_object(); }));
  }

  ASSERT_TRUE(a->command("group_kick", Json{{"group_id", id}, {"account", cKey}}).value("ok", false));
  EXPECT_TRUE(eventually(*b, "groups", Json::object(), [&](const Json& r) {
    const Json g = groupOf(r, id);
    // The group starts at epoch 1 and the kick moves it to 2. The member list goes from A, B, C to
    // A, B, in that order.
    return g.is_object() && g["epoch"] == 2 && g["members"] == Json::array({aKey, bKey});
  }));
  EXPECT_TRUE(eventually(*c, "groups", Json::object(), [&](const Json& r) {
    const Json g = groupOf(r, id);
    // C keeps the group, marked as removed, but stays at epoch 1: the new epoch is not for it.
    return g.is_object() && g["removed"] == true && g["epoch"] == 1;
  }));

  // The next message goes under the new key to the remaining members: B reads it, C does not.
  ASSERT_TRUE(a->command("group_send", Json{{"group_id", id}, {"text", "depois"}}).value("ok", false));
  const auto holdsText = [](const Json& r) {
    for (const Json& m : r.value("messages", Json::array())) {
      if (m.value("text", std::string()) == "depois") return true;
    }
    return false;
  };
  // B is polled first. Once B has the message, C has had a similar time to receive it, which gives
  // weight to the single check on C below.
  EXPECT_TRUE(eventually(*b, "messages", Json{{"conv", "group_" + id}}, holdsText));
  EXPECT_FALSE(holdsText(c->command("messages", Json{{"conv", "group_" + id}})));

  ASSERT_TRUE(a->command("delete_account").value("ok", false));
  // A was B's only contact, so the list must become empty.
  EXPECT_TRUE(eventually(*b, "contacts", Json::object(), [](const Json& r) { return r["contacts"].empty(); }));
  EXPECT_TRUE(eventually(*b, "groups", Json::object(), [&](const Json& r) {
    // After the kick and the deletion, B is the only member left.
    return groupOf(r, id)["members"] == Json::array({bKey});
  }));
  const Json conversations = b->command("conversations");
  // The direct conversation with the deleted account must be gone too, while the group's
  // conversation remains.
  for (const Json& conversation : conversations["conversations"]) EXPECT_NE(conversation["key"], aKey);
  const Json messages = b->command("messages", Json{{"conv", "group_" + id}});
  // Fatal because back() on an empty array is undefined.
  ASSERT_FALSE(messages["messages"].empty());
  // The notice is the last row of the group and still names Ana, although her contact is gone by
  // then.
  EXPECT_EQ(messages["messages"].back()["text"], "Ana excluiu a conta.");
  EXPECT_TRUE(b->stop());
  EXPECT_TRUE(c->stop());
  EXPECT_EQ(relay.finish(), "");
}

// Group changes made while no relay answers are kept on the device that made them: killed right
// after each reported success and started again once the relay is back, it still tells every
// member, and every member applies the change.
TEST_F(ContactsEndToEnd, GroupChangesMadeWithTheRelayDownOutliveAKill) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  auto c = account(QStringLiteral("Carla"), relay.url());
  auto d = account(QStringLiteral("Davi"), relay.url());
  // This order fixes the indexes below: keys[0] belongs to a, keys[1] to b, and so on.
  const std::vector<PeerRunner*> all = {a.get(), b.get(), c.get(), d.get()};
  std::vector<std::string> keys;
  for (PeerRunner* peer : all) keys.push_back(peer->command("whoami")["account"]);
  for (PeerRunner* peer : all) {
    for (PeerRunner* other : all) {
      if (peer == other) continue;
      const Json list = other->command("whoami")["device_list"];
      // Each of the four gets the device lists of the other three, 12 in all. This replaces the
      // exchange of links, so everyone knows everyone before the group is made.
      ASSERT_TRUE(peer->command("trust_contact", Json{{"list", list}}).value("ok", false));
    }
  }
  // References into keys, which must not grow after this point.
  const std::string &aKey = keys[0], &bKey = keys[1], &cKey = keys[2], &dKey = keys[3];
  const Json made = a->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({bKey, cKey, dKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  for (PeerRunner* peer : {b.get(), c.get(), d.get()}) {
    // All three need the group before the relay goes down, since the changes below apply to what
    // they already hold.
    ASSERT_TRUE(eventually(*peer, "groups", Json::object(), [&](const Json& r) { return groupOf(r, id).is_object(); }));
  }

  // From here to the restart nothing can be delivered, so the ok of each change can only mean that
  // the device itself has taken it.
  relay.kill();
  ASSERT_TRUE(a->command("group_rename", Json{{"group_id", id}, {"name", "Nova"}}).value("ok", false));
  ASSERT_TRUE(a->command("group_promote", Json{{"group_id", id}, {"account", bKey}}).value("ok", false));
  ASSERT_TRUE(a->command("group_kick", Json{{"group_id", id}, {"account", cKey}}).value("ok", false));
  // D leaves on its own device while A can't hear of it, so news has to travel from two devices
  // after the restart.
  ASSERT_TRUE(d->command("group_leave", Json{{"group_id", id}}).value("ok", false));
  a->kill();
  d->kill();
  ASSERT_TRUE(relay.start());
  // "ready" means the account was loaded from its folder; a device that had lost it would ask for
  // setup.
  ASSERT_EQ(a->start(), QStringLiteral("ready"));
  ASSERT_EQ(d->start(), QStringLiteral("ready"));

  // All four changes at once: the new name, B as admin, C kicked and D gone. Of four members two
  // remain, and the epoch is 2 because only the kick raised it from 1.
  const auto agreed = [&](const Json& r) {
    const Json g = groupOf(r, id);
    return g.is_object() && g["name"] == "Nova" && g["epoch"] == 2 && g["members"] == Json::array({aKey, bKey}) &&
           g["admins"] == Json::array({aKey, bKey});
  };
  EXPECT_TRUE(eventually(*b, "groups", Json::object(), agreed)) << b->command("groups").dump();
  EXPECT_TRUE(eventually(*a, "groups", Json::object(), agreed)) << a->command("groups").dump();
  // C was kicked while it couldn't be told, so it must learn of it from A after the restart.
  EXPECT_TRUE(eventually(*c, "groups", Json::object(), [&](const Json& r) { return groupOf(r, id)["removed"] == true; }))
      << c->command("groups").dump();
  // Asked once without polling: D made this change itself, so it must be there as soon as D has
  // loaded.
  EXPECT_TRUE(groupOf(d->command("groups"), id)["removed"] == true);
  for (PeerRunner* peer : all) EXPECT_TRUE(peer->stop());
  EXPECT_EQ(relay.finish(), "");
}

TEST_F(ContactsEndToEnd, GroupMessagesCarryFilesRepliesExpiryAndViewOnce) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  const std::string bKey = b->command("whoami")["account"];
  ASSERT_TRUE(b->command("add_contact", Json{{"link", linkOf(*a)}}).value("ok", false));
  ASSERT_TRUE(a->command("add_contact", Json{{"link", linkOf(*b)}}).value("ok", false));
  const Json made = a->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({bKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  const Json conv = Json{{"conv", "group_" + id}};
  ASSERT_TRUE(eventually(*b, "groups", Json::object(), [&](const Json& r) { return groupOf(r, id).is_object(); }));

  // Sends from A into the group and returns the message id. It uses EXPECT because ASSERT can't be
  // used in a function that returns a value.
  const auto send = [&](Json args) {
    args["group_id"] = id;
    const Json reply = a->command("group_send", args);
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    return reply.value("message_id", std::string());
  };
  // The row of message `messageId` on `peer` once it is there, or null.
  const auto rowOn = [&](PeerRunner& peer, const std::string& messageId) {
    // Stays null if the message doesn't arrive in time, so the checks on its fields then fail. The
    // id given by A's send also finds the row on B.
    Json row;
    eventually(peer, "messages", conv, [&](const Json& r) {
      for (const Json& m : r.value("messages", Json::array())) {
        if (m.value("id", std::string()) == messageId) row = m;
      }
      return !row.is_null();
    });
    return row;
  };

  const std::string first = send(Json{{"text", "primeira"}});
  ASSERT_TRUE(rowOn(*b, first).is_object());

  // Larger than the inline limit, so it travels as a blob that B downloads by itself.
  QByteArray bytes(700000, '\0');
  // A fixed pattern instead of equal bytes: 0, 31, 62 and so on, with i = 9 giving 279 % 251 = 28.
  // It repeats every 251 bytes, so a lost or misplaced piece is likely to change the hash.
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 % 251);
  QFile file(_dir.filePath(QStringLiteral("video.mp4")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  // Closing writes out what QFile still buffers, so the peer, another process, reads the whole
  // file.
  file.close();
  const std::string sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
  const std::string video = send(Json{{"text", ""}, {"file", file.fileName().toStdString()},
                                      {"attachment_type", "video"}, {"duration", 12}});
  EXPECT_TRUE(eventually(*b, "messages", conv, [&](const Json& r) {
    for (const Json& m : r.value("messages", Json::array())) {
      // The row can exist before its download has ended, so the poll goes on until the hash
      // matches, not just until the row appears.
      if (m.value("id", std::string()) == video) return m["media_sha256"] == sha;
    }
    return false;
  }));
  const Json videoRow = rowOn(*b, video);
  EXPECT_EQ(videoRow["attachment_type"], "video");
  EXPECT_EQ(videoRow["duration"], 12);

  // One message carries both a reply and an expiry, which shows that neither option displaces the
  // other.
  const Json reply = rowOn(*b, send(Json{{"text", "resposta"}, {"reply_to", first}, {"expires", 3600}}));
  EXPECT_EQ(reply["reply_to_id"], first);
  EXPECT_EQ(reply["reply_to_sender"], "Ana");
  // B's row carries the quoted text along with the id of the message it answers.
  EXPECT_EQ(reply["reply_to_text"], "primeira");
  EXPECT_EQ(reply["expires"], 3600);

  const std::string once = send(Json{{"text", "uma vez"}, {"view_once", true}});
  const Json onB = rowOn(*b, once);
  EXPECT_EQ(onB["view_once"], true);
  // Listing messages doesn't count as opening: B's copy is still unopened and has its text.
  EXPECT_EQ(onB["opened"], false);
  EXPECT_EQ(onB["text"], "uma vez");
  const Json onA = rowOn(*a, once);
  EXPECT_EQ(onA["opened"], true) << "the sender's copy is consumed once sent";
  EXPECT_EQ(onA["text"], "");
  EXPECT_TRUE(a->stop());
  EXPECT_TRUE(b->stop());
  EXPECT_EQ(relay.finish(), "");
}

}  // namespace
}  // namespace brindamel::testing
