// The attachment tests run a graphical application offscreen, with preferences and data in Qt's
// test folders.
#include "app_shell.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <dlfcn.h>

int main(int argc, char** argv) {
  // Held loaded, the X display's GL driver can be named by the leak checker's suppressions.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("chat-attach"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
