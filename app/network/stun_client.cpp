/*
 * Builds STUN binding requests and reads the mapped IPv4 endpoint out of the answers, working on
 * byte arrays alone with no socket or kept state. The caller picks the transaction id and passes
 * the same one to `createBindingRequest` and `parseBindingResponse`, which ties an answer to its
 * request. `looksLikeStun` checks only size and cookie, so a datagram that passes it may still
 * fail to parse.
 */
#include "network/stun_client.h"

#include "core/errors.h"

namespace brindamel {

namespace {

constexpr quint16 kBindingRequest = 0x0001;
constexpr quint16 kBindingSuccess = 0x0101;
constexpr quint16 kXorMappedAddress = 0x0020;
constexpr quint8 kFamilyIpv4 = 0x01;

// Reads big-endian without a bounds check: callers make sure of the size first. The casts to
// quint8 keep a byte of 0x80 or more from being sign-extended where char is signed.
quint16 readU16(const QByteArray& data, qsizetype offset) {
  return static_cast<quint16>((static_cast<quint8>(data[offset]) << 8) |
                              static_cast<quint8>(data[offset + 1]));
}

quint32 readU32(const QByteArray& data, qsizetype offset) {
  return (quint32{readU16(data, offset)} << 16) | readU16(data, offset + 2);
}

void appendU16(QByteArray& out, quint16 value) {
  out.append(static_cast<char>(value >> 8));
  out.append(static_cast<char>(value & 0xFF));
}

void appendU32(QByteArray& out, quint32 value) {
  appendU16(out, static_cast<quint16>(value >> 16));
  appendU16(out, static_cast<quint16>(value & 0xFFFF));
}

}  // namespace

StunEndpoint::StunEndpoint(QString ip, int port)
    : ip(std::move(ip)), port(port), resolvedAt(nowTime()) {}

QString StunEndpoint::toString() const { return ip + u':' + QString::number(port); }

Json StunEndpoint::toJson() const {
  Json json = Json::object();
  json["ip"] = ip.toStdString();
  json["port"] = port;
  json["resolved_at"] = toMillis(resolvedAt);
  return json;
}

QByteArray StunClient::createBindingRequest(const QByteArray& transactionId) {
  if (transactionId.size() < kTransactionIdSize) {
    throw InvalidArgumentError(QStringLiteral("ID de transação STUN precisa de 12 bytes"));
  }
  QByteArray request;
  request.reserve(kHeaderSize);
  appendU16(request, kBindingRequest);
  // The length field counts only what follows the header, and this request has no attributes.
  appendU16(request, 0);
  appendU32(request, kMagicCookie);
  request.append(transactionId.left(kTransactionIdSize));
  return request;
}

bool StunClient::looksLikeStun(const QByteArray& datagram) {
  return datagram.size() >= kHeaderSize && readU32(datagram, 4) == kMagicCookie;
}

std::optional<StunEndpoint> StunClient::parseBindingResponse(const QByteArray& data,
                                                             const QByteArray& transactionId) {
  // Comes first because the reads below do not check their bounds.
  if (data.size() < kHeaderSize || transactionId.size() < kTransactionIdSize) return std::nullopt;
  if (readU16(data, 0) != kBindingSuccess || readU32(data, 4) != kMagicCookie) return std::nullopt;
  if (data.mid(8, kTransactionIdSize) != transactionId.left(kTransactionIdSize)) return std::nullopt;

  // The header's length field is not trusted: the walk is bounded by the datagram itself.
  qsizetype offset = kHeaderSize;
  while (data.size() - offset >= 4) {
    const quint16 type = readU16(data, offset);
    const quint16 length = readU16(data, offset + 2);
    const qsizetype valueStart = offset + 4;
    // Computed in qsizetype, so even a length of 65535 cannot wrap round.
    const qsizetype end = valueStart + length;
    if (end > data.size()) return std::nullopt;
    // Eight bytes hold a reserved byte, the family, the port and the IPv4 address. An attribute
    // that does not match is skipped and the walk goes on.
    if (type == kXorMappedAddress && length >= 8 &&
        static_cast<quint8>(data[valueStart + 1]) == kFamilyIpv4) {
      // The port is masked with the cookie's upper half, 0x2112, and the address with the whole
      // cookie: 0x84A8 on the wire gives port 42426, and 0xE112A643 gives 192.0.2.1.
      const int port = readU16(data, valueStart + 2) ^ static_cast<quint16>(kMagicCookie >> 16);
      const quint32 address = readU32(data, valueStart + 4) ^ kMagicCookie;
      const QString ip = QStringLiteral("%1.%2.%3.%4")
                             .arg(address >> 24)
                             .arg((address >> 16) & 0xFF)
                             .arg((address >> 8) & 0xFF)
                             .arg(address & 0xFF);
      return StunEndpoint(ip, port);
    }
    // Attribute values are padded to a multiple of 4 bytes.
    offset = valueStart + ((length + 3) & ~qsizetype{3});
  }
  return std::nullopt;
}

}  // namespace brindamel
