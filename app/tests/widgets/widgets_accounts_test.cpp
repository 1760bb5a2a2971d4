// The account switcher: the list's rows from the registry and the running account, kept in
// place across changes; the own-avatar badge; adding and switching refused during a call; and
// the sheet itself on a window.
#include "widgets_test_support.h"

#include "widgets/account_actions.h"
#include "widgets/account_keys.h"
#include "widgets/account_list_model.h"
#include "widgets/current_account.h"
#include "widgets/snack_bars.h"

#include <QAbstractItemModelTester>
#include <QCoro/QCoroTask>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::Window;
using testing::waitFor;

const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

ProfileEntry entry(const QString& id, const QString& name, qint64 unread = 0, const QString& account = {}) {
  ProfileEntry e;
  e.id = id;
  e.name = name;
  e.unread = unread;
  e.accountId = account;
  return e;
}

AccountListSnapshot snapshotOf(std::vector<ProfileEntry> profiles, const QString& current = QStringLiteral("p0"),
                               bool busy = false) {
  AccountListSnapshot snapshot;
  snapshot.canAddMore = profiles.size() < 5;
  snapshot.profiles = std::move(profiles);
  snapshot.currentId = current;
  snapshot.busy = busy;
  return snapshot;
}

QVariant role(const AccountListModel& model, int row, AccountListModel::Role r) {
  return model.data(model.index(row), r);
}

TEST(AccountListModelTest, RowsShowNamesCountsAndTheCurrentAccount) {
  AccountListModel model{AccountListModel::Detached{}};
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  AccountListSnapshot snapshot = snapshotOf({entry(QStringLiteral("p0"), QStringLiteral("Ana"), 7, kKey),
                                             entry(QStringLiteral("p1"), QStringLiteral("  "), 150),
                                             entry(QStringLiteral("p2"), QStringLiteral(" Bia "), 0),
                                             entry(QStringLiteral("p3"), QStringLiteral("Caio"), 99)});
  snapshot.live = AccountListSnapshot::Live{QStringLiteral("Ana Live"), QStringLiteral("aW1n"), std::nullopt};
  model.setSnapshot(snapshot);

  const struct {
    const char* name;
    int row;
    QString title;
    QString avatarName;
    QString shortId;
    bool current;
    QString unread;
    bool tappable;
  } rows[] = {
      // The current account: live name, the stored key while the identity is not loaded, the
      // check mark and never a count.
      {"current", 0, QStringLiteral("Ana Live"), QStringLiteral("Ana Live"), QStringLiteral("01234567 … 89abcdef"), true, QString(), false},
      {"no name, 150 unread", 1, QStringLiteral("Conta nova"), QStringLiteral("?"), QString(), false, QStringLiteral("99+"), true},
      {"trimmed, none unread", 2, QStringLiteral("Bia"), QStringLiteral("Bia"), QString(), false, QString(), true},
      {"99 unread", 3, QStringLiteral("Caio"), QStringLiteral("Caio"), QString(), false, QStringLiteral("99"), true},
  };
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_TRUE(model.canAddMore());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(role(model, r.row, AccountListModel::TitleRole).toString(), r.title);
    EXPECT_EQ(role(model, r.row, AccountListModel::AvatarNameRole).toString(), r.avatarName);
    EXPECT_EQ(role(model, r.row, AccountListModel::ShortIdRole).toString(), r.shortId);
    EXPECT_EQ(role(model, r.row, AccountListModel::IsCurrentRole).toBool(), r.current);
    EXPECT_EQ(role(model, r.row, AccountListModel::UnreadTextRole).toString(), r.unread);
    EXPECT_EQ(role(model, r.row, AccountListModel::TappableRole).toBool(), r.tappable);
  }
  EXPECT_EQ(role(model, 0, AccountListModel::AvatarRole).toString(), QStringLiteral("aW1n"));

  // The loaded identity's key replaces the stored one; a busy manager disables every row; a
  // fifth account removes "Adicionar conta".
  snapshot.live->accountId = QStringLiteral("fedcba9876543210fedcba9876543210");
  snapshot.busy = true;
  snapshot.profiles.push_back(entry(QStringLiteral("p4"), QStringLiteral("Duda")));
  snapshot.canAddMore = false;
  model.setSnapshot(snapshot);
  EXPECT_EQ(role(model, 0, AccountListModel::ShortIdRole).toString(), QStringLiteral("fedcba98 … 76543210"));
  for (int row = 0; row < model.rowCount(); ++row) EXPECT_FALSE(role(model, row, AccountListModel::TappableRole).toBool());
  EXPECT_FALSE(model.canAddMore());
  EXPECT_EQ(model.rowCount(), 5);
}

