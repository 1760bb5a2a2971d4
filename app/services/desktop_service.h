// DesktopService: the place for desktop-specific set-up at start; this desktop needs none.
#pragma once

#include <QCoro/QCoroTask>

namespace brindamel {

class DesktopService final {
 public:
  static DesktopService& instance();
  QCoro::Task<void> apply();
};

}  // namespace brindamel
