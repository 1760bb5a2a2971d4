// The module's entry routine: checks the cryptography library, opens the key vault, the storage
// and the preferences, and either shows one of the fatal screens or starts the active account's
// service and the root view in the host's window.
#include "app_entry.h"
#include "app_shell.h"

#include "core/brindamel_ffi.h"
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

QtMessageHandler previousHandler = nullptr;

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

void quitAfterClosingSession() {
  static bool closing = false;
  if (closing) return;
  closing = true;
  QTimer::singleShot(kCloseWaitMs, qApp, [] { QCoreApplication::exit(0); });
  auto closed = AccountManager::instance().closeSession();
  QCoro::connect(std::move(closed), qApp, [] { QCoreApplication::exit(0); });
}

QCoro::Task<void> startUp(QPointer<QQmlEngine> engine, QPointer<QQuickWindow> window) {
  auto vaultOpen = KeyVaultService::instance().open();
  auto storageInit = StorageService::instance().init();
  AppPreferences::instance().load();
  std::optional<QString> failure;
  VaultState state = VaultState::empty;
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
  if (!engine || !window) co_return;
  StartupTrace::mark(QStringLiteral("cofre e SharedPreferences"));
  if (failure) {
    showFatalScreen(*engine, *window,
                    {QStringLiteral("Não foi possível abrir os dados do Brindamel"),
                     QStringLiteral("Nenhum dado foi apagado. Feche e abra o Brindamel de novo."), failure});
    co_return;
  }
  if (state == VaultState::keystoreUnavailable) {
    showFatalScreen(*engine, *window,
                    {QStringLiteral("Chaveiro do sistema inacessível"),
                     QStringLiteral("Sua identidade está protegida pelo chaveiro (keystore) do sistema, que não "
                                    "pôde ser lido. Desbloqueie o chaveiro e abra o Brindamel novamente. "
                                    "Nenhum dado foi apagado."),
                     KeyVaultService::instance().errorText()});
    co_return;
  }
  StartupTrace::mark(QStringLiteral("cofre de chaves aberto (") + toString(state) + QStringLiteral(")"));

  AccountManager::instance().startSession();
  QQuickItem* root = showRootView(*engine, *window);
  if (root) {
    auto* security = new SecurityService(KeyVaultService::instance(), StorageService::instance(), {}, root);
    root->setProperty("security", QVariant::fromValue<QObject*>(security));
  }
  // Closing the window lets the account's last saves finish before the loop ends.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, qApp, [] { quitAfterClosingSession(); });

  QTimer::singleShot(2000, qApp, [] { QCoro::connect(NotificationService::instance().init(), qApp, [](bool) {}); });
  QCoro::connect(BackgroundService::instance().apply(), qApp, [] {});
  QCoro::connect(DesktopService::instance().apply(), qApp, [] {});
  QObject::connect(
      window, &QQuickWindow::frameSwapped, qApp,
      [] {
        StartupTrace::mark(QStringLiteral("primeiro quadro na tela"));
        QCoro::connect(NotificationService::instance().init(), qApp, [](bool) {});
      },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  window->update();
}

}  // namespace

void installStartupFilter() {
  QtMessageHandler previous = qInstallMessageHandler(startupFilter);
  if (previous != startupFilter) previousHandler = previous;
}

int runEntry(const BrindamelAppContext& context) {
  auto* engine = static_cast<QQmlEngine*>(context.engine);
  auto* window = static_cast<QQuickWindow*>(context.window);
  if (!engine || !window || !qApp) return 1;
  if (context.plugins) PlatformPlugins::current() = *static_cast<const PlatformPlugins*>(context.plugins);

  installStartupFilter();
  QQuickStyle::setStyle(QStringLiteral("Material"));
  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  if (!engine->imageProvider(QString::fromLatin1(AvatarHelper::kProviderId))) {
    engine->addImageProvider(QString::fromLatin1(AvatarHelper::kProviderId), new AvatarImageProvider);
  }
  StartupTrace::mark(QStringLiteral("main"));
  BrindamelFFI& bridge = BrindamelFFI::instance();
  StartupTrace::mark(QStringLiteral("biblioteca criptográfica"));
  if (!bridge.isAvailable()) {
    showFatalScreen(*engine, *window,
                    {QStringLiteral("Módulo de criptografia indisponível"),
                     QStringLiteral("Por segurança, o Brindamel não funciona sem a biblioteca criptográfica nativa. "
                                    "Reinstale o aplicativo usando um pacote oficial."),
                     bridge.loadError()});
    return 0;
  }
  QCoro::connect(startUp(engine, window), qApp, [] {});
  return 0;
}

}  // namespace brindamel

extern "C" int brindamel_app_main(const BrindamelAppContext* context) {
  if (!context) return 1;
  return brindamel::runEntry(*context);
}
