// random_app: the whole application driven by a seeded random user.
//
//   random_app [--seed S] [--seconds N | --minutes N] [--actions N] [--peers 2|3]
//              [--stall-limit-ms MS] [--known FILE] [--keep] [--log FILE] [--expect-acts]
//              [--self-test-crash-peer | --self-test-remove-account | --self-test-silent-block |
//               --self-test-confirm-acts | --plant late-block | --plant early-vanish]
//
// It starts the real root view in a window of this process with the real account manager,
// key vault (on the session's keyring) and service, a relay process on 127.0.0.1 and two or three
// brindamel-peer programs that, meanwhile, write, send files, edit, delete, read, change a group,
// ring and hang up, and now and then stop and start again. The user finds the visible, enabled
// controls of the window and clicks, types, presses keys, scrolls, resizes the window across the
// narrow/wide width, minimises it, switches and adds accounts, locks and unlocks, and taps the
// desktop notifications. Throughout: no warning from QML (but the few allowed below); no stall
// of the UI thread longer than the limit: in an optimised build the 500 ms users are promised; in
// a sanitizer build, which runs several times slower, 2000 ms, as CI's seeds hold it (see
// CMakeLists.txt); --stall-limit-ms says otherwise; no message stored twice or gone
// from the screen unless the user confirmed a removal in its conversation; no peer refused and
// the account never out of the group but by a block, delete or leave the user confirmed (or the
// run's own removal of the account from the group, answered ok); the peers and the relay never
// end unasked, end cleanly when asked and write no sanitizer report. At the end:
// every message the peers sent to the account is shown as its sender shows it (edits and
// deletions for everyone included), unless the user refused the peer while it was on its way
// (MessageLedger says exactly when); every message the user sent, taken as the account made it,
// is at its peer (or still queued while the relay link has not been up for a retry period); and
// the account holds the group just when the peers count it in, with the members they list. Each
// seed ends with its totals: "EXCUSED <reason> <count>" for each reason an excuse spared
// messages, "UNSURE 0" and "CHECKED <count>". A failure prints
// "SEED <n> FAILED" with the last 50 actions; the same --seed (and --actions) plays the same
// choices again. A stall inside a frame the --known file lists, no longer than its bound, is a
// finding already reported: it is noted, not counted. --self-test-crash-peer crashes a peer
// halfway through, to show that the run fails then; --self-test-remove-account removes the
// account a third of the way through, to show that the run takes another and checks it;
// --self-test-silent-block has the account block a peer a third of the way through with no act of
// the user's, to show that the run fails then. Each block, delete or leave the user confirms is
// shown as "the user confirms <kind> ... on <conversation>"; --expect-acts fails the run unless the
// user confirmed at least one block, one delete and one leave. --self-test-confirm-acts has the
// user, once the account holds the group, block peer 0, delete peer 1 and leave the group through
// their pages and confirmation dialogs, to show that confirmed acts are taken as the user's.
// --plant plants a loss just outside an excuse's bound, with the random user idle, to show that
// the run fails then (see _drivePlant).
//
// Runs inside a throw-away X display and D-Bus session with an unlocked keyring (run_session.sh).
#include "../notifications/recording_notification_server.h"
#include "../peer/peer_harness.h"
#include "../support/threads_at_exit.h"
#include "message_ledger.h"
#include "peer_process.h"
#include "stall_watch.h"

#include "app_entry.h"
#include "calls/brindamel_service_calls.h"
#include "app_shell.h"
#include "models/message_status.h"
#include "platform/platform_plugins.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contact_card.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/key_vault/key_vault_service.h"
#include "services/key_vault/secure_storage_store.h"
#include "services/security_service.h"
#include "services/update_service.h"
#include "widgets/account_actions.h"
#include "widgets/live_routes.h"

#include <QCoro/QCoroTimer>
#include <QDBusConnection>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <csignal>
#include <signal.h>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>

// The address sanitizer's allocator hands freed memory back to the system now and then, holding
// the lock of a size class meanwhile; on a busy machine that takes hundreds of milliseconds, and
// every thread that allocates from the class waits: the UI thread, or the render thread it waits
// on. Users' builds have no such allocator, so the run keeps what it freed. ASAN_OPTIONS still
// overrides it.
//
// Freed blocks wait in the sanitizer's quarantine, and the thread whose free overflows it
// recycles a tenth of it at once, under the quarantine's lock: with the default 256 MB that is
// tens of thousands of frees in one go, and on a loaded machine the UI thread stalled there for
// seconds (2.6 s on a processor). A quarantine of 32 MB still catches a use of a block freed
// that recently, and each recycling is an eighth as long.
extern "C" const char* __asan_default_options() {
  return "allocator_release_to_os_interval_ms=-1:quarantine_size_mb=32";
}
#endif

namespace brindamel::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kStallLimitMs = 2000;
#else
constexpr int kStallLimitMs = 500;
#endif
// However new, nothing may hold the thread longer than this many times the stall limit.
constexpr int kFirstLoadFactor = 3;
// A message of the user's still in the outbox after the relay link was up this long without a
// break is lost: the outbox offers its envelopes again on every connection, and its first retries
// come 15 and 30 s after a failed one.
constexpr qint64 kRetryMs = 60000;
constexpr std::size_t kActionsShown = 50;
// The planted early vanish's timer, and how far past a bound a planted loss sits.
constexpr int kPlantTimerSeconds = 3600;
constexpr qint64 kPlantMarginMs = 3000;

// What a failure prints: the seed and the user's last actions.
struct Record {
  quint64 seed = 0;
  // The command that plays the run again, but for its number of actions: the programs, the
  // session and sound server it runs in, and its options.
  std::string replay;
  std::deque<std::string> actions;
  long long actionCount = 0;
  std::vector<std::string> failures;
  // Stalls already reported: one inside `frame` on the UI thread, no longer than `maxMs`, is
  // noted, not counted.
  struct Known {
    std::string frame;
    qint64 maxMs;
  };
  std::vector<Known> known;
  int knownSeen = 0;
  bool reported = false;
  bool passed = false;  // the run's end checks all held, and it said so
  // A program of the run ended or reported a fault: the run stops acting and checks nothing more.
  bool broken = false;

  void action(std::string text) {
    ++actionCount;
    actions.push_back(std::to_string(actionCount) + " " + std::move(text));
    qInfo("random_app: %s", actions.back().c_str());
    if (actions.size() > kActionsShown) actions.pop_front();
  }
  // Something that happened beside the user's actions (a peer's, a link's): shown, not counted.
  void note(std::string text) {
    actions.push_back("     " + std::move(text));
    qInfo("random_app: %s", actions.back().c_str());
    if (actions.size() > kActionsShown) actions.pop_front();
  }
  void fail(std::string text) {
    std::fprintf(stderr, "FALHA: %s\n", text.c_str());
    if (failures.size() < 200) failures.push_back(std::move(text));
  }
  void fault(std::string text) {
    broken = true;
    fail(std::move(text));
  }
  void print(const char* why) {
    if (reported) return;
    reported = true;
    if (passed) {
      // Every check of the run held; what ends the program now happens at its exit (the leak
      // checker's own report or crash says which), not in the run.
      std::fprintf(stderr, "\nrandom_app: seed %llu had passed; the program then ended at exit (%s)\n",
                   (unsigned long long)seed, why);
      std::fflush(stderr);
      return;
    }
    std::fprintf(stderr, "\nSEED %llu FAILED (%s) after %lld actions\n", (unsigned long long)seed, why, actionCount);
    for (const std::string& f : failures) std::fprintf(stderr, "  %s\n", f.c_str());
    std::fprintf(stderr, "last %zu actions:\n", actions.size());
    for (const std::string& a : actions) std::fprintf(stderr, "  %s\n", a.c_str());
    std::fprintf(stderr, "replay: %s --actions %lld\n", replay.c_str(), actionCount);
    std::fflush(stderr);
  }
};

// Read by the sanitizers' death callback, which may run after static destruction.
Record& record = *new Record;

void onDeath() { record.print("crash or sanitizer report"); }

#if !defined(__SANITIZE_ADDRESS__)
void onSignal(int signal) {
  onDeath();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}
#endif

QtMessageHandler defaultHandler = nullptr;

// With --keep: every line the app logs, for reading a failure afterwards.
FILE* fullLog = nullptr;

// Warnings of the QML engine that the run lets pass, each with its reason. Every other warning
// from a QML source fails the run, as in the screens' own tests.
struct AllowedWarning {
  const char* text;
  const char* why;
};
const std::vector<AllowedWarning>& allowedQmlWarnings() {
  static const std::vector<AllowedWarning> allowed = {};
  return allowed;
}

void onMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (fullLog) {
    std::fprintf(fullLog, "%lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), qPrintable(message));
    std::fflush(fullLog);
  }
  const QByteArray file = context.file ? QByteArray(context.file) : QByteArray();
  const bool fromQml = file.endsWith(".qml") || file.startsWith("qrc:");
  const bool warning = type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
  if (warning && (fromQml || message.contains(QStringLiteral("qrc:")) || message.contains(QStringLiteral(".qml:")) ||
                  message.contains(QStringLiteral("TypeError")) || message.contains(QStringLiteral("ReferenceError")) ||
                  message.contains(QStringLiteral("Binding loop")))) {
    const auto& allowed = allowedQmlWarnings();
    const bool passes = std::any_of(allowed.begin(), allowed.end(), [&](const AllowedWarning& a) {
      return message.contains(QString::fromUtf8(a.text));
    });
    if (!passes) record.fail("QML: " + message.toStdString());
  }
  if (type == QtFatalMsg) onDeath();
  // The application's own log is long; the toolkit's and QML's warnings are what a failure needs.
  if (!fromQml && !(warning && !message.startsWith(QLatin1Char('[')))) return;
  if (defaultHandler) defaultHandler(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Nothing leaves the process: links are noted, not opened.
class NotedLinks final : public QObject, public UrlLauncher {
  Q_OBJECT
 public:
  bool launch(const QUrl& url) override {
    record.note("link not opened: " + url.toString().toStdString());
    return true;
  }
 public Q_SLOTS:
  void open(const QUrl& url) { launch(url); }
};

// Calls back when a control it is connected to is clicked.
class ClickTap final : public QObject {
  Q_OBJECT
 public:
  std::function<void()> onClick;
 public Q_SLOTS:
  void clicked() {
    if (onClick) onClick();
  }
};

class KeyringStorage final : public ProtectedStorage {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override { return _store.read(std::move(key)); }
  QCoro::Task<void> write(QString key, QString value) override { return _store.write(std::move(key), std::move(value)); }
  QCoro::Task<void> remove(QString key) override { return _store.remove(std::move(key)); }

 private:
  SecureStorageStore _store{QStringLiteral("brindamel")};
};

struct Options {
  quint64 seed = 1;
  double seconds = 60;
  long long maxActions = -1;
  int peers = 2;
  int stallLimitMs = kStallLimitMs;
  QString known;  // a file of findings already reported, one text a line
  bool keep = false;  // the run's folder stays, with the app's whole log in it
  QString log;        // where the app's whole log goes as well (a failure that needs the peers' timing does not replay)
  bool crashPeer = false;  // halfway through, a peer crashes: the run must fail
  // A third of the way through, the account the peers write to is removed: the run must take
  // another and check it.
  bool removeAccount = false;
  // A third of the way through, the account blocks a peer with no act of the user's, as a fault
  // would: the run must fail.
  bool silentBlock = false;
  // The user must confirm at least one block, one delete and one leave: a seed picked to prove
  // that path fails when it no longer does.
  bool expectActs = false;
  // Once the account holds the group, the run opens peer 0's page, peer 1's page and the group's
  // page and has the user block, delete and leave through them: the run must pass.
  bool confirmActs = false;
  // A loss planted just outside an excuse's bound ("late-block", "early-vanish"): the run must
  // fail on it.
  QString plant;
};

// Printable ASCII, one key press each.
void typeKeys(QWindow* window, const QString& text) {
  for (QChar c : text) QTest::keyClick(window, c.toLatin1());
}

QString plain(QString text) { return text.remove(QChar(0x2068)).remove(QChar(0x2069)); }

class RandomRun final : public QObject {
 public:
  RandomRun(Options options, QQmlEngine& engine, QQuickWindow& window, QString folder)
      : _options(options), _engine(engine), _window(window), _folder(std::move(folder)),
        _choose(options.seed), _peerDice(options.seed * 7919 + 17),
        _watch(options.stallLimitMs, [this](const StallReport& report) { _stalled(report); }) {
    _tick.setSingleShot(true);
    connect(&_tick, &QTimer::timeout, this, [this] { _act(); });
    _peerTick.setSingleShot(true);
    connect(&_peerTick, &QTimer::timeout, this, [this] { _peerAct(); });
    _scan.setInterval(500);
    connect(&_scan, &QTimer::timeout, this, [this] { _scanMessages(); });
  }

  QCoro::Task<int> run(std::unique_ptr<RecordingNotificationServer> notices, RelayProcess& relay) {
    _notices = std::move(notices);
    _relay = &relay;
    auto settingUp = _setUp();
    if (!co_await std::move(settingUp)) {
      record.print("set-up");
      co_return 1;
    }
    _started.start();
    _watch.start();
    _scan.start();
    // A planted loss needs the account to itself: the random user does not act.
    if (_options.plant.isEmpty()) _tick.start(0);
    _peerTick.start(500);
    while (!_finished()) {
      auto pause = QCoro::sleepFor(std::chrono::milliseconds(200));
      co_await std::move(pause);
      if (!_options.plant.isEmpty() && !_drovePlant && _account() && !AccountManager::instance().busy()) {
        _drovePlant = true;
        auto planting = _drivePlant();
        co_await std::move(planting);
      }
      if (_options.confirmActs && !_droveActs && _readyForActs()) {
        _droveActs = true;
        auto driving = _driveActs();
        co_await std::move(driving);
      }
    }
    _tick.stop();
    _peerTick.stop();
    _watch.stop();
    _settleStalls();
    std::fprintf(stderr, "random_app: %lld actions in %.0f s (%d stalls over %d ms taken for first loads, longest "
                         "stall %lld ms)\n",
                 record.actionCount, _started.elapsed() / 1000.0, _forgivenStalls, _options.stallLimitMs, _watch.longestMs());
    if (!record.broken) {
      auto checking = _quiesceAndCheck();
      co_await std::move(checking);
    }
    _scan.stop();
    if (_options.expectActs) {
      for (const QString& kind : {QStringLiteral("block"), QStringLiteral("delete"), QStringLiteral("leave")}) {
        if (!_confirmedKinds.contains(kind)) record.fail("the user confirmed no " + kind.toStdString());
      }
    }
    // The run's totals, one line each, for the long runs to sum.
    for (const auto& [why, n] : _excused) std::fprintf(stderr, "EXCUSED %s %d\n", why.c_str(), n);
    std::fprintf(stderr, "UNSURE 0\nCHECKED %d\n", _checked);
    auto tearingDown = _tearDown();
    co_await std::move(tearingDown);
    if (!record.failures.empty()) {
      record.print(record.broken ? "a program of the run failed" : "invariants");
      co_return 1;
    }
    std::fprintf(stderr, "SEED %llu PASSED (%d known findings seen)\n", (unsigned long long)_options.seed, record.knownSeen);
    record.passed = true;
    co_return 0;
  }

 private:
  struct Peer {
    std::unique_ptr<PeerProcess> process;
    QString key;
    std::vector<QString> sent;     // 1:1 messages to the account that the peer's outbox took
    // The account refused its messages at the last look: it was blocked, or neither a contact nor
    // a request (the user deleted it).
    bool refused = false;
    qint64 restartAtMs = -1;       // stopped on purpose: started again then
    bool inCall = false;
  };

  // ---- set-up -------------------------------------------------------------------------------

  static QCoro::Task<bool> _until(std::function<bool()> condition, std::chrono::milliseconds timeout = kPatience) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
      if (deadline.hasExpired()) co_return false;
      co_await QCoro::sleepFor(std::chrono::milliseconds(20));
    }
    co_return true;
  }

  BrindamelService* _service() const { return AccountManager::instance().running(); }
  // The account the peers write to, when it runs.
  BrindamelService* _account() const {
    BrindamelService* s = _service();
    return s && s->isReady && s->accountKey() == _accountKey ? s : nullptr;
  }

  QCoro::Task<bool> _setUp() {
    auto loading = _until([this] { return _service() && (_service()->needsSetup || _service()->isReady); });
    if (!co_await std::move(loading)) {
      record.fail("the account never loaded");
      co_return false;
    }
    QPointer<BrindamelService> service = _service();
    if (service->needsSetup) {
      auto setup = service->contactCard().setupNewAccount(std::nullopt, QStringLiteral("Ana"));
      co_await std::move(setup);
    }
    auto readying = _until([this] { return _service() && _service()->isReady; });
    if (!co_await std::move(readying)) {
      record.fail("the new account never became ready");
      co_return false;
    }
    _accountKey = _service()->accountKey();
    _accountProfile = _profileOf(_accountKey);

    const QString program = qEnvironmentVariable("BRINDAMEL_PEER");
    for (int i = 0; i < _options.peers; ++i) {
      Peer peer;
      peer.process = std::make_unique<PeerProcess>("peer " + std::to_string(i), program,
                                                   _folder + QStringLiteral("/peer%1").arg(i), _relay->url(),
                                                   [](std::string text) { record.fault(std::move(text)); });
      peer.process->onEvent = [this](const Json& event) { _peerEvent(event); };
      peer.process->start();
      _peers.push_back(std::move(peer));
    }
    for (std::size_t i = 0; i < _peers.size(); ++i) {
      PeerProcess& p = *_peers[i].process;
      auto starting = _until([&p] { return !p.state().empty() || !p.running(); });
      if (!co_await std::move(starting) || p.state() != "needs_setup") {
        record.fail("peer " + std::to_string(i) + " did not start");
        co_return false;
      }
      auto creating = p.call("create_account", Json{{"name", "Peer " + std::to_string(i)}});
      const Json created = co_await std::move(creating);
      if (!created.value("ok", false)) {
        record.fail("peer account: " + created.dump());
        co_return false;
      }
      _peers[i].key = QString::fromStdString(created["account"].get<std::string>());
    }
    // The account and each peer add each other by link, and the peers each other.
    for (std::size_t i = 0; i < _peers.size(); ++i) {
      auto linking = _linkAccount(i);
      if (!co_await std::move(linking)) co_return false;
      for (std::size_t j = i + 1; j < _peers.size(); ++j) {
        auto linkingPeers = _linkPeers(i, j);
        if (!co_await std::move(linkingPeers)) co_return false;
      }
    }
    std::fprintf(stderr, "random_app: seed %llu, account %s, %zu peers\n", (unsigned long long)_options.seed,
                 qPrintable(_accountKey.left(12)), _peers.size());
    co_return true;
  }

  // `report`: a failure fails the run.
  QCoro::Task<bool> _linkAccount(std::size_t i, bool report = true) {
    PeerProcess& p = *_peers[i].process;
    auto asking = p.call("my_link");
    const Json link = co_await std::move(asking);
    BrindamelService* s = _account();
    if (!link.value("ok", false) || !s) {
      if (report) record.fail("peer link: " + link.dump());
      co_return false;
    }
    const std::optional<ContactPreview> preview =
        s->contactCard().previewContact(QString::fromStdString(link["link"].get<std::string>()));
    const std::optional<QString> mine = s->contactCard().getMyContactLink();
    if (!preview || !mine) {
      if (report) record.fail("no link preview");
      co_return false;
    }
    s->contactCard().addContactFromPreview(*preview, QString());
    auto adding = p.call("add_contact", Json{{"link", mine->toStdString()}});
    const Json added = co_await std::move(adding);
    if (!added.value("ok", false)) {
      if (report) record.fail("peer add_contact: " + added.dump());
      co_return false;
    }
    co_return true;
  }

  QCoro::Task<bool> _linkPeers(std::size_t i, std::size_t j) {
    auto asking = _peers[j].process->call("my_link");
    const Json link = co_await std::move(asking);
    auto adding = _peers[i].process->call("add_contact", Json{{"link", link.value("link", std::string())}});
    const Json added = co_await std::move(adding);
    auto askingBack = _peers[i].process->call("my_link");
    const Json back = co_await std::move(askingBack);
    auto addingBack = _peers[j].process->call("add_contact", Json{{"link", back.value("link", std::string())}});
    const Json added2 = co_await std::move(addingBack);
    if (!added.value("ok", false) || !added2.value("ok", false)) {
      record.fail("peers did not link: " + added.dump() + " " + added2.dump());
      co_return false;
    }
    co_return true;
  }

  static std::optional<QString> _profileOf(const QString& accountKey) {
    for (const ProfileEntry& entry : AccountManager::profilesOf(KeyVaultService::instance())) {
      if (entry.accountId == accountKey && !entry.removing) return entry.id;
    }
    return std::nullopt;
  }

  bool _finished() const {
    if (record.broken || _plantDone) return true;
    if (_options.maxActions >= 0) return record.actionCount >= _options.maxActions;
    return _started.elapsed() >= qint64(_options.seconds * 1000);
  }

  // ---- the user ------------------------------------------------------------------------------

  enum class Kind { button, field, slider, list, area };
  struct Target {
    QPointer<QQuickItem> item;
    Kind kind;
    QPointF at;
    QString name;
    QString control;  // the kind of control, without what it shows
  };

  std::size_t _dice(std::size_t n) { return n ? std::size_t(_choose() % n) : 0; }
  int _between(int low, int high) { return low + int(_choose() % std::uint64_t(high - low + 1)); }

  QQuickWindow* _currentWindow() {
    QQuickWindow* current = &_window;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(w);
      if (quick && quick != &_window && quick->isVisible()) current = quick;
    }
    return current;
  }

  static QString _describe(QQuickItem* item) {
    QString name = item->objectName();
    if (name.isEmpty()) name = QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0);
    const QVariant text = item->property("text");
    if (text.isValid() && !text.toString().isEmpty()) name += QStringLiteral(" \"") + plain(text.toString()).left(30) + QLatin1Char('"');
    return name;
  }

  void _collect(QQuickItem* item, QQuickWindow* window, qreal opacity, QRectF clip, std::vector<Target>& out) {
    if (!item->isVisible() || !item->isEnabled()) return;
    opacity *= item->opacity();
    if (opacity < 0.05) return;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (item->clip()) clip = clip.intersected(rect);
    _classes.insert(QByteArray(item->metaObject()->className()));
    std::optional<Kind> kind;
    if (item->inherits("QQuickAbstractButton")) kind = Kind::button;
    else if (item->inherits("QQuickSlider")) kind = Kind::slider;
    else if ((item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) && !item->property("readOnly").toBool()) kind = Kind::field;
    else if (item->inherits("QQuickFlickable") && item->property("interactive").toBool()) kind = Kind::list;
    else if (item->inherits("QQuickMouseArea")) kind = Kind::area;
    else {
      for (QObject* child : item->children()) {
        if (child->inherits("QQuickTapHandler") && child->property("enabled").toBool()) kind = Kind::area;
      }
    }
    if (kind && rect.width() >= 1 && rect.height() >= 1) {
      const QRectF visible = rect.intersected(clip);
      if (!visible.isEmpty()) {
        out.push_back(Target{item, *kind, visible.center(), _describe(item), _controlName(item)});
      }
    }
    for (QQuickItem* child : item->childItems()) _collect(child, window, opacity, clip, out);
  }

  // A control by what it is and where, not by what it shows: the rows of a list are one control,
  // whatever their texts.
  static QString _controlName(QQuickItem* item) {
    if (!item->objectName().isEmpty()) return item->objectName();
    QString name = QString::fromLatin1(item->metaObject()->className());
    for (QQuickItem* i = item->parentItem(); i; i = i->parentItem()) {
      if (!i->objectName().isEmpty()) return name + QStringLiteral(" in ") + i->objectName();
    }
    return name;
  }

  std::vector<Target> _targets(QQuickWindow* window) {
    std::vector<Target> out;
    const QRectF bounds(0, 0, window->width(), window->height());
    _collect(window->contentItem(), window, 1.0, bounds, out);
    return out;
  }

  static const std::vector<QString>& _texts() {
    static const std::vector<QString> texts = {
        QStringLiteral("Olá"), QStringLiteral("teste 123"), QStringLiteral("1234"), QStringLiteral("Ana"),
        QStringLiteral("😀👍🏽"), QStringLiteral("https://example.org/x"), QStringLiteral("مرحبا بالعالم"),
        QStringLiteral("   "), QString(400, QLatin1Char('a')), QStringLiteral("linha 1\nlinha 2"),
        QStringLiteral("<b>negrito</b> & \"aspas\""), QStringLiteral("0000"), QStringLiteral("brindamel://x")};
    return texts;
  }

  void _act() {
    if (_finished()) return;
    if (!_pendingKeys.isEmpty()) {
      const char key = _pendingKeys.at(0).toLatin1();
      _pendingKeys.remove(0, 1);
      QQuickWindow* window = _currentWindow();
      _pressed = key == '\r' || key == ' ' ? window->activeFocusItem() : nullptr;
      _confirming(window, _pressed);
      if (key == '\r') QTest::keyClick(window, Qt::Key_Return);
      else QTest::keyClick(window, key);
      {
        OwnWork own(&_watch);
        _noteDialogs(window);
      }
      _tick.start(_between(15, 40));
      return;
    }
    QString done;
    {
      OwnWork own(&_watch);
      _settleStalls();
    }
    QQuickWindow* window = _currentWindow();
    _pressed = nullptr;
    if (_heldButton) {
      // A long press started on the previous turn ends now.
      _pressed = _heldItem;
      _confirming(window, _heldItem);
      QTest::mouseRelease(window, Qt::LeftButton, {}, _heldAt);
      _heldButton = false;
      done = QStringLiteral("release long press");
    } else {
      done = _pickAndDo(window);
    }
    record.action(done.toStdString());
    {
      OwnWork own(&_watch);
      _noteDialogs(window);
    }
    // The first use of a control may load what it shows for the first time; a key, a wait or a
    // window action is no control's.
    _firstUse = !_control.isEmpty() && !_used.contains(_control);
    _used.insert(_control);
    _control.clear();
    if (!_tick.isActive()) _tick.start(_between(60, 400));
  }

  QString _pickAndDo(QQuickWindow* window) {
    std::vector<Target> targets;
    {
      OwnWork own(&_watch);
      targets = _targets(window);
    }
    auto ofKind = [&](std::initializer_list<Kind> kinds) {
      std::vector<Target> out;
      for (const Target& t : targets) {
        if (std::find(kinds.begin(), kinds.end(), t.kind) != kinds.end()) out.push_back(t);
      }
      return out;
    };
    // A person who opened a dialog that blocks, deletes or leaves often means it; among all the
    // window's controls a random press would seldom land on its accept button.
    std::vector<Target> accepts;
    {
      OwnWork own(&_watch);
      for (const Target& t : targets) {
        if (t.kind == Kind::button && t.item && !_actOfAccept(window, t.item).isEmpty()) accepts.push_back(t);
      }
    }
    if (!accepts.empty() && _dice(3) == 0) {
      const Target& t = accepts[_dice(accepts.size())];
      _control = t.control;
      _pressed = t.item;
      _confirming(window, t.item);
      QTest::mouseClick(window, Qt::LeftButton, {}, t.at.toPoint());
      return QStringLiteral("accept ") + t.name;
    }
    const std::size_t roll = _dice(100);
    if (roll < 50) {
      std::vector<Target> clickable = ofKind({Kind::button, Kind::area, Kind::slider, Kind::field});
      if (clickable.empty()) return QStringLiteral("nothing to click");
      const Target& t = clickable[_dice(clickable.size())];
      _control = t.control;
      _pressed = t.item;
      QPointF at = t.at;
      if (t.kind == Kind::slider && t.item) {
        const QRectF r = t.item->mapRectToScene(QRectF(0, 0, t.item->width(), t.item->height()));
        at = QPointF(r.left() + r.width() * (_dice(101) / 100.0), r.center().y());
      }
      const std::size_t how = _dice(20);
      if (how == 0) {
        QTest::mouseClick(window, Qt::RightButton, {}, at.toPoint());
        return QStringLiteral("right-click ") + t.name;
      }
      if (how == 1) {
        _confirming(window, t.item);
        QTest::mouseDClick(window, Qt::LeftButton, {}, at.toPoint());
        return QStringLiteral("double-click ") + t.name;
      }
      if (how == 2) {
        QTest::mousePress(window, Qt::LeftButton, {}, at.toPoint());
        _heldButton = true;
        _heldAt = at.toPoint();
        _heldItem = t.item;
        // Held over the next turn, long enough for a press-and-hold.
        _tick.start(900);
        return QStringLiteral("long press ") + t.name;
      }
      _confirming(window, t.item);
      QTest::mouseClick(window, Qt::LeftButton, {}, at.toPoint());
      return QStringLiteral("click ") + t.name;
    }
    if (roll < 64) {
      std::vector<Target> fields = ofKind({Kind::field});
      if (fields.empty()) return QStringLiteral("no field to type in");
      const Target& t = fields[_dice(fields.size())];
      _control = t.control;
      QTest::mouseClick(window, Qt::LeftButton, {}, t.at.toPoint());
      if (!t.item) return QStringLiteral("field gone: ") + t.name;
      const bool secret = t.item->property("echoMode").toInt() != 0;
      const QString text = secret ? QStringLiteral("1234") : _texts()[_dice(_texts().size())];
      bool ascii = true;
      for (QChar c : text) ascii = ascii && c.unicode() >= 0x20 && c.unicode() < 0x7F;
      if (ascii) {
        // Typed as a person types: the window handles each key before the next comes.
        _pendingKeys = text;
      } else if (QObject* focus = window->focusObject()) {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(focus, &commit);
      }
      return QStringLiteral("type \"") + text.left(20) + QStringLiteral("\" into ") + t.name;
    }
    if (roll < 74) {
      static const std::vector<std::pair<Qt::Key, const char*>> keys = {
          {Qt::Key_Return, "Enter"}, {Qt::Key_Escape, "Escape"}, {Qt::Key_Back, "Back"}, {Qt::Key_Tab, "Tab"},
          {Qt::Key_Backspace, "Backspace"}, {Qt::Key_Down, "Down"}, {Qt::Key_Up, "Up"}, {Qt::Key_Space, "Space"}};
      const auto& [key, name] = keys[_dice(keys.size())];
      // Enter and space press the focused button.
      if (key == Qt::Key_Return || key == Qt::Key_Space) {
        _pressed = window->activeFocusItem();
        _confirming(window, _pressed);
      }
      QTest::keyClick(window, key);
      return QStringLiteral("key ") + QString::fromLatin1(name);
    }
    if (roll < 82) {
      std::vector<Target> lists = ofKind({Kind::list});
      if (lists.empty()) return QStringLiteral("no list to scroll");
      const Target& t = lists[_dice(lists.size())];
      _control = t.control;
      const int steps = _between(-6, 6);
      const QPoint at = t.at.toPoint();
      QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, steps * 120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(window, &wheel);
      return QStringLiteral("scroll %1 ").arg(steps) + t.name;
    }
    if (roll < 85) {
      static const std::vector<int> widths = {480, 640, 839, 841, 1000, 1280};
      const int width = widths[_dice(widths.size())];
      const int height = _between(480, 900);
      _window.resize(width, height);
      _control = QStringLiteral("resize");
      return QStringLiteral("resize %1x%2").arg(width).arg(height);
    }
    if (roll < 87) {
      if (_window.windowState() & Qt::WindowMinimized || _minimised) {
        _window.showNormal();
        _window.requestActivate();
        _minimised = false;
        return QStringLiteral("restore window");
      }
      if (!_window.isActive() && _dice(2) == 0) {
        _window.requestActivate();
        return QStringLiteral("bring window to front");
      }
      _window.showMinimized();
      _minimised = true;
      return QStringLiteral("minimise window");
    }
    _control = QStringLiteral("window");
    if (roll < 90) return _accountAction();
    if (roll < 93) return _lockAction();
    if (roll < 96) {
      _control = QStringLiteral("notification");
      if (_notices->open.isEmpty()) return QStringLiteral("no notification to open");
      const QList<uint> ids = _notices->open.keys();
      const uint id = ids[int(_dice(std::size_t(ids.size())))];
      const QString summary = _notices->open.value(id).summary;
      const QStringList actions = _notices->open.value(id).actions;
      // Actions come as key, label pairs; the default one is the tap on the notification itself.
      QString key = QStringLiteral("default");
      if (actions.size() >= 2 && _dice(3) == 0) key = actions[int(_dice(std::size_t(actions.size() / 2))) * 2];
      if (_dice(5) == 0) {
        _notices->dismiss(id);
        return QStringLiteral("dismiss notification ") + summary;
      }
      _notices->tap(id, key);
      return QStringLiteral("open notification \"%1\" (%2)").arg(summary, key);
    }
    return QStringLiteral("wait");
  }

  // ---- what the user confirms ----------------------------------------------------------------

  // The conversation a screen item belongs to: the nearest item that names one.
  static QString _conversationAt(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem()) {
      const QString conversation = i->property("conversationKey").toString();
      if (!conversation.isEmpty()) return conversation;
      const QString group = i->property("groupId").toString();
      if (!group.isEmpty()) return QStringLiteral("group_") + group;
      const QString account = i->property("accountKey").toString();
      if (!account.isEmpty()) return account;
    }
    return QString();
  }

  // The dialog (a popup) `item` is in, or null.
  static QObject* _popupOf(QQuickWindow* window, QQuickItem* item) {
    QQuickItem* popupItem = nullptr;
    for (QQuickItem* i = item; i && !popupItem; i = i->parentItem()) {
      if (i->inherits("QQuickPopupItem")) popupItem = i;
    }
    if (!popupItem) return nullptr;
    for (QObject* candidate : window->contentItem()->findChildren<QObject*>()) {
      if (!candidate->inherits("QQuickPopup")) continue;
      auto* content = candidate->property("contentItem").value<QQuickItem*>();
      if (content && (content == popupItem || popupItem->isAncestorOf(content))) return candidate;
    }
    return nullptr;
  }

  // A confirmation dialog the user's last press opened acts on the conversation of what was
  // pressed; one that opened with nothing pressed acts on none.
  void _noteDialogs(QQuickWindow* window) {
    for (QObject* candidate : window->contentItem()->findChildren<QObject*>(QStringLiteral("confirmDialog"))) {
      if (!candidate->inherits("QQuickPopup") || _dialogConversations.contains(candidate)) continue;
      _dialogConversations.insert(candidate, _pressed ? _conversationAt(_pressed) : QString());
      connect(candidate, &QObject::destroyed, this, [this, candidate] { _dialogConversations.remove(candidate); });
    }
  }

  // The named control `item` is, inside the dialog it is in.
  static QString _dialogControl(QQuickItem* item) {
    QString control;
    for (QQuickItem* i = item; i && control.isEmpty(); i = i->parentItem()) {
      if (i->inherits("QQuickPopupItem")) break;
      control = i->objectName();
    }
    return control;
  }

  // What pressing `item` confirms, when it accepts a dialog that blocks, deletes or leaves a
  // conversation: "block", "leave", "delete" (a contact, conversation or group) or "remove" (a
  // member); else empty. Deleting messages is not one of them.
  QString _actOfAccept(QQuickWindow* window, QQuickItem* item) {
    QObject* popup = _popupOf(window, item);
    if (!popup) return QString();
    const QString dialog = popup->objectName();
    const QString control = _dialogControl(item);
    if (dialog == QLatin1String("deleteContactsDialog") && control == QLatin1String("deleteContactsConfirm")) {
      return QStringLiteral("delete");
    }
    if (dialog == QLatin1String("deleteConversationsDialog") && control == QLatin1String("deleteConversationsConfirm")) {
      return QStringLiteral("delete");
    }
    if (dialog != QLatin1String("confirmDialog") || control != QLatin1String("confirmAccept") ||
        _dialogConversations.value(popup).isEmpty()) {
      return QString();
    }
    // The accept button says what it does.
    static const QHash<QString, QString> kinds = {{QStringLiteral("Bloquear"), QStringLiteral("block")},
                                                  {QStringLiteral("Sair"), QStringLiteral("leave")},
                                                  {QStringLiteral("Excluir"), QStringLiteral("delete")},
                                                  {QStringLiteral("Apagar"), QStringLiteral("delete")},
                                                  {QStringLiteral("Remover"), QStringLiteral("remove")}};
    return kinds.value(popup->property("confirmLabel").toString());
  }

  // The user is about to press `item`: when it accepts a dialog that blocks, deletes or leaves,
  // the ledger learns the act and its conversation. The dialog's own state is read before the
  // press closes it.
  void _confirming(QQuickWindow* window, QQuickItem* item) {
    if (!item) return;
    OwnWork own(&_watch);
    _armUnblock(item);
    QObject* popup = _popupOf(window, item);
    if (!popup) return;
    const QString control = _dialogControl(item);
    const QString dialog = popup->objectName();
    QString what = control;
    QStringList conversations;
    QStringList ids;  // of a deletion of messages
    if (dialog == QLatin1String("confirmDialog") && control == QLatin1String("confirmAccept")) {
      conversations.append(_dialogConversations.value(popup));
      what = QStringLiteral("\"") + popup->property("titleText").toString() + QLatin1Char('"');
    } else if (dialog == QLatin1String("deleteDialog") &&
               (control == QLatin1String("deleteForMe") || control == QLatin1String("deleteForEveryone"))) {
      // The chat's page names the conversation, and its view model the selected messages.
      for (QObject* o = popup->parent(); o && conversations.isEmpty(); o = o->parent()) {
        const QString key = o->property("conversationKey").toString();
        if (key.isEmpty()) continue;
        conversations.append(key);
        auto* chat = o->property("viewModel").value<QObject*>();
        auto* selection = chat ? chat->property("selection").value<QObject*>() : nullptr;
        if (selection) ids = selection->property("selectedIds").toStringList();
      }
      what = QStringLiteral("%1 message(s)").arg(ids.size());
    } else if (dialog == QLatin1String("deleteContactsDialog") && control == QLatin1String("deleteContactsConfirm")) {
      conversations = popup->property("keys").toStringList();
    } else if (dialog == QLatin1String("deleteConversationsDialog") &&
               control == QLatin1String("deleteConversationsConfirm")) {
      auto* home = popup->property("home").value<QObject*>();
      auto* state = home ? home->property("state").value<QObject*>() : nullptr;
      if (state) conversations = state->property("selectedConversations").toStringList();
    } else {
      return;
    }
    const QString kind = _actOfAccept(window, item);
    for (const QString& conversation : conversations) {
      if (conversation.isEmpty()) continue;
      // Deleting a group's conversation leaves the group first.
      const QString act = dialog == QLatin1String("deleteConversationsDialog") && conversation.startsWith(QLatin1String("group_"))
                              ? QStringLiteral("leave")
                              : kind;
      using Act = MessageLedger::Act;
      const Act ledgerAct = !ids.isEmpty()                    ? Act::messageDeletion
                            : act == QLatin1String("block")  ? Act::block
                            : act == QLatin1String("delete") ? Act::deletion
                            : act == QLatin1String("leave")  ? Act::leave
                                                             : Act::other;
      // A deletion dialog with nothing selected deletes nothing.
      if (dialog == QLatin1String("deleteDialog") && ids.isEmpty()) continue;
      _ledger.acted(conversation, ledgerAct, _nowMs(), ids);
      if (!act.isEmpty()) _confirmedKinds.insert(act);
      const std::string line = "the user confirms " + (act.isEmpty() ? QStringLiteral("a removal") : act).toStdString() +
                               " " + what.toStdString() + " on " + conversation.toStdString();
      record.note(line);
      // Beside the run's totals: what a seed's acts were shows without its whole log.
      std::fprintf(stderr, "random_app: %s\n", line.c_str());
    }
  }

  // Pressing "Desbloquear" on a contact's page or in the list of blocked accounts unblocks: the
  // ledger learns it once the press took (the button's clicked signal; a press that landed
  // elsewhere unblocks nothing), for the account read before the press changes the page.
  void _armUnblock(QQuickItem* item) {
    disconnect(_unblockArmed);
    QString account;
    if (item->objectName() == QLatin1String("blockTile") &&
        plain(item->property("text").toString()) == QLatin1String("Desbloquear")) {
      account = _conversationAt(item);
    } else if (item->objectName() == QLatin1String("unblockButton") && qmlContext(item)) {
      QQmlExpression row(qmlContext(item), item, QStringLiteral("model.account"));
      account = row.evaluate().toString();
    }
    if (account.isEmpty()) return;
    _unblockTap.onClick = [this, account] {
      disconnect(_unblockArmed);
      _ledger.acted(account, MessageLedger::Act::unblock, _nowMs());
      record.note("the user unblocks " + account.left(12).toStdString());
    };
    _unblockArmed = connect(item, SIGNAL(clicked()), &_unblockTap, SLOT(clicked()));
  }

  // ---- the acts a self-test drives -----------------------------------------------------------

  // The account runs on a screen the user can act on and holds the group, and no key or press
  // of the random user is half done.
  bool _readyForActs() {
    BrindamelService* s = _account();
    if (!s || _groupId.empty() || !_pendingKeys.isEmpty() || _heldButton || AccountManager::instance().busy() ||
        !AppNavigatorKey::instance().navigator()) {
      return false;
    }
    const auto group = s->groupsById.constFind(QString::fromStdString(_groupId));
    if (group == s->groupsById.cend() || group->isKicked || !group->isMember(_accountKey)) return false;
    QQuickItem* app = _window.contentItem()->childItems().isEmpty() ? nullptr : _window.contentItem()->childItems().first();
    auto* security = app ? qobject_cast<SecurityService*>(app->property("security").value<QObject*>()) : nullptr;
    return security && !security->isLocked();
  }

  // The random user pauses; each page is opened, its tile pressed with the keyboard and the
  // dialog it opens accepted with the mouse, as the random user would.
  QCoro::Task<void> _driveActs() {
    _tick.stop();
    if (_window.windowState() & Qt::WindowMinimized || _minimised) {
      _window.showNormal();
      _minimised = false;
    }
    _window.requestActivate();
    const QString contactPage = QStringLiteral("qrc:/qt/qml/Brindamel/Screens/Contacts/ContactDetailScreen.qml");
    const QString groupPage = QStringLiteral("qrc:/qt/qml/Brindamel/Screens/Groups/GroupDetailScreen.qml");
    struct Step {
      QString page;
      QString property;
      QString value;
      QString tile;
    };
    const std::vector<Step> steps = {
        {contactPage, QStringLiteral("accountKey"), _peers[0].key, QStringLiteral("blockTile")},
        {contactPage, QStringLiteral("accountKey"), _peers[1].key, QStringLiteral("deleteContactTile")},
        {groupPage, QStringLiteral("groupId"), QString::fromStdString(_groupId), QStringLiteral("exitTile")}};
    for (const Step& step : steps) {
      auto acting = _driveAct(step.page, step.property, step.value, step.tile);
      if (!co_await std::move(acting)) record.fail("the self-test could not confirm " + step.tile.toStdString());
    }
    if (!_finished()) _tick.start(0);
  }

  // ---- planted losses ------------------------------------------------------------------------
  //
  // Each plants a loss just outside the bound of an excuse; the run must fail on it:
  // - "late-block": the account loses a message of peer 0 as it comes in, before acknowledging
  //   it, and the user blocks peer 0 only once the message is overdue: the block excuses only
  //   what was still on its way, so the message "never arrived";
  // - "early-vanish": peer 0 sends a message with a disappearing timer of an hour, and the account
  //   drops it once shown, long before the timer ran out.
  QCoro::Task<void> _drivePlant() {
    const bool lateBlock = _options.plant == QLatin1String("late-block");
    Json args{{"conv", _accountKey.toStdString()}, {"text", "plantada"}};
    if (!lateBlock) args["expires"] = kPlantTimerSeconds;
    const qint64 at = _nowMs();
    auto sending = _peers[0].process->call("send", args);
    const Json sent = co_await std::move(sending);
    if (!sent.value("ok", false)) {
      record.fail("the plant's message was not sent: " + sent.dump());
      co_return;
    }
    // Not among the peer's sends that it edits or deletes at random: only the plant touches it.
    _plantId = QString::fromStdString(sent.value("message_id", std::string()));
    _ledger.sent(_peers[0].key, _plantId, at);
    _peerLog(0, "send the plant's message " + _plantId.toStdString());
    if (!lateBlock) {
      // The scan drops it once shown; the run ends once the scan saw it gone.
      auto vanishing = _until([this] { return _plantVanished; }, std::chrono::minutes(5));
      if (!co_await std::move(vanishing)) record.fail("the plant's message was never shown");
      _plantDone = true;
      co_return;
    }
    // Just outside the block's bound: a little after the message could no longer be on its way.
    auto overdue = _until([this] { return _ledger.overdue(_plantId, _nowMs() - kPlantMarginMs); }, std::chrono::minutes(8));
    if (!co_await std::move(overdue)) {
      record.fail("the plant's message never became overdue");
      _plantDone = true;
      co_return;
    }
    auto blocking = _driveAct(QStringLiteral("qrc:/qt/qml/Brindamel/Screens/Contacts/ContactDetailScreen.qml"),
                              QStringLiteral("accountKey"), _peers[0].key, QStringLiteral("blockTile"));
    if (!co_await std::move(blocking)) record.fail("the plant could not have the user block peer 0");
    // The end's check waits for the refusal to be seen first.
    auto refused = _until([this] { return _peers[0].refused; }, std::chrono::minutes(3));
    co_await std::move(refused);
    _plantDone = true;
  }

  // Before the scan looks: the planted loss, as the account loses it.
  void _plantLoss(BrindamelService& s) {
    if (_plantId.isEmpty() || _plantVanished) return;
    const auto conversation = s.conversationsByKey.constFind(_peers[0].key);
    if (conversation == s.conversationsByKey.cend()) return;
    const bool held = std::any_of(conversation->messages.begin(), conversation->messages.end(),
                                  [this](const Message& m) { return m.id == _plantId; });
    if (!held) {
      if (_plantShown) _plantVanished = true;
      return;
    }
    // The late block's message is never shown; the early vanish's only once.
    if (_options.plant == QLatin1String("early-vanish") && !_plantShown) {
      _plantShown = true;
      return;
    }
    QCoro::connect(s.messaging().deleteMessagesForMe(_peers[0].key, {_plantId}), this, [] {});
  }

  QCoro::Task<bool> _driveAct(QString page, QString property, QString value, QString tile) {
    // A loaded machine may take minutes to show a page and open a dialog: the self-test waits as
    // long, opening the page and pressing its tile again while nothing was accepted yet.
    QDeadlineTimer deadline(std::chrono::minutes(6));
    QPointer<QQuickItem> navigator;
    QPointer<QQuickItem> pageItem;
    QPointer<QQuickItem> accept;
    for (int attempt = 1; !accept; ++attempt) {
      if (deadline.hasExpired() || record.broken) co_return false;
      const auto patience = std::chrono::milliseconds(std::min<qint64>(std::max<qint64>(deadline.remainingTime(), 0), 90000));
      // A window not shown draws no frame, and a dialog's opening runs with the frames.
      if (_window.windowState() & Qt::WindowMinimized || !_window.isExposed()) {
        _window.showNormal();
        _window.requestActivate();
        _minimised = false;
      }
      auto exposing = _until([this] { return _window.isExposed(); }, patience);
      if (!co_await std::move(exposing)) continue;
      // Whatever dialog the random user (or the attempt before) left open would take the presses.
      for (QObject* popup : _window.contentItem()->findChildren<QObject*>()) {
        if (popup->inherits("QQuickPopup") && popup->property("visible").toBool()) QMetaObject::invokeMethod(popup, "close");
      }
      navigator = AppNavigatorKey::instance().navigator();
      if (!navigator) {
        auto navigating = _until([] { return AppNavigatorKey::instance().navigator() != nullptr; }, patience);
        co_await std::move(navigating);
        continue;
      }
      // The page pushed on an attempt before is still the one shown: it is used again.
      auto* shown = navigator->property("currentItem").value<QQuickItem*>();
      if (!shown || shown->property(qPrintable(property)).toString() != value || !shown->findChild<QQuickItem*>(tile)) {
        // Keys and ids are hex and underscores: nothing in them needs quoting.
        QQmlExpression push(qmlContext(navigator), navigator,
                            QStringLiteral("push('%1', {%2: '%3'})").arg(page, property, value));
        push.evaluate();
        if (push.hasError()) {
          record.fail("the self-test could not open " + page.toStdString() + ": " + push.error().toString().toStdString());
          co_return false;
        }
        record.action(("self-test: open " + page.section(QLatin1Char('/'), -1) + " of " + value.left(18)).toStdString());
      }
      QPointer<QQuickItem> tileItem;
      auto finding = _until([&] {
        if (!navigator) return false;
        pageItem = navigator->property("currentItem").value<QQuickItem*>();
        tileItem = pageItem ? pageItem->findChild<QQuickItem*>(tile) : nullptr;
        return tileItem && tileItem->isVisible() && tileItem->isEnabled() && !navigator->property("busy").toBool();
      }, patience);
      if (!co_await std::move(finding)) {
        record.note("self-test: no " + tile.toStdString() + " shown yet (attempt " + std::to_string(attempt) + ")");
        continue;
      }
      tileItem->forceActiveFocus();
      _pressed = tileItem;
      QTest::keyClick(&_window, Qt::Key_Return);
      record.action(("self-test: press " + tile).toStdString());
      // The dialog opens from the tile's press and acts on the tile's conversation.
      auto opening = _until([&] {
        _noteDialogs(&_window);
        for (const Target& t : _targets(&_window)) {
          if (t.item && t.control == QLatin1String("confirmAccept") && !_actOfAccept(&_window, t.item).isEmpty()) {
            QObject* popup = _popupOf(&_window, t.item);
            if (popup && popup->property("opened").toBool()) {
              accept = t.item;
              return true;
            }
          }
        }
        return false;
      }, patience);
      if (!co_await std::move(opening)) {
        record.note("self-test: no dialog opened from " + tile.toStdString() + " (attempt " + std::to_string(attempt) + ")");
      }
    }
    _pressed = accept;
    _confirming(&_window, accept);
    const QRectF r = accept->mapRectToScene(QRectF(0, 0, accept->width(), accept->height()));
    QTest::mouseClick(&_window, Qt::LeftButton, {}, r.center().toPoint());
    record.action(("self-test: accept " + _describe(accept)).toStdString());
    _pressed = nullptr;
    // A block leaves its page open; the others close it.
    auto closing = _until([&] { return !accept || !accept->isVisible(); }, std::chrono::minutes(3));
    if (!co_await std::move(closing)) co_return false;
    if (navigator && pageItem && navigator->property("currentItem").value<QQuickItem*>() == pageItem) {
      QQmlExpression pop(qmlContext(navigator), navigator, QStringLiteral("pop()"));
      pop.evaluate();
    }
    co_return true;
  }

  QString _accountAction() {
    QQuickItem* root = _window.contentItem()->childItems().isEmpty() ? nullptr : _window.contentItem()->childItems().first();
    if (!root) return QStringLiteral("no root view");
    const std::vector<ProfileEntry> profiles = AccountManager::profilesOf(KeyVaultService::instance());
    BrindamelService* running = _service();
    std::vector<QString> others;
    for (const ProfileEntry& p : profiles) {
      if (!p.removing && (!running || p.accountId != running->accountKey())) others.push_back(p.id);
    }
    if (!others.empty() && (profiles.size() >= 3 || _dice(3) != 0)) {
      const QString id = others[_dice(others.size())];
      AccountActions::instance().switchTo(root, id);
      return QStringLiteral("switch account to ") + id;
    }
    AccountActions::instance().add(root);
    return QStringLiteral("add account");
  }

  QString _lockAction() {
    QQuickItem* app = _window.contentItem()->childItems().isEmpty() ? nullptr : _window.contentItem()->childItems().first();
    auto* security = app ? qobject_cast<SecurityService*>(app->property("security").value<QObject*>()) : nullptr;
    if (!security) return QStringLiteral("no security service");
    if (security->isLocked()) {
      // The PIN a random user sets is the one typed into every secret field.
      _pendingKeys = QStringLiteral("1234\r");
      return QStringLiteral("unlock with 1234");
    }
    return security->lock() ? QStringLiteral("lock") : QStringLiteral("lock (no PIN set)");
  }

  // ---- the peers -----------------------------------------------------------------------------

  qint64 _nowMs() const { return _started.elapsed(); }

  void _peerAct() {
    if (!_finished()) _peerTick.start(int(300 + _peerDice() % 1500));
    if (_options.crashPeer && !_crashed && _nowMs() >= qint64(_options.seconds * 500) && _peers[0].process->running()) {
      _crashed = true;
      _peerLog(0, "made to crash");
      ::kill(pid_t(_peers[0].process->pid()), SIGSEGV);
      return;
    }
    if (_options.removeAccount && !_removing && _nowMs() >= qint64(_options.seconds * 333) && _account() &&
        !AccountManager::instance().busy()) {
      _removing = true;
      record.note("the account the peers write to is removed");
      QCoro::connect(_removeAccount(), this, [] {});
    }
    if (_options.silentBlock && !_blockedSilently && _nowMs() >= qint64(_options.seconds * 333)) {
      if (BrindamelService* s = _account(); s && !s->blocked.contains(_peers[0].key)) {
        _blockedSilently = true;
        record.note("peer 0 is blocked behind the user's back");
        s->requests()._applyBlock(_peers[0].key, true);
      }
    }
    const std::size_t i = std::size_t(_peerDice() % _peers.size());
    Peer& peer = _peers[i];
    PeerProcess& p = *peer.process;
    const std::string conv = _accountKey.toStdString();
    if (!p.running()) {
      if (peer.restartAtMs >= 0 && _nowMs() >= peer.restartAtMs) {
        peer.restartAtMs = -1;
        p.start();
        _peerLog(i, "start again");
      }
      return;
    }
    if (p.state().empty() || p.busy() || _adopting) return;
    const int roll = int(_peerDice() % 100);
    if (roll < 40) {
      const std::string text = "p" + std::to_string(i) + " " + std::to_string(_nowMs());
      p.send("send", Json{{"conv", conv}, {"text", text}},
             [this, i, at = _nowMs(), to = _accountKey](Json reply) { _sentBy(i, reply, at, to); });
      _peerLog(i, "send text");
    } else if (roll < 48) {
      const QString path = _folder + QStringLiteral("/file-%1-%2.bin").arg(i).arg(_nowMs());
      QFile file(path);
      if (file.open(QIODevice::WriteOnly)) {
        const int size = _peerDice() % 4 == 0 ? int(200000 + _peerDice() % 300000) : int(10 + _peerDice() % 5000);
        QByteArray bytes(size, Qt::Uninitialized);
        for (char& c : bytes) c = char(_peerDice());
        file.write(bytes);
        file.close();
        p.send("send", Json{{"conv", conv}, {"text", ""}, {"file", path.toStdString()}},
               [this, i, at = _nowMs(), to = _accountKey](Json reply) { _sentBy(i, reply, at, to); });
        _peerLog(i, "send file of " + std::to_string(size) + " bytes");
      }
    } else if (roll < 55 && !peer.sent.empty()) {
      const QString id = peer.sent[_peerDice() % peer.sent.size()];
      _ledger.changedBySender(id, _nowMs());
      p.send("edit", Json{{"conv", conv}, {"message_id", id.toStdString()}, {"text", "editado"}});
      _peerLog(i, "edit " + id.toStdString());
    } else if (roll < 59 && !peer.sent.empty()) {
      const QString id = peer.sent[_peerDice() % peer.sent.size()];
      _ledger.changedBySender(id, _nowMs());
      p.send("delete", Json{{"conv", conv}, {"ids", Json::array({id.toStdString()})}, {"everyone", true}});
      _peerLog(i, "delete for everyone " + id.toStdString());
    } else if (roll < 66) {
      p.send("read", Json{{"conv", conv}});
      _peerLog(i, "read");
    } else if (roll < 76) {
      _groupAct(i);
    } else if (roll < 84) {
      if (peer.inCall) {
        peer.inCall = false;
        p.send("hangup", Json::object());
        _peerLog(i, "hang up");
      } else {
        peer.inCall = true;
        p.send("call", Json{{"to", conv}, {"video", _peerDice() % 4 == 0}});
        _peerLog(i, "call the account");
      }
    } else if (roll < 87) {
      peer.restartAtMs = _nowMs() + qint64(1000 + _peerDice() % 8000);
      peer.inCall = false;
      p.stop();
      _peerLog(i, "stop");
    }
  }

  void _groupAct(std::size_t i) {
    PeerProcess& p = *_peers[i].process;
    const std::string conv = _accountKey.toStdString();
    if (_groupId.empty()) {
      if (i != 0) return;
      Json members = Json::array({conv});
      for (std::size_t j = 1; j < _peers.size(); ++j) members.push_back(_peers[j].key.toStdString());
      p.send("group_create", Json{{"name", "Grupo"}, {"members", members}}, [this](Json reply) {
        if (reply.value("ok", false)) _groupId = reply.value("group_id", std::string());
      });
      _peerLog(i, "create group");
      return;
    }
    const int roll = int(_peerDice() % 10);
    if (roll < 5) {
      // Whether the sender counts the account among the members when it sends: only then is the
      // message the account's to receive. Commands are answered in order.
      auto toAccount = std::make_shared<bool>(false);
      p.send("groups", Json::object(), [toAccount, account = conv, group = _groupId](Json reply) {
        for (const Json& g : reply.value("groups", Json::array())) {
          if (g.value("id", std::string()) != group || g.value("removed", false)) continue;
          for (const Json& m : g.value("members", Json::array())) *toAccount = *toAccount || m == account;
        }
      });
      p.send("group_send", Json{{"group_id", _groupId}, {"text", "g" + std::to_string(i) + " " + std::to_string(_nowMs())}},
             [this, i, toAccount, at = _nowMs(), to = _accountKey](Json reply) {
               if (!reply.value("ok", false) || to != _accountKey || !*toAccount) return;
               _ledger.sent(_groupKey(i), QString::fromStdString(reply.value("message_id", std::string())), at);
             });
      _peerLog(i, "group send");
    } else if (roll < 7 && i == 0) {
      p.send("group_rename", Json{{"group_id", _groupId}, {"name", "Grupo " + std::to_string(_nowMs() % 1000)}});
      _peerLog(i, "group rename");
    } else if (roll < 8 && i == 0) {
      const bool kick = _peerDice() % 2 == 0;
      // The run's own removal of the account: the account may be out of the group from now, and
      // stays excused only when the peer could remove it.
      std::function<void(Json)> answered;
      if (kick) {
        const qint64 at = _nowMs();
        _ledger.acted(_groupConversation(), MessageLedger::Act::removal, at);
        answered = [this, at, group = _groupConversation(), to = _accountKey](Json reply) {
          if (to != _accountKey) return;
          for (std::string& failure : _ledger.answered(group, at, reply.value("ok", false))) record.fail(std::move(failure));
        };
      }
      p.send(kick ? "group_kick" : "group_add", Json{{"group_id", _groupId}, {"account", conv}}, std::move(answered));
      _peerLog(i, "group kick or add the account");
    } else {
      Json to = Json::array({conv});
      p.send("ring", Json{{"group_id", _groupId}, {"to", to}});
      _peerLog(i, "ring the group");
    }
  }

  // The account's conversation of the group, and the ledger's name for what peer `i` writes in it.
  QString _groupConversation() const { return QStringLiteral("group_") + QString::fromStdString(_groupId); }
  QString _groupKey(std::size_t i) const { return _groupConversation() + QLatin1Char('|') + _peers[i].key; }

  void _sentBy(std::size_t i, const Json& reply, qint64 atMs, const QString& to) {
    // Sent to an account the user removed meanwhile: nothing is expected of it.
    if (!reply.value("ok", false) || to != _accountKey) return;
    const QString id = QString::fromStdString(reply.value("message_id", std::string()));
    _peers[i].sent.push_back(id);
    _ledger.sent(_peers[i].key, id, atMs);
  }

  // What the peer tells of its own messages to the account: a relay took one, or the account's
  // device acknowledged it.
  // A group message's receipt may be another member's: only its deposit counts.
  void _peerEvent(const Json& event) {
    if (event.value("event", std::string()) != "status") return;
    const QString conversation = QString::fromStdString(event.value("conv", std::string()));
    const bool direct = conversation == _accountKey;
    if (!direct && (_groupId.empty() || conversation != _groupConversation())) return;
    const QString id = QString::fromStdString(event.value("id", std::string()));
    const std::string status = event.value("status", std::string());
    // The planted loss is lost before the account could acknowledge it.
    if (_options.plant == QLatin1String("late-block") && id == _plantId && status != "sent") return;
    if (status == "sent" || (!direct && status != "pending")) _ledger.deposited(id, _nowMs());
    else if (status == "delivered" || status == "read") _ledger.receipted(id, _nowMs());
  }

  void _peerLog(std::size_t i, const std::string& what) { record.note("peer " + std::to_string(i) + ": " + what); }

  // ---- invariants ----------------------------------------------------------------------------

  void _stalled(const StallReport& report) {
    std::string after = record.actions.empty() ? std::string() : record.actions.back();
    _pendingStalls.push_back({report, std::move(after), _classes.size(), _firstUse});
  }

  // A stall is a fault unless it is a first load: the window showed a kind of item it had never
  // shown before (the first load of a screen compiles its QML), or the user had just used a
  // control for the first time (what it starts may load a library, a device, a database). Under
  // the sanitizers such a first load takes long once; the second time is measured.
  void _settleStalls() {
    std::vector<Stall> pending = std::exchange(_pendingStalls, {});
    if (pending.empty()) return;
    _targets(&_window);
    for (Stall& s : pending) {
      // However new, nothing may hold the thread much longer than the limit.
      if ((_classes.size() > s.classesBefore || s.firstUse) &&
          s.report.blockedMs <= qint64(kFirstLoadFactor) * _options.stallLimitMs) {
        ++_forgivenStalls;
        std::fprintf(stderr, "random_app: first-load stall of %s after: %s\n", qPrintable(s.report.describe()),
                     s.after.c_str());
        continue;
      }
      s.report.name();
      std::string where = s.after;
      if (!s.report.where.isEmpty()) where += " [in " + s.report.where.toStdString() + "]";
      const std::string text = "UI thread blocked " + s.report.describe().toStdString() + " after: " + where;
      const std::string uiFrames = (s.report.innermost + QLatin1Char(' ') + s.report.where).toStdString();
      const bool known = std::any_of(record.known.begin(), record.known.end(), [&](const Record::Known& k) {
        return uiFrames.find(k.frame) != std::string::npos && s.report.blockedMs <= k.maxMs;
      });
      if (known) {
        ++record.knownSeen;
        std::fprintf(stderr, "known: %s\n", text.c_str());
        continue;
      }
      record.fail(text);
    }
  }

  // The user removed the account the peers write to: the run takes the account that runs now
  // (finishing its set-up when it waits for one), links the peers to it, and from then on expects
  // only what the peers write to it.
  void _adoptAnotherAccount() {
    if (_adopting) return;
    _adopting = true;
    record.note("the account the peers write to was removed; the run takes the one running now");
    QCoro::connect(_adopt(), this, [this](bool adopted) {
      _adopting = false;
      if (adopted) {
        ++_adoptions;
        record.note("the peers now write to " + _accountKey.left(12).toStdString());
      }
      else record.fault("no account took the place of the removed one");
    });
  }

  static QCoro::Task<void> _removeAccount() {
    try {
      co_await AccountManager::instance().removeActiveAccount();
    } catch (const std::exception& error) {
      record.fail(std::string("removing the account: ") + error.what());
    }
  }

  // The user goes on acting meanwhile and may switch away from the account being linked: then
  // the run takes the one running next, until one is linked to every peer.
  QCoro::Task<bool> _adopt() {
    const QString removed = _accountKey;
    QDeadlineTimer deadline(std::chrono::seconds(180));
    while (!deadline.hasExpired()) {
      auto settled = _until([removed, this] {
        BrindamelService* s = _service();
        return !AccountManager::instance().busy() && s &&
               (s->needsSetup || (s->isReady && !s->vaultLocked && s->accountKey() != removed));
      }, std::chrono::milliseconds(std::max<qint64>(deadline.remainingTime(), 0)));
      if (!co_await std::move(settled)) co_return false;
      QPointer<BrindamelService> service = _service();
      if (service->needsSetup) {
        try {
          auto setup = service->contactCard().setupNewAccount(std::nullopt, QStringLiteral("Ana"));
          co_await std::move(setup);
        } catch (const std::exception& error) {
          record.note(std::string("set-up of the new account: ") + error.what());
        }
      }
      auto ready = _until([service] { return service && service->isReady && !service->needsSetup; },
                          std::chrono::seconds(30));
      if (!co_await std::move(ready)) continue;
      _accountKey = service->accountKey();
      _accountProfile = _profileOf(_accountKey);
      _ledger = MessageLedger();
      _outOfGroup = false;
      _groupArrived = false;
      _mySends.assign(_peers.size(), {});
      _relayUpSinceMs.reset();
      for (Peer& peer : _peers) {
        peer.sent.clear();
        peer.refused = false;
      }
      bool linked = true;
      for (std::size_t i = 0; i < _peers.size() && linked; ++i) {
        PeerProcess& p = *_peers[i].process;
        // A peer the run stopped starts again meanwhile.
        auto idle = _until([&p] { return !p.state().empty() && !p.busy(); }, std::chrono::seconds(120));
        if (!co_await std::move(idle)) co_return false;
        auto linking = _linkAccount(i, false);
        linked = co_await std::move(linking);
      }
      if (linked) co_return true;
      co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    }
    co_return false;
  }

  void _scanMessages() {
    OwnWork own(&_watch);
    for (Peer& peer : _peers) peer.process->checkLog();
    _relay->checkLog();
    if (_adopting || record.broken) return;
    if (!_profileOf(_accountKey)) {
      _adoptAnotherAccount();
      return;
    }
    BrindamelService* s = _account();
    const qint64 now = _nowMs();
    _ledger.accountUp(s && s->mailboxEnabled, now);
    for (Peer& peer : _peers) _ledger.senderUp(peer.key, peer.process->running(), now);
    _noteRelay(s);
    _followSends(s);
    if (!s) return;
    _noteMySends(*s);
    _plantLoss(*s);
    for (Peer& peer : _peers) {
      const auto conversation = s->conversationsByKey.constFind(peer.key);
      if (conversation != s->conversationsByKey.cend()) {
        QSet<QString> ids;
        for (const Message& m : conversation->messages) {
          if (ids.contains(m.id)) {
            if (!_reportedTwice.contains(m.id)) record.fail("message " + m.id.toStdString() + " stored twice");
            _reportedTwice.insert(m.id);
          }
          ids.insert(m.id);
        }
      }
      for (std::string& failure : _ledger.look(peer.key, _shownFrom(*s, peer.key, peer.key), now)) {
        record.fail(std::move(failure));
      }
      // Only the user refuses a peer, by a block or delete confirmed shortly before.
      const bool blocked = s->blocked.contains(peer.key);
      const bool refused =
          blocked || (!s->protocol()._isKnownAccount(peer.key) && !s->requestsByAccount.contains(peer.key));
      if (std::optional<std::string> failure = _ledger.blocking(peer.key, blocked, now)) record.fail(std::move(*failure));
      if (refused != peer.refused) {
        peer.refused = refused;
        if (std::optional<std::string> failure = _ledger.refusing(peer.key, refused, now)) record.fail(std::move(*failure));
        record.note("the account " + std::string(refused ? "refuses " : "takes again ") + peer.process->name());
      }
    }
    if (_groupId.empty()) return;
    const auto group = s->groupsById.constFind(QString::fromStdString(_groupId));
    // Out of a group it never had yet is not out: the invitation is on its way.
    _groupArrived = _groupArrived || group != s->groupsById.cend();
    const bool outOfGroup =
        _groupArrived && (group == s->groupsById.cend() || group->isKicked || !group->isMember(_accountKey));
    for (std::size_t i = 0; i < _peers.size(); ++i) {
      for (std::string& failure : _ledger.look(_groupKey(i), _shownFrom(*s, _groupConversation(), _peers[i].key), now)) {
        record.fail(std::move(failure));
      }
      // Out of the group only by a leave the user confirmed or the run's removal of the account.
      if (outOfGroup != _outOfGroup) {
        if (std::optional<std::string> failure = _ledger.refusing(_groupKey(i), outOfGroup, now)) {
          record.fail(std::move(*failure));
        }
      }
    }
    if (outOfGroup != _outOfGroup) {
      record.note(outOfGroup ? "the account is out of the group" : "the account is in the group");
    }
    _outOfGroup = outOfGroup;
  }

  // The relay link of the account, up or not, and since when.
  void _noteRelay(BrindamelService* s) {
    const bool up = s && s->mailboxEnabled && s->relayConnected;
    if (!up) _relayUpSinceMs.reset();
    else if (!_relayUpSinceMs) _relayUpSinceMs = _nowMs();
  }

  // The user's sends are taken as the account makes them, not read back at the end: one lost
  // from the account's store is still looked for.
  void _noteMySends(const BrindamelService& s) {
    if (_mySends.size() != _peers.size()) _mySends.resize(_peers.size());
    for (std::size_t i = 0; i < _peers.size(); ++i) {
      const auto conversation = s.conversationsByKey.constFind(_peers[i].key);
      if (conversation == s.conversationsByKey.cend()) continue;
      for (const Message& m : conversation->messages) {
        if (m.isMine && m.senderId != QLatin1String("system") && !_mySends[i].contains(m.id)) {
          _mySends[i].insert(m.id, MySend{.atMs = _nowMs(), .timerSeconds = m.expiresInSeconds.value_or(0)});
        }
      }
    }
  }

  void _followSends(BrindamelService* s) {
    if (s == _followed) return;
    disconnect(_following);
    _followed = s;
    if (!s) return;
    _following = connect(s, &BrindamelService::changeNamed, this, [this] {
      if (BrindamelService* now = _account(); now && !_adopting) _noteMySends(*now);
    });
  }

  // The account's copies of what `peer` wrote in `conversation`.
  static QHash<QString, MessageLedger::Copy> _shownFrom(const BrindamelService& s, const QString& key,
                                                       const QString& peer) {
    QHash<QString, MessageLedger::Copy> out;
    const auto conversation = s.conversationsByKey.constFind(key);
    if (conversation == s.conversationsByKey.cend()) return out;
    for (const Message& m : conversation->messages) {
      if (m.isMine || m.senderId != peer) continue;
      out.insert(m.id, MessageLedger::Copy{.text = m.content, .deleted = m.isDeleted, .edited = m.isEdited,
                                           .expiresInSeconds = std::max<qint64>(m.expiresInSeconds.value_or(0), 0)});
    }
    return out;
  }

  // The sender's own copies of what it wrote in `conversation`.
  QCoro::Task<QHash<QString, MessageLedger::Copy>> _senderCopies(std::size_t i, QString conversation) {
    QHash<QString, MessageLedger::Copy> out;
    auto listing = _peers[i].process->call("messages", Json{{"conv", conversation.toStdString()}});
    const Json list = co_await std::move(listing);
    for (const Json& m : list.value("messages", Json::array())) {
      if (!m.value("mine", false)) continue;
      out.insert(QString::fromStdString(m.value("id", std::string())),
                 MessageLedger::Copy{.text = QString::fromStdString(m.value("text", std::string())),
                                     .deleted = m.value("deleted", false), .edited = m.value("edited", false),
                                     .expiresInSeconds = 0});
    }
    co_return out;
  }

  QCoro::Task<void> _quiesceAndCheck() {
    if (_heldButton) QTest::mouseRelease(&_window, Qt::LeftButton, {}, _heldAt);
    _heldButton = false;
    _window.showNormal();
    _window.requestActivate();
    // The user hangs up before closing; a microphone still starting gives up meanwhile.
    if (BrindamelService* s = _service()) {
      if (auto* calls = dynamic_cast<BrindamelServiceCalls*>(s->callsPart()); calls && calls->hasCallInProgress()) {
        calls->hangupActiveCall();
      }
    }
    // Every peer runs again and has sent what it took. One asked to stop may still be closing its
    // session: it is started again only once it ended, else its end would clear the new state.
    for (Peer& peer : _peers) {
      PeerProcess* process = peer.process.get();
      if (process->stopping()) {
        auto ending = _until([process] { return !process->running(); }, std::chrono::seconds(60));
        if (!co_await std::move(ending)) process->kill("it did not end within a minute of \"stop\"");
      }
      if (record.broken) co_return;
      // Only a peer the run stopped itself is started again.
      if (!process->running()) process->start();
    }
    for (std::size_t i = 0; i < _peers.size(); ++i) {
      PeerProcess& p = *_peers[i].process;
      auto settling = _until([&p] { return !p.state().empty() && !p.busy(); }, std::chrono::seconds(120));
      if (!co_await std::move(settling)) {
        record.fail("peer " + std::to_string(i) + " did not settle (state \"" + p.state() + "\")");
      }
      if (_peers[i].inCall) {
        auto hangup = p.call("hangup");
        co_await std::move(hangup);
      }
    }
    // The account the peers write to; one the user removed was replaced by the run meanwhile.
    auto adopted = _until([this] { return !_adopting; }, std::chrono::seconds(180));
    if (!co_await std::move(adopted)) {
      record.fail("no account took the place of the removed one: nothing could be checked");
      co_return;
    }
    _accountProfile = _profileOf(_accountKey);
    if (!_accountProfile) {
      _adoptAnotherAccount();
      auto replaced = _until([this] { return !_adopting; }, std::chrono::seconds(180));
      co_await std::move(replaced);
      _accountProfile = _profileOf(_accountKey);
      if (!_accountProfile || record.broken) {
        record.fail("the account was removed at the end and none took its place: nothing could be checked");
        co_return;
      }
    }
    QQuickItem* app = _window.contentItem()->childItems().isEmpty() ? nullptr : _window.contentItem()->childItems().first();
    auto* security = app ? app->property("security").value<QObject*>() : nullptr;
    if (security && security->property("isLocked").toBool()) {
      typeKeys(&_window, QStringLiteral("1234"));
      QTest::keyClick(&_window, Qt::Key_Return);
    }
    auto idle = _until([] { return !AccountManager::instance().busy(); });
    if (!co_await std::move(idle)) record.fail("account manager stays busy");
    if (!_account()) {
      BrindamelService* running = _service();
      if (!running || running->accountKey() != _accountKey) {
        auto switching = AccountManager::instance().switchTo(*_accountProfile);
        try {
          co_await std::move(switching);
        } catch (const std::exception& error) {
          record.fail(std::string("switch back to the account: ") + error.what());
        }
      }
    }
    auto back = _until([this] { return _account() != nullptr; }, std::chrono::seconds(120));
    if (!co_await std::move(back)) {
      BrindamelService* running = _service();
      if (running && running->vaultLocked) {
        record.fail("the vault stays locked (a PIN other than 1234): nothing could be checked");
      } else {
        record.fail("the account does not run again: nothing could be checked");
      }
      co_return;
    }
    // With the relays turned off nothing comes in or goes out (there is no direct path here):
    // the user turns them on again before looking.
    if (BrindamelService* s = _account(); s && !s->mailboxEnabled) {
      std::fprintf(stderr, "random_app: the relays were turned off; on again before the check\n");
      s->relay().updateMailboxSettings(true);
    }
    // Peer messages: each one the account may expect is shown now, as its sender shows it.
    std::vector<std::string> wrong;
    std::map<std::string, int> excused;
    QDeadlineTimer patience(std::chrono::seconds(120));
    do {
      if (!wrong.empty()) co_await QCoro::sleepFor(std::chrono::milliseconds(500));
      wrong.clear();
      excused.clear();
      _scanMessages();
      for (std::size_t i = 0; i < _peers.size(); ++i) {
        auto copies = _senderCopies(i, _accountKey);
        const QHash<QString, MessageLedger::Copy> senders = co_await std::move(copies);
        QHash<QString, MessageLedger::Copy> groupSenders;
        if (!_groupId.empty()) {
          auto groupCopies = _senderCopies(i, _groupConversation());
          groupSenders = co_await std::move(groupCopies);
        }
        BrindamelService* s = _account();
        if (!s) {
          wrong.push_back("the account stopped running during the check");
          break;
        }
        const auto shown = _shownFrom(*s, _peers[i].key, _peers[i].key);
        for (std::string& w : _ledger.check(_peers[i].key, shown, senders)) wrong.push_back(std::move(w));
        for (const auto& [why, n] : _ledger.excused(_peers[i].key, shown, senders)) excused[why] += n;
        if (_groupId.empty()) continue;
        const auto shownInGroup = _shownFrom(*s, _groupConversation(), _peers[i].key);
        for (std::string& w : _ledger.check(_groupKey(i), shownInGroup, groupSenders)) {
          wrong.push_back("group: " + std::move(w));
        }
        for (const auto& [why, n] : _ledger.excused(_groupKey(i), shownInGroup, groupSenders)) excused[why] += n;
      }
    } while (!wrong.empty() && !patience.hasExpired() && !record.broken);
    for (std::string& w : wrong) record.fail(std::move(w));
    for (const auto& [why, n] : excused) _excused[why] += n;
    _checked += int(_ledger.count());
    std::fprintf(stderr, "random_app: %zu messages of the peers checked at the end, %zu of them in the group\n",
                 _ledger.count(), _ledger.count(QStringLiteral("group_")));
    if (_options.removeAccount && _adoptions == 0) record.fail("the removed account was not replaced");
    auto sends = _checkMySends();
    co_await std::move(sends);
    auto membership = _checkGroupMembership();
    co_await std::move(membership);
  }

  // What the user sent, as the account made it: at the peer, or still waiting in the outbox while
  // the relay link has not been up for a retry period, or removed from the conversation by a
  // removal the user confirmed there.
  QCoro::Task<void> _checkMySends() {
    for (std::size_t i = 0; i < _peers.size() && i < _mySends.size(); ++i) {
      QSet<QString> atPeer;
      std::map<std::string, int> excused;
      QDeadlineTimer deadline(std::chrono::seconds(90));
      while (true) {
        auto listing = _peers[i].process->call("messages", Json{{"conv", _accountKey.toStdString()}});
        const Json list = co_await std::move(listing);
        for (const Json& m : list.value("messages", Json::array())) atPeer.insert(QString::fromStdString(m.value("id", std::string())));
        BrindamelService* s = _account();
        if (!s) {
          record.fail("the account stopped running during the check of its sends");
          co_return;
        }
        _noteRelay(s);
        _noteMySends(*s);
        QHash<QString, const Message*> stored;
        const auto conversation = s->conversationsByKey.constFind(_peers[i].key);
        if (conversation != s->conversationsByKey.cend()) {
          for (const Message& m : conversation->messages) stored.insert(m.id, &m);
        }
        // A pending message waits in the outbox itself, as an envelope that carries it.
        QSet<QString> queued;
        if (s->outbox) {
          for (const OutboxItem& item : s->outbox->items()) {
            if (item.ref) queued.insert(*item.ref);
          }
        }
        const qint64 relayUpMs = _relayUpSinceMs ? _nowMs() - *_relayUpSinceMs : 0;
        std::vector<std::string> lost;
        excused.clear();
        for (auto sent = _mySends[i].cbegin(); sent != _mySends[i].cend(); ++sent) {
          const QString& id = sent.key();
          if (atPeer.contains(id)) continue;
          const Message* m = stored.value(id);
          if (!m) {
            if (_ledger.removedSince(_peers[i].key, id, sent->atMs)) {
              ++excused["removed-by-user"];
            } else if (sent->timerSeconds > 0 && _nowMs() - sent->atMs >= sent->timerSeconds * 1000) {
              // It carried the conversation's disappearing timer: gone from both sides once that
              // ran, never sooner.
              ++excused["expired"];
            } else {
              lost.push_back(id.toStdString() + " is gone from the account with no removal confirmed there");
            }
            continue;
          }
          if (m->isDeleted) {
            ++excused["deleted-by-user"];
            continue;
          }
          if (m->status == MessageStatus::pending && queued.contains(id)) {
            if (relayUpMs < kRetryMs) {
              ++excused["queued"];
              continue;
            }
            lost.push_back(id.toStdString() + " is still queued, the relay link up for " + std::to_string(relayUpMs / 1000) + " s");
            continue;
          }
          if (sent->timerSeconds > 0 && _nowMs() - sent->atMs >= sent->timerSeconds * 1000 &&
              (m->status == MessageStatus::delivered || m->status == MessageStatus::read)) {
            // The peer had it and its timer ran out there.
            ++excused["expired"];
            continue;
          }
          lost.push_back(id.toStdString() + " (" + std::string(toString(m->status)) + ") never reached the peer");
        }
        if (lost.empty()) break;
        if (deadline.hasExpired()) {
          for (const std::string& text : lost) record.fail("message " + text + " (to peer " + std::to_string(i) + ")");
          break;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
      }
      for (const auto& [why, n] : excused) _excused[why] += n;
      _checked += int(_mySends[i].size());
    }
  }

  // The account's membership of the run's group, as the account holds it and as the peers do:
  // the same members everywhere, and the account in it just where the peers count it in.
  QCoro::Task<void> _checkGroupMembership() {
    if (_groupId.empty()) co_return;
    const QString groupId = QString::fromStdString(_groupId);
    std::vector<std::string> wrong;
    QDeadlineTimer patience(std::chrono::seconds(120));
    do {
      if (!wrong.empty()) co_await QCoro::sleepFor(std::chrono::milliseconds(500));
      wrong.clear();
      for (std::size_t i = 0; i < _peers.size(); ++i) {
        auto asking = _peers[i].process->call("groups");
        const Json reply = co_await std::move(asking);
        BrindamelService* s = _account();
        if (!s) {
          wrong.push_back("the account stopped running during the check of the group");
          break;
        }
        std::optional<QSet<QString>> theirs;
        for (const Json& g : reply.value("groups", Json::array())) {
          if (g.value("id", std::string()) != _groupId || g.value("removed", false)) continue;
          QSet<QString> members;
          for (const Json& m : g.value("members", Json::array())) {
            if (m.is_string()) members.insert(QString::fromStdString(m.get<std::string>()));
          }
          theirs = members;
        }
        // A peer out of the group itself says nothing of who is in.
        if (!theirs) continue;
        const auto group = s->groupsById.constFind(groupId);
        const bool holds = group != s->groupsById.cend() && !group->isKicked && group->isMember(_accountKey);
        const std::string who = "peer " + std::to_string(i);
        if (theirs->contains(_accountKey) && !holds) {
          wrong.push_back(who + " counts the account in the group, and the account is out of it");
        } else if (!theirs->contains(_accountKey) && holds) {
          wrong.push_back(who + " counts the account out of the group, and the account holds it");
        } else if (holds) {
          const QStringList list = group->memberPubkeys;
          const QSet<QString> mine(list.begin(), list.end());
          if (mine != *theirs) {
            wrong.push_back("the account's members of the group (" + std::to_string(mine.size()) + ") differ from " + who +
                            "'s (" + std::to_string(theirs->size()) + ")");
          }
        }
      }
    } while (!wrong.empty() && !patience.hasExpired() && !record.broken);
    for (std::string& w : wrong) record.fail("group: " + std::move(w));
  }

  QCoro::Task<void> _tearDown() {
    auto hungUp = _until([this] {
      BrindamelService* s = _service();
      return !s || !s->callsPart() || !s->callsPart()->hasCallInProgress();
    });
    if (!co_await std::move(hungUp)) record.fail("the call does not end");
    for (Peer& peer : _peers) peer.process->stop();
    auto stopping = _until([this] {
      return std::none_of(_peers.begin(), _peers.end(), [](const Peer& p) { return p.process->running(); });
    });
    co_await std::move(stopping);
    for (Peer& peer : _peers) peer.process->kill("it did not end within a minute of \"stop\"");
    // The relay ends as its operators end it, and what it wrote on the way out is read.
    _relay->stop();
    for (Peer& peer : _peers) peer.process->checkLog();
  }

  struct Stall {
    StallReport report;
    std::string after;
    qsizetype classesBefore;
    bool firstUse;
  };

  Options _options;
  QQmlEngine& _engine;
  QQuickWindow& _window;
  QString _folder;
  std::mt19937_64 _choose;
  std::mt19937_64 _peerDice;
  StallWatch _watch;
  QTimer _tick;
  QTimer _peerTick;
  QTimer _scan;
  QElapsedTimer _started;
  std::unique_ptr<RecordingNotificationServer> _notices;
  RelayProcess* _relay = nullptr;
  std::vector<Peer> _peers;
  QString _accountKey;
  std::optional<QString> _accountProfile;
  std::string _groupId;
  QSet<QByteArray> _classes;
  std::vector<Stall> _pendingStalls;
  int _forgivenStalls = 0;
  MessageLedger _ledger;
  // What the end's checks excused, by reason, and how many messages they checked.
  std::map<std::string, int> _excused;
  int _checked = 0;
  bool _outOfGroup = false;
  bool _groupArrived = false;
  // The user's one-to-one sends, by peer, as the account made them: id and when first seen.
  // What the user sent each peer, as it was noted: when, and the disappearing timer it carried.
  struct MySend {
    qint64 atMs = 0;
    qint64 timerSeconds = 0;
  };
  std::vector<QHash<QString, MySend>> _mySends;
  QPointer<BrindamelService> _followed;
  QMetaObject::Connection _following;
  // Since when the account's relay link has been up without a break.
  std::optional<qint64> _relayUpSinceMs;
  bool _adopting = false;
  QSet<QString> _reportedTwice;
  QString _pendingKeys;
  QSet<QString> _used;
  QString _control;
  // What the user's current action presses, and the conversation of each confirmation dialog.
  QPointer<QQuickItem> _pressed;
  QPointer<QQuickItem> _heldItem;
  QHash<QObject*, QString> _dialogConversations;
  ClickTap _unblockTap;
  QMetaObject::Connection _unblockArmed;
  QSet<QString> _confirmedKinds;  // what the user confirmed: block, delete, leave, remove
  bool _firstUse = false;
  bool _heldButton = false;
  QPoint _heldAt;
  bool _minimised = false;
  bool _crashed = false;
  bool _removing = false;
  bool _blockedSilently = false;
  bool _droveActs = false;
  bool _drovePlant = false;
  bool _plantDone = false;
  QString _plantId;
  bool _plantShown = false;
  bool _plantVanished = false;
  int _adoptions = 0;
};

