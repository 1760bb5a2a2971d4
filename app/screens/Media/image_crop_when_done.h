// Runs a function with a future's result on the owner's thread, unless the owner is gone by then.
// The watcher lives under the owner, so a screen closed meanwhile simply never hears back.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>

#include <utility>

namespace brindamel {

template <typename T, typename Done>
void whenDone(QObject* owner, QFuture<T> future, Done done) {
  auto* watcher = new QFutureWatcher<T>(owner);
  QObject::connect(watcher, &QFutureWatcherBase::finished, owner, [watcher, done = std::move(done)]() mutable {
    watcher->deleteLater();
    if (watcher->future().isCanceled() || watcher->future().resultCount() == 0) return;
    done(watcher->future().result());
  });
  watcher->setFuture(std::move(future));
}

}  // namespace brindamel
