// The platform seams of calls: the hooks a platform offers to a running call, and the call tones.
// On the desktop every hook does nothing and every tone is silent.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace brindamel {

// Hooks a platform offers to calls. A constant object without state.
class CallPlatform {
public:
  // Tells the platform a call runs (or no longer runs) in the foreground.
  void updateForeground(bool active, const QString& title = QStringLiteral("Chamada em andamento"),
                        bool camera = false, bool screen = false) const;
  void setSpeaker(bool on) const;
  QCoro::Task<bool> requestScreenCapture() const;
  bool screenShareSupported() const { return true; }
};

// The tones of a call: dialling, ringing, hanging up, the push-to-talk beep.
class CallTones {
public:
  virtual ~CallTones() = default;
  virtual void dial() = 0;
  virtual void ring() = 0;
  virtual void hangup() = 0;
  virtual void beep() = 0;
  virtual void stop() = 0;
};

// The desktop tones, over the process's call-audio service; each returns at once without sound.
std::unique_ptr<CallTones> createCallTones();

}  // namespace brindamel
