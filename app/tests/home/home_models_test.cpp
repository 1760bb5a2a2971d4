// The home screen's view-models over an account held in plain fields: tab switching and the
// wide threshold, the three lists (rows, filters, row-by-row updates), the selection actions and
// delete texts, incoming-call routing and the pending payloads.
#include "await_task.h"
#include "fake_home_source.h"
#include "ui_test_support.h"

#include "screens/Home/call_log_model.h"
#include "screens/Home/contacts_model.h"
#include "screens/Home/conversation_list_model.h"
#include "screens/Home/conversation_selection_actions.h"
#include "screens/Home/home_controller.h"
#include "screens/Home/home_state.h"
#include "screens/Home/incoming_call_router.h"
#include "screens/Contacts/contact_ids.h"
#include "services/incoming_links.h"
#include "services/notification_service.h"
#include "services/update_service.h"
#include "widgets/snack_bars.h"

#include <QAbstractItemModelTester>
#include <QDeadlineTimer>
#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QTimer>
#include <QTest>
#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::FakeHomeSource;
using testing::ManualClock;
using testing::accountKey;
using testing::groupChat;
using testing::message;
using testing::oneToOne;

// Works for any model whose rows() gives rows with a key. The keys come back in row order, so
// comparing the list checks the filter and the order together.
template <typename Model>
QStringList keysOf(const Model& model) {
  QStringList keys;
  for (const auto& row : model.rows()) keys << row.key;
  return keys;
}

// A tab switch drops what belongs to the visible list (the ticked rows and the side panel) and
// keeps what the stage shows. Both kinds are filled first, so that each expectation has something
// to lose.
TEST(HomeState, TabSwitchingClearsSelectionsAndPanelButKeepsStageAndSearch) {
  HomeState state;
  // Spaces and capitals on purpose: searchText() returns the text as typed, searchQuery() the
  // trimmed lower-case form.
  state.setSearchText(QStringLiteral("  AbC "));
  EXPECT_EQ(state.searchQuery(), QStringLiteral("abc"));
  state.setSelectedConversationId(QStringLiteral("c1"));
  state.setSelectedContactId(QStringLiteral("k1"));
  state.setSelectedCallId(QStringLiteral("call1"));
  // The ticked rows are a separate list from the single conversation selected above: after the
  // switch the first is empty and the second still "c1".
  state.toggleConversation(QStringLiteral("c1"));
  state.setSidePanel(QStringLiteral("contact"), QStringLiteral("k1"), QStringLiteral("Ana"));

  // The same tab changes nothing.
  EXPECT_FALSE(state.setTabIndex(0));
  EXPECT_EQ(state.selectedConversations(), QStringList{QStringLiteral("c1")});
  EXPECT_FALSE(state.sidePanel().isEmpty());

  // A real change, 0 to 2. The return value tells it from the ignored call above.
  EXPECT_TRUE(state.setTabIndex(2));
  EXPECT_TRUE(state.selectedConversations().isEmpty());
  EXPECT_TRUE(state.sidePanel().isEmpty());
  EXPECT_EQ(state.selectedConversationId(), QStringLiteral("c1"));
  EXPECT_EQ(state.selectedContactId(), QStringLiteral("k1"));
  EXPECT_EQ(state.selectedCallId(), QStringLiteral("call1"));
  EXPECT_EQ(state.searchText(), QStringLiteral("  AbC "));

  // Pages passed while an animated switch runs leave the tab alone; a swipe sets it.
  state.toggleContact(QStringLiteral("k1"));
  // The contact ticked just before is what a page change would clear, so selecting() staying true
  // shows that the passed page was ignored altogether, not just its index.
  state.setPageAnimating(true);
  state.pageChanged(1);
  EXPECT_EQ(state.tabIndex(), 2);
  EXPECT_TRUE(state.selecting());
  state.setPageAnimating(false);
  // Opened again because the tab switch closed it; without a panel here the last check of the
  // swipe would have nothing to keep.
  state.setSidePanel(QStringLiteral("group"), QStringLiteral("g1"));
  state.pageChanged(1);
  EXPECT_EQ(state.tabIndex(), 1);
  EXPECT_FALSE(state.selecting());
  EXPECT_FALSE(state.sidePanel().isEmpty());  // a swipe leaves the panel to the wide layout

  // A blank search is no search.
  state.setSearchText(QStringLiteral("   "));
  EXPECT_TRUE(state.searchQuery().isEmpty());
}

TEST(HomeState, WideThresholdSidePanelWidthsAndToggling) {
  // The threshold belongs to the wide side: 840 is wide, 839.9 is not.
  EXPECT_FALSE(HomeState::isWide(839.9));
  EXPECT_TRUE(HomeState::isWide(840));
  // The upper edges belong to the narrower step: 1150 still gives 350, 1150.5 gives 380, 1400
  // still gives 380 and 1401 gives 410.
  const struct { double width; int panel; } cases[] = {{1150, 350}, {1150.5, 380}, {1400, 380}, {1401, 410}, {900, 350}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(HomeState::sidePanelWidth(c.width), c.panel);
  }
  HomeState state;
  state.toggleSidePanel(QStringLiteral("contact"), QStringLiteral("k"), QStringLiteral("Ana"));
  EXPECT_EQ(state.sidePanel().value("id").toString(), QStringLiteral("k"));
  // Same type and id but another name: it closes the panel, because the name is no part of what
  // makes two panels the same. Comparing names would reopen the panel whenever a contact is
  // renamed.
  state.toggleSidePanel(QStringLiteral("contact"), QStringLiteral("k"), QStringLiteral("outro nome"));
  EXPECT_TRUE(state.sidePanel().isEmpty());
  // Starts from another tab with a panel open, so that showConversation has to do all three
  // things: go back to tab 0, select the conversation and close the panel.
  state.setTabIndex(2);
  state.setSidePanel(QStringLiteral("contact"), QStringLiteral("k"));
  state.showConversation(QStringLiteral("c9"));
  EXPECT_EQ(state.tabIndex(), 0);
  EXPECT_EQ(state.selectedConversationId(), QStringLiteral("c9"));
  EXPECT_TRUE(state.sidePanel().isEmpty());
}

