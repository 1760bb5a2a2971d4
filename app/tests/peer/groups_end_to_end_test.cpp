// Groups between brindamel-peer programs over a real relay, where members are not all each
// other's contacts.
#include "peer_accounts.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

class GroupsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

  std::unique_ptr<PeerRunner> account(const QString& name, const QString& relayUrl) {
    return newAccount(_dir.filePath(name), name, relayUrl);
  }

  static void befriend(PeerRunner& one, PeerRunner& other) {
    ASSERT_TRUE(one.command("add_contact", Json{{"link", linkOf(other)}}).value("ok", false));
    ASSERT_TRUE(other.command("add_contact", Json{{"link", linkOf(one)}}).value("ok", false));
  }

  static Json groupOf(PeerRunner& peer, const std::string& id) {
    for (const Json& group : peer.command("groups").value("groups", Json::array())) {
      if (group.value("id", std::string()) == id) return group;
    }
    return Json();
  }

  static bool holdsText(PeerRunner& peer, const std::string& id, const std::string& text) {
    const Json reply = peer.command("messages", Json{{"conv", "group_" + id}});
    for (const Json& m : reply.value("messages", Json::array())) {
      if (m.value("text", std::string()) == text) return true;
    }
    return false;
  }

  static void send(PeerRunner& peer, const std::string& id, const std::string& text) {
    const Json sent = peer.command("group_send", Json{{"group_id", id}, {"text", text}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  }

  QTemporaryDir _dir;
};

// Bruno and Carla know Ana alone; Davi, added later, knows Ana alone too. Each member still
// reads every other member, both ways, and knows the others by the names they go by.
TEST_F(GroupsEndToEnd, MembersWhoAreNotEachOthersContactsReachEachOther) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  auto c = account(QStringLiteral("Carla"), relay.url());
  auto d = account(QStringLiteral("Davi"), relay.url());
  const std::string bKey = b->command("whoami")["account"];
  const std::string cKey = c->command("whoami")["account"];
  const std::string dKey = d->command("whoami")["account"];
  for (PeerRunner* peer : {b.get(), c.get(), d.get()}) befriend(*a, *peer);

  const Json made = a->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({bKey, cKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  for (PeerRunner* peer : {b.get(), c.get()}) {
    ASSERT_TRUE(eventually([&] { return groupOf(*peer, id).is_object(); }));
  }

  send(*b, id, "oi do Bruno");
  send(*c, id, "oi da Carla");
  EXPECT_TRUE(eventually([&] { return holdsText(*c, id, "oi do Bruno"); }));
  EXPECT_TRUE(eventually([&] { return holdsText(*b, id, "oi da Carla"); }));
  EXPECT_TRUE(eventually([&] { return holdsText(*a, id, "oi do Bruno") && holdsText(*a, id, "oi da Carla"); }));

  ASSERT_TRUE(a->command("group_add", Json{{"group_id", id}, {"account", dKey}}).value("ok", false));
  for (PeerRunner* peer : {b.get(), c.get(), d.get()}) {
    ASSERT_TRUE(eventually([&] {
      const Json group = groupOf(*peer, id);
      return group.is_object() && group.value("members", Json::array()).size() == 4;
    }))
        << groupOf(*peer, id).dump();
  }
  // A member who is not my contact goes by the name it gives itself, never by another member's
  // word: until Davi speaks, the addition names him by his key.
  EXPECT_TRUE(holdsText(*b, id, "➕ Peer " + dKey.substr(0, 6) + "... foi adicionado ao grupo."));

  send(*d, id, "oi do Davi");
  send(*b, id, "bem-vindo, Davi");
  send(*c, id, "olá, Davi");
  EXPECT_TRUE(eventually([&] { return holdsText(*b, id, "oi do Davi") && holdsText(*c, id, "oi do Davi"); }));
  EXPECT_TRUE(eventually([&] { return holdsText(*d, id, "bem-vindo, Davi") && holdsText(*d, id, "olá, Davi"); }));
  for (PeerRunner* peer : {a.get(), b.get(), c.get(), d.get()}) EXPECT_TRUE(peer->stop());
  EXPECT_EQ(relay.finish(), "");
}

// The group's own lines name a member who is not my contact as every other place does, by the
// name it goes by marked "~", and a newcomer reads that it was added, not added again.
TEST_F(GroupsEndToEnd, GroupLinesNameStrangersAsShownAndNewcomersAsNew) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto a = account(QStringLiteral("Ana"), relay.url());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  auto c = account(QStringLiteral("Carla"), relay.url());
  auto d = account(QStringLiteral("Davi"), relay.url());
  const std::string bKey = b->command("whoami")["account"];
  const std::string cKey = c->command("whoami")["account"];
  const std::string dKey = d->command("whoami")["account"];
  for (PeerRunner* peer : {b.get(), c.get(), d.get()}) befriend(*a, *peer);

  const Json made = a->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({bKey, cKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  for (PeerRunner* peer : {b.get(), c.get()}) {
    ASSERT_TRUE(eventually([&] { return groupOf(*peer, id).is_object(); }));
  }
  send(*b, id, "oi do Bruno");
  ASSERT_TRUE(eventually([&] { return holdsText(*c, id, "oi do Bruno"); }));

  ASSERT_TRUE(a->command("group_kick", Json{{"group_id", id}, {"account", bKey}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return holdsText(*c, id, "~Bruno foi removido do grupo."); }))
      << c->command("messages", Json{{"conv", "group_" + id}}).dump();

  ASSERT_TRUE(a->command("group_add", Json{{"group_id", id}, {"account", dKey}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return groupOf(*d, id).is_object(); }));
  EXPECT_TRUE(eventually([&] { return holdsText(*d, id, "Ana adicionou você ao grupo \"Turma\"."); }))
      << d->command("messages", Json{{"conv", "group_" + id}}).dump();
  EXPECT_FALSE(holdsText(*d, id, "Ana adicionou você de novo ao grupo."));
  for (PeerRunner* peer : {a.get(), b.get(), c.get(), d.get()}) EXPECT_TRUE(peer->stop());
  EXPECT_EQ(relay.finish(), "");
}

// Bruno makes a group with Caio, who does not have Bruno as a contact: Caio refuses the
// invitation. Once Caio adds Bruno, Bruno's next message in the group brings Caio the group (Caio
// asks its sender for it) and the message with it.
TEST_F(GroupsEndToEnd, AMemberWhoAddsTheCreatorLaterGetsTheGroup) {
  RelayRunner relay(_dir.filePath(QStringLiteral("r")));
  ASSERT_TRUE(relay.start());
  auto b = account(QStringLiteral("Bruno"), relay.url());
  auto c = account(QStringLiteral("Caio"), relay.url());
  const std::string cKey = c->command("whoami")["account"];
  ASSERT_TRUE(b->command("add_contact", Json{{"link", linkOf(*c)}}).value("ok", false));
  const Json made = b->command("group_create", Json{{"name", "Turma"}, {"members", Json::array({cKey})}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  const std::string id = made["group_id"];
  send(*b, id, "antes");
  // A direct message after them: once it is there as a request, the invitation and the message
  // came before it, and Caio took neither.
  const std::string bKey = b->command("whoami")["account"];
  ASSERT_TRUE(b->command("send", Json{{"conv", cKey}, {"text", "oi"}}).value("ok", true));
  ASSERT_TRUE(eventually([&] {
    for (const Json& r : c->command("requests").value("requests", Json::array())) {
      if (r.value("account", std::string()) == bKey) return true;
    }
    return false;
  }));
  EXPECT_FALSE(groupOf(*c, id).is_object());

  ASSERT_TRUE(c->command("add_contact", Json{{"link", linkOf(*b)}}).value("ok", false));
  send(*b, id, "agora sim");
  EXPECT_TRUE(eventually([&] { return groupOf(*c, id).is_object() && holdsText(*c, id, "agora sim"); }))
      << groupOf(*c, id).dump();
  send(*c, id, "cheguei");
  EXPECT_TRUE(eventually([&] { return holdsText(*b, id, "cheguei"); }));
  for (PeerRunner* peer : {b.get(), c.get()}) EXPECT_TRUE(peer->stop());
  EXPECT_EQ(relay.finish(), "");
}

}  // namespace
}  // namespace brindamel::testing