TEST(AccountListModelTest, ChangesMoveRowsByProfileInsteadOfResetting) {
  AccountListModel model{AccountListModel::Detached{}};
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setSnapshot(snapshotOf({entry(QStringLiteral("p0"), QStringLiteral("A")), entry(QStringLiteral("p1"), QStringLiteral("B")),
                                entry(QStringLiteral("p2"), QStringLiteral("C"))}));
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  // p1 leaves, p2 moves up, p3 arrives, A's count changes; then the current account moves to p3.
  model.setSnapshot(snapshotOf({entry(QStringLiteral("p2"), QStringLiteral("C")), entry(QStringLiteral("p0"), QStringLiteral("A"), 2),
                                entry(QStringLiteral("p3"), QStringLiteral("D"))}));
  model.setSnapshot(snapshotOf({entry(QStringLiteral("p2"), QStringLiteral("C")), entry(QStringLiteral("p0"), QStringLiteral("A"), 2),
                                entry(QStringLiteral("p3"), QStringLiteral("D"))},
                               QStringLiteral("p3")));
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removals.count(), 1);
  EXPECT_EQ(moves.count(), 1);
  EXPECT_EQ(inserts.count(), 1);
  QStringList ids;
  for (int row = 0; row < model.rowCount(); ++row) ids.append(role(model, row, AccountListModel::ProfileIdRole).toString());
  EXPECT_EQ(ids, (QStringList{QStringLiteral("p2"), QStringLiteral("p0"), QStringLiteral("p3")}));
  EXPECT_EQ(role(model, 1, AccountListModel::UnreadTextRole).toString(), QStringLiteral("2"));
  EXPECT_TRUE(role(model, 2, AccountListModel::IsCurrentRole).toBool());
  EXPECT_GE(changes.count(), 3);  // p0's count, then p0 and p3 trading the current mark
}

TEST(AccountKeysTest, ShortIdKeepsShortKeysAndCutsLongOnes) {
  const struct {
    QString id;
    QString expected;
  } cases[] = {{QString(), QString()},
               {QString(20, QLatin1Char('a')), QString(20, QLatin1Char('a'))},
               {QStringLiteral("abcdefgh") + QStringLiteral("x") + QStringLiteral("12345678") + QStringLiteral("ZZZZ"),
                QStringLiteral("abcdefgh … 5678ZZZZ")},
               {kKey, QStringLiteral("01234567 … 89abcdef")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.toStdString());
    EXPECT_EQ(AccountKeys::shortId(c.id), c.expected);
  }
  EXPECT_EQ(AccountKeys::shortId(kKey).size(), 19);
}

TEST(CurrentAccountTest, PhraseBadgeWinsOverOtherAccountsUnread) {
  const struct {
    const char* name;
    bool identity;
    bool confirmed;
    bool otherUnread;
    CurrentAccount::Badge badge;
  } cases[] = {{"phrase waits, others unread", true, false, true, CurrentAccount::PhraseBadge},
               {"phrase waits", true, false, false, CurrentAccount::PhraseBadge},
               {"no identity yet", false, false, true, CurrentAccount::UnreadBadge},
               {"confirmed, others unread", true, true, true, CurrentAccount::UnreadBadge},
               {"nothing", true, true, false, CurrentAccount::NoBadge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurrentAccount::badgeFor(c.identity, c.confirmed, c.otherUnread), c.badge);
  }
}

class AccountActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountActions::Dependencies deps;
    deps.callInProgress = [this] { return inCall; };
    deps.addAccount = [this]() -> QCoro::Task<void> {
      calls.append(QStringLiteral("add"));
      if (failure) throw std::runtime_error(failure->toStdString());
      co_return;
    };
    deps.switchTo = [this](QString id) -> QCoro::Task<void> {
      calls.append(QStringLiteral("switch ") + id);
      co_return;
    };
    deps.showMessage = [this](QString text, int) { messages.append(text); };
    AccountActions::instance().setDependenciesForTesting(deps);
  }
  void TearDown() override { AccountActions::instance().setDependenciesForTesting({}); }

  bool inCall = false;
  std::optional<QString> failure;
  QStringList calls;
  QStringList messages;
};

TEST_F(AccountActionsTest, AddingAndSwitching) {
  enum class Action { add, switchTo };
  const struct {
    const char* name;
    Action action;
    bool inCall;
    const char* answer;  // the confirmation's button; null when no dialog may open
    std::optional<QString> failure;
    QStringList calls;
    QStringList messages;
    int done;
  } cases[] = {
      {"add during a call", Action::add, true, nullptr, {}, {}, {QStringLiteral("Termine a chamada antes de adicionar uma conta.")}, 0},
      {"switch during a call", Action::switchTo, true, nullptr, {}, {}, {QStringLiteral("Termine a chamada antes de trocar de conta.")}, 0},
      {"add cancelled", Action::add, false, "confirmCancel", {}, {}, {}, 0},
      {"add confirmed", Action::add, false, "confirmAccept", {}, {QStringLiteral("add")}, {}, 1},
      {"add refused by the manager", Action::add, false, "confirmAccept", QStringLiteral("Limite de 5 contas neste aparelho"),
       {QStringLiteral("add")}, {QStringLiteral("Não foi possível adicionar a conta: Limite de 5 contas neste aparelho")}, 1},
      {"switch", Action::switchTo, false, nullptr, {}, {QStringLiteral("switch p1")}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inCall = c.inCall;
    failure = c.failure;
    calls.clear();
    messages.clear();
    Window window;
    QQuickItem* context = window.load("import QtQuick\nItem { anchors.fill: parent }");
    int done = 0;
    bool finished = false;
    auto task = c.action == Action::add
                    ? AccountActions::instance().addAccount(context, [&] { ++done; })
                    : AccountActions::instance().switchAccount(context, QStringLiteral("p1"), [&] { ++done; });
    QCoro::connect(std::move(task), &window.window, [&] { finished = true; });
    if (c.answer) {
      ASSERT_NE(window.waitForObject(QStringLiteral("confirmDialog")), nullptr);
      EXPECT_EQ(window.find(QStringLiteral("confirmTitle"))->property("text").toString(), QStringLiteral("Adicionar conta"));
      EXPECT_FALSE(window.find(QStringLiteral("confirmDialog"))->property("destructive").toBool());
      ASSERT_TRUE(window.tap(QString::fromLatin1(c.answer)));
    }
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_EQ(window.find(QStringLiteral("confirmDialog")) != nullptr && !c.answer, false);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(done, c.done);
  }
}

TEST_F(AccountActionsTest, TilesSwitchOnlyToAnotherAccountWhileNothingRuns) {
  const struct {
    const char* name;
    const char* tile;
    bool busy;
    QStringList calls;
    int done;
  } cases[] = {{"another account", "accountTile_p1", false, {QStringLiteral("switch p1")}, 1},
               {"the current account", "accountTile_p0", false, {}, 0},
               {"while a switch runs", "accountTile_p1", true, {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    Window window;
    AccountListModel model{AccountListModel::Detached{}};
    model.setSnapshot(snapshotOf({entry(QStringLiteral("p0"), QStringLiteral("Ana")), entry(QStringLiteral("p1"), QStringLiteral("Bia"))},
                                 QStringLiteral("p0"), c.busy));
    QQuickItem* list = window.load(R"(
      import QtQuick
      import Brindamel.Widgets
      AccountList { property int doneCount: 0; width: parent.width; onDone: doneCount++ })");
    ASSERT_NE(list, nullptr);
    list->setProperty("model", QVariant::fromValue<QObject*>(&model));
    ASSERT_TRUE(window.tap(QString::fromLatin1(c.tile)));
    testing::pump(100);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(list->property("doneCount").toInt(), c.done);
    EXPECT_EQ(window.find<QQuickItem>(QStringLiteral("addAccountRow"))->isEnabled(), !c.busy);
  }
  // The add row asks first; cancelling it changes nothing and leaves the list in place.
  calls.clear();
  Window window;
  AccountListModel model{AccountListModel::Detached{}};
  model.setSnapshot(snapshotOf({entry(QStringLiteral("p0"), QStringLiteral("Ana"))}));
  QQuickItem* list = window.load(R"(
    import QtQuick
    import Brindamel.Widgets
    AccountList { property int doneCount: 0; width: parent.width; onDone: doneCount++ })");
  list->setProperty("model", QVariant::fromValue<QObject*>(&model));
  ASSERT_TRUE(window.tap(QStringLiteral("addAccountRow")));
  ASSERT_NE(window.waitForObject(QStringLiteral("confirmDialog")), nullptr);
  ASSERT_TRUE(window.tap(QStringLiteral("confirmCancel")));
  ASSERT_TRUE(waitFor([&] { return window.find(QStringLiteral("confirmDialog")) == nullptr; }));
  EXPECT_TRUE(calls.isEmpty());
  EXPECT_EQ(list->property("doneCount").toInt(), 0);
}

// An account switch unloads every page at once; the pages linger until their deferred deletion.
// A confirmation answered in between belongs to a page that is gone: nothing runs, nothing is
// added, and no function of the page is called.
TEST_F(AccountActionsTest, NothingRunsForAPageTakenDownWhileItsConfirmationIsOpen) {
  const struct {
    const char* name;
    bool deleted;  // the page is deleted outright, not just unloaded
  } cases[] = {{"unloaded, deletion pending", false}, {"deleted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    Window window;
    AccountListModel model{AccountListModel::Detached{}};
    model.setSnapshot(snapshotOf({entry(QStringLiteral("p0"), QStringLiteral("Ana"))}));
    QQuickItem* host = window.load(R"(
      import QtQuick
      import Brindamel.Widgets
      Loader {
        property int doneCount: 0
        property var listModel
        width: parent.width
        sourceComponent: Component { AccountList { width: 400; model: listModel; onDone: doneCount++ } }
      })");
    ASSERT_NE(host, nullptr);
    host->setProperty("listModel", QVariant::fromValue<QObject*>(&model));
    ASSERT_TRUE(window.tap(QStringLiteral("addAccountRow")));
    QPointer<QObject> dialog = window.waitForObject(QStringLiteral("confirmDialog"));
    ASSERT_NE(dialog, nullptr);
    QPointer<QObject> page = host->property("item").value<QObject*>();
    ASSERT_NE(page, nullptr);
    host->setProperty("active", false);
    if (c.deleted) delete page.data();
    // "Continuar", answered before the event loop runs again.
    if (dialog) {
      QMetaObject::invokeMethod(dialog, "answered", Q_ARG(QVariant, QVariant(true)));
      QMetaObject::invokeMethod(dialog, "closed");
    }
    ASSERT_TRUE(waitFor([&] { return !page && window.find(QStringLiteral("confirmDialog")) == nullptr; }));
    testing::pump(100);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(host->property("doneCount").toInt(), 0);
  }
}

}  // namespace
}  // namespace brindamel
