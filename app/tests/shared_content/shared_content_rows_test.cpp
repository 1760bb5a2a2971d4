// The rows and sizes of the shared-content card and page, apart from any screen.
#include "shared_fake_account.h"

#include "screens/Media/shared_content_rows.h"
#include "theme/icon_font.h"

#include <QSet>

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

namespace sc = shared_content;

// Checks the functions that turn a shared message or a width into labels, icons, save names and
// tile sizes, comparing table rows with literal results. The current time goes in as an argument,
// so this fixed moment stands in for the clock and the expected dates hold on whatever day the
// tests run. Messages are built through `sharedMessage`, and the tests share nothing but this
// constant, so their order doesn't matter. `SCOPED_TRACE` names the failing row in the loops.
const QDateTime kNow(QDate(2025, 3, 5), QTime(14, 7, 30));

// Only type, name and duration vary between rows; sender, time and the media flag stay fixed. A
// missing name (`nullopt`) and an empty one are different inputs, and both are tested.
Message file(const QString& type, const std::optional<QString>& name, std::optional<int64_t> duration = {}) {
  return sharedMessage(QStringLiteral("f"), QStringLiteral("ana"), kNow,
                       {.attachmentType = type, .attachmentName = name, .hasMedia = true,
                        .mediaDurationSeconds = duration});
}

