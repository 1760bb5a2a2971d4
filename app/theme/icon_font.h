// IconFont: the one icon set of the program, the Material Icons font carried in its resources.
// Screens draw icons with the `Icon` item, which asks this singleton for the font and a glyph.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class IconFont final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString family READ family CONSTANT)

 public:
  using QObject::QObject;

  // The family the font registered under; loads the font on the first call. Empty if the
  // resource could not be loaded (then every icon draws nothing rather than a wrong symbol).
  static QString family();
  // The glyph of a Material icon name ("mic", "arrow_back"); empty, with a warning, for a name
  // the set does not have.
  Q_INVOKABLE static QString glyph(const QString& name);
  // The code point of a name, 0 if the set does not have it.
  static char32_t codePoint(const QString& name);
};

}  // namespace brindamel
