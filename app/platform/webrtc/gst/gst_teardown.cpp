#include "platform/webrtc/gst/gst_teardown.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <mutex>

namespace brindamel::webrtc::gst {
namespace {

struct Workers {
  Workers() {
    // Teardowns mostly wait; a few at once keep one stuck device from holding up the rest.
    pool.setMaxThreadCount(4);
    // Its threads carry the name, apart from the global pool's in thread lists.
    pool.setObjectName(QStringLiteral("media teardown"));
  }
  QThreadPool pool;
  std::mutex mutex;
  // Each with the pipeline it takes parts of.
  std::vector<std::pair<const CallPipeline*, QFuture<void>>> running;
};

void dropFinished(std::vector<std::pair<const CallPipeline*, QFuture<void>>>& running) {
  std::erase_if(running, [](const auto& job) { return job.second.isFinished(); });
}

Workers& workers() {
  static Workers instance;
  return instance;
}

void takeDown(Retirement& r) {
  for (GstElement* e : r.elements) {
    gst_element_set_locked_state(e, TRUE);
    gst_element_set_state(e, GST_STATE_NULL);
  }
  r.afterStopped.clear();
  for (auto& [element, pad] : r.requestPads) {
    gst_element_release_request_pad(element, pad);
    gst_object_unref(pad);
    gst_object_unref(element);
  }
  r.requestPads.clear();
  GstBin* bin = r.pipeline->bin();
  for (GstElement* e : r.elements) {
    if (GST_OBJECT_PARENT(e) == GST_OBJECT_CAST(bin)) gst_bin_remove(bin, e);
    gst_object_unref(e);
  }
  r.elements.clear();
  if (r.stopPipeline) r.pipeline->stop();
  // Last: the pipeline itself may end here when its call has gone meanwhile.
  r.pipeline.reset();
}

}  // namespace

void Teardown::retire(Retirement retirement) {
  Workers& w = workers();
  auto job = std::make_shared<Retirement>(std::move(retirement));
  const CallPipeline* pipeline = job->pipeline.get();
  const std::lock_guard lock(w.mutex);
  dropFinished(w.running);
  // The whole pipeline stops only after the parts of it already going down: stopping it pauses
  // its sinks, and a connection still taking its threads down then waits for ever on one of them
  // that waits for a sink to play again.
  std::vector<QFuture<void>> before;
  if (job->stopPipeline) {
    for (const auto& [of, future] : w.running) {
      if (of == pipeline) before.push_back(future);
    }
  }
  w.running.emplace_back(pipeline, QtConcurrent::run(&w.pool, [job, before]() mutable {
                           // A job still queued runs here rather than wait for a free worker.
                           for (QFuture<void>& earlier : before) earlier.waitForFinished();
                           takeDown(*job);
                         }));
}

QCoro::Task<bool> Teardown::settled(std::chrono::milliseconds limit) {
  std::vector<QFuture<void>> waiting;
  {
    Workers& w = workers();
    const std::lock_guard lock(w.mutex);
    dropFinished(w.running);
    for (const auto& job : w.running) waiting.push_back(job.second);
  }
  QElapsedTimer waited;
  waited.start();
  for (;;) {
    std::erase_if(waiting, [](const QFuture<void>& f) { return f.isFinished(); });
    if (waiting.empty()) co_return true;
    if (std::chrono::milliseconds(waited.elapsed()) >= limit) co_return false;
    co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }
}

int Teardown::pending() {
  Workers& w = workers();
  const std::lock_guard lock(w.mutex);
  return static_cast<int>(std::count_if(w.running.begin(), w.running.end(),
                                        [](const auto& job) { return !job.second.isFinished(); }));
}

void Teardown::waitForAll() { workers().pool.waitForDone(); }

}  // namespace brindamel::webrtc::gst
