// runOnWorker: runs a function on the global thread pool and hands its result, or the exception
// it threw, back to the awaiting coroutine on the caller's thread.
//
//   QCoro::Task<QByteArray> sealing = runOnWorker([key, bytes] { return seal(*key, bytes); });
//   const QByteArray sealed = co_await sealing;
//
// The pool itself would swallow any exception that is not a Qt one, so the worker carries it
// back as a value. The function is moved onto the worker: capture values, never `this`.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brindamel {

template <typename F>
QCoro::Task<std::invoke_result_t<F&>> runOnWorker(F fn) {
  using Result = std::invoke_result_t<F&>;
  struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
  };
  // Named before it is awaited: GCC 12 may destroy a temporary inside a co_await expression twice.
  QFuture<Outcome> worker = QtConcurrent::run([fn = std::move(fn)]() mutable {
    Outcome outcome;
    try {
      outcome.value.emplace(fn());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  });
  Outcome outcome = co_await worker;
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(*outcome.value);
}

}  // namespace brindamel
