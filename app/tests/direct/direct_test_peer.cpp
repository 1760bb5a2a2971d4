// A peer for the namespace tests, run in the second namespace. It reports what happens as one
// JSON object per line on stdout and takes commands the same way on stdin.
//
//   direct_test_peer --seed HEX [--ack-seed HEX] [--own-key HEX] [--refuse] [--hang]
//                    [--connection-timeout-ms N] [--serve-timeout-ms N] [--probe-target IP]...
//                    [--stun-server IP:PORT] [--listen-udp PORT]
//     runs a started P2PTransport whose device is the identity of --seed. Acknowledgements are
//     signed with --ack-seed when given (a device that is not the one addressed), packets are
//     refused with --refuse or never settled with --hang, and --own-key replaces the advertised
//     key. Every packet handed over counts as proving the device it claims. --listen-udp reports
//     each datagram that arrives on that port.
//     Events: ready, packet, discovered, endpoint, sent, stats, log, udp. Commands: send,
//     register, stats, quit.
//
//   direct_test_peer --stun-responder PORT [--forge-from PORT]
//     answers STUN binding requests with the source address; with --forge-from it first sends
//     from that port an answer naming 10.200.0.77:7777. Events: ready, stun_request.
#include "core/brindamel_ffi.h"
#include "core/strict_json.h"
#include "network/p2p_transport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QCoro/QCoroSignal>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace brindamel;

namespace {

void emitEvent(const Json& event) {
  std::cout << event.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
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

int runStunResponder(quint16 port, std::optional<quint16> forgeFrom) {
  QUdpSocket socket;
  if (!socket.bind(QHostAddress::AnyIPv4, port)) return 2;
  QUdpSocket forger;
  if (forgeFrom && !forger.bind(QHostAddress::AnyIPv4, *forgeFrom)) return 2;
  QObject::connect(&socket, &QUdpSocket::readyRead, [&socket, &forger, forgeFrom] {
    while (socket.hasPendingDatagrams()) {
      const QNetworkDatagram datagram = socket.receiveDatagram();
      const QByteArray request = datagram.data();
      if (request.size() < 20 || request[0] != 0 || request[1] != 1) continue;
      const QHostAddress source(datagram.senderAddress().toIPv4Address());
      const auto sourcePort = static_cast<quint16>(datagram.senderPort());
      emitEvent({{"event", "stun_request"},
                 {"from", (source.toString() + ':' + QString::number(sourcePort)).toStdString()}});
      if (forgeFrom) {
        forger.writeDatagram(stunAnswer(request, QHostAddress("10.200.0.77"), 7777), source,
                             sourcePort);
      }
      socket.writeDatagram(stunAnswer(request, source, sourcePort), source, sourcePort);
    }
  });
  // Ends with its input, as the transport peer does.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&input] {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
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
  if (const auto port = take("--stun-responder")) {
    std::optional<quint16> forgeFrom;
    if (const auto forge = take("--forge-from")) forgeFrom = forge->toUShort();
    return runStunResponder(port->toUShort(), forgeFrom);
  }

  qInstallMessageHandler(forwardLog);
  BrindamelFFI& ffi = BrindamelFFI::instance();
  if (!ffi.isAvailable()) return 2;
  const QString seed = take("--seed").value_or(QString());
  const QString ackSeed = take("--ack-seed").value_or(seed);
  const auto identity = ffi.importIdentity(seed);
  if (!identity) return 2;
  const QString ownKey = take("--own-key").value_or(identity->x25519PublicHex);
  const bool refuse = args.contains("--refuse");
  const bool hang = args.contains("--hang");

  P2PTransportOptions options;
  options.stunServers = {};
  if (const auto server = take("--stun-server")) options.stunServers = {*server};
  if (const auto timeout = take("--serve-timeout-ms")) {
    options.serverLimits.serveTimeout = std::chrono::milliseconds(timeout->toInt());
  }
  QUdpSocket listener;
  if (const auto port = take("--listen-udp")) {
    if (!listener.bind(QHostAddress::AnyIPv4, port->toUShort())) return 2;
    QObject::connect(&listener, &QUdpSocket::readyRead, [&listener] {
      while (listener.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = listener.receiveDatagram();
        emitEvent({{"event", "udp"},
                   {"from", QHostAddress(datagram.senderAddress().toIPv4Address())
                                .toString()
                                .toStdString()},
                   {"data", datagram.data().toStdString()}});
      }
    });
  }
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
  // A handler that hangs is let go only as the input ends, just before the program does.
  QTimer hangRelease;
  hangRelease.setSingleShot(true);
  callbacks.onSecurePacket = [refuse, hang, &hangRelease](
                                 QString key, QString ip,
                                 QString envelope) -> QCoro::Task<SecurePacketOutcome> {
    emitEvent({{"event", "packet"},
               {"from", key.toStdString()},
               {"address", ip.toStdString()},
               {"envelope", envelope.toStdString()}});
    if (hang) co_await qCoro(&hangRelease, &QTimer::timeout);
    co_return SecurePacketOutcome{.settled = !refuse && !hang, .deviceKey = key};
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
      hangRelease.start(0);
      QTimer::singleShot(100, &app, &QCoreApplication::quit);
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
