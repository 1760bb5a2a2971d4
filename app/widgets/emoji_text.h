// EmojiText: emoji in the colour emoji font. The text font comes first for every character it
// covers, and common text fonts cover some emoji themselves (drawn as plain outlines), so a text
// holding such an emoji is shown as rich text in which each emoji run names the emoji font.
// Only for display: stored and compared texts stay as they came.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class EmojiText final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static constexpr const char* kEmojiFamily = "Noto Color Emoji";

  using QObject::QObject;
  // Whether `text` holds an emoji that the text font would draw in its own outline.
  Q_INVOKABLE static bool needsColour(const QString& text);
  // `text` as rich text: escaped, its spaces and line breaks kept, every emoji run in the emoji
  // font. `oneLine` turns line breaks into spaces (a one-line preview).
  Q_INVOKABLE static QString rich(const QString& text, bool oneLine = false);
};

}  // namespace brindamel