std::optional<Options> parse(const QStringList& args) {
  Options options;
  for (int i = 1; i < args.size(); ++i) {
    const QString& name = args[i];
    const QString value = i + 1 < args.size() ? args[i + 1] : QString();
    bool ok = true;
    if (name == QLatin1String("--seed")) options.seed = value.toULongLong(&ok);
    else if (name == QLatin1String("--seconds")) options.seconds = value.toDouble(&ok);
    else if (name == QLatin1String("--minutes")) options.seconds = value.toDouble(&ok) * 60;
    else if (name == QLatin1String("--actions")) options.maxActions = value.toLongLong(&ok);
    else if (name == QLatin1String("--stall-limit-ms")) options.stallLimitMs = value.toInt(&ok);
    else if (name == QLatin1String("--known")) options.known = value;
    else if (name == QLatin1String("--log")) options.log = value;
    else if (name == QLatin1String("--plant")) {
      options.plant = value;
      ok = value == QLatin1String("late-block") || value == QLatin1String("early-vanish");
    }
    else if (name == QLatin1String("--self-test-crash-peer")) {
      options.crashPeer = true;
      continue;
    }
    else if (name == QLatin1String("--self-test-remove-account")) {
      options.removeAccount = true;
      continue;
    }
    else if (name == QLatin1String("--self-test-silent-block")) {
      options.silentBlock = true;
      continue;
    }
    else if (name == QLatin1String("--expect-acts")) {
      options.expectActs = true;
      continue;
    }
    else if (name == QLatin1String("--self-test-confirm-acts")) {
      options.confirmActs = true;
      options.expectActs = true;
      continue;
    }
    else if (name == QLatin1String("--keep")) {
      options.keep = true;
      continue;
    }
    else if (name == QLatin1String("--peers")) {
      options.peers = value.toInt(&ok);
      ok = ok && options.peers >= 2 && options.peers <= 3;
    } else ok = false;
    if (!ok) return std::nullopt;
    ++i;
  }
  return options;
}

