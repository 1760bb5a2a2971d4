// brindamel-peer: one device's account manager and messaging service without a screen, driven
// by JSON lines on stdin and answering with JSON lines on stdout (logs go to stderr). Tests run
// several of them against local relays to check what devices say to each other.
//
//   brindamel-peer --data-dir DIR --relay URL
//
// In: {"id": n, "cmd": name, ...args}, one object a line; EOF means "stop".
// Out: one reply per command, in order: {"id": n, "ok": true, ...result} or
// {"id": n, "ok": false, "error": text}; and events {"event": name, ...}, the first being
// {"event": "ready", "state": "needs_setup" | "ready" | "pin_locked" | "load_error"}.
#include "core/strict_json.h"
#include "peer_commands_devices.h"
#include "models/time_point.h"
#include "network/mailbox_client.h"
#include "peer_commands_messages.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/key_vault/key_vault_service.h"
#include "peer_commands_contacts.h"
#include "peer_commands_calls.h"
#include "peer_commands_forge.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QThread>

#include <cstdio>
#include <deque>
#include <iostream>
#include <string>

namespace brindamel::peer {
namespace {

// dump() without an indent gives one line, with line breaks inside strings escaped, so one value
// is one line for the reader. The flush is needed because stdout to a pipe is block-buffered, and
// a test would otherwise wait for a reply still held here.
void writeLine(const Json& value) {
  const std::string text = value.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A missing key and a value that is not text both throw, and _run turns that into an error reply.
// An empty string is accepted as it is.
QString textArg(const Json& command, const char* key) {
  const Json* value = json::find(command, key);
  if (!value || !value->is_string()) {
    throw InvalidArgumentError(QStringLiteral("falta o texto \"") + QString::fromLatin1(key) + QStringLiteral("\""));
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

// std::getline blocks, so reading has its own thread. The callbacks don't run on it: they are
// queued to the thread of qApp, where Peer lives, which is why Peer needs no locks. Both must be
// set before start().
class StdinReader final : public QThread {
 public:
  std::function<void(std::string)> onLine;
  std::function<void()> onEnd;

 protected:
  void run() override {
    std::string line;
    while (std::getline(std::cin, line)) {
      // The line is captured by copy because the loop overwrites it at once. Queued calls keep
      // their order, so lines arrive as read and onEnd comes after the last one.
      QMetaObject::invokeMethod(qApp, [this, line] { onLine(line); }, Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(qApp, [this] { onEnd(); }, Qt::QueuedConnection);
  }
};

// Runs commands strictly one after another and records each printed event, so that a later "wait"
// can find it. Nothing is printed through _event and no command runs before start() has set
// _started.
class Peer final : public QObject {
 public:
  Peer() : _manager(AccountManager::instance()) {}

  QCoro::Task<void> start() {
    try {
      co_await KeyVaultService::instance().open();
    } catch (const std::exception& error) {
      // A vault that doesn't open is only logged. The session starts anyway, and the state in the
      // "ready" line tells the test what came of it.
      qDebug().noquote() << "[Peer] Falha ao abrir o cofre:" << error.what();
    }
    // Installed before the session starts, so notifications raised during the load have somewhere
    // to go; _event keeps them until "ready" is out.
    installPrintingNotifications([this](Json event) { _event(std::move(event)); });
    BrindamelService& service = _manager.startSession();
    _follow(service);
    _followed = &service;
    // A removal starts another session: follow it as well, and tell the notice it left.
    connect(&_watch, &QTimer::timeout, this, [this] {
      BrindamelService* now = _manager.running();
      // running() can be null between two sessions, and then the tick does nothing. _followed is a
      // QPointer and clears itself when the old service is destroyed, so a new service at the same
      // address still counts as new.
      if (now && now != _followed) {
        _followed = now;
        _follow(*now);
      }
      if (const std::optional<QString> notice = _manager.takeNotice()) _event(Json{{"event", "notice"}, {"text", toUtf8(*notice)}});
    });
    _watch.start(50);
    // The load may have ended before the connection above was made.
    while (!_loaded && !service.needsSetup && !service.isReady && !service.vaultLocked && !service.loadError) {
      // Sleeping gives the event loop a turn between checks. A plain loop would keep the load from
      // ever finishing.
      co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
    // "ready" is always the first line; what happened meanwhile follows it.
    _started = true;
    // _started must already be true here: otherwise _event would put this line into _early, behind
    // the events that came before it.
    _event(Json{{"event", "ready"}, {"state", _stateOf(service)}});
    for (Json& early : std::exchange(_early, {})) _event(std::move(early));
    // Commands read during the load have only been queued, since _drain returns while _started is
    // false. This call sets them going.
    _drain();
  }

  void onLine(std::string line) {
    // Blank lines get no reply at all, not even an error.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    std::optional<Json> command = parseStrictJson(std::string_view(line));
    // Valid JSON that isn't an object, such as [1], is turned down too. It has no id to echo, so
    // the reply carries null.
    if (!command || !command->is_object()) {
      writeLine(Json{{"id", nullptr}, {"ok", false}, {"error", "linha não é um objeto JSON"}});
      return;
    }
    _queue.push_back(std::move(*command));
    _drain();
  }

  // End of input is queued as an ordinary "stop" behind the commands already read, so those still
  // get their replies before the session closes.
  void onEnd() {
    _queue.push_back(Json{{"id", nullptr}, {"cmd", "stop"}, {"silent", true}});
    _drain();
  }

 private:
  // Called once for each session. The connections go away with the service they belong to, so an
  // ended session needs no disconnecting.
  void _follow(BrindamelService& service) {
    connect(&service, &BrindamelService::loadFinished, this, [this] { _loaded = true; });
    connect(&service, &BrindamelService::envelopeSettled, this, [this](const EnvelopeOutcome& o) {
      _event(Json{{"event", "envelope"}, {"source", toUtf8(o.source)}, {"result", o.result},
                  {"replay", o.replay}, {"type", toUtf8(o.type)}, {"from", toUtf8(o.from)}});
    });
    connect(&service, &BrindamelService::relayStatusChanged, this, [this](const QString& url, bool up) {
      _event(Json{{"event", "relay"}, {"url", toUtf8(url)}, {"connected", up}});
    });
    followDeviceEvents(service, this, [this](Json event) { _event(std::move(event)); });
    followMessages(service, this, [this](Json event) { _event(std::move(event)); });
    followCalls(service, this, [this](Json event) { _event(std::move(event)); });
  }

  // The order decides when several flags are set: a locked vault with needsSetup also true reports
  // "pin_locked", not "needs_setup". A load that ended with none of the flags set counts as
  // "load_error".
  static std::string _stateOf(const BrindamelService& service) {
    if (service.vaultLocked) return "pin_locked";
    if (service.loadError) return "load_error";
    if (service.needsSetup) return "needs_setup";
    return service.isReady ? "ready" : "load_error";
  }

  void _event(Json event) {
    if (!_started) {
      _early.push_back(std::move(event));
      return;
    }
    // Printed before it is recorded, because the next line moves the event away.
    writeLine(event);
    _events.push_back({std::move(event), false});
  }

  // Starts the next command if none is running. It is called after each push and after each
  // finished command, so the queue can't stall. All callers are on the main thread, so a plain
  // bool is enough for _busy.
  void _drain() {
    if (!_started || _busy || _queue.empty()) return;
    _busy = true;
    Json command = std::move(_queue.front());
    _queue.pop_front();
    QCoro::connect(_run(std::move(command)), this, [this] {
      _busy = false;
      _drain();
    });
  }

  // Takes the command by value because the coroutine outlives the call in _drain. Exceptions from
  // _dispatch end here as an error reply with the command's id, so a failed command doesn't stop
  // the queue.
  QCoro::Task<void> _run(Json command) {
    const Json id = command.contains("id") ? command["id"] : Json(nullptr);
    const std::string name = command.value("cmd", std::string());
    Json reply;
    try {
      if (name == "stop") {
        // The session is closed before the event loop is told to end, because closing needs that
        // loop. "stop" is answered by the "stopped" event instead of a reply with an id.
        co_await _manager.closeSession();
        writeLine(Json{{"event", "stopped"}});
        QCoreApplication::exit(0);
        co_return;
      }
      reply = co_await _dispatch(name, command);
    } catch (const std::exception& error) {
      writeLine(Json{{"id", id}, {"ok", false}, {"error", error.what()}});
      co_return;
    }
    Json out = Json{{"id", id}, {"ok", true}};
    for (auto it = reply.begin(); it != reply.end(); ++it) {
      // A waited event's own "id" must not take the place of the command's.
      if (it.key() != "id" && it.key() != "ok") out[it.key()] = it.value();
    }
    writeLine(out);
  }

  // Throws when no session is running, which the caller sees as an error reply.
  BrindamelService& _service() {
    BrindamelService* service = _manager.running();
    if (!service) throw WrongStateError(QStringLiteral("Nenhuma conta em execução"));
    return *service;
  }

  QCoro::Task<Json> _dispatch(std::string name, Json command) {
    // Recorded events outlive the session that printed them: between a removal and the next
    // session there is no account, and a wait must still see what the removal reported.
    if (name == "wait") {
      auto waiting = _wait(std::move(command));
      co_return co_await std::move(waiting);
    }
    BrindamelService& s = _service();
    // The setup below suspends, and the service may be destroyed meanwhile. The pointer then turns
    // null, while the reference s would dangle.
    QPointer<BrindamelService> alive(&s);
    if (name == "create_account") {
      if (!s.needsSetup) throw WrongStateError(QStringLiteral("Esta conta já existe"));
      // For linking, no name is read, so the command may leave it out.
      if (command.value("for_linking", false)) {
        auto setup = s.contactCard().setupForLinking();
        co_await std::move(setup);
      } else {
        auto setup = s.contactCard().setupNewAccount(std::nullopt, textArg(command, "name"));
        co_await std::move(setup);
      }
      // alive is tested first, because s may be touched only if the service still exists.
      if (!alive || !s.identity) throw WrongStateError(QStringLiteral("Falha ao criar a conta"));
      co_return Json{{"account", toUtf8(s.accountKey())}};
    }
    if (name == "whoami") {
      if (!s.identity || !s.deviceKeys || !s.myDeviceList) throw WrongStateError(QStringLiteral("Conta ainda não carregada"));
      co_return Json{{"account", toUtf8(s.accountKey())},
                     {"device_id", toUtf8(s.deviceKeys->deviceId)},
                     {"mailbox", toUtf8(MailboxClient::mailboxIdFor(s.deviceKeys->deviceId))},
                     {"device_list", toUtf8(s.myDeviceList->encode())},
                     {"outbox", s.outbox ? s.outbox->length() : 0}};
    }
    // Takes the list either as encoded text or as a JSON object. Anything that doesn't verify is
    // an error and leaves the cache alone.
    if (name == "trust_list") {
      const Json* list = json::find(command, "list");
      std::optional<SignedDeviceList> verified;
      if (list && list->is_string()) verified = SignedDeviceList::verifyString(s.bridge, fromUtf8(list->get<std::string>()), std::nullopt);
      else if (list && list->is_object()) verified = SignedDeviceList::verify(s.bridge, *list, std::nullopt);
      if (!verified) throw InvalidArgumentError(QStringLiteral("Lista de dispositivos inválida"));
      const QString account = verified->list().a;
      // A list that doesn't supersede the known one is dropped, yet the reply is still ok: ok
      // means the list was valid, not that it was stored.
      if (verified->supersedes(s.protocol()._deviceListOf(account))) s.deviceListCache.insert(account, *verified);
      co_return Json::object();
    }
    if (name == "send_packet") {
      const QString to = textArg(command, "to");
      const Json* packet = json::find(command, "packet");
      if (!packet || !packet->is_object()) throw InvalidArgumentError(QStringLiteral("falta o objeto \"packet\""));
      const bool mailbox = command.value("mailbox", true);
      const qint64 ttl = json::lenientInteger(command, "ttl", BrindamelServiceProtocol::kDefaultTtlSeconds);
      // An undelivered packet is not an error: the reply has ok true and delivered false.
      const bool delivered = co_await s.protocol()._sendSecure(to, *packet, mailbox, ttl);
      co_return Json{{"delivered", delivered}};
    }
    if (name == "poll") {
      const int handled = co_await s.relay().pollPendingMailboxMessages();
      co_return Json{{"handled", handled}};
    }
    if (name == "set_relays") {
      const Json* list = json::find(command, "relays");
      if (!list || !list->is_array()) throw InvalidArgumentError(QStringLiteral("falta a lista \"relays\""));
      QList<RelayRef> relays;
      for (const Json& item : *list) {
        // Entries that can't be read as a relay are skipped without an error, so the list set may
        // be shorter than the one sent.
        if (auto relay = RelayRef::fromJson(item)) relays.append(*relay);
      }
      QStringList grace;
      if (const Json* g = json::find(command, "grace_for"); g && g->is_array()) {
        for (const Json& url : *g) {
          if (url.is_string()) grace.append(RelayRef::normalizeUrl(fromUtf8(url.get<std::string>())).value_or(QString()));
        }
      }
      co_await s.relay().setMyRelays(relays, grace);
      co_return Json::object();
    }
    if (name == "conversations") {
      Json list = Json::array();
      for (const Conversation& c : s.conversations()) {
        list.push_back(Json{{"key", toUtf8(c.id)}, {"name", toUtf8(c.name)}});
      }
      co_return Json{{"conversations", list}};
    }
    if (name == "messages") {
      const QString key = textArg(command, "conv");
      Json list = Json::array();
      // An unknown conversation gives an empty list, not an error, so a test can poll before the
      // first message arrives. constFind also avoids creating an entry.
      const auto conversation = s.conversationsByKey.constFind(key);
      if (conversation != s.conversationsByKey.cend()) {
        for (const Message& m : conversation->messages) {
          list.push_back(Json{{"id", toUtf8(m.id)}, {"from", toUtf8(m.senderId)}, {"mine", m.isMine},
                              {"text", toUtf8(m.content)}, {"status", std::string(toString(m.status))},
                              {"time", toMillis(m.timestamp)}});
          // update() overwrites keys of the same name, so an extra would win over a field set
          // above.
          list.back().update(messageRowExtras(m));
        }
      }
      co_return Json{{"messages", list}};
    }
    // An empty optional passes the command on to the next family. The first family to answer wins,
    // and a name that none of them takes ends in the throw below.
    if (std::optional<Json> result = co_await runDeviceCommand(_manager, name, command)) co_return std::move(*result);
    auto contactCommand = dispatchContactCommand(s, name, command);
    if (std::optional<Json> reply = co_await std::move(contactCommand)) co_return *reply;
    if (auto handled = dispatchMessageCommand(s, name, command); auto reply = co_await std::move(handled)) co_return *reply;
    if (auto handled = dispatchCallCommand(s, name, command); auto reply = co_await std::move(handled)) co_return *reply;
    if (auto handled = dispatchForgeCommand(s, name, command); auto reply = co_await std::move(handled)) co_return *reply;
    throw InvalidArgumentError(QStringLiteral("comando desconhecido: ") + QString::fromStdString(name));
  }

  // Takes the oldest recorded event that matches and hasn't been taken, including those printed
  // before the command came. Later commands stay queued until it returns or times out.
  QCoro::Task<Json> _wait(Json command) {
    const std::string event = textArg(command, "event").toStdString();
    const Json where = command.contains("where") ? command["where"] : Json::object();
    const qint64 timeoutMs = json::lenientInteger(command, "timeout_ms", 10000);
    QElapsedTimer waited;
    waited.start();
    while (true) {
      for (auto& entry : _events) {
        if (entry.taken || entry.event.value("event", std::string()) != event) continue;
        bool matches = true;
        // Without "where", the event name alone decides. With it, each listed key must be present
        // and equal, while further keys in the event are ignored.
        if (where.is_object()) {
          for (auto it = where.begin(); it != where.end(); ++it) {
            // contains() comes first because operator[] on this non-const object would add a null
            // under a missing key.
            if (!entry.event.contains(it.key()) || entry.event[it.key()] != it.value()) matches = false;
          }
        }
        if (!matches) continue;
        // Each event answers one wait: after two equal events, two waits get one each and a third
        // times out.
        entry.taken = true;
        co_return Json(entry.event);
      }
      // Checked after the scan, so a timeout_ms of 0 still returns an event already recorded.
      if (waited.elapsed() >= timeoutMs) throw WrongStateError(QStringLiteral("timeout"));
      // No reference into _events is held across this suspension, since new events may make the
      // vector reallocate. The scan starts afresh afterwards.
      co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    }
  }

  struct Recorded {
    Json event;
    bool taken = false;
  };

  AccountManager& _manager;
  std::deque<Json> _queue;
  // Taken entries stay in place, so the list only grows while the process runs.
  std::vector<Recorded> _events;
  std::vector<Json> _early;
  bool _busy = false;
  bool _started = false;
  bool _loaded = false;
  QPointer<BrindamelService> _followed;
  QTimer _watch;
};

}  // namespace
}  // namespace brindamel::peer

int main(int argc, char** argv) {
  QString dataDir;
  QString relay;
  brindamel::peer::configureDirectTransport(argc, argv);
  // Arguments are read as name and value pairs. The bound i + 1 < argc means a value exists for
  // each name read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString name = QString::fromLocal8Bit(argv[i]);
    const QString value = QString::fromLocal8Bit(argv[i + 1]);
    if (name == QLatin1String("--data-dir")) dataDir = value;
    else if (name == QLatin1String("--relay")) relay = value;
  }
  if (dataDir.isEmpty()) {
    std::fprintf(stderr, "Uso: brindamel-peer --data-dir DIR --relay URL [--direct]\n");
    return 2;
  }
  // Made absolute because the XDG variables set from it must hold absolute paths.
  dataDir = QDir(dataDir).absolutePath();
  // Everything the device keeps lies under its data folder, and the vault keeps its key in its
  // own key file: several peers of one test never share a keyring.
  for (const char* sub : {"home", "data", "config", "cache", "run", "tmp"}) {
    QDir().mkpath(dataDir + QLatin1Char('/') + QLatin1String(sub));
  }
  // The environment is set before QCoreApplication and the services exist, so that no folder is
  // looked up under the user's real home first.
  qputenv("HOME", QFile::encodeName(dataDir + QStringLiteral("/home")));
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir + QStringLiteral("/data")));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(dataDir + QStringLiteral("/config")));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(dataDir + QStringLiteral("/cache")));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dataDir + QStringLiteral("/run")));
  qputenv("TMPDIR", QFile::encodeName(dataDir + QStringLiteral("/tmp")));
  // The XDG rules ask for a runtime folder that its owner alone can use, mode 0700.
  QFile::setPermissions(dataDir + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");

  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Brindamel"));
  QCoreApplication::setApplicationName(QStringLiteral("Brindamel"));
  if (!relay.isEmpty()) brindamel::BrindamelService::setDefaultRelayForTesting(relay);
  brindamel::peer::installPeerCalls(QCoreApplication::arguments());

  brindamel::peer::Peer peer;
  brindamel::peer::StdinReader reader;
  // The callbacks are set before the thread starts. They hold references to locals of main, which
  // stay alive because main never returns normally.
  reader.onLine = [&](std::string line) { peer.onLine(std::move(line)); };
  reader.onEnd = [&] { peer.onEnd(); };
  // Runs start() up to its first suspension. The rest, like the queued input lines, needs
  // app.exec().
  QCoro::connect(peer.start(), &peer, [] {});
  reader.start();
  const int code = app.exec();
  // The reader may still block on stdin; the process ends without waiting for it.
  std::fflush(stdout);
  // _Exit skips destructors, and so that of reader, which would abort the program while its thread
  // still runs. It need not flush stdio either, hence the fflush before it.
  std::_Exit(code);
}
