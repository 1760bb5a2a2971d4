#include "core/strict_json.h"

#include <limits>
#include <vector>

namespace brindamel {

std::optional<Json> parseStrictJson(std::string_view text) {
  // One set of seen keys per open object; the parser reports keys depth-first.
  std::vector<std::vector<std::string>> seenKeys;
  bool repeatedKey = false;
  const auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seenKeys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seenKeys.empty()) seenKeys.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& keys = seenKeys.back();
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& seen : keys) {
          if (seen == key) repeatedKey = true;
        }
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (repeatedKey || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseStrictJson(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return parseStrictJson(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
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