// The label depends on the calendar day, not on hours elapsed: 23:59 on 4 March is under 15 hours
// before `kNow` yet gives "04/03", while 23:59 today, still ahead of `kNow`, gives a time. The
// two-digit year appears once the year differs, even for the same day and month.
TEST(SharedContentRows, DateLabelFollowsDayAndYear) {
  struct Case {
    const char* name;
    QDateTime time;
    const char* label;
  };
  const Case cases[] = {
      {"earlier today", QDateTime(QDate(2025, 3, 5), QTime(0, 4)), "00:04"},
      {"later today", QDateTime(QDate(2025, 3, 5), QTime(23, 59)), "23:59"},
      {"yesterday", QDateTime(QDate(2025, 3, 4), QTime(23, 59)), "04/03"},
      {"first day of the year", QDateTime(QDate(2025, 1, 1), QTime(8, 0)), "01/01"},
      {"last year, same day and month", QDateTime(QDate(2024, 3, 5), QTime(14, 7)), "05/03/24"},
      {"an earlier century", QDateTime(QDate(1999, 12, 31), QTime(9, 0)), "31/12/99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sc::when(c.time, kNow), QString::fromUtf8(c.label));
  }
}

// The type is looked at first, so audio stays a voice message whatever its name. For documents the
// last extension decides, in either case: "a.pdf.bin" is a plain file. The title keeps the
// sender's name as it came, line break included, while the save name is cleaned.
TEST(SharedContentRows, FileIconsTitlesAndSaveNames) {
  struct Case {
    const char* name;
    Message message;
    SharedFileIcon icon;
    const char* title;
    const char* saveName;
  };
  const Case cases[] = {
      {"voice message", file("audio", std::nullopt, 75), SharedFileIcon::voice, "Mensagem de voz", "audio.wav"},
      {"audio wins over a pdf name", file("audio", "nota.pdf"), SharedFileIcon::voice, "Mensagem de voz", "nota.pdf.wav"},
      {"pdf in capitals", file("document", "RELATORIO.PDF"), SharedFileIcon::pdf, "RELATORIO.PDF", "RELATORIO.PDF"},
      {"archive", file("document", "fotos.tar.gz"), SharedFileIcon::archive, "fotos.tar.gz", "fotos.tar.gz"},
      {"table", file("document", "Contas.XLSX"), SharedFileIcon::table, "Contas.XLSX", "Contas.XLSX"},
      {"text document", file("document", "leia.md"), SharedFileIcon::textDocument, "leia.md", "leia.md"},
      {"audio file as a document", file("document", "show.opus"), SharedFileIcon::audioFile, "show.opus", "show.opus"},
      {"movie", file("document", "clip.mkv"), SharedFileIcon::movie, "clip.mkv", "clip.mkv"},
      {"no extension", file("document", "LEIAME"), SharedFileIcon::file, "LEIAME", "LEIAME"},
      {"extension only inside the name", file("document", "a.pdf.bin"), SharedFileIcon::file, "a.pdf.bin", "a.pdf.bin"},
      {"extension before a line break", file("document", "a.zip\n"), SharedFileIcon::file, "a.zip\n", "a.zip"},
      {"no name", file("document", std::nullopt), SharedFileIcon::file, "Arquivo", "arquivo"},
      {"empty name", file("document", QString()), SharedFileIcon::file, "Arquivo", "arquivo"},
      // Offered to the save dialog, a sender's name must not point elsewhere.
      {"a path as name", file("document", "../../.bashrc"), SharedFileIcon::file, "../../.bashrc", ".bashrc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sc::fileIcon(c.message), c.icon);
    EXPECT_EQ(sc::fileTitle(c.message), QString::fromUtf8(c.title));
    EXPECT_EQ(sc::saveName(c.message), QString::fromUtf8(c.saveName));
  }
}

// A voice note is saved as WAV: its name says so and any desktop can write it.
TEST(SharedContentRows, VoiceNotesAreSavedUnderAWavName) {
  struct Case {
    const char* caption;
    const char* saveName;
  };
  // Characters that Windows forbids in file names each become a dash, and ".wav" is added unless
  // the name already ends so in either case. Reserved device names fall back to "audio.wav" even
  // with an extension, as does a caption of only dots and spaces; "console" merely begins like one
  // and is kept.
  const Case cases[] = {
      {"Mensagem de voz (0:06)", "Mensagem de voz (0-06).wav"},
      {"Mensagem de voz (12:30)", "Mensagem de voz (12-30).wav"},
      {"a<b>c\"d|e?f*", "a-b-c-d-e-f-.wav"},
      {"nota.WAV", "nota.WAV"},
      {"../../voz.wav", "voz.wav"},
      {"NUL", "audio.wav"},
      {"com1.txt", "audio.wav"},
      {"console", "console.wav"},
      {"  ...  ", "audio.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(sc::saveName(file("audio", QString::fromUtf8(c.caption))), QString::fromUtf8(c.saveName));
  }
}

// Every icon of the file list is one the icon set draws, and each kind looks different.
TEST(SharedContentRows, FileIconsAreNamesOfTheIconSet) {
  // Duplicates collapse in the set, so a size of 8 proves that no two kinds share a name. The list
  // below is written by hand: a new enumerator must be added there and the count raised.
  QSet<QString> names;
  for (SharedFileIcon icon : {SharedFileIcon::voice, SharedFileIcon::pdf, SharedFileIcon::archive, SharedFileIcon::table,
                              SharedFileIcon::textDocument, SharedFileIcon::audioFile, SharedFileIcon::movie,
                              SharedFileIcon::file}) {
    const QString name = sc::fileIconName(icon);
    SCOPED_TRACE(name.toStdString());
    EXPECT_NE(IconFont::codePoint(name), 0u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 8);
}

TEST(SharedContentRows, SubtitleAddsTheLengthOfVoiceMessages) {
  const QDateTime at(QDate(2025, 2, 1), QTime(9, 30));
  // The name stays the same for both types, so only the type and duration can change the subtitle.
  auto sent = [&](const QString& type, std::optional<int64_t> duration) {
    return sharedMessage(QStringLiteral("f"), QStringLiteral("ana"), at,
                         {.attachmentType = type, .attachmentName = QStringLiteral("a.ogg"), .hasMedia = true,
                          .mediaDurationSeconds = duration});
  };
  // 75 seconds is 1 × 60 + 15, hence "1:15"; 5 seconds keeps its padding as "0:05". Without a
  // duration the last separator goes too.
  EXPECT_EQ(sc::fileSubtitle(sent("audio", 75), "Ana", kNow), QStringLiteral("Ana · 01/02 · 1:15"));
  EXPECT_EQ(sc::fileSubtitle(sent("audio", 5), "Você", kNow), QStringLiteral("Você · 01/02 · 0:05"));
  EXPECT_EQ(sc::fileSubtitle(sent("audio", std::nullopt), "Ana", kNow), QStringLiteral("Ana · 01/02"));
  // A document's duration is not its length to listen to.
  EXPECT_EQ(sc::fileSubtitle(sent("document", 75), "Ana", kNow), QStringLiteral("Ana · 01/02"));
}

TEST(SharedContentRows, StripAndGridSizes) {
  // 520 is the last width with four columns. Gaps of 6 lie only between tiles: three take 18,
  // leaving 125.5 per tile, while at 521 five take 30, leaving about 81.8.
  EXPECT_EQ(sc::stripColumns(520), 4);
  EXPECT_DOUBLE_EQ(sc::stripTileSide(520), (520.0 - 18) / 4);
  EXPECT_EQ(sc::stripColumns(521), 6);
  EXPECT_DOUBLE_EQ(sc::stripTileSide(521), (521.0 - 30) / 6);

  struct Case {
    double width;
    int columns;
  };
  // Columns are the width over 164 (the tile limit and its gap) rounded up.
  for (const Case c : {Case{1, 1}, Case{160, 1}, Case{164, 1}, Case{165, 2}, Case{328, 2}, Case{329, 3},
                       Case{752, 5}}) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(sc::gridColumns(c.width), c.columns);
    // One column has no gap, so the tile fills the width; at 752, four gaps of 4 leave 736, or
    // 147.2 for each of five tiles.
    EXPECT_DOUBLE_EQ(sc::gridTileSide(c.width), (c.width - 4 * (c.columns - 1)) / c.columns);
  }
}

// An index outside the range lands on the nearest end, and one inside it passes through unchanged.
TEST(SharedContentRows, TabIsClamped) {
  EXPECT_EQ(sc::clampTab(-1), sc::kMediaTab);
  EXPECT_EQ(sc::clampTab(1), sc::kFilesTab);
  EXPECT_EQ(sc::clampTab(5), sc::kLinksTab);
}

}  // namespace
}  // namespace brindamel::testing
