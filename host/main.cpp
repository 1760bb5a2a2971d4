// brindamel: the program the user starts. It makes the toolkit's application, engine and
// window, hands the plug-ins to the module `app` beside it and calls the module's entry
// routine; it holds no application logic.
#include "app_entry.h"
#include "brindamel_build_config.h"
#include "host_platform.h"
#include "platform_plugins_host.h"
#include "single_instance.h"

#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QLibrary>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>

#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(_WIN32)
constexpr const char* kModuleFileName = "app.dll";
#else
constexpr const char* kModuleFileName = "libapp.so";
#endif

// How long a second start waits for the running copy to take its request.
constexpr int kActivateWaitMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  using namespace brindamel;
#if defined(__GLIBC__)
  // Set before any thread starts: an arena per decoding thread would keep its freed memory.
  mallopt(M_ARENA_MAX, 2);
#endif
  host::attachConsole();
  host::initializeCom();
  // Read before the toolkit takes its own options out of argv.
  const std::vector<std::string> arguments = host::collectArguments(argc, argv);

  // The data folder is made of these names.
  QGuiApplication::setOrganizationName(QStringLiteral(BRINDAMEL_COMPANY_NAME));
  QGuiApplication::setApplicationName(QStringLiteral(BRINDAMEL_PRODUCT_NAME));
  QGuiApplication::setApplicationVersion(QStringLiteral(BRINDAMEL_VERSION));
  QGuiApplication application(argc, argv);

  // One program per profile: a second start brings the running one's window to the front and
  // ends. The folder is the module's data folder, made of the same names.
  host::SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
  if (instance.role() == host::SingleInstance::Role::secondary) {
    host::allowForeground(instance.runningProcessId());
    if (instance.activateRunning(kActivateWaitMs)) return 0;
    std::fprintf(stderr, "brindamel: o Brindamel já está aberto neste perfil e não respondeu\n");
    return 1;
  }

  // The module and the core library it loads sit beside the program; opened by full path so
  // that no search path can put another in their place.
  QLibrary module(QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kModuleFileName)));
  if (!module.load()) {
    std::fprintf(stderr, "brindamel: o módulo do aplicativo não pôde ser carregado: %s\n",
                 module.errorString().toUtf8().constData());
    return 1;
  }
  auto entry = reinterpret_cast<BrindamelAppEntry>(module.resolve(BRINDAMEL_APP_ENTRY_NAME));
  if (!entry) {
    std::fprintf(stderr, "brindamel: o módulo do aplicativo não tem a rotina de entrada %s\n",
                 BRINDAMEL_APP_ENTRY_NAME);
    return 1;
  }

  QQmlEngine engine;
  QQuickWindow window;
  window.setTitle(QStringLiteral("brindamel"));
  window.setColor(QColor::fromRgba(0xFF151515));
  window.setGeometry(10, 10, 1280, 720);
  // Shown at once, cleared to the window colour: the toolkit draws only shown windows.
  window.show();
  host::followTitleBarTheme(std::uintptr_t(window.winId()));
  instance.listen([&window] {
    window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.requestActivate();
  });

  PlatformPlugins plugins;
  host::registerPlatformPlugins(plugins);

  std::vector<const char*> argumentPointers;
  for (const std::string& argument : arguments) argumentPointers.push_back(argument.c_str());
  BrindamelAppContext context{&engine, &window, int(argumentPointers.size()), argumentPointers.data(), &plugins};
  if (entry(&context) != 0) {
    std::fprintf(stderr, "brindamel: a rotina de entrada recusou o contexto\n");
    return 1;
  }
  const int code = QGuiApplication::exec();
  host::uninitializeCom();
  return code;
}
