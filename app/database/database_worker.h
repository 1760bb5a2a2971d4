// The database thread: one long-lived thread owns the SQLite connection, and every query
// reaches it as a message, in the order in which callers sent them.
#pragma once

#include "database/sql_connection.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace brindamel {

class DatabaseWorker final {
 public:
  // Starts the thread; the file is opened (and its schema brought to the current version) by
  // the first job, so an opening error reaches the caller whose statement started it, and the
  // next job tries again.
  explicit DatabaseWorker(QString path);
  ~DatabaseWorker();
  DatabaseWorker(const DatabaseWorker&) = delete;
  DatabaseWorker& operator=(const DatabaseWorker&) = delete;

  const QString& path() const { return _path; }

  // Runs fn(SqlConnection&) on the database thread; its result or exception comes back here.
  template <typename F>
  auto run(F fn) -> QCoro::Task<std::invoke_result_t<F&, SqlConnection&>> {
    QFuture<std::invoke_result_t<F&, SqlConnection&>> future = submit(std::move(fn));
    co_return co_await future;
  }

  // The same as a future, for a thread other than the UI loop's to wait on (takeResult()
  // rethrows fn's exception).
  template <typename F>
  auto submit(F fn) -> QFuture<std::invoke_result_t<F&, SqlConnection&>> {
    using R = std::invoke_result_t<F&, SqlConnection&>;
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    _post([this, promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn(_connectionOnThread());
        } else {
          promise->addResult(fn(_connectionOnThread()));
        }
      } catch (...) {
        promise->setException(std::current_exception());
      }
      promise->finish();
    });
    return future;
  }

  // Closes the connection after every job already sent; completes once it is closed.
  QCoro::Task<void> close();

 private:
  void _post(std::function<void()> job);
  SqlConnection& _connectionOnThread();

  QString _path;
  QThread _thread;
  QObject* _context = nullptr;  // lives on _thread; receives the jobs
  std::unique_ptr<SqlConnection> _connection;  // touched on _thread only
  bool _closed = false;
};

}  // namespace brindamel
