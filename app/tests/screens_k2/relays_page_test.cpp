// The relay page against real relays on 127.0.0.1: validation, the three-relay limit, going
// back to the default, replacing an entry, dead relays and relays switched off.
#include "screens_fixture.h"

#include "screens/Relays/relays_view_model.h"
#include "services/brindamel_service/brindamel_service_relay.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTcpServer>

namespace brindamel::testing {
namespace {

// Tokens are left out, so two lists that differ only in a token compare as equal here. Checks on a
// token read t() themselves.
QStringList addresses(const QList<RelayRef>& relays) {
  QStringList out;
  for (const RelayRef& r : relays) out << r.u();
  return out;
}

// An index past the last card or a card without the key gives an empty string, because value()
// falls back to a default.
QString lineOf(const RelaysViewModel& vm, int index) {
  return vm.cards().value(index).toMap().value(QStringLiteral("line")).toString();
}

// An address on 127.0.0.1 where nothing listens.
QString closedAddress() {
  // Port 0 lets the system choose a free port. It has to be read before close(), since
  // serverPort() is 0 on a server that is not listening.
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  const quint16 port = server.serverPort();
  server.close();
  return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

class RelaysPageTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      // Relay 1 alone demands a deposit token, which gives the tests one relay that can refuse a
      // blank or wrong one.
      const QStringList args = i == 1 ? QStringList{QStringLiteral("--deposit-token"), QStringLiteral("segredo")}
                                      : QStringList{};
      others.push_back(std::make_unique<RelayRunner>(dir.filePath(QStringLiteral("relay%1").arg(i)), args));
      ASSERT_TRUE(others.back()->start());
    }
    startService();
    vm.setService(service.get());
  }
  void TearDown() override {
    // The view model lets go of the service before the base teardown runs.
    vm.setService(nullptr);
    ScreensTest::TearDown();
    // The relays are finished only after the base teardown, so they are still running while it
    // does its work.
    for (const auto& relay : others) {
      EXPECT_EQ(relay->finish(), "");
    }
    others.clear();
  }
  QString open(int i) const { return others[0 + i]->url(); }  // 0 and 2 take anything, 1 needs a token
  // Read from the service, so the tests compare the list it holds and not what the page's cards
  // show.
  QList<RelayRef> listed() { return service->relay().myRelays(); }
  // Runs an add to its end and gives the notices it raised.
  QList<QVariantList> add(const QString& url, const QString& token, bool primary, std::optional<bool> answer = {}) {
    // The spies are in place before addRelay() is called, so signals raised during the call itself
    // are caught too.
    QSignalSpy notices(&vm, &RelaysViewModel::notice);
    QSignalSpy settled(&vm, &RelaysViewModel::settled);
    QSignalSpy asked(&vm, &RelaysViewModel::limitQuestion);
    QMetaObject::Connection reply;
    if (answer) {
      // Queued, so the answer comes from the event loop once the code that raised the question has
      // returned, and answerLimit() does not run inside the view model's own signal.
      reply = QObject::connect(&vm, &RelaysViewModel::limitQuestion, &vm, [this, yes = *answer] { vm.answerLimit(yes); },
                      Qt::QueuedConnection);
    }
    vm.addRelay(url, token, primary);
    EXPECT_TRUE(waitUntil([&] { return settled.size() == 1; }));
    // Without this, the answer of one add would also reply to the question of the next: in the
    // limit test the earlier "no" would come before the later "yes".
    QObject::disconnect(reply);
    EXPECT_FALSE(vm.busy());
    // Overwritten by each add, and empty when no question was raised.
    lastQuestion = asked.isEmpty() ? QString() : asked.first().first().toString();
    QList<QVariantList> out;
    // The spy ends with this function, so its entries are copied out. Each is one notice: its
    // text, then true for a refusal or false for a success.
    for (const QVariantList& n : notices) out << n;
    return out;
  }
  // Sets the list straight on the service, without the page's checks or its limit question, and
  // waits for the result.
  void apply(const QList<RelayRef>& relays) { await(service->relay().setMyRelays(relays, {})); }

  std::vector<std::unique_ptr<RelayRunner>> others;
  RelaysViewModel vm;
  QString lastQuestion;
};

