// Optional values in one pointer's room. A large history keeps hundreds of thousands of
// messages in memory, each with several optional fields that are nearly always absent: an
// absent value here costs 8 bytes where std::optional<QString> takes 32 and std::optional<int64_t> 16.
#pragma once

#include <QByteArray>
#include <QSharedData>
#include <QSharedDataPointer>
#include <QString>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindamel {

// An optional text or byte array. A present value lives in a small shared box: copies of a
// message share it (a group member's name on each of their messages is one box), and giving
// one copy a new value leaves the others as they were.
template <typename T>
class CompactOptional {
  // Values a present value may be compared with: what makes a value (texts, literals, views),
  // checked before asking for the comparison itself so that unrelated types (such as a hash
  // table's iterators over these) never make the check depend on itself.
  template <typename U>
  static constexpr bool comparableWith = std::is_constructible_v<T, const U&> || std::is_array_v<U> ||
                                         std::is_pointer_v<U> || std::same_as<U, QStringView> ||
                                         std::same_as<U, QByteArrayView>;

 public:
  using value_type = T;

  CompactOptional() = default;
  CompactOptional(std::nullopt_t) {}
  CompactOptional(const std::optional<T>& value) {
    if (value) _box = new Box(present(*value));
  }
  CompactOptional(std::optional<T>&& value) {
    if (value) _box = new Box(present(std::move(*value)));
  }
  template <typename U>
    requires(!std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>> && std::is_constructible_v<T, U &&>)
  CompactOptional(U&& value) : _box(new Box(present(T(std::forward<U>(value))))) {}

  CompactOptional& operator=(std::nullopt_t) {
    _box.reset();
    return *this;
  }

  bool has_value() const { return _box.constData() != nullptr; }
  explicit operator bool() const { return has_value(); }

  // Unchecked, as std::optional's: only for a present value. Read-only even on a changeable
  // holder, so that reading never copies a shared value; a new value is assigned whole.
  const T& operator*() const& { return _box.constData()->value; }
  T operator*() && { return std::move(_box->value); }
  const T* operator->() const { return &_box.constData()->value; }

  const T& value() const& {
    if (!has_value()) throw std::bad_optional_access();
    return **this;
  }
  T value() && {
    if (!has_value()) throw std::bad_optional_access();
    return std::move(_box->value);
  }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : T(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(_box->value) : T(std::forward<U>(fallback));
  }

  void reset() { _box.reset(); }
  template <typename... Args>
  const T& emplace(Args&&... args) {
    _box = new Box(present(T(std::forward<Args>(args)...)));
    return **this;
  }

  operator std::optional<T>() const& { return has_value() ? std::optional<T>(**this) : std::nullopt; }
  operator std::optional<T>() && { return has_value() ? std::optional<T>(std::move(_box->value)) : std::nullopt; }

  friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a._box.constData() == b._box.constData() || *a == *b;
  }
  friend bool operator==(const CompactOptional& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const CompactOptional& a, const std::optional<T>& b) {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }
  template <typename U>
    requires(!std::same_as<U, CompactOptional> && !std::same_as<U, std::nullopt_t> &&
             !std::same_as<U, std::optional<T>> && comparableWith<U> && requires(const T& value, const U& other) {
               { value == other } -> std::convertible_to<bool>;
             })
  friend bool operator==(const CompactOptional& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  struct Box : QSharedData {
    explicit Box(T v) : value(std::move(v)) {}
    T value;
  };

  // A present text is never null, so that it reads the same once stored and loaded again.
  static T present(T value) {
    if constexpr (std::same_as<T, QString>) {
      if (value.isNull()) return QString(QLatin1StringView("", qsizetype(0)));
    }
    return value;
  }

  QSharedDataPointer<Box> _box;
};

using OptionalText = CompactOptional<QString>;
using OptionalBytes = CompactOptional<QByteArray>;

static_assert(sizeof(OptionalText) == sizeof(void*));
static_assert(sizeof(OptionalBytes) == sizeof(void*));

// An optional whole number in the room of the number: the least int64 stands for "absent", and
// a present value that small is kept as the next one up (no count, duration or lifetime reaches
// either).
class OptionalInt64 {
 public:
  using value_type = std::int64_t;

  OptionalInt64() = default;
  OptionalInt64(std::nullopt_t) {}
  OptionalInt64(const std::optional<std::int64_t>& value) : _value(value ? present(*value) : kAbsent) {}
  template <typename U>
    requires(std::is_integral_v<std::remove_cvref_t<U>> && !std::same_as<std::remove_cvref_t<U>, bool>)
  OptionalInt64(U value) : _value(present(static_cast<std::int64_t>(value))) {}

  OptionalInt64& operator=(std::nullopt_t) {
    _value = kAbsent;
    return *this;
  }

  bool has_value() const { return _value != kAbsent; }
  explicit operator bool() const { return has_value(); }
  std::int64_t operator*() const { return _value; }

  std::int64_t value() const {
    if (!has_value()) throw std::bad_optional_access();
    return _value;
  }
  template <typename U>
  std::int64_t value_or(U fallback) const {
    return has_value() ? _value : static_cast<std::int64_t>(fallback);
  }
  void reset() { _value = kAbsent; }
  std::int64_t& emplace(std::int64_t value) {
    _value = present(value);
    return _value;
  }

  operator std::optional<std::int64_t>() const {
    return has_value() ? std::optional<std::int64_t>(_value) : std::nullopt;
  }

  friend bool operator==(const OptionalInt64& a, const OptionalInt64& b) = default;
  friend bool operator==(const OptionalInt64& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const OptionalInt64& a, const std::optional<std::int64_t>& b) {
    return a.has_value() == b.has_value() && (!b || a._value == *b);
  }
  template <typename U>
    requires(std::is_integral_v<U> && !std::same_as<U, bool>)
  friend bool operator==(const OptionalInt64& a, U b) {
    return a.has_value() && a._value == static_cast<std::int64_t>(b);
  }

 private:
  static constexpr std::int64_t kAbsent = std::numeric_limits<std::int64_t>::min();
  static std::int64_t present(std::int64_t value) { return value == kAbsent ? kAbsent + 1 : value; }

  std::int64_t _value = kAbsent;
};

static_assert(sizeof(OptionalInt64) == sizeof(std::int64_t));

}  // namespace brindamel
