// The module's entry routine: checks the cryptography library, opens the key vault, the storage
// and the preferences, and either shows one of the fatal screens or starts the active account's
// service and the root view in the host's window.
#include "app_entry.h"
#include "app_shell.h"
#include "brindamel_build_config.h"

#include "calls/brindamel_service_calls.h"

#include "core/brindamel_ffi.h"
#include "platform/file_dialogs.h"
#include "platform/media_engine.h"
#include "platform/platform_plugins.h"
#include "services/accounts/account_manager.h"
#include "services/app_preferences.h"
#include "services/background_service.h"
#include "services/desktop_service.h"
#include "services/key_vault/key_vault_service.h"
#include "services/notification_service.h"
#include "services/security_service.h"
#include "services/storage_service.h"
#include "utils/startup_trace.h"
#include "widgets/account_actions.h"
#include "screens/Media/media_image_store.h"
#include "widgets/avatar_helper.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace brindamel {
namespace {

// Receives fatal messages from startupFilter; set by installStartupFilter.
QtMessageHandler previousHandler = nullptr;

// Messages with the start-up prefix go to stdout and are flushed at once, so they show even when
// stdout is a pipe. Everything else except a fatal message is dropped.
void startupFilter(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QStringLiteral("[Início]"))) {
    std::fputs(message.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return;
  }
  // A fatal message comes right before the process aborts: it is the crash's only trace.
  if (type == QtFatalMsg && previousHandler) previousHandler(type, context, message);
}

// Closing the window waits (at most this long) for the account's last saves.
constexpr int kCloseWaitMs = 5000;

// The first call wins; later ones return at once. The timer is armed before the session begins to
// close, so the loop ends after 5 seconds even if closing never completes, and sooner when it
// does.
void quitAfterClosingSession() {
  static bool closing = false;
  if (closing) return;
  closing = true;
  QTimer::singleShot(kCloseWaitMs, qApp, [] { QCoreApplication::exit(0); });
  auto closed = AccountManager::instance().closeSession();
  QCoro::connect(std::move(closed), qApp, [] { QCoreApplication::exit(0); });
}

// Both opening tasks are started before either is awaited, so their waits overlap. The parameters
// are taken by value because the coroutine outlives its caller's frame, and the QPointers turn
// null if the host destroys the engine or window meanwhile.
QCoro::Task<void> startUp(QPointer<QQmlEngine> engine, QPointer<QQuickWindow> window, StartupSteps steps) {
  auto vaultOpen = steps.openVault();
  auto storageInit = steps.initStorage();
  AppPreferences::instance().load();
  std::optional<QString> failure;
  VaultState state = VaultState::empty;
  // Each await has its own try, so a vault failure still lets the storage finish before anything
  // is shown. The vault's error is kept if both fail.
  try {
    state = co_await std::move(vaultOpen);
  } catch (const std::exception& error) {
    failure = QString::fromUtf8(error.what());
  }
  try {
    co_await std::move(storageInit);
  } catch (const std::exception& error) {
    if (!failure) failure = QString::fromUtf8(error.what());
  }
  // The host may have closed the window during the waits; nothing below may touch either object
  // before this check.
  if (!engine || !window) co_return;
  StartupTrace::mark(QStringLiteral("cofre e SharedPreferences"));
  if (failure) {
    showFatalScreen(*engine, *window,
                    {QStringLiteral("Não foi possível abrir os dados do Brindamel"),
                     QStringLiteral("Nenhum dado foi apagado. Feche e abra o Brindamel de novo."), failure});
    co_return;
  }
  // An unreadable keystore arrives as a state, not an exception, and must stop the start here,
  // before a session runs without its keys.
  if (state == VaultState::keystoreUnavailable) {
    showFatalScreen(*engine, *window,
                    {QStringLiteral("Chaveiro do sistema inacessível"),
                     QStringLiteral("Sua identidade está protegida pelo chaveiro (keystore) do sistema, que não "
                                    "pôde ser lido. Desbloqueie o chaveiro e abra o Brindamel novamente. "
                                    "Nenhum dado foi apagado."),
                     steps.vaultErrorText()});
    co_return;
  }
  StartupTrace::mark(QStringLiteral("cofre de chaves aberto (") + toString(state) + QStringLiteral(")"));

  steps.startSession();
  // Copied out of steps, which is destroyed with the coroutine, while the timer and the frame
  // signal fire later.
  auto initNotifications = steps.initNotifications;
  // Fallback for a window that draws no frame, for example a hidden one. Neither trigger cancels
  // the other, so the step can be called twice and must tolerate that.
  QTimer::singleShot(2000, qApp, initNotifications);
  // frameSwapped may come from the render thread; the queued connection moves the work to the
  // application's thread, and the single-shot flag drops it after the first frame.
  QObject::connect(
      window, &QQuickWindow::frameSwapped, qApp,
      [initNotifications] {
        StartupTrace::mark(QStringLiteral("primeiro quadro na tela"));
        initNotifications();
      },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  // Requests a frame, so that the signal arrives even if nothing else changes in the window.
  window->update();
}

void startSessionAndRootView(QQmlEngine& engine, QQuickWindow& window) {
  AccountManager& accounts = AccountManager::instance();
  accounts.startSession();
  // The action chosen on an incoming-call notification goes to the running account's calls.
  QObject::connect(&BackgroundService::instance().pendingCallAction(), &PendingConversation::changed, qApp, [&accounts] {
    // Looks at the value without taking it, so a pending action other than these three words stays
    // for someone else to handle.
    const std::optional<QString> pending = BackgroundService::instance().pendingCallAction().value();
    if (!pending || !QStringList{QStringLiteral("accept"), QStringLiteral("decline"), QStringLiteral("open")}.contains(*pending)) {
      return;
    }
    const std::optional<QString> action = BackgroundService::instance().takePendingCallAction();
    // The running account is looked up when the action arrives, not when the connection is made,
    // so a switch of account is respected. With no running service the action has already been
    // taken and is dropped.
    BrindamelService* service = accounts.running();
    AccountCalls* calls = service ? service->callsPart() : nullptr;
    if (action && calls) calls->onNotificationAction(*action);
  });
  QQuickItem* root = showRootView(engine, window);
  if (root) {
    // The root item is the parent, so the security object is deleted along with the view.
    auto* security = new SecurityService(KeyVaultService::instance(), StorageService::instance(), {}, root);
    root->setProperty("security", QVariant::fromValue<QObject*>(security));
  }
  // Closing the window lets the account's last saves finish before the loop ends.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, qApp, [] { quitAfterClosingSession(); });
  // Both tasks run on their own; start-up does not wait for them.
  QCoro::connect(BackgroundService::instance().apply(), qApp, [] {});
  QCoro::connect(DesktopService::instance().apply(), qApp, [] {});
}

}  // namespace

