// An optional text in the size of the text itself. std::optional<QString> adds a flag and its
// padding (32 bytes instead of 24); a large history holds several such fields per message, most
// of them absent. Here a null string means "absent", and a present value is never null: a null
// string handed in is kept as an empty one, which compares equal to it.
#pragma once

#include <QString>

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindamel {

class OptionalText {
 public:
  using value_type = QString;

  OptionalText() = default;
  OptionalText(std::nullopt_t) {}
  OptionalText(const std::optional<QString>& value) : _text(value ? present(*value) : QString()) {}
  OptionalText(std::optional<QString>&& value) : _text(value ? present(std::move(*value)) : QString()) {}
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, OptionalText> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<QString>> && std::is_constructible_v<QString, U &&>)
  OptionalText(U&& value) : _text(present(QString(std::forward<U>(value)))) {}

  OptionalText& operator=(std::nullopt_t) {
    _text = QString();
    return *this;
  }

  bool has_value() const { return !_text.isNull(); }
  explicit operator bool() const { return has_value(); }

  // Unchecked, as std::optional's: only for a present value.
  const QString& operator*() const& { return _text; }
  QString& operator*() & { return _text; }
  QString&& operator*() && { return std::move(_text); }
  const QString* operator->() const { return &_text; }
  QString* operator->() { return &_text; }

  const QString& value() const& {
    if (!has_value()) throw std::bad_optional_access();
    return _text;
  }
  QString& value() & {
    if (!has_value()) throw std::bad_optional_access();
    return _text;
  }
  QString&& value() && {
    if (!has_value()) throw std::bad_optional_access();
    return std::move(_text);
  }
  template <typename U>
  QString value_or(U&& fallback) const& {
    return has_value() ? _text : QString(std::forward<U>(fallback));
  }
  template <typename U>
  QString value_or(U&& fallback) && {
    return has_value() ? std::move(_text) : QString(std::forward<U>(fallback));
  }

  void reset() { _text = QString(); }
  template <typename... Args>
  QString& emplace(Args&&... args) {
    _text = present(QString(std::forward<Args>(args)...));
    return _text;
  }

  operator std::optional<QString>() const& { return has_value() ? std::optional<QString>(_text) : std::nullopt; }
  operator std::optional<QString>() && {
    return has_value() ? std::optional<QString>(std::move(_text)) : std::nullopt;
  }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    return a.has_value() == b.has_value() && a._text == b._text;
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const OptionalText& a, const std::optional<QString>& b) {
    return a.has_value() == b.has_value() && (!b || a._text == *b);
  }
  template <typename U>
    requires(!std::same_as<U, OptionalText> && !std::same_as<U, std::nullopt_t> &&
             !std::same_as<U, std::optional<QString>> && requires(const QString& text, const U& other) {
               { text == other } -> std::convertible_to<bool>;
             })
  friend bool operator==(const OptionalText& a, const U& b) {
    return a.has_value() && a._text == b;
  }

 private:
  static QString present(QString text) {
    if (text.isNull()) return QString(QLatin1StringView("", qsizetype(0)));
    return text;
  }

  QString _text;
};

static_assert(sizeof(OptionalText) == sizeof(QString));

}  // namespace brindamel
