// The texts and sizes the call views compute: grid columns and tile sizes, the live bar, the
// group strip, the voice room's status line and ring sheet, and names' initials.
#include "calls/widgets/call_session.h"
#include "calls/widgets/call_stage_model.h"
#include "calls/widgets/group_voice_strip_model.h"
#include "calls/widgets/live_bar_model.h"
#include "screens/Calls/voice_room_view_model.h"

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

TEST(CallViewsLogicTest, GridColumnsRowsAndTileSizes) {
  struct Case {
    int tiles;
    bool wide;
    int columns;
    int rows;
  };
  const std::vector<Case> cases = {
      {1, true, 1, 1}, {1, false, 1, 1}, {2, true, 2, 1}, {2, false, 1, 2}, {3, true, 2, 2}, {4, false, 2, 2},
      {5, true, 3, 2}, {5, false, 2, 3}, {6, true, 3, 2}, {7, true, 3, 3}, {8, false, 2, 4}, {8, true, 3, 3},
  };
  for (const Case& c : cases) {
    const double width = c.wide ? 1200 : 600;
    const double height = c.wide ? 600 : 1200;
    const auto grid = CallStageModel::gridFor(c.tiles, width, height);
    EXPECT_EQ(grid.columns, c.columns) << c.tiles << (c.wide ? " wide" : " tall");
    EXPECT_EQ(grid.rows, c.rows) << c.tiles << (c.wide ? " wide" : " tall");
    EXPECT_DOUBLE_EQ(grid.tileWidth, (width - (c.columns + 1) * 6) / c.columns);
    EXPECT_DOUBLE_EQ(grid.tileHeight, (height - (c.rows + 1) * 6) / c.rows);
  }
}

TEST(CallViewsLogicTest, LiveBarTexts) {
  const qint64 now = 1'000'000;
  struct Case {
    LiveBarModel::Facts facts;
    QString text;
  };
  const std::vector<Case> cases = {
      {{false, "Ana", 1, false, now - 65'400}, "Em chamada · Ana · 01:05"},
      {{false, "Ana", 1, true, now - 7'000}, "Rádio · Ana · 00:07"},
      {{false, "Ana", 0, false, std::nullopt}, "Em chamada · Ana"},
      {{false, "Ana", 1, false, now - 125 * 60'000}, "Em chamada · Ana · 125:00"},
      {{true, "Família", 2, false, now}, "Na sala de voz · Família · 3"},
      {{true, "Família", 2, true, now}, "Na sala de voz · Família · 3 · rádio"},
  };
  for (const Case& c : cases) EXPECT_EQ(LiveBarModel::textFor(c.facts, now), c.text);
}

TEST(CallViewsLogicTest, GroupStripTexts) {
  EXPECT_EQ(GroupVoiceStripModel::textFor(false, {"Ana"}), "Ana na sala de voz");
  EXPECT_EQ(GroupVoiceStripModel::textFor(false, {"Ana", "Bia"}), "Ana e Bia na sala de voz");
  EXPECT_EQ(GroupVoiceStripModel::textFor(false, {"Ana", "Bia", "Caio", "Davi"}),
            "Ana, Bia e mais 2 na sala de voz");
  EXPECT_EQ(GroupVoiceStripModel::textFor(true, {"Ana", "Bia"}), "Você está na sala de voz");
}

TEST(CallViewsLogicTest, VoiceRoomStatusLines) {
  struct Case {
    MeshCallStatus status;
    int people;
    QString text;
  };
  const std::vector<Case> cases = {
      {MeshCallStatus::connecting, 1, "Conectando…"},
      {MeshCallStatus::waiting, 1, "Só você na sala"},
      {MeshCallStatus::waiting, 3, "Conectando com os outros…"},
      {MeshCallStatus::active, 1, "1 pessoa na sala"},
      {MeshCallStatus::active, 2, "2 pessoas na sala"},
      {MeshCallStatus::ended, 1, "Saiu da sala"},
  };
  for (const Case& c : cases) EXPECT_EQ(VoiceRoomViewModel::statusLineFor(c.status, c.people), c.text);
}

TEST(CallViewsLogicTest, RingSheetSortsByLowerCaseNameAndHoldsRecentRings) {
  const qint64 now = 100'000;
  const QMap<QString, QString> names = {{"k1", "bruno"}, {"k2", "Ana"}, {"k3", "~carla"}, {"k4", "Álvaro"}};
  const QMap<QString, qint64> rung = {{"k1", now - 10'000}, {"k2", now - 30'000}, {"k4", now - 29'999}};
  const auto entries = VoiceRoomViewModel::ringEntries(
      {"k1", "k2", "k3", "k4"}, [&](const QString& a) { return names.value(a); },
      [&](const QString& a) { return rung.value(a, -1); }, now);
  QStringList order;
  for (const auto& e : entries) order << e.account;
  // Plain text order of the lower-cased names: "~" and "á" sort after the letters.
  EXPECT_EQ(order, QStringList({"k2", "k1", "k3", "k4"}));
  EXPECT_FALSE(entries[0].recentlyRung);  // exactly 30 s ago
  EXPECT_TRUE(entries[1].recentlyRung);   // 10 s ago
  EXPECT_FALSE(entries[2].recentlyRung);  // never
  EXPECT_TRUE(entries[3].recentlyRung);
}

TEST(CallViewsLogicTest, RingingNotices) {
  EXPECT_EQ(VoiceRoomViewModel::ringingNotice({"Ana"}), "Chamando Ana…");
  EXPECT_EQ(VoiceRoomViewModel::ringingNotice({"Ana", "Bia", "Caio"}), "Chamando 3 pessoas…");
}

TEST(CallViewsLogicTest, InitialsKeepWholeCharacters) {
  struct Case {
    QString name;
    bool dropTildes;
    QString initial;
  };
  const std::vector<Case> cases = {
      {"ana", false, "A"},
      {"  ", false, "?"},
      {"", false, "?"},
      {"~bia", true, "B"},
      {"~", true, "?"},
      {QString::fromUtf8("e\u0301lio"), false, QString::fromUtf8("E\u0301")},
      {QString::fromUtf8("\U0001F469\u200D\U0001F4BB dev"), false, QString::fromUtf8("\U0001F469\u200D\U0001F4BB")},
      {QString::fromUtf8("\U0001F1E7\U0001F1F7"), false, QString::fromUtf8("\U0001F1E7\U0001F1F7")},
  };
  for (const Case& c : cases) EXPECT_EQ(CallSession::initialOf(c.name, c.dropTildes), c.initial) << c.name.toStdString();
}

}  // namespace
}  // namespace brindamel::testing
