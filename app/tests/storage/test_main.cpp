// The storage tests need a Qt application for the database thread, timers and coroutines.
#include "test_support.h"

#include "database/app_database.h"
#include "utils/storage_dir.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>

namespace brindamel::testing {

void StorageTest::SetUp() {
  ASSERT_TRUE(_dir.isValid());
  setAppStorageDirectoryForTesting(_dir.path());
}

void StorageTest::TearDown() {
  await(AppDatabase::closeCurrent());
  setAppStorageDirectoryForTesting(QString());
}

}  // namespace brindamel::testing

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("BrindamelTests"));
  QCoreApplication::setApplicationName(QStringLiteral("storage"));
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
