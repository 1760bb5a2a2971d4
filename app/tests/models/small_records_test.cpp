/*
 * Checks the small value types behind calls, message requests and the side panel, with no network
 * or event loop. Names sent by strangers pass through cleanName, and applyProfile shows the same
 * tidying when a request takes a newer profile. The message request test is one sequence: later
 * checks depend on the fields and the profile time that earlier steps left in the same object.
 */
#include "models/call_record.h"
#include "models/clean_name.h"
#include "models/message_request.h"
#include "models/side_panel_target.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace brindamel {
namespace {

const QString kKey(64, u'e');

TEST(CleanName, TidiesNamesStrangersSend) {
  const struct {
    const char* name;
    std::optional<QString> input;
    std::optional<QString> output;
  } cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"blanks, tab and line feed", QStringLiteral("  Ana\tSouza\n"), QStringLiteral("Ana Souza")},
      {"only whitespace", QStringLiteral("\n\t \r\n"), std::nullopt},
      {"70 characters", QString(70, u'x'), QString(64, u'x')},
      {"cut inside a surrogate pair", QString(63, u'x') + QStringLiteral("😀"), QString(63, u'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanName(c.input), c.output);
  }
}

TEST(MessageRequest, NamesJsonAndProfiles) {
  MessageRequest request{.accountId = kKey, .firstAtMs = 10};
  EXPECT_EQ(request.displayName(), QStringLiteral("Desconhecido eeeeee"));
  // Fields without a value are left out. The comparison is on text, so key order counts too.
  EXPECT_EQ(request.toJson().dump(), R"({"a":")" + kKey.toStdString() + R"(","f":10})");

  request.name = QStringLiteral("Bia");
  request.avatarBase64 = QStringLiteral("AA");
  request.profileTs = 5;
  request.deviceListJson = QStringLiteral("{}");
  EXPECT_EQ(request.displayName(), QStringLiteral("~Bia"));
  EXPECT_EQ(request.toJson().dump(),
            R"({"a":")" + kKey.toStdString() + R"(","n":"Bia","av":"AA","ts":5,"dl":"{}","f":10})");
  EXPECT_EQ(MessageRequest::fromJson(request.toJson())->toJson(), request.toJson());

  EXPECT_EQ(MessageRequest::fromJson({{"a", QString(63, u'e').toStdString()}}), std::nullopt);
  EXPECT_EQ(MessageRequest::fromJson({{"a", 5}}), std::nullopt);
  // A time of the wrong type falls back to 0, while a name of the wrong type throws.
  const auto lenient = MessageRequest::fromJson({{"a", kKey.toStdString()}, {"ts", "9"}, {"f", 7}});
  EXPECT_EQ(lenient->profileTs, 0);
  EXPECT_EQ(lenient->firstAtMs, 7);
  EXPECT_THROW(MessageRequest::fromJson({{"a", kKey.toStdString()}, {"n", 1}}), RecordFormatError);

  // Too large an avatar and a name that cleans to nothing are ignored; the newer time still counts.
  EXPECT_TRUE(request.applyProfile(QString(kMaxRequestAvatarLength + 1, u'A'), QStringLiteral(" \n"), 6));
  EXPECT_EQ(request.avatarBase64, QStringLiteral("AA"));
  EXPECT_EQ(request.name, QStringLiteral("Bia"));
  EXPECT_EQ(request.profileTs, 6);
  // Time 5 is older than the stored 6, so nothing is taken; an equal time is still accepted below.
  EXPECT_FALSE(request.applyProfile(QStringLiteral("BB"), QStringLiteral("Cid"), 5));
  EXPECT_TRUE(request.applyProfile(QString(kMaxRequestAvatarLength, u'B'), QStringLiteral("Cid\tA"), 6));
  EXPECT_EQ(request.name, QStringLiteral("Cid A"));
  EXPECT_EQ(request.avatarBase64->size(), kMaxRequestAvatarLength);
}

TEST(CallRecord, FormattedDuration) {
  // Minutes are not carried into hours, and zero or negative durations give an empty text.
  const std::pair<int64_t, const char*> cases[] = {{0, ""}, {-3, ""}, {1, "1 s"}, {59, "59 s"},
                                                  {65, "1 min 05 s"}, {3600, "60 min 00 s"}};
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(CallRecord{.durationSeconds = seconds}.formattedDuration(), QString::fromUtf8(text));
  }
}

TEST(SidePanelTarget, EqualByTypeAndIdOnly) {
  const SidePanelTarget a{.type = SidePanelType::contact, .id = kKey, .name = QStringLiteral("Ana")};
  const SidePanelTarget b{.type = SidePanelType::contact, .id = kKey, .name = std::nullopt};
  const SidePanelTarget group{.type = SidePanelType::group, .id = kKey};
  EXPECT_EQ(a, b);
  EXPECT_EQ(qHash(a), qHash(b));
  EXPECT_NE(a, group);
  EXPECT_EQ((std::unordered_set<SidePanelTarget>{a, b, group}.size()), 2u);
}

}  // namespace
}  // namespace brindamel
