/*
 * Provides one shared object whose start-up step completes at once, doing nothing.
 */
#include "services/desktop_service.h"

namespace brindamel {

DesktopService& DesktopService::instance() {
  static DesktopService service;
  return service;
}

QCoro::Task<void> DesktopService::apply() { co_return; }

}  // namespace brindamel
