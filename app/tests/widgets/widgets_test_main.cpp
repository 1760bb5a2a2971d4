// The kit's tests run a graphical application (offscreen, or on the X display of xvfb-run for
// the screenshots) with preferences and data in Qt's test folders.
#include "app_shell.h"
#include "platform/file_dialogs.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <dlfcn.h>

int main(int argc, char** argv) {
  // The X display's GL driver keeps some allocations for the process; held loaded, the leak
  // checker can name it (see the suppressions) instead of reporting an unknown module.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("widgets"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  brindamel::installToolkitTranslations();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