void installStartupFilter() {
  QtMessageHandler previous = qInstallMessageHandler(startupFilter);
  // On a second call Qt returns startupFilter itself. Storing that would make a fatal message call
  // the filter without end.
  if (previous != startupFilter) previousHandler = previous;
}

// The context holds untyped pointers, so the host must really pass a QQmlEngine, a QQuickWindow
// and a PlatformPlugins; the casts check nothing. The plugins are copied in before any service
// starts. A result of 0 means that start-up has begun or a fatal screen was requested, not that
// the session is open.
int runEntry(const BrindamelAppContext& context) {
  auto* engine = static_cast<QQmlEngine*>(context.engine);
  auto* window = static_cast<QQuickWindow*>(context.window);
  if (!engine || !window || !qApp) return 1;
  if (context.plugins) PlatformPlugins::current() = *static_cast<const PlatformPlugins*>(context.plugins);

  installStartupFilter();
  // Started before any screen can ask for a camera, a video or the microphone, which wait for it.
  MediaEngine::start();
  applyControlsTheme();
  installToolkitTranslations();
  // The relay a new account uses is a setting of the build (a local run points it at its own
  // relay); the service keeps one process-wide default.
  BrindamelService::setDefaultRelayForTesting(QStringLiteral(BRINDAMEL_DEFAULT_RELAY));
  // Every account service gets its calls from here on.
  BrindamelServiceCalls::install();
  // Switching or adding an account is refused while a call runs on the current one.
  AccountActions::setCallInProgressCheck([](BrindamelService& service) {
    AccountCalls* calls = service.callsPart();
    return calls && calls->hasCallInProgress();
  });
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  // The engine owns its providers and replaces one added under the same id, so the test keeps the
  // existing provider when the entry runs again on the same engine.
  if (!engine->imageProvider(QString::fromLatin1(AvatarHelper::kProviderId))) {
    engine->addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
  }
  if (!engine->imageProvider(QString::fromLatin1(MediaImageStore::kProviderId))) {
    engine->addImageProvider(QString::fromLatin1(MediaImageStore::kProviderId), new MediaImageProvider);
  }
  startApplication(*engine, *window, {});
  return 0;
}

// Each step left empty gets its real implementation, so a caller can replace just some, as a test
// would. The library check runs synchronously and first: if it fails, neither the vault nor the
// storage is opened.
void startApplication(QQmlEngine& engine, QQuickWindow& window, StartupSteps steps) {
  QPointer<QQmlEngine> enginePointer(&engine);
  QPointer<QQuickWindow> windowPointer(&window);
  if (!steps.bridgeAvailable) steps.bridgeAvailable = [] { return BrindamelFFI::instance().isAvailable(); };
  if (!steps.bridgeError) steps.bridgeError = [] { return BrindamelFFI::instance().loadError(); };
  if (!steps.openVault) steps.openVault = [] { return KeyVaultService::instance().open(); };
  if (!steps.initStorage) steps.initStorage = [] { return StorageService::instance().init(); };
  if (!steps.vaultErrorText) steps.vaultErrorText = [] { return KeyVaultService::instance().errorText(); };
  if (!steps.startSession) {
    // Checks the pointers again at call time, since the step runs after the asynchronous openings.
    steps.startSession = [enginePointer, windowPointer] {
      if (enginePointer && windowPointer) startSessionAndRootView(*enginePointer, *windowPointer);
    };
  }
  if (!steps.initNotifications) {
    steps.initNotifications = [] { QCoro::connect(NotificationService::instance().init(), qApp, [](bool) {}); };
  }

  StartupTrace::mark(QStringLiteral("main"));
  const bool available = steps.bridgeAvailable();
  StartupTrace::mark(QStringLiteral("biblioteca criptográfica"));
  if (!available) {
    showFatalScreen(engine, window,
                    {QStringLiteral("Módulo de criptografia indisponível"),
                     QStringLiteral("Por segurança, o Brindamel não funciona sem a biblioteca criptográfica nativa. "
                                    "Reinstale o aplicativo usando um pacote oficial."),
                     steps.bridgeError()});
    return;
  }
  // Hands the steps over to the coroutine; they must not be used here afterwards.
  QCoro::connect(startUp(enginePointer, windowPointer, std::move(steps)), qApp, [] {});
}

}  // namespace brindamel

// C linkage keeps the symbol name unmangled, so the host can find the routine by its plain name.
extern "C" int brindamel_app_main(const BrindamelAppContext* context) {
  if (!context) return 1;
  return brindamel::runEntry(*context);
}
