/*
 * Pins down the texts shown for sizes, durations and suggested file names with tables of input and
 * expected output. The cases sit mostly on the boundaries, where a change of rounding or filtering
 * would show first.
 */
#include "utils/media_text.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

// The unit is chosen before rounding, so 1048575 is "1024 KB", not "1.0 MB". Megabytes have one
// decimal: a twentieth is 52428.8 bytes, so 52428 extra still give 1.0 and 52429 give 1.1.
TEST(MediaText, FormatBytes) {
  const struct {
    qint64 bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},
               {1024, "1 KB"},       {1535, "1 KB"},         {1536, "2 KB"},  // a half goes up
               {1048575, "1024 KB"}, {1048576, "1.0 MB"},    {2621440, "2.5 MB"},
               {15728640, "15.0 MB"}, {1048576 + 52428, "1.0 MB"}, {1048576 + 52429, "1.1 MB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatBytes(c.bytes), QString::fromUtf8(c.text));
  }
}

// formatTime takes milliseconds and rounds halves up, so 2500 is "0:03"; the other two take
// seconds. Minutes don't roll over into hours.
TEST(MediaText, DurationsAndTimes) {
  const struct {
    QString (*format)(qint64);
    qint64 value;
    const char* text;
  } cases[] = {
      {formatDuration, 0, "0:00"},     {formatDuration, 5, "0:05"},       {formatDuration, 59, "0:59"},
      {formatDuration, 65, "1:05"},    {formatDuration, 600, "10:00"},    {formatTime, 0, "0:00"},
      {formatTime, 499, "0:00"},       {formatTime, 500, "0:01"},         {formatTime, 999, "0:01"},
      {formatTime, 1500, "0:02"},      {formatTime, 2500, "0:03"},        {formatTime, 65400, "1:05"},
      {formatTime, 3600000, "60:00"},  {formatTimer, 7, "00:07"},         {formatTimer, 750, "12:30"},
      {formatTimer, 6000, "100:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.format(c.value), QString::fromUtf8(c.text));
  }
}

// The name is cut after the last slash or backslash, then loses control and direction characters
// and surplus dots. If nothing usable is left, as with "..", the fallback is returned.
TEST(MediaText, SuggestedSaveNameKeepsOnlyASafeBaseName) {
  const QString fallback = QString::fromUtf16(kDefaultPhotoName);
  const struct {
    QString name;
    const char* suggested;
  } cases[] = {
      {u"férias.jpg"_qs, "férias.jpg"},
      {u"../../.bashrc"_qs, ".bashrc"},
      {u"C:\\Users\\x\\AppData\\evil.exe"_qs, "evil.exe"},
      {u"/etc/passwd"_qs, "passwd"},
      {u"fotogpj.\u202Eexe"_qs, "fotogpj.exe"},  // the override would show it as "...exe.jpg"
      {u"a"_qs + QChar(0) + u"b\nc\u2066.png"_qs, "abc.png"},
      {u"relatório..pdf"_qs, "relatório.pdf"},
      {u"  nota.txt. . "_qs, "nota.txt"},
      {u".."_qs, "foto.jpg"},
      {u"dir/"_qs, "foto.jpg"},
      {QString(), "foto.jpg"},
      {u"\u202E"_qs, "foto.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(suggestedSaveName(c.name, fallback), QString::fromUtf8(c.suggested));
  }
}

}  // namespace
}  // namespace brindamel
