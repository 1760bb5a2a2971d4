// An account's devices and the account key's signature over them.
//
// Senders address every device of a contact separately and receivers check that a sending device
// belongs to the account it claims; the account's own devices merge their views of the list.
// Every operation here is pure: a change gives a new record and leaves the old one as it was.
//
// JSON forms (compact, keys in this order):
//   DeviceInfo        {"id","x","n","t"} then "r" (only when not empty) then "u" (only when set)
//   DeviceList        {"a","v","d","r","t"}       ("r" also when empty)
//   SignedDeviceList  {"l","s"}                   ("l" is the list's JSON text, not an object)
#pragma once

#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "protocol/relay_ref.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace brindamel {

// An account holds at most this many devices (DeviceList::withDevice).
inline constexpr int kMaxDevices = 5;

// Revoked ids a verified list may carry: far above what a real account ever revokes, low enough
// that a forged list cannot make every later merge and lookup crawl.
inline constexpr int kMaxRevokedDevices = 1000;

// The name of a device that was given none.
inline constexpr std::string_view kDefaultDeviceName = "Dispositivo";

struct DeviceInfo {
  QString id;                // the device id: hex of the device seed's Ed25519 public key
  QString x;                 // the device's X25519 public key; envelopes are encrypted to it
  QString n = QString::fromUtf8(kDefaultDeviceName.data(), kDefaultDeviceName.size());
  qint64 t = 0;              // when it was added, ms since the epoch
  QList<RelayRef> r;         // its relays: distinct addresses, at most kMaxRelays
  std::optional<qint64> u;   // when the entry last changed, ms

  // "id" and "x" must be texts; "n" a text (default name when absent or null); "t" an integer
  // (0 when absent or null); a mistyped "n" or "t" raises InvalidArgumentError. "r" keeps the
  // entries that read as relays, deduplicated; "u" stays only when it is an integer.
  static DeviceInfo fromJson(const Json& object);
  Json toJson() const;

  // A copy with the relays deduplicated and `u` set to now.
  DeviceInfo withRelays(const QList<RelayRef>& relays) const;

  // `r`, or `defaultRelay` (the build's default, which the service holds) when the device named
  // none.
  QList<RelayRef> effectiveRelays(const RelayRef& defaultRelay) const;

  // `u` when set, else `t`: what merges compare.
  qint64 changeTime() const { return u.value_or(t); }

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct DeviceList {
  QString a;              // the account key
  qint64 v = 0;           // the version (see nextDeviceListVersion)
  QList<DeviceInfo> d;    // the devices
  QStringList r;          // revoked device ids, in order of revocation, without repeats
  qint64 t = 0;           // when this version was made, ms

  // "a" a text, "v" an integer, "d" an array of objects; "r" an array of texts or absent; "t"
  // an integer or absent. Anything else raises InvalidArgumentError.
  static DeviceList fromJson(const Json& object);
  Json toJson() const;

  // The device with that id, unless the id is revoked; nullptr otherwise. Points into `d`.
  const DeviceInfo* byId(const QString& id) const;
  // The first not-revoked device whose X25519 key is `x`; nullptr otherwise. Points into `d`.
  const DeviceInfo* byX25519(const QString& x) const;

  // Adds or replaces (the replaced entry moves to the end). Raises WrongStateError
  // "Este dispositivo foi revogado e não pode voltar à conta" for a revoked id and
  // "Limite de 5 dispositivos por conta atingido" when 5 other devices are present.
  DeviceList withDevice(const DeviceInfo& device) const;
  // Removes every entry of `id` and revokes it. Never fails.
  DeviceList withoutDevice(const QString& id) const;
  // Merges two versions of one account's list (no device limit). Raises InvalidArgumentError
  // "Contas diferentes" for lists of two accounts.
  DeviceList mergedWith(const DeviceList& other) const;
  // True when this list already holds every revocation and every device change of `other`.
  bool includes(const DeviceList& other) const;

  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// The larger of now in whole seconds and `current` + 1, so versions rise even when the clock lags.
qint64 nextDeviceListVersion(qint64 current);

class SignedDeviceList {
public:
  // Signs the list's JSON text with the account seed. Raises WrongStateError
  // "Falha ao assinar a lista de dispositivos" when the library refuses.
  static SignedDeviceList sign(BrindamelFFI& ffi, const QString& accountSeedHex,
                               const DeviceList& list);

  // The signed list in `object` ({"l","s"}), or nullopt when it is malformed, signed by anything
  // but its own account key, of another account than `expectedAccountId`, brings in a key of
  // small order, or lists more than kMaxDevices devices or kMaxRevokedDevices revoked ids (each
  // listed device costs every sender an envelope; such a list is logged). The signature is
  // checked over the received "l" text. Never raises.
  static std::optional<SignedDeviceList> verify(BrindamelFFI& ffi, const Json& object,
                                                const std::optional<QString>& expectedAccountId);
  // verify of the JSON text `text`; nullopt for an absent or empty text or one that is not an
  // object.
  static std::optional<SignedDeviceList> verifyString(
      BrindamelFFI& ffi, const std::optional<QString>& text,
      const std::optional<QString>& expectedAccountId);

  const QString& l() const { return _l; }  // the list's JSON text exactly as signed
  const QString& s() const { return _s; }  // the account key's signature, 128 hex digits
  const DeviceList& list() const { return _list; }

  Json toJson() const;
  // The text contacts, requests, contact cards and the vault keep; verifyString reads it back.
  QString encode() const;

  // Which of two lists of one account stays when they meet: true for nullopt, for a higher
  // version, or for an equal version with a signature that sorts strictly after.
  bool supersedes(const std::optional<SignedDeviceList>& other) const;

private:
  SignedDeviceList(QString l, QString s, DeviceList list)
      : _l(std::move(l)), _s(std::move(s)), _list(std::move(list)) {}

  QString _l;
  QString _s;
  DeviceList _list;
};

}  // namespace brindamel
