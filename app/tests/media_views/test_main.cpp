// The media view tests run a graphical application (offscreen, or on the X display of xvfb-run
// for the screenshots) with preferences and data in Qt's test folders.
#include "app_shell.h"
#include "../support/pool_threads.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

int main(int argc, char** argv) {
  // Held loaded, the X display's GL driver can be named by the leak checker's suppressions.
  for (const char* driver : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(driver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("media_views"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Ends the way the application does, so that whatever waits for the quit (a video still
  // opening, under a loaded machine) is let go before the leak checker looks.
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  app.exec();
  ::brindamel::testing::endPoolThreads();
  return result;
}
