// Runs a coroutine to completion from plain code (tests, benchmarks). QCoro's own waitFor never
// returns when the task throws, so this keeps the error and rethrows it here.
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindamel::testing {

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

}  // namespace brindamel::testing
