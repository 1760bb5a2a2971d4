// The chat list's rows: newest first, each with its date header, run flags and divider, and every
// update applied as inserts, removals and changes under Qt's model checker, never as a reset.
#include "fake_chat_source.h"

#include "screens/Chat/chat_message_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {
namespace {

// Feeds whole message lists to the chat's list model through apply and reads back its rows, roles
// and signals. The lists are written oldest first and the rows come out newest first, so indexes
// in the two run opposite ways. One test reads the roles of a fixed list, the next counts the
// signals of a chain of updates, and the last drives two models through the same steps and
// compares them with one built afresh. The time is fixed so that labels such as Hoje and Ontem do
// not depend on the day of the run.
const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));

// The entries point into `messages`, which must outlive their use; senders are shown by their
// key unless `names` renames them.
std::vector<ChatListEntry> entries(const std::vector<Message>& messages, const QHash<QString, QString>& names = {}) {
  std::vector<ChatListEntry> out;
  for (const Message& m : messages) out.push_back({&m, names.value(m.senderId, m.senderId)});
  return out;
}

QStringList ids(const ChatMessageListModel& model) {
  QStringList out;
  for (int r = 0; r < model.rowCount(); ++r) out << model.messageAt(r)->id;
  return out;
}

TEST(ChatMessageListModel, RowsShowHeadersRunsAndDivider) {
  const QDateTime yesterday = kNow.addDays(-1);
  const std::vector<Message> messages = {
      textMessage("a", "ana", "1", yesterday),
      textMessage("b", "ana", "2", kNow.addSecs(-600)),
      textMessage("c", "ana", "3", kNow.addSecs(-500)),
      textMessage("s", "system", "entrou", kNow.addSecs(-400)),
      textMessage("d", "me", "4", kNow.addSecs(-300), /*mine=*/true),
      textMessage("e", "me", "5", kNow.addSecs(-200), /*mine=*/true),
  };
  ChatMessageListModel model;
  // The third argument is the id of the message that carries the divider. Runs break at a new day
  // as well as at a new sender: a and b are both from ana, yet a ends its run yesterday and b
  // starts one today. The system row s closes the run of b and c and stands as a run of its own.
  model.apply(entries(messages), {}, QStringLiteral("c"), kNow);
  EXPECT_EQ(ids(model), (QStringList{"e", "d", "s", "c", "b", "a"}));
  const struct {
    const char* id;
    bool header;
    const char* day;
    bool starts;
    bool ends;
    bool divider;
  } rows[] = {
      {"a", true, "Ontem", true, true, false},   {"b", true, "Hoje", true, false, false},
      {"c", false, "", false, true, true},       {"s", false, "", true, true, false},
      {"d", false, "", true, false, false},      {"e", false, "", false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const QModelIndex index = model.index(model.rowOf(row.id));
    EXPECT_EQ(index.data(ChatMessageListModel::showDateHeaderRole).toBool(), row.header);
    EXPECT_EQ(index.data(ChatMessageListModel::dayLabelRole).toString(), QString::fromUtf8(row.day));
    EXPECT_EQ(index.data(ChatMessageListModel::startsRunRole).toBool(), row.starts);
    EXPECT_EQ(index.data(ChatMessageListModel::endsRunRole).toBool(), row.ends);
    EXPECT_EQ(index.data(ChatMessageListModel::showUnreadDividerRole).toBool(), row.divider);
  }
}

TEST(ChatMessageListModel, UpdatesAreDiffsNeverResets) {
  ChatMessageListModel model;
  // Fatal mode aborts the test as soon as a signal and the model's real rows disagree, so the
  // counts below can be trusted to describe consistent updates.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

  std::vector<Message> messages;
  for (int i = 0; i < 5; ++i) {
    messages.push_back(textMessage(QString::number(i), "ana", "t", kNow.addSecs(-100 + i)));
  }
  model.apply(entries(messages), {}, std::nullopt, kNow);
  // Five messages into an empty list are one inserted range, not five signals.
  EXPECT_EQ(inserts.count(), 1);

  // A new message arrives: one insert at the top (row 0), and the one before it no longer ends
  // its run.
  messages.push_back(textMessage("new", "ana", "t", kNow));
  inserts.clear();
  changes.clear();
  model.apply(entries(messages), {"new"}, std::nullopt, kNow);
  ASSERT_EQ(inserts.count(), 1);
  // Arguments 1 and 2 of rowsInserted are the first and last new row; argument 0 is the parent
  // index.
  EXPECT_EQ(inserts.front().at(1).toInt(), 0);
  EXPECT_EQ(inserts.front().at(2).toInt(), 0);
  EXPECT_TRUE(model.index(0).data(ChatMessageListModel::animateInRole).toBool());
  EXPECT_EQ(changes.count(), 1);

  // An older page: one insert at the end.
  std::vector<Message> older = {textMessage("o1", "ana", "t", kNow.addSecs(-300)),
                                textMessage("o2", "ana", "t", kNow.addSecs(-200))};
  older.insert(older.end(), messages.begin(), messages.end());
  inserts.clear();
  model.apply(entries(older), {"new"}, std::nullopt, kNow);
  ASSERT_EQ(inserts.count(), 1);
  // Six messages fill rows 0 to 5, so the two older ones take rows 6 and 7 at the far end.
  EXPECT_EQ(inserts.front().at(1).toInt(), 6);
  EXPECT_EQ(inserts.front().at(2).toInt(), 7);

  // A status change is one changed row; the entrance, once shown, never comes back.
  model.entranceShown("new");
  older.back().status = MessageStatus::read;
  changes.clear();
  model.apply(entries(older), {"new"}, std::nullopt, kNow);
  EXPECT_EQ(changes.count(), 1);
  // The id is still in the set passed to apply, so the false comes from entranceShown and not from
  // a missing id.
  EXPECT_FALSE(model.index(0).data(ChatMessageListModel::animateInRole).toBool());

  // Deleted for me: removed rows.
  older.erase(older.begin() + 2, older.begin() + 4);
  model.apply(entries(older), {}, std::nullopt, kNow);
  // Messages 0 and 1 are neighbours, so they leave as one range. This spy is never cleared, so the
  // count also shows that no earlier step removed a row.
  EXPECT_EQ(removes.count(), 1);
  EXPECT_EQ(ids(model), (QStringList{"new", "4", "3", "2", "o2", "o1"}));
  EXPECT_EQ(resets.count(), 0);
}


// With the account naming what changed, only those rows and the ends are compared; without it, the
// list finds the changed rows itself when nothing moved. After every kind of change the rows of
// both must equal those of a list built afresh, still without a reset.
TEST(ChatMessageListModel, NamedAndUnnamedChangesGiveTheRowsOfAFullComparison) {
  ChatMessageListModel named;
  ChatMessageListModel unnamed;
  QAbstractItemModelTester namedTester(&named, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester unnamedTester(&unnamed, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&named, &QAbstractItemModel::modelReset);
  QSignalSpy unnamedResets(&unnamed, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&named, &QAbstractItemModel::dataChanged);
  QSignalSpy unnamedChanges(&unnamed, &QAbstractItemModel::dataChanged);

  std::vector<Message> messages;
  for (int i = 0; i < 8; ++i) {
    messages.push_back(textMessage(QStringLiteral("m%1").arg(i), i % 3 ? "ana" : "me", "t",
                                   kNow.addSecs(-4000 + 300 * i), i % 3 == 0, MessageStatus::delivered));
  }
  QDateTime now = kNow;
  std::optional<QString> divider;
  QSet<QString> fresh;
  QHash<QString, QString> names;
  // `changed` is what the account names; none when it cannot say.
  const auto apply = [&](std::optional<QSet<QString>> changed) {
    // Both models get the same data; they differ only in changedIds, which the second one is never
    // given.
    named.apply(entries(messages, names), fresh, divider, now, {.changedIds = changed});
    unnamed.apply(entries(messages, names), fresh, divider, now);
  };
  // The first fill names nothing, so a model told that no id changed must still pick up rows it
  // has never held.
  apply(QSet<QString>{});

  // The steps run in order on the same messages, divider, time and names. Indexes such as
  // messages[5] count on what earlier steps added or removed, so a step put in, dropped or moved
  // can change which message a later one touches.
  const struct Step {
    const char* name;
    std::function<std::optional<QSet<QString>>()> change;
  } steps[] = {
      {"a new message from the same sender ends the run of the one before",
       [&]() -> QSet<QString> {
         messages.push_back(textMessage("n1", "ana", "t", kNow.addSecs(-1000)));
         fresh.insert("n1");
         return {"n1"};
       }},
      {"two new messages, one of them mine and still pending",
       [&]() -> QSet<QString> {
         messages.push_back(textMessage("n2", "me", "t", kNow.addSecs(-600), true, MessageStatus::pending));
         messages.push_back(textMessage("n3", "ana", "t", kNow.addSecs(-500)));
         return {"n2", "n3"};
       }},
      {"an older page from the day before",
       [&]() -> QSet<QString> {
         std::vector<Message> older;
         for (int i = 0; i < 3; ++i) {
           older.push_back(textMessage(QStringLiteral("o%1").arg(i), "ana", "t", kNow.addDays(-1).addSecs(i)));
         }
         // The page is deliberately not named in the result: the model has to find it by comparing
         // the ends. It also moves every earlier message up by three, so messages[5] in the next
         // step is m2.
         messages.insert(messages.begin(), older.begin(), older.end());
         return {};
       }},
      {"a status change in the middle and a new message together",
       [&]() -> QSet<QString> {
         messages[5].status = MessageStatus::read;
         messages.push_back(textMessage("n4", "me", "t", kNow.addSecs(-400), true, MessageStatus::sent));
         return {messages[5].id, "n4"};
       }},
      {"an edit and a deletion mark",
       [&]() -> QSet<QString> {
         messages[4].content = QStringLiteral("editada");
         messages[4].isEdited = true;
         messages[6].isDeleted = true;
         return {messages[4].id, messages[6].id};
       }},
      {"the divider moves and time passes for the pending note",
       [&]() -> QSet<QString> {
         divider = messages[7].id;
         // The pending n2 was 600 s old and is now 1000 s old. The message itself did not change
         // and no id is named, so the model must notice what depends on age by itself.
         now = kNow.addSecs(400);
         return {};
       }},
      {"a late message put in among the others by its time",
       [&]() -> QSet<QString> {
         // It gets the same time as messages[5] and stands right after it, so a row appears in the
         // middle, away from both ends.
         messages.insert(messages.begin() + 6, textMessage("late", "bia", "t", toQDateTime(messages[5].timestamp)));
         return {"late"};
       }},
      {"a message removed",
       [&]() -> QSet<QString> {
         // The id is copied before the erase, as the message goes with it. This is m0, the first
         // message of its day, so the date header has to pass to m1, which is not named.
         const QString gone = messages[3].id;
         messages.erase(messages.begin() + 3);
         return {gone};
       }},
      {"nothing that the rows show (a peer came online)", [&]() -> QSet<QString> { return {}; }},
      {"a sender renamed in the contacts changes all of the sender's rows",
       [&]() -> std::optional<QSet<QString>> {
         names.insert("ana", "Ana Maria");
         // No set at all, unlike an empty one, means the account cannot say what changed; here the
         // named model must look for the changed rows too.
         return std::nullopt;
       }},
      {"the newest message removed as another one arrives",
       [&]() -> QSet<QString> {
         const QString gone = messages.back().id;
         // One message goes and one comes, so the number of rows stays the same and cannot reveal
         // the change.
         messages.pop_back();
         messages.push_back(textMessage("n5", "bia", "t", kNow.addSecs(-300)));
         return {gone, "n5"};
       }},
      {"a pending message of mine, then an older page and its sending together",
       [&]() -> QSet<QString> {
         messages.push_back(textMessage("n6", "me", "t", kNow.addSecs(-200), true, MessageStatus::pending));
         // An extra apply inside the step lets both models show n6 as pending first. Otherwise its
         // sending would reach them as part of a plain insert.
         apply(QSet<QString>{"n6"});
         messages.back().status = MessageStatus::sent;
         messages.insert(messages.begin(), textMessage("o9", "me", "t", kNow.addDays(-2), true, MessageStatus::read));
         return {"n6", "o9"};
       }},
      {"the next day relabels every header",
       [&]() -> QSet<QString> {
         // Messages labelled Hoje until now become Ontem, with no id named and no row moved.
         now = kNow.addDays(1);
         return {};
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    apply(step.change());
    ChatMessageListModel full;
    // The reference starts empty, so it has no earlier rows to carry over. The entrance flag of n1
    // can match only because entranceShown is never called in this test.
    full.apply(entries(messages, names), fresh, divider, now);
    // These stop the test on a mismatch, since the loop below reads the same row number from all
    // three models.
    ASSERT_EQ(ids(named), ids(full));
    ASSERT_EQ(ids(unnamed), ids(full));
    for (int r = 0; r < full.rowCount(); ++r) {
      // Walks the roles by number, so it counts on their values being consecutive; a role added
      // outside these two ends would not be compared.
      for (int role = ChatMessageListModel::messageIdRole; role <= ChatMessageListModel::animateInRole; ++role) {
        EXPECT_EQ(named.index(r).data(role), full.index(r).data(role)) << "named, row " << r << " role " << role;
        EXPECT_EQ(unnamed.index(r).data(role), full.index(r).data(role)) << "unnamed, row " << r << " role " << role;
      }
    }
  }
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(unnamedResets.count(), 0);
  // Guards against a model that gets the right rows by removing and inserting them again instead
  // of reporting changes.
  EXPECT_GT(changes.count(), 0);
  EXPECT_GT(unnamedChanges.count(), 0);
}

}  // namespace
}  // namespace brindamel::testing
