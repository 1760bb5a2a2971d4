// Shared helpers of the storage tests: a temporary app-data folder per test, and running a
// task to completion from plain test code.
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>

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

// Runs the task in a nested event loop and gives its result, rethrowing what it threw.
template <typename T>
T await(QCoro::Task<T>&& task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  QEventLoop loop;
  auto runner = [&](QCoro::Task<T> inner) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        result.emplace(true);
      } else {
        result.emplace(co_await std::move(inner));
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  QCoro::Task<void> running = runner(std::move(task));
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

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
