// ChatInputState: the input bar's own decisions: the emoji panel and its catalogue, putting an
// emoji into the field, removing the field's last user-perceived character, and the bars of the
// live recording strip.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class ChatInputState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool showEmojiPanel READ showEmojiPanel NOTIFY changed)
  Q_PROPERTY(int emojiCategory READ emojiCategory WRITE setEmojiCategory NOTIFY changed)
  // The shown category's emoji, in catalogue order.
  Q_PROPERTY(QStringList emoji READ emoji NOTIFY changed)

 public:
  static constexpr int kCategories = 4;
  static constexpr int kMaxLiveBars = 160;

  explicit ChatInputState(QObject* parent = nullptr);

  bool showEmojiPanel() const { return _showEmojiPanel; }
  int emojiCategory() const { return _emojiCategory; }
  void setEmojiCategory(int category);
  QStringList emoji() const { return categoryEmoji(_emojiCategory); }

  // The emoji of a category (clamped to 0…3).
  static QStringList categoryEmoji(int category);

  // Shows or hides the panel; hiding it gives the field the focus back.
  Q_INVOKABLE void toggleEmojiKeyboard();
  Q_INVOKABLE void hideEmojiPanel();

  // The text with `emoji` in place of [selectionStart, selectionEnd) (at the end when either is
  // negative) and the cursor right after it: {"text", "cursor"}.
  Q_INVOKABLE static QVariantMap insertEmoji(const QString& text, int selectionStart,
                                             int selectionEnd, const QString& emoji);
  // The text without its last grapheme (a flag, a skin-toned or joined emoji goes whole).
  Q_INVOKABLE static QString backspaceEmoji(const QString& text);
  // The live strip: the newest levels that fit `width` at 5 px a bar (1…160 bars). Plain lists:
  // QML hands script arrays over as variants.
  Q_INVOKABLE static QVariantList liveBars(const QVariantList& levels, double width);

 Q_SIGNALS:
  void changed();
  void focusFieldRequested();

 private:
  bool _showEmojiPanel = false;
  int _emojiCategory = 0;
};

}  // namespace brindamel