TEST_F(RelaysPageTest, ValidationRefusalsLeaveTheList) {
  const QStringList before = addresses(listed());
  EXPECT_EQ(RelaysViewModel::addressError(QStringLiteral("http://exemplo.com.br")),
            QStringLiteral("Use https://… (http só para relays na sua rede local)."));
  EXPECT_EQ(RelaysViewModel::addressError(QStringLiteral("relay.exemplo.com.br")), QString()) << "https:// is put in front";
  struct Case {
    QString url;
    QString token;
    QString text;
  };
  // Each case gets one step further than the one before: the form of the address, the answer to
  // GET /v2/info, a missing token, the trial deposit. Two spaces count as no token.
  const Case cases[] = {
      {QStringLiteral("http://exemplo.com.br"), {},
       QStringLiteral("Endereço inválido. Use https://… (http só para relays na sua rede local).")},
      {closedAddress(), {}, QStringLiteral("Esse endereço não respondeu como um relay do Brindamel (GET /v2/info).")},
      {open(1), QStringLiteral("  "), QStringLiteral("Esse relay exige um token de depósito. Informe o token do operador.")},
      {open(1), QStringLiteral("errado"), QStringLiteral("O relay recusou o depósito de teste. Confira o token.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.url, c.token, true), (QList<QVariantList>{{c.text, true}})) << c.url.toStdString();
    EXPECT_EQ(addresses(listed()), before);
  }
  // The token is trimmed before use: " segredo " is accepted by relay 1 and stored as "segredo".
  EXPECT_EQ(add(open(1), QStringLiteral(" segredo "), false), (QList<QVariantList>{{QStringLiteral("Relay adicionado."), false}}));
  ASSERT_EQ(listed().size(), 2);
  EXPECT_EQ(listed()[1].t(), QStringLiteral("segredo"));
  EXPECT_TRUE(lineOf(vm, 1).startsWith(QStringLiteral("Reserva · ")));
  EXPECT_TRUE(lineOf(vm, 1).endsWith(QStringLiteral(" · com token")));
}

TEST_F(RelaysPageTest, TheThreeRelayLimit) {
  const QString fallback = BrindamelService::defaultRelay().u();
  // The list starts full with the default, 1 and 2, which leaves relay 0 as the newcomer.
  apply({RelayRef(fallback), RelayRef(open(1), QStringLiteral("segredo")), RelayRef(open(2))});

  // A new principal pushes the third out: declining keeps everything.
  add(open(0), {}, true, false);
  EXPECT_EQ(lastQuestion, QStringLiteral("Para adicionar este, sai da lista: ") + open(2) + QStringLiteral("."));
  EXPECT_EQ(addresses(listed()), (QStringList{fallback, open(1), open(2)}));

  // A new reserve takes the last reserve's place.
  add(open(0), {}, false, true);
  EXPECT_EQ(lastQuestion, QStringLiteral("Para adicionar este, sai da lista: ") + open(2) + QStringLiteral("."));
  EXPECT_EQ(addresses(listed()), (QStringList{fallback, open(1), open(0)}));

  // Accepted as principal: the old principal is kept as a reserve, but the default gets no grace.
  add(open(2), {}, true, true);
  // From default, 1, 0 the new principal 2 goes to the front, the others move down one place and 0
  // falls out.
  EXPECT_EQ(addresses(listed()), (QStringList{open(2), fallback, open(1)}));
  EXPECT_TRUE(service->relay().relayGraceExpirations().isEmpty());
}

TEST_F(RelaysPageTest, BackToTheDefaultAndReplacingAnEntry) {
  const QString fallback = BrindamelService::defaultRelay().u();
  EXPECT_FALSE(vm.showUseDefault()) << "the default is the principal";
  EXPECT_TRUE(lineOf(vm, 0).contains(QStringLiteral(" · padrão do Brindamel")));

  apply({RelayRef(open(0)), RelayRef(open(1), QStringLiteral("segredo")), RelayRef(open(2))});
  EXPECT_TRUE(vm.showUseDefault());
  QSignalSpy settled(&vm, &RelaysViewModel::settled);
  vm.useDefault();
  ASSERT_TRUE(waitUntil([&] { return settled.size() == 1; }));
  // From 0, 1, 2 the default goes to the front and 2 drops out. Nothing here answers a limit
  // question, so useDefault() must settle without one.
  EXPECT_EQ(addresses(listed()), (QStringList{fallback, open(0), open(1)}));
  const QMap<QString, QDateTime> grace = service->relay().relayGraceExpirations();
  // Only the former principal gets a grace period; relay 1, a reserve before and after, gets none.
  ASSERT_EQ(grace.keys(), QStringList{open(0)});
  // 1209600 seconds are 14 days of 86400. The 60 seconds of tolerance cover the time passed since
  // the expiry was set.
  EXPECT_NEAR(double(QDateTime::currentDateTime().secsTo(grace.value(open(0)))), 1209600.0, 60.0);
  EXPECT_EQ(vm.cards().value(1).toMap().value(QStringLiteral("graceLine")).toString(),
            QStringLiteral("Sai da lista em ") + grace.value(open(0)).toLocalTime().toString(QStringLiteral("dd/MM")) +
                QStringLiteral(" (período de graça)."));
  EXPECT_TRUE(vm.cards().value(1).toMap().value(QStringLiteral("canKeep")).toBool());

  // The same address with a token: one entry, now with the token.
  add(open(0), QStringLiteral("qualquer"), false);
  // Relay 0 leaves its place at index 1 and returns as the last reserve. The list stays at three,
  // so the add settles with no answer given.
  EXPECT_EQ(addresses(listed()), (QStringList{fallback, open(1), open(0)}));
  EXPECT_EQ(listed()[2].t(), QStringLiteral("qualquer"));
}

TEST_F(RelaysPageTest, ThePrincipalAgainKeepsItsReservesAndCardsFollowByAddressInPlace) {
  RelayCardListModel* cards = vm.cardList();
  // Aborts the test as soon as the model's signals and its contents contradict each other.
  QAbstractItemModelTester tester(cards, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // Counted to the end of the test, where it must still be 0: the cards have to change through row
  // and data signals, since a reset makes a view rebuild all its items.
  QSignalSpy resets(cards, &QAbstractItemModel::modelAboutToBeReset);
  apply({RelayRef(open(0)), RelayRef(open(2))});
  ASSERT_EQ(cards->rowCount(), 2);

  // The principal again, for its new token: still the principal, and its reserve gets no grace.
  add(open(0), QStringLiteral("novo"), true);
  EXPECT_EQ(addresses(listed()), (QStringList{open(0), open(2)}));
  EXPECT_EQ(listed()[0].t(), QStringLiteral("novo"));
  EXPECT_TRUE(service->relay().relayGraceExpirations().isEmpty());

  // The list reordered between the menu and the confirmation: the removal still names its relay.
  apply({RelayRef(open(2)), RelayRef(open(0))});
  EXPECT_EQ(cards->data(cards->index(0), RelayCardListModel::CardRole).toMap().value(QStringLiteral("address")),
            open(2));
  QSignalSpy settled(&vm, &RelaysViewModel::settled);
  vm.act(open(2), QStringLiteral("remove"));
  ASSERT_TRUE(waitUntil([&] { return settled.size() == 1; }));
  EXPECT_EQ(addresses(listed()), QStringList{open(0)});
  vm.act(open(2), QStringLiteral("remove"));  // gone already: nothing
  EXPECT_EQ(addresses(listed()), QStringList{open(0)});
  EXPECT_EQ(cards->rowCount(), 1);
  EXPECT_EQ(resets.size(), 0);
}

TEST_F(RelaysPageTest, DeadRelaysAndRelaysSwitchedOff) {
  // The dead relay is put in through apply(), because an add on the page refuses an address that
  // does not answer.
  const QString dead = closedAddress();
  apply({RelayRef(open(0)), RelayRef(dead)});
  vm.loadInfo();
  // Checked before the event loop runs again, so loadInfo() has to mark the relay as loading
  // within the call.
  EXPECT_TRUE(vm.infoLoading(dead));
  ASSERT_TRUE(waitUntil([&] { return !vm.infoLoading(dead) && !vm.infoLoading(open(0)); }));
  EXPECT_TRUE(lineOf(vm, 1).endsWith(QStringLiteral(" · /v2/info não respondeu")));
  EXPECT_FALSE(lineOf(vm, 0).contains(QStringLiteral("/v2/info")));
  // The principal cannot be made principal again, while a reserve can, even one that does not
  // answer.
  EXPECT_FALSE(vm.cards().value(0).toMap().value(QStringLiteral("canPrimary")).toBool());
  EXPECT_TRUE(vm.cards().value(1).toMap().value(QStringLiteral("canPrimary")).toBool());
  EXPECT_TRUE(vm.cards().value(1).toMap().value(QStringLiteral("canRemove")).toBool());

  service->relay().updateMailboxSettings(false);
  EXPECT_FALSE(vm.mailboxEnabled());
  for (int i = 0; i < 2; ++i) {
    // The line is made of parts joined by " · ", and index 1 is the part after the role.
    EXPECT_EQ(lineOf(vm, i).split(QStringLiteral(" · ")).value(1), QStringLiteral("desligado"));
    EXPECT_EQ(vm.cards().value(i).toMap().value(QStringLiteral("iconColor")).toString(), QStringLiteral("#A3A3A3"));
  }

  // Removing down to one: the last relay offers no removal.
  QSignalSpy settled(&vm, &RelaysViewModel::settled);
  vm.act(dead, QStringLiteral("remove"));
  ASSERT_TRUE(waitUntil([&] { return settled.size() == 1; }));
  EXPECT_EQ(addresses(listed()), QStringList{open(0)});
  EXPECT_FALSE(vm.cards().value(0).toMap().value(QStringLiteral("canRemove")).toBool());
}

}  // namespace
}  // namespace brindamel::testing
