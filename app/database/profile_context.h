// Which profile is current, as the database layer sees it. The profile scope of the services
// layer supplies the value; before it does, the first profile "p0" is current.
#pragma once

#include <QString>

namespace brindamel {

class ProfileContext {
 public:
  virtual ~ProfileContext() = default;
  virtual QString currentProfileId() const = 0;
};

// The context stays owned by the caller and must outlive every later call.
void installProfileContext(const ProfileContext* context);
QString currentProfileId();

}  // namespace brindamel
