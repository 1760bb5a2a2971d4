#include "services/key_vault/profile_registry.h"

#include "models/time_point.h"
#include "services/accounts/profile_scope.h"

#include <stdexcept>

namespace brindamel {
namespace {

QString textOf(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

std::optional<QString> optionalText(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("campo ") + key + " não é texto");
  return textOf(*it);
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("campo ") + key + " não é inteiro");
  return it->get<std::int64_t>();
}

}  // namespace

Json ProfileEntry::toJson() const {
  Json out = Json::object();
  out["id"] = id.toStdString();
  if (!accountId.isEmpty()) out["a"] = accountId.toStdString();
  if (!name.isEmpty()) out["n"] = name.toStdString();
  if (avatarBase64) out["f"] = avatarBase64->toStdString();
  if (unread > 0) out["u"] = unread;
  if (removing) out["rm"] = true;
  out["c"] = createdAt;
  return out;
}

std::optional<ProfileEntry> ProfileEntry::fromJson(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string() || !ProfileScope::isValidId(textOf(*id))) return std::nullopt;
  ProfileEntry entry;
  entry.id = textOf(*id);
  entry.accountId = optionalText(value, "a").value_or(QString());
  entry.name = optionalText(value, "n").value_or(QString());
  entry.avatarBase64 = optionalText(value, "f");
  entry.unread = optionalInteger(value, "u").value_or(0);
  entry.createdAt = optionalInteger(value, "c").value_or(nowMillis());
  const auto rm = value.find("rm");
  entry.removing = rm != value.end() && rm->is_boolean() && rm->get<bool>();
  return entry;
}

ProfileRegistry ProfileRegistry::legacy() {
  ProfileRegistry registry;
  ProfileEntry first;
  first.id = QStringLiteral("p0");
  registry.profiles.push_back(first);
  registry.activeId = QStringLiteral("p0");
  return registry;
}

std::optional<ProfileRegistry> ProfileRegistry::decode(const QString& text) {
  try {
    const std::string utf8 = text.toStdString();
    const Json root = Json::parse(utf8);
    if (!root.is_object()) return std::nullopt;
    ProfileRegistry registry;
    if (const auto list = root.find("perfis"); list != root.end()) {
      for (const Json& item : list->get<std::vector<Json>>()) {
        if (auto entry = ProfileEntry::fromJson(item)) registry.profiles.push_back(*entry);
      }
    }
    if (registry.profiles.empty()) return std::nullopt;
    registry.activeId = registry.profiles.front().id;
    if (const auto active = root.find("ativo"); active != root.end()) {
      const QString wanted = textOf(*active);
      if (registry.byId(wanted) != nullptr) registry.activeId = wanted;
    }
    if (const auto wipe = root.find("limpar"); wipe != root.end()) {
      for (const Json& id : wipe->get<std::vector<Json>>()) {
        if (id.is_string() && ProfileScope::isValidId(textOf(id))) registry.pendingWipe << textOf(id);
      }
    }
    if (const auto deposits = root.find("depositos"); deposits != root.end()) {
      for (const Json& item : deposits->get<std::vector<Json>>()) {
        if (item.is_object()) registry.pendingDeposits.push_back(item);
      }
    }
    return registry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QString ProfileRegistry::encode() const {
  Json out = Json::object();
  out["v"] = 1;
  out["ativo"] = activeId.toStdString();
  Json list = Json::array();
  for (const ProfileEntry& entry : profiles) list.push_back(entry.toJson());
  out["perfis"] = std::move(list);
  if (!pendingWipe.isEmpty()) {
    Json wipe = Json::array();
    for (const QString& id : pendingWipe) wipe.push_back(id.toStdString());
    out["limpar"] = std::move(wipe);
  }
  if (!pendingDeposits.empty()) out["depositos"] = pendingDeposits;
  return QString::fromStdString(out.dump());
}

ProfileEntry* ProfileRegistry::byId(const QString& id) {
  for (ProfileEntry& entry : profiles) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const ProfileEntry* ProfileRegistry::byId(const QString& id) const { return const_cast<ProfileRegistry*>(this)->byId(id); }

const ProfileEntry* ProfileRegistry::active() const {
  if (const ProfileEntry* entry = byId(activeId)) return entry;
  return profiles.empty() ? nullptr : &profiles.front();
}

int ProfileRegistry::liveCount() const {
  return static_cast<int>(std::count_if(profiles.begin(), profiles.end(), [](const ProfileEntry& e) { return !e.removing; }));
}

}  // namespace brindamel
