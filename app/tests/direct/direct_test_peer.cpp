// A peer for the namespace tests, run in the second namespace. It reports what happens as one
// JSON object per line on stdout and takes commands the same way on stdin.
//
//   direct_test_peer --seed HEX [--ack-seed HEX] [--own-key HEX] [--refuse]
//                    [--connection-timeout-ms N] [--probe-target IP]...
//     runs a started P2PTransport whose device is the identity of --seed. Acknowledgements are
//     signed with --ack-seed when given (a device that is not the one addressed), packets are
//     refused with --refuse, and --own-key replaces the advertised key.
//     Events: ready, packet, discovered, endpoint, sent, stats, log. Commands: send, register,
//     stats, quit.
//
//   direct_test_peer --stun-responder PORT
//     answers STUN binding requests with the source address; events: ready, stun_request.
#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "network/p2p_transport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace brindamel;

namespace {

void emitEvent(const Json& event) {
  std::cout << event.dump() << std::endl;
}

void forwardLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  emitEvent(Json{{"event", "log"}, {"text", text.toStdString()}});
}

QByteArray stunAnswer(const QByteArray& request, const QHostAddress& source, quint16 port) {
  QByteArray out;
  const auto u16 = [&out](quint32 v) {
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
  };
  // A 5-byte SOFTWARE attribute first, padded to 8, so the client has to skip one.
  const QByteArray software("peer\0\0\0\0", 8);
  u16(0x0101);
  u16(4 + 8 + 4 + 8);
  out.append(request.mid(4, 16));  // cookie and transaction id
  u16(0x8022);
  u16(5);
  out.append(software);
  const quint32 address = source.toIPv4Address() ^ 0x2112A442u;
  u16(0x0020);
  u16(8);
  u16(0x0001);
  u16(port ^ 0x2112u);
  u16(address >> 16);
  u16(address & 0xFFFF);
  return out;
}

int runStunResponder(quint16 port) {
  QUdpSocket socket;
  if (!socket.bind(QHostAddress::AnyIPv4, port)) return 2;
  QObject::connect(&socket, &QUdpSocket::readyRead, [&socket] {
    while (socket.hasPendingDatagrams()) {
      const QNetworkDatagram datagram = socket.receiveDatagram();
      const QByteArray request = datagram.data();
      if (request.size() < 20 || request[0] != 0 || request[1] != 1) continue;
      const QHostAddress source(datagram.senderAddress().toIPv4Address());
      const auto sourcePort = static_cast<quint16>(datagram.senderPort());
      emitEvent({{"event", "stun_request"},
                 {"from", (source.toString() + ':' + QString::number(sourcePort)).toStdString()}});
      socket.writeDatagram(stunAnswer(request, source, sourcePort), source, sourcePort);
    }
  });
  emitEvent({{"event", "ready"}});
  return QCoreApplication::exec();
}

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  const auto take = [&args](const QString& name) -> std::optional<QString> {
    const qsizetype i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size()) return std::nullopt;
    const QString value = args[i + 1];
    args.remove(i, 2);
    return value;
  };
  if (const auto port = take("--stun-responder")) return runStunResponder(port->toUShort());

  qInstallMessageHandler(forwardLog);
  BrindamelFFI& ffi = BrindamelFFI::instance();
  if (!ffi.isAvailable()) return 2;
  const QString seed = take("--seed").value_or(QString());
  const QString ackSeed = take("--ack-seed").value_or(seed);
  const auto identity = ffi.importIdentity(seed);
  if (!identity) return 2;
  const QString ownKey = take("--own-key").value_or(identity->x25519PublicHex);
  const bool refuse = args.contains("--refuse");

  P2PTransportOptions options;
  options.stunServers = {};
  QList<QHostAddress> probeTargets;
  while (const auto target = take("--probe-target")) probeTargets << QHostAddress(*target);
  options.probeTargets = [probeTargets](const QList<QHostAddress>&) { return probeTargets; };
  if (const auto timeout = take("--connection-timeout-ms")) {
    options.serverLimits.connectionTimeout = std::chrono::milliseconds(timeout->toInt());
  }

  P2PTransport::Callbacks callbacks;
  callbacks.getPeerAddress = [](const QString&) { return std::nullopt; };
  callbacks.onPeerDiscovered = [](const QString& key, const QString& ip) {
    emitEvent({{"event", "discovered"}, {"key", key.toStdString()}, {"ip", ip.toStdString()}});
  };
  callbacks.onPublicEndpointResolved = [](const StunEndpoint& endpoint) {
    emitEvent({{"event", "endpoint"}, {"endpoint", endpoint.toString().toStdString()}});
  };
  callbacks.onSecurePacket = [refuse](QString key, QString ip,
                                      QString envelope) -> QCoro::Task<bool> {
    emitEvent({{"event", "packet"},
               {"from", key.toStdString()},
               {"address", ip.toStdString()},
               {"envelope", envelope.toStdString()}});
    co_return !refuse;
  };
  callbacks.signDirectAck = [&ffi, ackSeed](const QString& envelope) {
    return ffi.signMessage(ackSeed, P2PTransport::directAckMessage(sha256Hex(envelope)));
  };
  callbacks.verifyDirectAck = [&ffi](const QString& deviceId, const QString& envelope,
                                     const QString& signature) {
    return ffi.verifySignature(deviceId, P2PTransport::directAckMessage(sha256Hex(envelope)),
                               signature);
  };
  P2PTransport transport(ownKey, std::move(callbacks), options);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, count);
    qsizetype newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const auto command = parseJsonObject(QString::fromUtf8(pending.left(newline)));
      pending.remove(0, newline + 1);
      if (!command) continue;
      const auto text = [&](const char* key) {
        return QString::fromStdString((*command)[key].get<std::string>());
      };
      const std::string name = (*command)["cmd"].get<std::string>();
      if (name == "quit") {
        QCoreApplication::quit();
      } else if (name == "stats") {
        emitEvent({{"event", "stats"}, {"buffered", transport.bufferedBytesForTesting()}});
      } else if (name == "register") {
        transport.registerPeerEndpoint(text("key"), text("endpoint"));
      } else if (name == "send") {
        QCoro::connect(transport.sendSecure(text("key"), text("envelope"), text("device_id")),
                       &transport, [](bool ok) { emitEvent({{"event", "sent"}, {"ok", ok}}); });
      }
    }
  });

  QCoro::connect(transport.start(), &transport, [&transport, identity] {
    emitEvent({{"event", "ready"},
               {"key", transport.ownKey().toStdString()},
               {"device_id", identity->publicId.toStdString()},
               {"tcp_port", transport.tcpPort()}});
  });
  const int code = QCoreApplication::exec();
  QCoro::waitFor(transport.stop());
  return code;
}
