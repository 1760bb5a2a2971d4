// The end of a test program: the global pool's threads are let go before the program ends.
//
// A pool thread keeps Qt's per-thread data and OpenSSL's per-thread state until it has run its
// exit handlers. waitForDone() returns once the pool has joined each thread on Qt's side, but the
// system thread may still be winding down; if the program ends meanwhile, that state is left
// unreferenced and the leak checker reports it (one run in many, on a busy machine). So the wait
// goes on until the system no longer lists any pool thread. Whatever of ours is still running
// is listed, and awaited, at exit (threads_at_exit.h).
#pragma once

#include "threads_at_exit.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>
#include <QThreadPool>

#include <chrono>

namespace brindamel::testing {

inline bool anyPoolThreadListed() {
  const QString tasks = QStringLiteral("/proc/self/task");
  for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile name(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
    // Qt names each pool thread by its object name; the system keeps 15 characters of it.
    if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "Thread (pooled)") return true;
  }
  return false;
}

inline void endPoolThreads() {
  QThreadPool::globalInstance()->waitForDone();
  const QDeadlineTimer deadline(std::chrono::seconds(60));
  while (anyPoolThreadListed() && !deadline.hasExpired()) QThread::msleep(2);
}

}  // namespace brindamel::testing
