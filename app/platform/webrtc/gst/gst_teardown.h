// Elements leave a running call off the UI thread. Bringing an element to NULL joins its
// streaming threads, and a device that is slow to give up, or a loaded machine, holds them for
// seconds; the window must not wait for that.
#pragma once

#include "platform/webrtc/gst/gst_call_pipeline.h"

#include <gst/gst.h>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace brindamel::webrtc::gst {

// What a worker takes down, in this order: every element to NULL, then `afterStopped` let go
// (what a streaming thread may still be using until then), then the request pads given back to
// their elements, the elements out of the pipeline, and last the pipeline stopped when asked.
struct Retirement {
  std::shared_ptr<CallPipeline> pipeline;  // the bin lives until the worker is done with it
  std::vector<GstElement*> elements;       // each holds a reference of the retirement's own
  std::vector<std::pair<GstElement*, GstPad*>> requestPads;  // element and pad, each referenced
  std::vector<std::shared_ptr<void>> afterStopped;
  bool stopPipeline = false;  // and then the whole pipeline, its call over
};

class Teardown {
 public:
  // Hands `retirement` to a worker; returns at once.
  static void retire(Retirement retirement);

  // Completes once every teardown begun before the call has finished, so that the devices
  // those captures held are free; or after `limit`, false, when one is still stuck (a device
  // that never lets go must not keep every later call from opening its own).
  static QCoro::Task<bool> settled(std::chrono::milliseconds limit);

  // Teardowns not yet finished.
  static int pending();

  // Blocks until no teardown is left, for the end of the process.
  static void waitForAll();
};

}  // namespace brindamel::webrtc::gst
