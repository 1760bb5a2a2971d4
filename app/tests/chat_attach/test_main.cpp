// The attachment tests run a graphical application offscreen, with preferences and data in Qt's
// test folders.
#include "app_shell.h"

#include <QGuiApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("chat-attach"));
  QGuiApplication app(argc, argv);
  brindamel::applyControlsTheme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
