#include "core/strict_json.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindamel {

namespace {

// An object's members as the plain sequence they are kept in (the object type's own [] looks a
// key up).
using Members = Json::object_t::Container;

// The keys of one wide object, found by their hash without a copy of any key: each slot holds a
// key's hash and its member's position plus one (0: empty). It doubles when half full, so each
// key costs the same on average however wide the object grows.
class KeyIndex final {
 public:
  // False when `key` is already a member of `members`; otherwise notes it as the member at
  // `position`, which the caller then fills.
  bool insert(const Members& members, std::string_view key, std::size_t position) {
    if ((_count + 1) * 2 > _slots.size()) _grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = _slots[i];
      if (slot.position == 0) {
        slot = Slot{hash, position + 1};
        ++_count;
        return true;
      }
      if (slot.hash == hash && members[slot.position - 1].first == key) return false;
    }
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;
  };

  void _grow() {
    std::vector<Slot> old = std::move(_slots);
    _slots.assign(std::max<std::size_t>(32, old.size() * 2), Slot{});
    const std::size_t mask = _slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.position == 0) continue;
      std::size_t i = slot.hash & mask;
      while (_slots[i].position != 0) i = (i + 1) & mask;
      _slots[i] = slot;
    }
  }

  std::vector<Slot> _slots;
  std::size_t _count = 0;
};

// Builds the value as the parser reports it, refusing a repeated key or a passed bound on the
// spot. The library's own builders either look keys up one by one in the ordered object (a scan
// per key) or rescan the parent after each closed container; both grow with the square of the
// input. Here every step costs the same whatever came before.
class StrictBuilder final {
 public:
  explicit StrictBuilder(const JsonLimits& limits) : _limits(limits) {}

  bool null() { return _put(Json(nullptr)); }
  bool boolean(bool value) { return _put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return _put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return _put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return _put(Json(value)); }
  bool string(Json::string_t& value) { return _put(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none

  bool start_object(std::size_t) { return _open(Json::object()); }
  bool start_array(std::size_t) { return _open(Json::array()); }
  bool end_object() { return _close(); }
  bool end_array() { return _close(); }

  bool key(Json::string_t& key) {
    Frame& frame = _frames.back();
    const Members& members = frame.container->get_ref<const Json::object_t&>();
    if (_limits.maxKeysPerObject != 0 && members.size() >= _limits.maxKeysPerObject) return false;
    if (members.size() < kScannedKeys) {
      for (const auto& member : members) {
        if (member.first == key) return false;
      }
    } else {
      // Past a handful of keys a scan per key would make wide objects quadratic.
      if (!frame.keys) {
        frame.keys = std::make_unique<KeyIndex>();
        for (std::size_t i = 0; i < members.size(); ++i) {
          frame.keys->insert(members, members[i].first, i);
        }
      }
      if (!frame.keys->insert(members, key, members.size())) return false;
    }
    _pendingKey = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Json take() { return std::move(_root); }

 private:
  static constexpr std::size_t kScannedKeys = 8;

  struct Frame {
    Json* container;
    std::unique_ptr<KeyIndex> keys;  // made only for wide objects
  };

  // Places `value` in the open container (or as the root); the address it got there.
  Json* _place(Json value) {
    if (_frames.empty()) {
      _root = std::move(value);
      return &_root;
    }
    Json& container = *_frames.back().container;
    if (container.is_array()) {
      auto& items = container.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // The key was checked when it came; appended without the ordered object's own lookup.
    Members& members = container.get_ref<Json::object_t&>();
    members.emplace_back(std::move(_pendingKey), std::move(value));
    return &members.back().second;
  }

  bool _fits() const {
    if (_frames.empty() || _limits.maxItemsPerArray == 0) return true;
    const Json& container = *_frames.back().container;
    return !container.is_array() || container.size() < _limits.maxItemsPerArray;
  }

  bool _put(Json value) {
    if (!_fits()) return false;
    _place(std::move(value));
    return true;
  }

  // A container's children are only ever added while it is the innermost open one, so the
  // addresses kept in the frames stay valid until their container closes.
  bool _open(Json container) {
    if (_limits.maxDepth != 0 && _frames.size() >= static_cast<std::size_t>(_limits.maxDepth)) {
      return false;
    }
    if (!_fits()) return false;
    Json* placed = _place(std::move(container));
    _frames.push_back(Frame{placed, {}});
    return true;
  }

  bool _close() {
    _frames.pop_back();
    return true;
  }

  JsonLimits _limits;
  Json _root;
  std::vector<Frame> _frames;
  std::string _pendingKey;
};

}  // namespace

std::optional<Json> parseStrictJson(std::string_view text, const JsonLimits& limits) {
  StrictBuilder builder(limits);
  // The parser itself keeps its nesting in a heap stack, never in recursion.
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                      Json::input_format_t::json, /*strict=*/true);
  if (!parsed) return std::nullopt;
  return builder.take();
}

std::optional<Json> parseStrictJson(std::string_view text) {
  return parseStrictJson(text, JsonLimits{});
}

std::optional<Json> parseStrictJson(const QString& text, const JsonLimits& limits) {
  const QByteArray utf8 = text.toUtf8();
  return parseStrictJson(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())),
                         limits);
}

std::optional<Json> parseStrictJson(const QString& text) {
  return parseStrictJson(text, JsonLimits{});
}

std::optional<Json> parseJsonObject(const QString& text) {
  auto value = parseStrictJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

QString toJsonText(const Json& value) {
  const std::string text = value.dump();
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<qint64> jsonInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      return std::nullopt;
    }
    return static_cast<qint64>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<QString> jsonText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const Json* jsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace brindamel
