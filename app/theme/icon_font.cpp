/*
 * Finds icons by name in a sorted compile-time table and supplies the font that draws them. Name
 * lookup and font loading are independent: glyph() goes through codePoint() and never touches the
 * font, while family() registers it.
 */
#include "theme/icon_font.h"

#include <QFontDatabase>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace brindamel {

namespace {

struct NamedCodePoint {
  std::string_view name;
  char32_t codePoint;
};

// Sorted by name: generated from the font package's own table.
constexpr NamedCodePoint kCodePoints[] = {
#include "icon_code_points.inc"
};

constexpr auto kFontResource = ":/brindamel/fonts/MaterialIcons-Regular.ttf";

}  // namespace

QString IconFont::family() {
  // The static runs its initialiser once, so a failed load is remembered too: it warns once and is
  // not retried.
  static const QString loaded = [] {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kFontResource));
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
      qWarning("[Icon] the icon font could not be loaded from %s", kFontResource);
      return QString();
    }
    return families.first();
  }();
  return loaded;
}

char32_t IconFont::codePoint(const QString& name) {
  const QByteArray key = name.toLatin1();
  // A view into `key`, which must therefore outlive the search.
  const std::string_view wanted(key.constData(), std::size_t(key.size()));
  const auto* end = std::end(kCodePoints);
  // Binary search, correct only while the table stays sorted by byte value. It yields the first
  // entry not less than the name, hence the equality check below.
  const auto* it = std::lower_bound(std::begin(kCodePoints), end, wanted,
                                    [](const NamedCodePoint& entry, std::string_view n) { return entry.name < n; });
  return it != end && it->name == wanted ? it->codePoint : 0;
}

QString IconFont::glyph(const QString& name) {
  if (name.isEmpty()) return QString();
  const char32_t point = codePoint(name);
  if (point == 0) {
    // One warning per unknown name: a binding may ask many times.
    static QSet<QString> warned;
    if (!warned.contains(name)) {
      warned.insert(name);
      qWarning("[Icon] no icon named \"%s\"", qPrintable(name));
    }
    return QString();
  }
  return QString::fromUcs4(&point, 1);
}

}  // namespace brindamel
