// MediaEngine: the media framework under the toolkit's multimedia (GStreamer on Linux). Its first
// start in a process reads its plug-in registry, or builds it when the cache is missing or the
// plug-ins changed: seconds on a loaded machine. The toolkit's multimedia starts it on the thread
// that makes its first object, so the users of that multimedia on the UI thread await this start,
// made on a worker, before they make their first multimedia object.
#pragma once

#include <QCoro/QCoroTask>

namespace brindamel {

class MediaEngine final {
 public:
  // Starts the engine on a worker, once per process; later calls only return.
  static void start();

  // Completes once the engine's start has ended (making it if no one has), true when the engine
  // runs. Finished at once when it already ended.
  static QCoro::Task<bool> ready();
};

}  // namespace brindamel
