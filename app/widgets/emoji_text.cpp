#include "widgets/emoji_text.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QStringView>


namespace brindamel {

namespace {

// Pictographs and the marks that join or qualify them inside one emoji sequence.
bool isPictograph(char32_t c) { return c >= 0x1F000 && c <= 0x1FAFF; }
bool joinsEmoji(char32_t c) {
  return c == 0x200D || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F);
}
// Older symbols are emoji only when asked to be, with the emoji variation selector after them.
bool isSymbol(char32_t c) { return c >= 0x2000 && c <= 0x2BFF; }

// The text font alone, without its fallbacks: what it would draw itself.
const QFontMetrics& textFontMetrics() {
  static const QFontMetrics metrics = [] {
    QFont font = QGuiApplication::font();
    const QStringList families = font.families();
    if (!families.isEmpty()) font.setFamilies({families.first()});
    return QFontMetrics(font);
  }();
  return metrics;
}

struct Run {
  qsizetype start;
  qsizetype end;
  bool emoji;
};

// The text cut into runs of emoji and of everything else.
QList<Run> runsOf(QStringView text) {
  QList<Run> runs;
  const auto codePoints = text.toUcs4();
  qsizetype at = 0;  // in UTF-16 units
  for (qsizetype i = 0; i < codePoints.size(); ++i) {
    const char32_t c = codePoints[i];
    const qsizetype width = c > 0xFFFF ? 2 : 1;
    const bool nextSelects = i + 1 < codePoints.size() && codePoints[i + 1] == 0xFE0F;
    bool emoji = isPictograph(c) || (isSymbol(c) && nextSelects);
    // A joiner or selector belongs to the emoji before it.
    if (joinsEmoji(c) && !runs.isEmpty() && runs.last().emoji && runs.last().end == at) emoji = true;
    if (!runs.isEmpty() && runs.last().emoji == emoji && runs.last().end == at) {
      runs.last().end = at + width;
    } else {
      runs.append({at, at + width, emoji});
    }
    at += width;
  }
  return runs;
}

}  // namespace

bool EmojiText::needsColour(const QString& text) {
  if (text.isEmpty()) return false;
  const QFontMetrics& metrics = textFontMetrics();
  const auto codePoints = text.toUcs4();
  for (qsizetype i = 0; i < codePoints.size(); ++i) {
    const char32_t c = codePoints[i];
    const bool nextSelects = i + 1 < codePoints.size() && codePoints[i + 1] == 0xFE0F;
    if ((isPictograph(c) || (isSymbol(c) && nextSelects)) && metrics.inFontUcs4(c)) return true;
  }
  return false;
}

QString EmojiText::rich(const QString& text, bool oneLine) {
  QString out = QStringLiteral("<span style=\"white-space:pre-wrap\">");
  for (const Run& run : runsOf(text)) {
    QString part = text.mid(run.start, run.end - run.start).toHtmlEscaped();
    part.replace(QLatin1Char('\n'), oneLine ? QStringLiteral(" ") : QStringLiteral("<br>"));
    if (run.emoji) {
      out += QStringLiteral("<span style=\"font-family:'") + QLatin1String(kEmojiFamily) + QStringLiteral("'\">") + part +
             QStringLiteral("</span>");
    } else {
      out += part;
    }
  }
  out += QStringLiteral("</span>");
  return out;
}

}  // namespace brindamel
