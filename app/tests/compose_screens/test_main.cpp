// The compose screens' tests run a graphical application (offscreen, or on the X display of
// xvfb-run for the screenshot) with preferences and data in Qt's test folders.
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
  QGuiApplication::setApplicationName(QStringLiteral("compose"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  // The program ends as the real one does, through the loop's quit: what finishes its work when
  // the application is about to quit (a video still opening) does so before the leak check.
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  QGuiApplication::exec();
  return result;
}