TEST(ConversationListModel, RowsPreviewsMarksAndUnread) {
  // Built from local date and time, so the expected 09:05 does not depend on the time zone of the
  // machine.
  const qint64 t = QDateTime(QDate(2026, 12, 14), QTime(9, 5)).toMSecsSinceEpoch();
  const QString ana = accountKey("a1");
  // Unread counts messages from others that are not yet read, whether sent or delivered: the muted
  // case has three of them and gives 3. The mark comes from the last message when it is my own,
  // and stays empty in saved messages even there. In groups the preview also names the sender.
  const struct {
    const char* name;
    Conversation conversation;
    bool muted;
    QString preview;
    QString mark;
    int unread;
  } cases[] = {
      {"incoming one-to-one", oneToOne(ana, "Ana", {message("Oi", false, MessageStatus::delivered, t)}), false, "Oi", "", 1},
      {"own, read", oneToOne(ana, "Ana", {message("Tudo?", true, MessageStatus::read, t)}), false, "Tudo?", "read", 0},
      {"own in a group", groupChat("g", "Time", {message("Bom dia", true, MessageStatus::pending, t)}), false,
       "Você: Bom dia", "pending", 0},
      {"member in a group", groupChat("g", "Time", {message("Olá", false, MessageStatus::sent, t, QString("Bia"))}),
       false, "~Bia: Olá", "", 1},  // not a contact: the name she chose, marked
      {"member without name", groupChat("g", "Time", {message("Olá", false, MessageStatus::read, t)}), false, "Olá", "", 0},
      {"muted, three unread", oneToOne(ana, "Ana", {message("1", false, MessageStatus::sent, t),
                                                     message("2", false, MessageStatus::delivered, t + 1),
                                                     message("3", false, MessageStatus::sent, t + 2)}), true, "3", "", 3},
      {"empty one-to-one", oneToOne(ana, "Ana"), false, "Sem mensagens", "", 0},
      {"empty group", groupChat("g", "Time"), false, "Grupo criado • Toque para conversar", "", 0},
      {"empty saved", Conversation{.id = "saved_messages", .name = "Salvas", .peer = ana}, false, "Anotações só suas", "", 0},
      {"saved, own", Conversation{.id = "saved_messages", .name = "Salvas", .peer = ana,
                                  .messages = {message("nota", true, MessageStatus::read, t)}}, false, "nota", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument says that the peer is online and is true in every case, so the online
    // check below shows that groups and saved messages drop it.
    const ConversationRow row = ConversationListModel::rowFor(c.conversation, c.muted, true);
    EXPECT_EQ(row.preview, c.preview);
    EXPECT_EQ(row.statusMark, c.mark);
    EXPECT_EQ(row.unread, c.unread);
    EXPECT_EQ(row.muted, c.muted);
    // Without messages there is no time to show, and the text is empty rather than a date from
    // zero.
    EXPECT_EQ(row.timeText, c.conversation.messages.empty() ? QString() : QStringLiteral("09:05"));
    EXPECT_EQ(row.online, !c.conversation.isGroup && !c.conversation.isSavedMessages());
  }
}

TEST(ConversationListModel, SearchFindsNameKeyAndOldMessages) {
  FakeHomeSource source;
  // One conversation for each way to match "ab": the name ABC, a key that begins with ffab, and an
  // older message behind a newer one that does not match. Davi is there to be left out.
  source.conversationList = {
      oneToOne(accountKey("1"), "ABC"),
      oneToOne(QStringLiteral("ffab") + QString(60, 'f'), "Bruno"),
      oneToOne(accountKey("2"), "Carla", {message("Ab antigo", false, MessageStatus::read, 1),
                                          message("recente", false, MessageStatus::read, 2)}),
      oneToOne(accountKey("3"), "Davi", {message("nada", false, MessageStatus::read, 1)}),
  };
  ConversationListModel model;
  // Attached before the source, so that the first filling is checked as well. The tester compares
  // the model's signals with its contents and aborts the test program on a mismatch; being
  // declared after the model, it is destroyed before it.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setSource(&source);
  EXPECT_EQ(model.count(), 4);
  // The model trims and ignores case by itself, so callers may pass the text as it was typed.
  model.setQuery(QStringLiteral(" AB "));
  EXPECT_EQ(keysOf(model), (QStringList{source.conversationList[0].id, source.conversationList[1].id,
                                        source.conversationList[2].id}));
  model.setQuery(QStringLiteral("zzz"));
  EXPECT_EQ(model.count(), 0);
  // A null query brings back the full list: filtering hides rows but does not lose them.
  model.setQuery(QString());
  EXPECT_EQ(model.count(), 4);
}

// The list is brought in line with the source by moves, insertions, removals and data changes. A
// reset would make a view lose its scroll position and its persistent indexes, so any reset fails
// the test.
TEST(ConversationListModel, FollowsChangesRowByRowNeverByReset) {
  FakeHomeSource source;
  const QString a = accountKey("a"), b = accountKey("b"), c = accountKey("c");
  source.conversationList = {oneToOne(a, "A"), oneToOne(b, "B"), oneToOne(c, "C")};
  ConversationListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setSource(&source);
  // The spies start after setSource, so the first filling is not counted in the numbers below.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  // A persistent index follows its row as long as the model announces moves properly, which makes
  // it a second witness besides the counts.
  const QPersistentModelIndex kept = model.index(1);  // B

  // A message to C moves it to the top and changes its row only.
  source.conversationList = {oneToOne(c, "C", {message("Olá", false, MessageStatus::delivered, 5)}), oneToOne(a, "A"),
                             oneToOne(b, "B")};
  // The source's fields are plain data; the model takes up the new list when it is notified.
  source.notify();
  EXPECT_EQ(keysOf(model), (QStringList{c, a, b}));
  // From A, B, C to C, A, B is a single move of row 2 to row 0. A and B slide down without a
  // signal of their own, and dataChanged comes once, for the new message in C.
  EXPECT_EQ(moves.size(), 1);
  EXPECT_EQ(changes.size(), 1);
  EXPECT_EQ(kept.row(), 2);
  EXPECT_EQ(kept.data(ConversationListModel::KeyRole).toString(), b);

  // Removal, insertion and a change at once.
  source.conversationList = {oneToOne(accountKey("d"), "D"), oneToOne(c, "C2"), oneToOne(b, "B")};
  // On top of the new list: A is gone, D is new, C has another name and B becomes muted. Muting
  // lives outside the conversation, so the model has to compare it too or B would look unchanged.
  source.muted.insert(b);
  source.notify();
  EXPECT_EQ(keysOf(model), (QStringList{accountKey("d"), c, b}));
  EXPECT_TRUE(model.rows().at(2).muted);
  // B keeps row 2 because the removal of A and the insertion of D, both above it, cancel out.
  EXPECT_EQ(kept.row(), 2);
  EXPECT_EQ(resets.size(), 0);
}

TEST(SelectionActions, OfferedInOrderForTheSelection) {
  FakeHomeSource source;
  const QString stranger = accountKey("s"), friendKey = accountKey("f");
  Conversation pinned = oneToOne(friendKey, "Amiga", {message("oi", false, MessageStatus::sent, 1)});
  // This conversation differs from the stranger's in three ways, each with its effect on the menu:
  // a contact needs no saving, a pinned one offers unpinning, and an unread message offers marking
  // as read.
  pinned.isPinned = true;
  source.contactList = {Contact::withKey(friendKey)};
  source.conversationList = {oneToOne(stranger, "Estranho"), pinned, groupChat("g1", "Time"),
                             Conversation{.id = "saved_messages", .name = "Salvas"}};
  // Both one-to-one conversations are muted and the group is not, so a single selection shows
  // either label of the mute action.
  source.muted = {stranger, friendKey};
  HomeState state;
  ConversationSelectionActions actions;
  actions.setSource(&source);
  actions.setState(&state);
  // Selects exactly these keys and returns the labels in the order offered. Clearing comes first
  // because toggling a key that is still ticked from the last call would untick it.
  auto ids = [&](QStringList keys) {
    state.clearConversationSelection();
    for (const QString& key : keys) state.toggleConversation(key);
    QStringList labels;
    for (const QVariant& action : actions.actionList()) labels << action.toMap().value("label").toString();
    return labels;
  };
  EXPECT_EQ(ids({stranger}), (QStringList{"Salvar nos contatos", "Dados do contato", "Fixar", "Ativar notificações", "Apagar"}));
  EXPECT_EQ(ids({friendKey}), (QStringList{"Dados do contato", "Desafixar", "Marcar como lida", "Ativar notificações", "Apagar"}));
  EXPECT_EQ(ids({"group_g1"}), (QStringList{"Dados do grupo", "Fixar", "Silenciar", "Apagar"}));
  EXPECT_EQ(ids({"saved_messages"}), (QStringList{"Apagar"}));
  // With two selected, the entries for a single conversation go away, pinning included. One of the
  // two is not muted, so the action offered is to mute.
  EXPECT_EQ(ids({stranger, "saved_messages"}), (QStringList{"Silenciar", "Apagar"}));
  // "gone" names no conversation, so the actions are those of the stranger alone, while the title
  // below still counts both ticked keys.
  EXPECT_EQ(ids({stranger, "gone"}), (QStringList{"Salvar nos contatos", "Dados do contato", "Fixar", "Ativar notificações", "Apagar"}));
  EXPECT_EQ(actions.title(), QStringLiteral("2 conversas"));

  // Two muted: unmuted both; then the selection is empty.
  ids({stranger, friendKey});
  // The action is called "mute" in both directions; since both conversations are muted, it unmutes
  // them, in the order they were ticked.
  actions.trigger(QStringLiteral("mute"), false);
  EXPECT_EQ(source.calls, (QStringList{"unmute:" + stranger, "unmute:" + friendKey}));
  EXPECT_FALSE(state.selecting());

  // Wide details open the side panel beside the chosen conversation.
  ids({"group_g1"});
  actions.trigger(QStringLiteral("groupDetails"), true);
  EXPECT_EQ(state.selectedConversationId(), QStringLiteral("group_g1"));
  EXPECT_EQ(state.sidePanel().value("type").toString(), QStringLiteral("group"));
  // The panel gets the group's own id, g1, while the selected conversation is known by its key,
  // group_g1.
  EXPECT_EQ(state.sidePanel().value("id").toString(), QStringLiteral("g1"));
}

TEST(SelectionActions, DeleteTextsAndLeavingBeforeDeleting) {
  // n is the number of conversations and g how many of them are groups to leave. Any g above zero
  // changes the button to leave and delete. The body says "dos 2 grupos" when all are groups (2 of
  // 2) and "de 2 grupos" when they are mixed (2 of 3).
  const struct { int n, g; const char* title; const char* body; const char* button; } cases[] = {
      {1, 0, "Apagar conversa?", "Some deste aparelho e dos seus outros aparelhos.", "Apagar"},
      {1, 1, "Sair do grupo e apagar?", "Você sai do grupo e a conversa some deste aparelho e dos seus outros aparelhos.",
       "Sair e apagar"},
      {2, 2, "Apagar 2 conversas?", "Você sai dos 2 grupos e as conversas somem deste aparelho e dos seus outros aparelhos.",
       "Sair e apagar"},
      {3, 2, "Apagar 3 conversas?", "Você sai de 2 grupos e as conversas somem deste aparelho e dos seus outros aparelhos.",
       "Sair e apagar"},
      {3, 1, "Apagar 3 conversas?", "Você sai de 1 grupo e as conversas somem deste aparelho e dos seus outros aparelhos.",
       "Sair e apagar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const DeleteTexts texts = ConversationSelectionActions::deleteTextsFor(c.n, c.g);
    EXPECT_EQ(texts.title, QString::fromUtf8(c.title));
    EXPECT_EQ(texts.body, QString::fromUtf8(c.body));
    EXPECT_EQ(texts.button, QString::fromUtf8(c.button));
  }

  FakeHomeSource source;
  const QString peer = accountKey("p");
  source.conversationList = {groupChat("g1", "Um"), oneToOne(peer, "P"), groupChat("g2", "Dois"), groupChat("g3", "Fora")};
  source.groupsById = {{"g1", Group{.id = "g1"}}, {"g2", Group{.id = "g2"}}, {"g3", Group{.id = "g3", .isKicked = true}}};
  HomeState state;
  ConversationSelectionActions actions;
  actions.setSource(&source);
  actions.setState(&state);
  // Ticked in another order than the list has, so that the calls below show which of the two
  // orders is followed.
  for (const QString& key : QStringList{"group_g2", peer, "group_g1"}) state.toggleConversation(key);
  EXPECT_EQ(actions.deleteTexts().value("title").toString(), QStringLiteral("Apagar 3 conversas?"));
  EXPECT_EQ(actions.deleteTexts().value("button").toString(), QStringLiteral("Sair e apagar"));
  QSignalSpy deleted(&actions, &ConversationSelectionActions::deleted);
  testing::await(actions.deleteSelected());
  // Both groups are left before anything is deleted, in the order ticked; then a single delete
  // names all three keys.
  EXPECT_EQ(source.calls, (QStringList{"leave:g2", "leave:g1", "delete:group_g2," + peer + ",group_g1"}));
  EXPECT_FALSE(state.selecting());
  ASSERT_EQ(deleted.size(), 1);
  EXPECT_EQ(deleted.first().at(1).toString(), QStringLiteral("3 conversas apagadas."));

  // A group I was removed from is deleted without leaving.
  source.calls.clear();
  state.toggleConversation(QStringLiteral("group_g3"));
  // The removed group does not count as one to leave, so n is 1 and g is 0: the text is the plain
  // one, with no word about leaving.
  EXPECT_EQ(actions.deleteTexts().value("title").toString(), QStringLiteral("Apagar conversa?"));
  testing::await(actions.deleteSelected());
  EXPECT_EQ(source.calls, QStringList{"delete:group_g3"});
}

// A group whose members could not be told I leave keeps its conversation, and a failure snack
// bar says so; the rest goes as usual.
TEST(SelectionActions, AGroupICouldNotLeaveKeepsItsConversation) {
  // One instance for the whole process. Each case therefore first hides whatever is still shown; a
  // bar left by an earlier case would otherwise pass for its result.
  SnackBars& bars = SnackBars::instance();
  FakeHomeSource source;
  const QString peer = accountKey("p");
  source.conversationList = {groupChat("g1", "Um"), oneToOne(peer, "P"), groupChat("g2", "Dois")};
  source.groupsById = {{"g1", Group{.id = "g1"}}, {"g2", Group{.id = "g2"}}};
  HomeState state;
  ConversationSelectionActions actions;
  actions.setSource(&source);
  actions.setState(&state);
  QSignalSpy deleted(&actions, &ConversationSelectionActions::deleted);
  // Leaving is tried for each selected group, and a refused one is taken out of the delete call.
  // The success text counts what was deleted: three selected and one refused give "2 conversas
  // apagadas." With every group refused there is neither a delete call nor a signal.
  const struct {
    const char* name;
    QStringList selected;
    // Group ids, as the leave calls carry them, not conversation keys.
    QSet<QString> refused;
    QStringList calls;
    QString deletedText;  // empty: no deleted signal
    QString failure;      // empty: no failure shown
  } cases[] = {
      {"one of two groups refused", {"group_g1", peer, "group_g2"}, {"g1"},
       {"leave:g1", "leave:g2", "delete:" + peer + ",group_g2"}, "2 conversas apagadas.",
       "Não foi possível sair do grupo; a conversa continua aqui."},
      {"every group refused", {"group_g2", "group_g1"}, {"g1", "g2"}, {"leave:g2", "leave:g1"}, {},
       "Não foi possível sair de 2 grupos; as conversas continuam aqui."},
      {"nothing refused", {"group_g1"}, {}, {"leave:g1", "delete:group_g1"}, "Conversa apagada.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (bars.visible()) bars.hideCurrent();
    source.calls.clear();
    source.refusedLeaves = c.refused;
    deleted.clear();
    // Toggling counts on an empty selection. The previous case leaves it so, even when groups were
    // refused, which is checked after each deletion.
    for (const QString& key : c.selected) state.toggleConversation(key);
    testing::await(actions.deleteSelected());
    EXPECT_EQ(source.calls, c.calls);
    EXPECT_FALSE(state.selecting());
    if (c.deletedText.isEmpty()) {
      EXPECT_TRUE(deleted.isEmpty());
    } else {
      ASSERT_EQ(deleted.size(), 1);
      EXPECT_EQ(deleted.first().at(1).toString(), c.deletedText);
    }
    // The failure bar is independent of the success signal: in the first case both appear, in the
    // last only the signal.
    EXPECT_EQ(bars.visible(), !c.failure.isEmpty());
    if (!c.failure.isEmpty()) {
      EXPECT_EQ(bars.text(), c.failure);
      EXPECT_EQ(bars.kind(), SnackBars::Failure);
    }
  }
}

// The peer's id and name are made from the call id, so that records differ and a search such as
// "nome 3" can find one of them.
CallRecord call(QString id, CallDirection direction, CallOutcome outcome, qint64 atMs, int64_t seconds = 0,
                bool video = false) {
  return CallRecord{.callId = id, .peerId = accountKey("c" + id), .peerName = "Nome " + id, .direction = direction,
                    .outcome = outcome, .isVideo = video, .at = fromMillis(atMs), .durationSeconds = seconds};
}

TEST(CallLogModel, RowsTimesDurationsAndMissedRule) {
  const qint64 now = QDateTime(QDate(2026, 12, 14), QTime(10, 0)).toMSecsSinceEpoch();
  // Two minutes before thisMorning and still yesterday. What counts as today is the calendar day,
  // not the last 24 hours: at 10:00 the call of 23:59 is about ten hours old and shows its date.
  const qint64 lastNight = QDateTime(QDate(2026, 12, 13), QTime(23, 59)).toMSecsSinceEpoch();
  const qint64 thisMorning = QDateTime(QDate(2026, 12, 14), QTime(0, 1)).toMSecsSinceEpoch();
  using D = CallDirection;
  using O = CallOutcome;
  // The time carries the duration when there is one: 3725 s is 62 min 05 s, with minutes running
  // past 60 and seconds padded to two digits, while 59 s stands alone. Zero seconds add nothing.
  // An outgoing call that was cancelled has its own mark, "outgoingMissed", and is not flagged as
  // missed.
  const struct {
    CallRecord record;
    bool missed;
    const char* mark;
    const char* time;
    const char* detail;
    const char* status;
  } cases[] = {
      {call("1", D::incoming, O::missed, thisMorning), true, "missed", "Hoje, 00:01", "Hoje, às 00:01", "Perdida / Sem Resposta"},
      {call("1r", D::incoming, O::rejected, thisMorning), false, "received", "Hoje, 00:01", "Hoje, às 00:01", "Recusada"},
      {call("2", D::outgoing, O::missed, lastNight, 59), true, "made", "13/12 23:59 • 59 s", "13/12/2026 às 23:59",
       "Perdida / Sem Resposta"},
      {call("3", D::outgoing, O::cancelled, lastNight), false, "outgoingMissed", "13/12 23:59", "13/12/2026 às 23:59",
       "Não atendida"},
      {call("4", D::outgoing, O::rejected, thisMorning), false, "made", "Hoje, 00:01", "Hoje, às 00:01", "Recusada"},
      {call("5", D::incoming, O::answered, thisMorning, 3725), false, "received", "Hoje, 00:01 • 62 min 05 s",
       "Hoje, às 00:01", "Conectada (62 min 05 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.callId.toStdString());
    // The present moment is passed in, so the words for today do not depend on the day the test
    // runs.
    const CallRow row = CallLogModel::rowFor(c.record, now);
    EXPECT_EQ(row.missed, c.missed);
    EXPECT_EQ(row.mark, QString::fromUtf8(c.mark));
    EXPECT_EQ(row.timeText, QString::fromUtf8(c.time));
    EXPECT_EQ(row.detailTime, QString::fromUtf8(c.detail));
    EXPECT_EQ(row.statusText, QString::fromUtf8(c.status));
  }
  // A record with an empty name still needs a letter for its picture, and gets P.
  EXPECT_EQ(CallLogModel::rowFor(CallRecord{.peerName = ""}, now).letter, QStringLiteral("P"));
  // The second argument turns on the cap: with it 99 is the last number shown as it is and 100
  // becomes 99+. Without it the number is written out, and zero gives no text at all.
  EXPECT_EQ(CallLogModel::badgeText(99, true), QStringLiteral("99"));
  EXPECT_EQ(CallLogModel::badgeText(100, true), QStringLiteral("99+"));
  EXPECT_EQ(CallLogModel::badgeText(100, false), QStringLiteral("100"));
  EXPECT_EQ(CallLogModel::badgeText(0, false), QString());
}

// Calls nobody took or that never connected say so, in their own colour; only calls that came in
// and were neither answered nor refused here count for the badge.
TEST(CallLogModel, UnansweredRefusedAndFailedCallsAndWhatTheBadgeCounts) {
  const qint64 now = QDateTime(QDate(2026, 12, 14), QTime(10, 0)).toMSecsSinceEpoch();
  using D = CallDirection;
  using O = CallOutcome;
  // Takes the record by value and hands back the changed copy, so that a reason can be added
  // inside the table.
  auto withReason = [](CallRecord record, const char* reason) {
    record.reason = QString::fromUtf8(reason);
    return record;
  };
  // A reason replaces the text of a refused call, "Ocupado" for "Recusada", but is added after
  // "Atendida" for a failed one, where "Chamada encerrada" stands in if there is none. Grey is for
  // cancelled and refused calls, red for failed ones and for the incoming one nobody took, green
  // for a connected one.
  const struct {
    CallRecord record;
    bool missed;
    const char* status;
    const char* colour;
  } cases[] = {
      {call("a", D::outgoing, O::cancelled, now), false, "Não atendida", "#A3A3A3"},
      {call("b", D::outgoing, O::rejected, now), false, "Recusada", "#A3A3A3"},
      {withReason(call("c", D::outgoing, O::rejected, now), "Ocupado"), false, "Ocupado", "#A3A3A3"},
      {withReason(call("d", D::outgoing, O::failed, now), "Não foi possível conectar a chamada."), false,
       "Atendida · Não foi possível conectar a chamada.", "#FF5A5F"},
      {call("e", D::incoming, O::failed, now), false, "Atendida · Chamada encerrada", "#FF5A5F"},
      {call("f", D::incoming, O::missed, now), true, "Perdida / Sem Resposta", "#FF5A5F"},
      {call("g", D::incoming, O::answered, now, 5), false, "Conectada (5 s)", "#34D399"},
      {call("h", D::incoming, O::rejected, now), false, "Recusada", "#A3A3A3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.callId.toStdString());
    const CallRow row = CallLogModel::rowFor(c.record, now);
    EXPECT_EQ(row.missed, c.missed);
    EXPECT_EQ(row.statusText, QString::fromUtf8(c.status));
    EXPECT_EQ(row.statusColor, QString::fromUtf8(c.colour));
  }
  FakeHomeSource source;
  // Six calls, of which call 5 alone counts. Call 1 has the outcome missed as well, but it went
  // out; the badge looks at the direction too.
  source.log = {call("1", D::outgoing, O::missed, now), call("2", D::outgoing, O::failed, now),
                call("3", D::incoming, O::failed, now), call("4", D::incoming, O::rejected, now),
                call("5", D::incoming, O::missed, now), call("6", D::outgoing, O::cancelled, now)};
  CallLogModel model;
  // Set before the source, so that the rows made when the log arrives already use the fixed time.
  model.setNowForTesting([now] { return now; });
  model.setSource(&source);
  EXPECT_EQ(model.missedCount(), 1);
  // entry() looks a call up by its id and gives the same values as its row.
  EXPECT_EQ(model.entry("2").value("statusColor").toString(), QStringLiteral("#FF5A5F"));
}

TEST(CallLogModel, FiltersEmptyTitlesAndUpdates) {
  const qint64 now = QDateTime(QDate(2026, 12, 14), QTime(10, 0)).toMSecsSinceEpoch();
  FakeHomeSource source;
  source.log = {call("1", CallDirection::incoming, CallOutcome::missed, now),
                call("2", CallDirection::incoming, CallOutcome::rejected, now),
                call("3", CallDirection::outgoing, CallOutcome::rejected, now),
                call("4", CallDirection::incoming, CallOutcome::missed, now)};
  CallLogModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setNowForTesting([now] { return now; });
  model.setSource(&source);
  EXPECT_EQ(model.missedCount(), 2);
  EXPECT_EQ(model.count(), 4);
  model.setMissedOnly(true);
  // The refused calls 2 and 3 drop out: the filter keeps calls nobody took, not all that failed to
  // connect.
  EXPECT_EQ(keysOf(model), (QStringList{"1", "4"}));
  EXPECT_EQ(model.missedCount(), 2);  // the badge counts the whole log
  // Search and filter apply together. Call 3 matches the name but was refused, so nothing is left,
  // and the title names the search rather than the filter.
  model.setQuery(QStringLiteral("nome 3"));
  EXPECT_EQ(model.count(), 0);
  EXPECT_EQ(model.emptyTitle(), QStringLiteral("Nenhuma chamada para \"nome 3\""));
  // Cleared before the log is emptied, because a running search would win over the titles checked
  // next.
  model.setQuery(QString());
  source.log = {};
  source.notify();
  EXPECT_EQ(model.emptyTitle(), QStringLiteral("Nenhuma chamada perdida"));
  model.setMissedOnly(false);
  EXPECT_EQ(model.emptyTitle(), QStringLiteral("Nenhuma chamada recente"));
  EXPECT_EQ(model.missedCount(), 0);
}

TEST(ContactsModel, PeersNeverOwnOrSavedKeysAndSubtitles) {
  FakeHomeSource source;
  const QString saved = accountKey("5a"), named = accountKey("7b"), peer = accountKey("9c");
  Contact plain = Contact::withKey(saved);
  Contact nick = Contact::withKey(named);
  nick.profileName = QStringLiteral("Beatriz");
  nick.setNickname(QStringLiteral("Bia"));
  source.contactList = {plain, nick};
  // Three devices seen nearby: my own, one already saved and a new one. The first two must not
  // appear as peers, which leaves a single row in that section.
  source.peers = {{source.own, "10.0.0.1"}, {saved, "10.0.0.2"}, {peer, "10.0.0.3"}};
  source.online = {named, peer};
  ContactsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setSource(&source);
  // Peers come first and the saved contacts after them, all in one list of rows.
  EXPECT_EQ(keysOf(model), (QStringList{peer, saved, named}));
  EXPECT_EQ(model.peerCount(), 1);
  EXPECT_EQ(model.savedCount(), 2);
  const auto& rows = model.rows();
  // Nothing but the address is known of an unsaved peer, so both texts are built from it, with
  // different wording for the title and the name.
  EXPECT_EQ(rows[0].title, QStringLiteral("Aparelho em 10.0.0.3"));
  EXPECT_EQ(rows[0].name, QStringLiteral("Dispositivo em 10.0.0.3"));
  EXPECT_EQ(rows[0].subtitle, QStringLiteral("Chave: ") + peer.left(16) + QStringLiteral("... • Ativo"));
  // Without a profile name the subtitle falls back on the key, cut to 12 characters here and to 16
  // for a peer.
  EXPECT_EQ(rows[1].subtitle, saved.left(12) + QStringLiteral("... • Offline"));
  // The nickname wins the title; the name the person chose moves to the subtitle, marked with a
  // tilde.
  EXPECT_EQ(rows[2].title, QStringLiteral("Bia"));
  EXPECT_EQ(rows[2].subtitle, QStringLiteral("~ Beatriz • Online"));

  // The peer saved as a contact leaves its section at the next change.
  source.contactList.append(Contact::withKey(peer));
  source.notify();
  EXPECT_EQ(model.peerCount(), 0);
  EXPECT_EQ(model.savedCount(), 3);
  model.setQuery(QStringLiteral("nada disso"));
  // These counts follow the search, unlike the missed count of the call log, which ignores it.
  EXPECT_EQ(model.savedCount(), 0);
  EXPECT_EQ(model.rowCount(), 0);
  // 20 characters is the longest id shown whole. The one below has 21 and is cut to its first
  // eight and last eight.
  EXPECT_EQ(ContactIds::shortId(QString(20, 'x')), QString(20, 'x'));
  EXPECT_EQ(ContactIds::shortId(QStringLiteral("0123456789abcdefghijk")), QStringLiteral("01234567 … defghijk"));
}

TEST(IncomingCallRouter, OnePagePerIdAgainAfterItClosesGroupRingAndUnknownCaller) {
  FakeHomeSource source;
  ManualClock clock;
  IncomingCallRouter router;
  router.setClockForTesting(&clock);
  QList<RoutedCall> opened;
  QList<bool> stopTones;
  // Stands for how long the call page stays open: the opener below waits on its future, so the
  // router sees the page as open until finish().
  QPromise<void> page;  // the open page, until it finishes
  page.start();
  router.setNotificationEnderForTesting([&](bool stopTone) { stopTones << stopTone; });
  // The call is taken by value, so the waiting coroutine keeps its own copy while it is suspended.
  router.setOpenerForTesting([&](RoutedCall call) -> QCoro::Task<void> {
    opened << call;
    co_await page.future();
  });
  router.setSource(&source);

  const QString caller = accountKey("0caller");
  source.ringing = RingingCall{.id = "call1", .caller = caller, .isVideo = true, .autoAccept = false, .groupId = std::nullopt};
  // Notified twice before the clock moves. Routing waits for the next frame, which advance(0) lets
  // run, and the two notices still open one page.
  source.notify();
  source.notify();
  clock.advance(0);
  ASSERT_EQ(opened.size(), 1);
  // The caller is neither a contact nor in a conversation, so the name is made of the first six
  // characters of the key.
  EXPECT_EQ(opened[0].name, QStringLiteral("Peer ") + caller.left(6) + QStringLiteral("..."));
  EXPECT_TRUE(opened[0].isVideo);
  // The notification gives way to the page exactly once, and without stopping the tone.
  EXPECT_EQ(stopTones, QList<bool>{false});
  // The same id with auto-accept set while its page is open: nothing more.
  source.ringing->autoAccept = true;
  source.notify();
  clock.advance(0);
  EXPECT_EQ(opened.size(), 1);
  EXPECT_EQ(router.lastRoutedId(), QString("call1"));
  // The page closes: the id is forgotten.
  page.finish();
  // finish() only completes the future; the waiting opener goes on from the event loop, so the
  // loop has to run before the id can be forgotten.
  QTest::qWait(20);
  EXPECT_FALSE(router.lastRoutedId().has_value());
}

TEST(IncomingCallRouter, RoutesAgainOnceThePageClosed) {
  FakeHomeSource source;
  ManualClock clock;
  IncomingCallRouter router;
  router.setClockForTesting(&clock);
  router.setNotificationEnderForTesting([](bool) {});
  QList<RoutedCall> opened;
  router.setOpenerForTesting([&](RoutedCall call) -> QCoro::Task<void> {
    opened << call;
    co_return;  // the page closed at once (or only came to the front)
  });
  router.setSource(&source);
  source.conversationList = {groupChat("g", "Time")};
  source.ringing = RingingCall{.id = "ring1", .caller = accountKey("r"), .isVideo = true, .groupId = "g"};
  source.notify();
  clock.advance(0);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0].groupId, QStringLiteral("g"));
  EXPECT_FALSE(router.lastRoutedId().has_value());
  // The same ring1 is still ringing, but its id was forgotten when the page closed, so this notice
  // opens it a second time.
  source.notify();
  clock.advance(0);
  EXPECT_EQ(opened.size(), 2);

  // A screen gone before the frame: not routed, and the id stays remembered.
  auto* gone = new IncomingCallRouter;
  gone->setClockForTesting(&clock);
  gone->setOpenerForTesting([&](RoutedCall call) -> QCoro::Task<void> { opened << call; co_return; });
  // The call is still ringing while this router gets its source and is deleted before the clock
  // moves. Whatever it left waiting on the clock must not run afterwards, as it would touch a
  // destroyed object.
  gone->setSource(&source);
  delete gone;
  clock.advance(0);
  EXPECT_EQ(opened.size(), 2);
}

TEST(HomeController, PendingConversationWaitsForTheAccountThenOpensOnce) {
  FakeHomeSource source;
  const QString key = accountKey("b");
  source.conversationList = {oneToOne(key, "B")};
  source.ready = false;
  ManualClock clock;
  HomeController controller;
  controller.setClockForTesting(&clock);
  controller.setSource(&source);
  QSignalSpy opened(&controller, &HomeController::conversationRequested);
  // Held by the service for the whole process, not by this controller, so the test has to leave it
  // empty for those that follow.
  PendingConversation& pending = NotificationService::instance().pendingConversation();

  pending.set(key);  // the controller hears it and retries every 500 ms
  pending.set(std::nullopt);
  pending.set(key);  // two waiting retries
  // Three rounds of 500 ms with the account not ready: nothing opens, and the key must stay stored
  // or it would be lost.
  clock.advance(1500);
  EXPECT_EQ(opened.size(), 0);
  EXPECT_TRUE(pending.value().has_value());
  source.ready = true;
  // Both waiting retries come due in this step. The first takes the key and the second finds
  // nothing, so the conversation opens once and not twice.
  clock.advance(500);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.first().first().toString(), key);
  EXPECT_FALSE(pending.value().has_value());
  // Time for four more rounds, to show that the retries have ended; the clock has nothing waiting
  // afterwards.
  clock.advance(2000);
  EXPECT_EQ(opened.size(), 1);
  EXPECT_EQ(clock.pending(), 0);

  // A key that names no conversation is taken and dropped.
  pending.set(accountKey("desconhecida"));
  EXPECT_EQ(opened.size(), 1);
  EXPECT_FALSE(pending.value().has_value());
}

TEST(HomeController, IncomingLinkAndLockWithoutPin) {
  FakeHomeSource source;
  source.ready = false;
  ManualClock clock;
  HomeController controller;
  controller.setClockForTesting(&clock);
  controller.setSource(&source);
  QSignalSpy links(&controller, &HomeController::contactLinkRequested);
  QSignalSpy notices(&controller, &HomeController::noticeRequested);
  // Set while the account is not ready, so it waits like a pending conversation. The whole text
  // must arrive unchanged, with the part after the # sign.
  IncomingLinks::pending().set(QStringLiteral("https://x/#z=abc"));
  clock.advance(500);
  EXPECT_EQ(links.size(), 0);
  source.ready = true;
  clock.advance(500);
  ASSERT_EQ(links.size(), 1);
  EXPECT_EQ(links.first().first().toString(), QStringLiteral("https://x/#z=abc"));

  controller.lockNow();  // no security service here: as without a PIN
  // The source is still asked to lock; the notice comes in addition and tells the user why nothing
  // could be locked.
  EXPECT_EQ(source.calls, QStringList{"lock"});
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first().first().toString(),
            QStringLiteral("Defina um PIN em Configurações › Privacidade e segurança para poder bloquear o app."));
}

TEST(HomeController, EveryStateButActiveIsTheBackgroundAndActiveResumes) {
  // A resume also asks for updates: here of an address on this machine where nothing answers.
  UpdateService::instance().setManifestUrlForTesting(QStringLiteral("http://127.0.0.1:9/manifest.json"));
  NotificationService& notifications = NotificationService::instance();
  // The service keeps its state for the whole process, so it is put in a known one before the
  // controller reads it.
  notifications.setLifecycleState(AppLifecycleState::resumed);
  FakeHomeSource source;
  HomeController controller;
  controller.setSource(&source);
  // A null call means that nothing may be told. Moving from one background state to another, such
  // as inactive to hidden, is no news; going back to resumed is, each time.
  const struct { AppLifecycleState state; const char* call; } steps[] = {
      {AppLifecycleState::inactive, "background"},  // behind another window
      {AppLifecycleState::hidden, nullptr},         // then minimised: still the background
      {AppLifecycleState::resumed, "foreground"},
      {AppLifecycleState::hidden, "background"},
      {AppLifecycleState::resumed, "foreground"},
      {AppLifecycleState::paused, "background"},
      {AppLifecycleState::inactive, nullptr},
      {AppLifecycleState::resumed, "foreground"},
  };
  QStringList expected{"foreground"};  // told on arrival
  EXPECT_EQ(source.lifecycle, expected);
  // The whole list is compared after each step, so a call too many is noticed at the step that
  // made it.
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(toString(step.state)));
    notifications.setLifecycleState(step.state);
    if (step.call) expected << QString::fromLatin1(step.call);
    EXPECT_EQ(source.lifecycle, expected);
  }
  // The check for updates runs on in a service that outlives this test, so the test waits for its
  // end. The deadline keeps a check that never ends from hanging the run; the line after the loop
  // then reports it.
  QDeadlineTimer deadline(std::chrono::seconds(60));
  while (UpdateService::instance().checking() && !deadline.hasExpired()) QTest::qWait(10);
  EXPECT_FALSE(UpdateService::instance().checking());
}

TEST(HomeController, AFailedPollEndsThePullLikeAFinishedOne) {
  FakeHomeSource source;
  ManualClock clock;
  HomeController controller;
  controller.setClockForTesting(&clock);
  controller.setSource(&source);
  QSignalSpy refreshed(&controller, &HomeController::refreshed);
  // The failure comes first and on the same controller, so the second round also shows that a
  // failed poll does not block the next pull.
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    source.refreshFails = fails;
    const qsizetype before = refreshed.size();
    controller.refresh();
    // Lets the poll finish before the clock moves, so that the wait measured below has already
    // begun.
    QCoreApplication::processEvents();
    // The pull ends at 600 ms and not before: still nothing after 599, and one signal with the
    // last millisecond, whether the poll failed or not.
    clock.advance(599);
    EXPECT_EQ(refreshed.size(), before);
    clock.advance(1);
    EXPECT_EQ(refreshed.size(), before + 1);
  }
  // One request for each pull: a failed poll is not repeated behind the user's back.
  EXPECT_EQ(source.calls, (QStringList{"refresh", "refresh"}));
}

}  // namespace
}  // namespace brindamel
