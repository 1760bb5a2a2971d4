#include "platform/media_engine.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <gst/gst.h>

namespace brindamel {
namespace {

QFuture<bool> engineStart() {
  // One start for the process; gst_init_check is safe to call again (the calls' own load does).
  static const QFuture<bool> starting = QtConcurrent::run([] {
    GError* error = nullptr;
    const bool started = gst_init_check(nullptr, nullptr, &error) == TRUE;
    g_clear_error(&error);
    return started;
  });
  return starting;
}

}  // namespace

void MediaEngine::start() { (void)engineStart(); }

QCoro::Task<bool> MediaEngine::ready() {
  QFuture<bool> starting = engineStart();
  co_return co_await starting;
}

}  // namespace brindamel
