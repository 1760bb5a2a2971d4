// A change of mine that a stop cut short after its notices were queued and before my own copy
// held it: the next start holds it here too, and tells it again only when its copies are no
// longer waiting to leave.
#include "service_fixture.h"

#include "network/relay_outbox.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/opened_packet_store.h"

#include <map>

namespace brindamel::testing {
namespace {

const QString kOwnChanges = QStringLiteral("group_own_change_v1:");

// In the order of GroupStopTest::cases().
constexpr const char* kChanges[] = {"Addition", "Removal", "Promotion", "Rename", "Departure"};

std::string stopCaseName(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  return std::string(kChanges[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "_ACopyLost" : "_EveryCopyQueued");
}

struct StopCase {
  // The change, made on a group of me, b and c, with d a contact outside it.
  std::function<QCoro::Task<bool>(BrindamelServiceGroups&, const QString&)> make;
  // Who is told, and by which packet.
  std::vector<std::pair<const OtherAccount*, std::string>> told;
  // Whether my copy holds it.
  std::function<bool(const Group&)> held;
  // The line my conversation shows for it.
  QString line;
};

// (the change, the member whose copies the stop lost before they were queued)
class GroupStopTest : public ServiceTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    // The process-wide vault, made now, cannot take over from this test's vault at the restart.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }

  void addContact(const OtherAccount& other) {
    ContactAddOptions options;
    options.deviceListJson = other.signedList->encode();
    service->addressBook().addContact(other.account(), QStringLiteral("Contato"), other.account(), options);
  }

  std::vector<StopCase> cases() {
    return {
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.addGroupMember(id, d.account()); },
         {{&d, "group_invite"}, {&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return group.isMember(d.account()); },
         QStringLiteral("foi adicionado ao grupo.")},
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.kickGroupMember(id, c.account()); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return !group.isMember(c.account()) && group.groupKeyHex != firstKey; },
         QStringLiteral("Você removeu")},
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.promoteGroupAdmin(id, b.account()); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return group.isAdmin(b.account()); },
         QStringLiteral("foi promovido a administrador do grupo.")},
        {[](BrindamelServiceGroups& g, const QString& id) {
           return g.updateGroupInfo(id, QStringLiteral("Outra"), std::nullopt);
         },
         {{&b, "group_action"}, {&c, "group_action"}},
         [](const Group& group) { return group.name == QStringLiteral("Outra"); },
         QStringLiteral("Você alterou o nome do grupo para \"Outra\".")},
        {[](BrindamelServiceGroups& g, const QString& id) { return g.leaveGroup(id); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [](const Group& group) { return group.isKicked; },
         QStringLiteral("Você saiu deste grupo.")},
    };
  }

  QMap<QString, QString> keptChanges() { return await(service->ratchetStore->readAllWithPrefix(kOwnChanges)); }

  OtherAccount b, c, d;
  QString firstKey;
};

TEST_P(GroupStopTest, AChangeQueuedBeforeAStopIsHeldHereAfterTheRestart) {
  const auto [which, lost] = GetParam();
  const StopCase change = cases().at(std::size_t(which));
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString id = made->id;
  firstKey = made->groupKeyHex;
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  for (const OtherAccount* other : {&b, &c, &d}) inbox(other->device);
  relay->kill();  // the copies stay queued where the test can see them

  service->groupsPart().stopAfterQueueingForTesting(true);
  EXPECT_FALSE(await(change.make(service->groupsPart(), id)));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  ASSERT_FALSE(change.held(service->groupsById.value(id))) << "held here before the stop";
  for (const auto& [member, type] : change.told) {
    EXPECT_TRUE(service->outbox->holds(member->device.deviceId)) << "queued before the stop";
  }
  EXPECT_EQ(keptChanges().size(), 1) << "kept at rest until held here";
  if (lost) {
    // The stop fell before these reached the outbox.
    for (const OutboxItem& item : service->outbox->items()) {
      if (item.d == b.device.deviceId) await(service->outbox->remove(item.id));
    }
  }
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  std::map<const OtherAccount*, int> copies;
  std::optional<QString> rekeyedTo;
  auto collect = [&] {
    for (const auto& [member, type] : change.told) {
      for (const OpenedPacket& packet : inbox(member->device)) {
        if (packet.p.value("type", std::string()) != type) continue;
        ++copies[member];
        if (const Json* key = json::find(packet.p, "new_group_key")) rekeyedTo = fromUtf8(key->get<std::string>());
      }
    }
  };
  EXPECT_TRUE(waitUntil([&] {
    collect();
    const bool everyoneTold = std::all_of(change.told.cbegin(), change.told.cend(),
                                          [&](const auto& told) { return copies[told.first] > 0; });
    return everyoneTold && change.held(service->groupsById.value(id)) && service->outbox->isEmpty() &&
           service->backgroundTasksForTesting() == 0;
  }, std::chrono::seconds(60)));
  collect();
  const Group after = service->groupsById.value(id);
  EXPECT_TRUE(change.held(after)) << "my own copy holds it";
  for (const auto& [member, type] : change.told) {
    // Copies still queued are not sent twice; a lost one goes again.
    if (!lost || member == &b) {
      EXPECT_EQ(copies[member], 1) << member->account().toStdString();
    }
  }
  if (rekeyedTo) {
    EXPECT_EQ(rekeyedTo->toStdString(), after.groupKeyHex.toStdString()) << "the key the members were given is mine";
  }
  const std::vector<Message> messages = service->conversationsByKey.value(QStringLiteral("group_") + id).messages;
  EXPECT_TRUE(std::any_of(messages.cbegin(), messages.cend(),
                          [&](const Message& m) { return m.content.contains(change.line); }))
      << change.line.toStdString();
  EXPECT_TRUE(waitUntil([&] { return keptChanges().isEmpty(); })) << "dropped once held and queued";
}

INSTANTIATE_TEST_SUITE_P(Stops, GroupStopTest, ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()),
                         stopCaseName);

}  // namespace
}  // namespace brindamel::testing
