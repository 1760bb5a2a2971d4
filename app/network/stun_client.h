// STUN binding requests and answers (RFC 5389), enough to learn the public IPv4 address and port
// that a NAT gives to this device's UDP socket. Sending and receiving belong to P2PTransport.
#pragma once

#include "core/strict_json.h"
#include "models/time_point.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace brindamel {

// This device's address as a STUN server saw it.
struct StunEndpoint {
  QString ip;  // dotted IPv4
  int port = 0;
  TimePoint resolvedAt;

  StunEndpoint() = default;
  // resolvedAt is the moment of construction.
  StunEndpoint(QString ip, int port);

  // "ip:port".
  QString toString() const;
  // {"ip", "port", "resolved_at" (ms since the epoch)}.
  Json toJson() const;

  friend bool operator==(const StunEndpoint& a, const StunEndpoint& b) {
    return a.ip == b.ip && a.port == b.port;
  }
};

class StunClient final {
 public:
  StunClient() = delete;

  static constexpr quint32 kMagicCookie = 0x2112A442;
  static constexpr int kTransactionIdSize = 12;
  static constexpr int kHeaderSize = 20;

  // The 20-byte binding request carrying the first 12 bytes of `transactionId`. Throws
  // InvalidArgumentError when `transactionId` is shorter than 12 bytes.
  static QByteArray createBindingRequest(const QByteArray& transactionId);

  // The IPv4 XOR-MAPPED-ADDRESS of a binding success answer to `transactionId`; nullopt for
  // anything else (another transaction, an error answer, a truncated attribute, IPv6 only).
  static std::optional<StunEndpoint> parseBindingResponse(const QByteArray& data,
                                                          const QByteArray& transactionId);

  // True when `datagram` carries the magic cookie where every STUN message has it; the VoIP
  // socket uses this to tell STUN answers from its JSON datagrams.
  static bool looksLikeStun(const QByteArray& datagram);
};

}  // namespace brindamel