std::string shellQuoted(const QString& text) {
  static const QRegularExpression plainText(QStringLiteral("^[A-Za-z0-9_./=:,+-]+$"));
  if (plainText.match(text).hasMatch()) return text.toStdString();
  QString quoted = text;
  quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return "'" + quoted.toStdString() + "'";
}

std::string replayCommand(const QStringList& args) {
  std::string command;
  for (const char* name : {"QT_QPA_PLATFORM", "LSAN_OPTIONS", "ASAN_OPTIONS", "BRINDAMEL_PEER", "BRINDAMEL_RELAY"}) {
    if (qEnvironmentVariableIsSet(name)) {
      command += name + std::string("=") + shellQuoted(qEnvironmentVariable(name)) + " ";
    }
  }
  const QString tests = QStringLiteral(BRINDAMEL_SOURCE_DIR "/app/tests");
  command += shellQuoted(tests + QStringLiteral("/host/with_session.sh")) + " " +
             shellQuoted(tests + QStringLiteral("/media_platform/with_pulseaudio.sh")) + " " +
             shellQuoted(QCoreApplication::applicationFilePath());
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--actions")) {
      ++i;
      continue;
    }
    command += ' ';
    command += shellQuoted(args[i]);
  }
  return command;
}

}  // namespace
}  // namespace brindamel::testing

