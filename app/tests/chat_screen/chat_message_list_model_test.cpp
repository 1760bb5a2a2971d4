// The chat list's rows: newest first, each with its date header, run flags and divider, and every
// update applied as inserts, removals and changes under Qt's model checker, never as a reset.
#include "fake_chat_source.h"

#include "screens/Chat/chat_message_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));

std::vector<ChatListEntry> entries(const std::vector<Message>& messages) {
  std::vector<ChatListEntry> out;
  for (const Message& m : messages) out.push_back({m, m.senderId});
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
  EXPECT_EQ(inserts.count(), 1);

  // A new message arrives: one insert at the top (row 0), and the one before it no longer ends
  // its run.
  messages.push_back(textMessage("new", "ana", "t", kNow));
  inserts.clear();
  changes.clear();
  model.apply(entries(messages), {"new"}, std::nullopt, kNow);
  ASSERT_EQ(inserts.count(), 1);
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
  EXPECT_EQ(inserts.front().at(1).toInt(), 6);
  EXPECT_EQ(inserts.front().at(2).toInt(), 7);

  // A status change is one changed row; the entrance, once shown, never comes back.
  model.entranceShown("new");
  older.back().status = MessageStatus::read;
  changes.clear();
  model.apply(entries(older), {"new"}, std::nullopt, kNow);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_FALSE(model.index(0).data(ChatMessageListModel::animateInRole).toBool());

  // Deleted for me: removed rows.
  older.erase(older.begin() + 2, older.begin() + 4);
  model.apply(entries(older), {}, std::nullopt, kNow);
  EXPECT_EQ(removes.count(), 1);
  EXPECT_EQ(ids(model), (QStringList{"new", "4", "3", "2", "o2", "o1"}));
  EXPECT_EQ(resets.count(), 0);
}

}  // namespace
}  // namespace brindamel::testing
