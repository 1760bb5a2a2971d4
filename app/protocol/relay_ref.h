// RelayRef: one relay on which a device takes deliveries, as named in its device-list entry.
#pragma once

#include "core/errors.h"
#include "core/strict_json.h"

#include <QHashFunctions>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace brindamel {

// The relay every device falls back to when it names none of its own.
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.brindamel.net";

// A device uses at most this many relays; every walk over a relay list stops after them.
inline constexpr int kMaxRelays = 3;

class RelayRef {
public:
  // `u` must already be in the form normalizeUrl gives; `t` is the relay's deposit token.
  RelayRef(QString u, std::optional<QString> t = std::nullopt)
      : _u(std::move(u)), _t(std::move(t)) {}

  const QString& u() const { return _u; }
  const std::optional<QString>& t() const { return _t; }

  // {"u": u}, then "t" only when the token is present and not empty.
  Json toJson() const;

  // The reference in `value`, or nullopt when `value` is not an object or its "u" (absent
  // counts as empty) does not normalise. A "u" that is present but not a text raises
  // InvalidArgumentError. "t" stays only when it is a text of 1 to 256 characters; any other
  // "t" leaves the token absent without refusing the entry.
  static std::optional<RelayRef> fromJson(const Json& value);

  // The normalised base address ("https://host[:port][/path]"), or nullopt when `text` is not an
  // acceptable relay address. Plain http is accepted only for local-network hosts.
  static std::optional<QString> normalizeUrl(const QString& text);

  // The entries whose address was not seen earlier in the list (the first one of each address
  // wins, whatever its token), in order, cut to the first kMaxRelays.
  static QList<RelayRef> dedupe(const QList<RelayRef>& list);

  friend bool operator==(const RelayRef&, const RelayRef&) = default;

private:
  static bool _isLocalHost(const QString& host);

  QString _u;
  std::optional<QString> _t;
};

size_t qHash(const RelayRef& relay, size_t seed = 0) noexcept;

// Raised by relay validation with a message the relay list screen shows as it is.
class RelayValidationError : public BrindamelError {
public:
  using BrindamelError::BrindamelError;
};

}  // namespace brindamel

template <>
struct std::hash<brindamel::RelayRef> {
  size_t operator()(const brindamel::RelayRef& relay) const noexcept {
    return brindamel::qHash(relay);
  }
};
