#include "screens/Chat/chat_input_state.h"

#include <QTextBoundaryFinder>
#include <QVariantMap>

#include <algorithm>
#include <array>
#include <cmath>

namespace brindamel {

namespace {

// Entries that need it end with the emoji presentation selector U+FE0F; no other does.
const std::array<const char*, ChatInputState::kCategories> kCatalogue = {
    // Rostos
    "😀 😃 😄 😁 😆 😅 😂 🤣 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🤩 🥳 😏 "
    "😒 😞 😔 😟 😕 🙁 ☹️ 😣 😖 😫 😩 🥺 😢 😭 😤 😠 😡 🤬 🤯 😳 🥵 🥶 😱 😨 😰 😥 😓 🤗 🤔 🤭 🤫 🤥",
    // Gestos
    "👍 👎 👌 🤌 🤏 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 🤝 🙏 ✍️ 💪 🦾 🫶 👏 🙌 👐 🤲 🤜 🤛 "
    "✊ 👊 ❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓",
    // Objetos
    "🔥 ✨ ⭐ 🌟 💫 💥 💢 💦 💧 💤 🎉 🎊 🎈 🎂 🎁 🏆 🥇 🥈 🥉 ⚽ 🏀 🎮 🎲 🎵 🎶 🎤 🎧 📷 📹 📱 💻 🔒 "
    "🔓 🔑 🛡️ 💎 🚀 ✈️ 🚗 🏠 ⏰ ⏳ 💡 📌 📎 ✅ ❌ ⚠️",
    // Natureza
    "🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🐔 🐧 🐦 🦅 🦆 🦉 🦇 🐺 🐗 🐴 🦄 🐝 🦋 🐌 🐞 🐢 🐍 "
    "🌸 🌹 🌺 🌻 🌼 🌷 🌱 🌲 🌳 🌴 🌵 🍀 ☀️ 🌙 🌈 ⚡",
};

}  // namespace

ChatInputState::ChatInputState(QObject* parent) : QObject(parent) {}

void ChatInputState::setEmojiCategory(int category) {
  const int clamped = std::clamp(category, 0, kCategories - 1);
  if (clamped == _emojiCategory) return;
  _emojiCategory = clamped;
  Q_EMIT changed();
}

QStringList ChatInputState::categoryEmoji(int category) {
  const int index = std::clamp(category, 0, kCategories - 1);
  return QString::fromUtf8(kCatalogue.at(static_cast<size_t>(index)))
      .split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

void ChatInputState::toggleEmojiKeyboard() {
  _showEmojiPanel = !_showEmojiPanel;
  Q_EMIT changed();
  if (!_showEmojiPanel) Q_EMIT focusFieldRequested();
}

void ChatInputState::hideEmojiPanel() {
  if (!_showEmojiPanel) return;
  _showEmojiPanel = false;
  Q_EMIT changed();
}

QVariantMap ChatInputState::insertEmoji(const QString& text, int selectionStart, int selectionEnd,
                                        const QString& emoji) {
  int start = selectionStart;
  int end = selectionEnd;
  if (start < 0 || end < 0) start = end = static_cast<int>(text.size());
  start = std::clamp(start, 0, static_cast<int>(text.size()));
  end = std::clamp(end, 0, static_cast<int>(text.size()));
  if (start > end) std::swap(start, end);
  QString result = text;
  result.replace(start, end - start, emoji);
  return {{QStringLiteral("text"), result},
          {QStringLiteral("cursor"), start + static_cast<int>(emoji.size())}};
}

QString ChatInputState::backspaceEmoji(const QString& text) {
  if (text.isEmpty()) return text;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  graphemes.toEnd();
  const qsizetype previous = graphemes.toPreviousBoundary();
  return text.left(previous < 0 ? 0 : previous);
}

QVariantList ChatInputState::liveBars(const QVariantList& levels, double width) {
  const int fit = std::clamp(static_cast<int>(std::floor(width / 5)), 1, kMaxLiveBars);
  const qsizetype shown = std::min<qsizetype>(fit, levels.size());
  QVariantList out;
  for (qsizetype i = levels.size() - shown; i < levels.size(); ++i) out.append(levels.at(i).toDouble());
  return out;
}

}  // namespace brindamel
