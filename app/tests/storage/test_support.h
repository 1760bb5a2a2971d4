// Shared helpers of the storage tests: a temporary app-data folder per test, and running a
// task to completion from plain test code.
#pragma once

#include <QTemporaryDir>

#include "await_task.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindamel::testing {

// Points the application storage directory at a fresh temporary folder for each test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  QString dir() const { return _dir.path(); }

 private:
  QTemporaryDir _dir;
};


// The message of the error the task throws (what() of any error), or "<sem erro>".
template <typename T>
QString errorOf(QCoro::Task<T>&& task) {
  try {
    await(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("<sem erro>");
}

}  // namespace brindamel::testing
