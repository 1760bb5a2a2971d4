// The icon set: every name maps to a glyph of the font carried in the program, and every icon a
// screen names (read from the QML sources) is one the set has, so no icon draws as nothing.
#include "theme/icon_font.h"

#include <QDirIterator>
#include <QFile>
#include <QFont>
#include <QRawFont>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

TEST(IconFont, NamesMapToGlyphsOfTheCarriedFont) {
  const QString family = IconFont::family();
  ASSERT_FALSE(family.isEmpty());
  QFont font(family);
  font.setPixelSize(24);
  const QRawFont raw = QRawFont::fromFont(font);
  ASSERT_TRUE(raw.isValid());
  EXPECT_EQ(raw.familyName(), family) << "the system drew it from another font";

  const struct {
    const char* name;
    char32_t codePoint;
  } cases[] = {{"mic", 0xe029}, {"arrow_back", 0xe5c4}, {"bookmark", 0xe866}, {"lock", 0xe897},
               {"done_all", 0xe877}, {"10k", 0xe951}, {"zoom_out_map", 0xe56b}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IconFont::codePoint(QString::fromLatin1(c.name)), c.codePoint);
    EXPECT_EQ(IconFont::glyph(QString::fromLatin1(c.name)), QString::fromUcs4(&c.codePoint, 1));
    EXPECT_TRUE(raw.supportsCharacter(c.codePoint));
  }
  for (const char* unknown : {"", "Mic", "mic ", "no_such_icon", "zzzz"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(IconFont::codePoint(QString::fromLatin1(unknown)), 0u);
    EXPECT_TRUE(IconFont::glyph(QString::fromLatin1(unknown)).isEmpty());
  }
}

// The literal names after the icon properties (`iconName`, `icon`, `glyph`, `titleIcon`), in
// `name` of Icon items, in the icon maps and arrays, and in the call and media views' tables.
// Literals compared with (`kind === "saved"`) or passed to a lookup (`of("film")`) are not names;
// the call views' `icon` properties name roles of their own table.
QStringList iconNamesIn(QString text, const QString& path) {
  static const QRegularExpression compared(
      QStringLiteral("[=!]==?\\s*\"[^\"]*\"|\"[^\"]*\"\\s*[=!]==?|\\(\\s*\"[^\"]*\"\\s*\\)"));
  text.replace(compared, QStringLiteral(" "));
  const QString fileName = path.section(QLatin1Char('/'), -1);
  const bool callViews = path.contains(QStringLiteral("/calls/")) || path.contains(QStringLiteral("/Calls/"));
  static const QRegularExpression literal(QStringLiteral("\"([^\"]*)\""));
  static const QRegularExpression iconName(QStringLiteral("^[a-z0-9_]+$"));
  QStringList values;
  auto takeLiterals = [&](const QString& part) {
    for (auto it = literal.globalMatch(part); it.hasNext();) {
      const QString value = it.next().captured(1);
      if (iconName.match(value).hasMatch()) values << value;
    }
  };
  // A property's value on its line, up to the next property of the same line.
  static const QRegularExpression property(
      QStringLiteral("\\b(?:iconName|icon|glyph|titleIcon)\\s*:\\s*([^;,\\n]*)"));
  if (!callViews) {
    for (auto it = property.globalMatch(text); it.hasNext();) takeLiterals(it.next().captured(1));
  }
  static const QRegularExpression iconItem(QStringLiteral("\\bIcon\\s*\\{([^{}]*)\\}"));
  static const QRegularExpression nameLine(QStringLiteral("\\bname\\s*:\\s*([^;\\n]*)"));
  for (auto it = iconItem.globalMatch(text); it.hasNext();) {
    const QString body = it.next().captured(1);
    for (auto names = nameLine.globalMatch(body); names.hasNext();) takeLiterals(names.next().captured(1));
  }
  static const QRegularExpression tables(
      QStringLiteral("\\b(?:icons|glyphs)\\s*:\\s*(\\(\\{[^}]*\\}\\)|\\[[^\\]]*\\])"));
  for (auto it = tables.globalMatch(text); it.hasNext();) takeLiterals(it.next().captured(1));
  if (fileName == QStringLiteral("CallIcon.qml")) {
    static const QRegularExpression entry(QStringLiteral("\"[A-Za-z]+\"\\s*:\\s*(\"[^\"]*\")"));
    for (auto it = entry.globalMatch(text); it.hasNext();) takeLiterals(it.next().captured(1));
  }
  if (fileName == QStringLiteral("MediaViewerGlyphs.qml")) {
    static const QRegularExpression returned(QStringLiteral("return\\s+(\"[^\"]*\")"));
    for (auto it = returned.globalMatch(text); it.hasNext();) takeLiterals(it.next().captured(1));
  }
  return values;
}

TEST(IconFont, EveryIconTheScreensNameIsInTheSet) {
  int seen = 0;
  QStringList missing;
  QDirIterator files(QStringLiteral(APP_SOURCE_DIR), {QStringLiteral("*.qml")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (path.contains(QStringLiteral("/tests/"))) continue;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QString text = QString::fromUtf8(file.readAll());
    for (const QString& name : iconNamesIn(text, path)) {
      ++seen;
      if (IconFont::codePoint(name) == 0) missing << files.fileName() + QStringLiteral(": ") + name;
    }
  }
  EXPECT_GT(seen, 150) << "the sources were not read";
  EXPECT_TRUE(missing.isEmpty()) << missing.join(QStringLiteral("\n")).toStdString();
}

}  // namespace
}  // namespace brindamel