int main(int argc, char** argv) {
  using namespace brindamel;
  using namespace brindamel::testing;
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see lsan.supp) instead of reporting an unknown module.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QGuiApplication::setOrganizationName(QStringLiteral("Brindamel"));
  QGuiApplication::setApplicationName(QStringLiteral("Brindamel"));
  QGuiApplication application(argc, argv);
  const std::optional<Options> options = parse(QCoreApplication::arguments());
  if (!options) {
    std::fprintf(stderr, "Uso: random_app [--seed S] [--seconds N | --minutes N] [--actions N] [--peers 2|3] "
                         "[--stall-limit-ms MS] [--known FILE] [--keep] [--log FILE] [--expect-acts] [--self-test-crash-peer | "
                         "--self-test-remove-account | --self-test-silent-block | --self-test-confirm-acts | "
                         "--plant late-block | --plant early-vanish]\n");
    return 2;
  }
  record.seed = options->seed;
  record.replay = replayCommand(QCoreApplication::arguments());
  if (!options->known.isEmpty()) {
    QFile known(options->known);
    if (!known.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "random_app: cannot read %s\n", qPrintable(options->known));
      return 2;
    }
    for (const QByteArray& line : known.readAll().split('\n')) {
      const QByteArray text = line.trimmed();
      if (text.isEmpty() || text.startsWith('#')) continue;
      // "FRAME MAX-MS": a UI thread frame and the longest stall inside it that the finding covers.
      const qsizetype space = text.lastIndexOf(' ');
      bool ok = false;
      const qint64 maxMs = space > 0 ? text.mid(space + 1).toLongLong(&ok) : 0;
      if (!ok || maxMs <= 0) {
        std::fprintf(stderr, "random_app: %s: \"%s\" names no longest stall in ms\n", qPrintable(options->known),
                     text.constData());
        return 2;
      }
      record.known.push_back({text.left(space).trimmed().toStdString(), maxMs});
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(onDeath);
#else
  std::signal(SIGSEGV, onSignal);
  std::signal(SIGABRT, onSignal);
#endif
  if (qEnvironmentVariable("BRINDAMEL_PEER").isEmpty() || qEnvironmentVariable("BRINDAMEL_RELAY").isEmpty()) {
    std::fprintf(stderr, "random_app: BRINDAMEL_PEER and BRINDAMEL_RELAY name the peer and relay programs\n");
    return 2;
  }
  QTemporaryDir folder;
  if (!folder.isValid()) return 2;
  if (options->keep) {
    folder.setAutoRemove(false);
    fullLog = std::fopen(qPrintable(folder.filePath(QStringLiteral("app.log"))), "w");
    std::fprintf(stderr, "random_app: the run's folder stays at %s\n", qPrintable(folder.path()));
  } else if (!options->log.isEmpty()) {
    fullLog = std::fopen(qPrintable(options->log), "w");
  }
  // Nothing of the run may leave 127.0.0.1: no beacons, probes or STUN queries.
  BrindamelServiceProtocol::setDirectTransportForTesting(std::nullopt);
  // The update check asks an address on this machine where nothing answers.
  UpdateService::instance().setManifestUrlForTesting(QStringLiteral("http://127.0.0.1:9/manifest.json"));

  RelayProcess relay(folder.filePath(QStringLiteral("relay")), [](std::string text) { record.fault(std::move(text)); });
  if (!relay.start()) {
    std::fprintf(stderr, "random_app: the relay did not start\n");
    return 1;
  }
  // The desktop's notification server, played by the run on the session bus.
  auto notices = std::make_unique<RecordingNotificationServer>(
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("random-app-notices")),
      QStringList{QStringLiteral("actions"), QStringLiteral("body")});
  if (!notices->start()) {
    std::fprintf(stderr, "random_app: no session bus for the notification server\n");
    return 1;
  }
  NotedLinks links;
  for (const char* scheme : {"http", "https", "mailto", "file", "brindamel"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &links, "open");
  }
  KeyringStorage keyring;
  PlatformPlugins plugins;
  plugins.protectedStorage = &keyring;
  plugins.urlLauncher = &links;

  int code = 1;
  {
    QQmlEngine engine;
    QQuickWindow window;
    window.setColor(QColor::fromRgba(0xFF151515));
    window.setGeometry(10, 10, 1000, 720);
    window.show();
    // Keys reach only the active window.
    window.requestActivate();
    BrindamelAppContext context{&engine, &window, 0, nullptr, &plugins};
    if (brindamel_app_main(&context) != 0) return 1;
    // The entry routine points new accounts at the build's relay and keeps only its own log
    // lines; the run uses its relay and reads every warning.
    BrindamelService::setDefaultRelayForTesting(relay.url());
    qInstallMessageHandler(nullptr);
    defaultHandler = qInstallMessageHandler(onMessage);

    RandomRun run(*options, engine, window, folder.path());
    QCoro::connect(run.run(std::move(notices), relay), &application, [&code](int result) {
      code = result;
      // Closing the window lets the account's last saves finish, then ends the loop.
      QCoreApplication::exit(0);
    });
    QGuiApplication::exec();
    QCoro::waitFor(AccountManager::instance().closeSession());
  }
  for (const char* scheme : {"http", "https", "mailto", "file", "brindamel"}) {
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
  // Stopped by the run already; here only when the run did not get that far.
  relay.stop();
  if (record.broken && code == 0) code = 1;
  return code;
}

#include "random_app.moc"
