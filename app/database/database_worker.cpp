/*
 * Runs database jobs one at a time on a dedicated thread by queueing them to an object that lives
 * there. The first job that needs the connection opens it, and later jobs reuse it.
 */
#include "database/database_worker.h"

#include "database/schema.h"

#include <QMetaObject>

namespace brindamel {

DatabaseWorker::DatabaseWorker(QString path) : _path(std::move(path)) {
  _thread.setObjectName(QStringLiteral("database"));
  // Created without a parent, because moveToThread() refuses an object that has one.
  _context = new QObject;
  _context->moveToThread(&_thread);
  _thread.start();
}

DatabaseWorker::~DatabaseWorker() {
  if (!_closed) {
    _post([this] { _connection.reset(); });
  }
  _thread.quit();
  _thread.wait();
  // The thread has stopped, so nothing can be delivered to the context any more.
  delete _context;
}

void DatabaseWorker::_post(std::function<void()> job) {
  QMetaObject::invokeMethod(_context, std::move(job), Qt::QueuedConnection);
}

SqlConnection& DatabaseWorker::_connectionOnThread() {
  if (_closed && !_connection) throw SqlError(SQLITE_MISUSE, "banco de dados fechado");
  if (!_connection) {
    // Held in a local until openSchema() returns: if that throws, _connection stays empty and the
    // next job starts again from a new connection.
    auto connection = std::make_unique<SqlConnection>(_path);
    schema::openSchema(*connection);
    _connection = std::move(connection);
  }
  return *_connection;
}

QCoro::Task<void> DatabaseWorker::close() {
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  _post([this, promise] {
    _connection.reset();
    _closed = true;
    promise->finish();
  });
  co_await future;
}

}  // namespace brindamel
