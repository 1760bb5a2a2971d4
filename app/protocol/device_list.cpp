#include "protocol/device_list.h"

#include "protocol/key_checks.h"

#include "brindamel_labels.h"

#include <QDateTime>
#include <QDebug>
#include <QSet>

#include <algorithm>

namespace brindamel {

namespace {

QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString deviceListMessage(const QString& l) { return fromView(labels::kDeviceList) + l; }

[[noreturn]] void badField(std::string_view record, std::string_view key) {
  throw InvalidArgumentError(QStringLiteral("Campo \"%1\" inválido em %2")
                                 .arg(fromView(key), fromView(record)));
}

QString requiredText(const Json& object, std::string_view record, std::string_view key) {
  const Json* value = jsonMember(object, key);
  auto text = value ? jsonText(*value) : std::nullopt;
  if (!text) badField(record, key);
  return std::move(*text);
}

qint64 requiredInt(const Json& object, std::string_view record, std::string_view key) {
  const Json* value = jsonMember(object, key);
  auto number = value ? jsonInt64(*value) : std::nullopt;
  if (!number) badField(record, key);
  return *number;
}

// An integer, or `fallback` when the key is absent or null; anything else is an error.
qint64 optionalInt(const Json& object, std::string_view record, std::string_view key,
                   qint64 fallback) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr || value->is_null()) return fallback;
  auto number = jsonInt64(*value);
  if (!number) badField(record, key);
  return *number;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

// --- DeviceInfo ---

DeviceInfo DeviceInfo::fromJson(const Json& object) {
  if (!object.is_object()) badField("DeviceInfo", "{}");
  DeviceInfo device;
  device.id = requiredText(object, "DeviceInfo", "id");
  device.x = requiredText(object, "DeviceInfo", "x");
  if (const Json* n = jsonMember(object, "n"); n != nullptr && !n->is_null()) {
    auto name = jsonText(*n);
    if (!name) badField("DeviceInfo", "n");
    device.n = std::move(*name);
  }
  device.t = optionalInt(object, "DeviceInfo", "t", 0);
  if (const Json* r = jsonMember(object, "r"); r != nullptr && r->is_array()) {
    QList<RelayRef> relays;
    for (const Json& entry : *r) {
      if (auto relay = RelayRef::fromJson(entry)) relays.append(std::move(*relay));
    }
    device.r = RelayRef::dedupe(relays);
  }
  if (const Json* u = jsonMember(object, "u")) device.u = jsonInt64(*u);
  return device;
}

Json DeviceInfo::toJson() const {
  Json json = Json::object();
  json["id"] = utf8(id);
  json["x"] = utf8(x);
  json["n"] = utf8(n);
  json["t"] = t;
  if (!r.isEmpty()) {
    Json relays = Json::array();
    for (const RelayRef& relay : r) relays.push_back(relay.toJson());
    json["r"] = std::move(relays);
  }
  if (u) json["u"] = *u;
  return json;
}

DeviceInfo DeviceInfo::withRelays(const QList<RelayRef>& relays) const {
  DeviceInfo copy = *this;
  copy.r = RelayRef::dedupe(relays);
  copy.u = nowMs();
  return copy;
}

QList<RelayRef> DeviceInfo::effectiveRelays(const RelayRef& defaultRelay) const {
  if (!r.isEmpty()) return r;
  return {defaultRelay};
}

// --- DeviceList ---

DeviceList DeviceList::fromJson(const Json& object) {
  if (!object.is_object()) badField("DeviceList", "{}");
  DeviceList list;
  list.a = requiredText(object, "DeviceList", "a");
  list.v = requiredInt(object, "DeviceList", "v");
  const Json* d = jsonMember(object, "d");
  if (d == nullptr || !d->is_array()) badField("DeviceList", "d");
  for (const Json& entry : *d) {
    if (!entry.is_object()) badField("DeviceList", "d");
    list.d.append(DeviceInfo::fromJson(entry));
  }
  if (const Json* r = jsonMember(object, "r"); r != nullptr && !r->is_null()) {
    if (!r->is_array()) badField("DeviceList", "r");
    for (const Json& entry : *r) {
      auto id = jsonText(entry);
      if (!id) badField("DeviceList", "r");
      list.r.append(std::move(*id));
    }
  }
  list.t = optionalInt(object, "DeviceList", "t", 0);
  return list;
}

Json DeviceList::toJson() const {
  Json json = Json::object();
  json["a"] = utf8(a);
  json["v"] = v;
  Json devices = Json::array();
  for (const DeviceInfo& device : d) devices.push_back(device.toJson());
  json["d"] = std::move(devices);
  Json revoked = Json::array();
  for (const QString& id : r) revoked.push_back(utf8(id));
  json["r"] = std::move(revoked);
  json["t"] = t;
  return json;
}

const DeviceInfo* DeviceList::byId(const QString& id) const {
  if (r.contains(id)) return nullptr;
  const auto it = std::find_if(d.begin(), d.end(), [&](const DeviceInfo& dev) { return dev.id == id; });
  return it == d.end() ? nullptr : &*it;
}

const DeviceInfo* DeviceList::byX25519(const QString& key) const {
  const auto it = std::find_if(d.begin(), d.end(), [&](const DeviceInfo& dev) {
    return dev.x == key && !r.contains(dev.id);
  });
  return it == d.end() ? nullptr : &*it;
}

DeviceList DeviceList::withDevice(const DeviceInfo& device) const {
  if (r.contains(device.id)) {
    throw WrongStateError(QStringLiteral("Este dispositivo foi revogado e não pode voltar à conta"));
  }
  QList<DeviceInfo> kept;
  for (const DeviceInfo& existing : d) {
    if (existing.id != device.id) kept.append(existing);
  }
  if (kept.size() >= kMaxDevices) {
    throw WrongStateError(QStringLiteral("Limite de 5 dispositivos por conta atingido"));
  }
  kept.append(device);
  return DeviceList{a, nextDeviceListVersion(v), std::move(kept), r, nowMs()};
}

DeviceList DeviceList::withoutDevice(const QString& id) const {
  QList<DeviceInfo> kept;
  for (const DeviceInfo& existing : d) {
    if (existing.id != id) kept.append(existing);
  }
  QStringList revoked = r;
  if (!revoked.contains(id)) revoked.append(id);
  return DeviceList{a, nextDeviceListVersion(v), std::move(kept), std::move(revoked), nowMs()};
}

DeviceList DeviceList::mergedWith(const DeviceList& other) const {
  if (other.a != a) throw InvalidArgumentError(QStringLiteral("Contas diferentes"));
  QStringList revoked = r;
  for (const QString& id : other.r) {
    if (!revoked.contains(id)) revoked.append(id);
  }
  QList<DeviceInfo> kept;
  const auto take = [&](const DeviceInfo& device) {
    if (revoked.contains(device.id)) return;
    const auto it = std::find_if(kept.begin(), kept.end(),
                                 [&](const DeviceInfo& k) { return k.id == device.id; });
    if (it == kept.end()) {
      kept.append(device);
    } else if (device.changeTime() > it->changeTime()) {
      *it = device;
    }
  };
  for (const DeviceInfo& device : d) take(device);
  for (const DeviceInfo& device : other.d) take(device);
  return DeviceList{a, nextDeviceListVersion(std::max(v, other.v)), std::move(kept),
                    std::move(revoked), nowMs()};
}

bool DeviceList::includes(const DeviceList& other) const {
  for (const QString& id : other.r) {
    if (!r.contains(id)) return false;
  }
  for (const DeviceInfo& theirs : other.d) {
    if (r.contains(theirs.id)) continue;
    const DeviceInfo* mine = byId(theirs.id);
    if (mine == nullptr || mine->changeTime() < theirs.changeTime()) return false;
  }
  return true;
}

qint64 nextDeviceListVersion(qint64 current) {
  return std::max(QDateTime::currentSecsSinceEpoch(), current + 1);
}

// --- SignedDeviceList ---

SignedDeviceList SignedDeviceList::sign(BrindamelFFI& ffi, const QString& accountSeedHex,
                                        const DeviceList& list) {
  QString l = toJsonText(list.toJson());
  auto s = ffi.signMessage(accountSeedHex, deviceListMessage(l));
  if (!s) throw WrongStateError(QStringLiteral("Falha ao assinar a lista de dispositivos"));
  return SignedDeviceList(std::move(l), std::move(*s), list);
}

std::optional<SignedDeviceList> SignedDeviceList::verify(
    BrindamelFFI& ffi, const Json& object, const std::optional<QString>& expectedAccountId) {
  try {
    const Json* lValue = jsonMember(object, "l");
    const Json* sValue = jsonMember(object, "s");
    auto l = lValue ? jsonText(*lValue) : std::nullopt;
    auto s = sValue ? jsonText(*sValue) : std::nullopt;
    if (!l || !s) return std::nullopt;
    auto parsed = parseJsonObject(*l);
    if (!parsed) return std::nullopt;
    DeviceList list = DeviceList::fromJson(*parsed);
    if (expectedAccountId && list.a != *expectedAccountId) return std::nullopt;
    // No account builds a list this large; taken as it is, it would make every send to the
    // account seal and deposit one envelope per listed device.
    if (list.d.size() > kMaxDevices || list.r.size() > kMaxRevokedDevices) {
      qDebug().noquote() << QStringLiteral("[Dispositivos] Lista de dispositivos recusada (%1 dispositivos, %2 revogados)")
                                .arg(list.d.size())
                                .arg(list.r.size());
      return std::nullopt;
    }
    // A key of small order would let anyone forge signatures or read what is sealed to it.
    if (!isAcceptablePublicKey(list.a)) return std::nullopt;
    for (const DeviceInfo& device : list.d) {
      if (!isAcceptablePublicKey(device.id) || !isAcceptablePublicKey(device.x)) {
        return std::nullopt;
      }
    }
    if (!ffi.verifySignature(list.a, deviceListMessage(*l), *s)) return std::nullopt;
    return SignedDeviceList(std::move(*l), std::move(*s), std::move(list));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SignedDeviceList> SignedDeviceList::verifyString(
    BrindamelFFI& ffi, const std::optional<QString>& text,
    const std::optional<QString>& expectedAccountId) {
  if (!text || text->isEmpty()) return std::nullopt;
  auto object = parseJsonObject(*text);
  if (!object) return std::nullopt;
  return verify(ffi, *object, expectedAccountId);
}

Json SignedDeviceList::toJson() const {
  Json json = Json::object();
  json["l"] = utf8(_l);
  json["s"] = utf8(_s);
  return json;
}

QString SignedDeviceList::encode() const { return toJsonText(toJson()); }

bool SignedDeviceList::supersedes(const std::optional<SignedDeviceList>& other) const {
  if (!other) return true;
  if (_list.v != other->_list.v) return _list.v > other->_list.v;
  return _s > other->_s;
}

}  // namespace brindamel
