#include "calls/call_platform.h"

#include "services/call_audio_service.h"

namespace brindamel {

void CallPlatform::updateForeground(bool, const QString&, bool, bool) const {}

void CallPlatform::setSpeaker(bool) const {}

QCoro::Task<bool> CallPlatform::requestScreenCapture() const { co_return true; }

namespace {

class NativeTones final : public CallTones {
public:
  void dial() override { _play(); }
  void ring() override { _play(); }
  void hangup() override { _play(); }
  // The desktop has no beep or tone to stop.
  void beep() override {}
  void stop() override {}

private:
  static void _play() {
    // The desktop tone completes at once; nothing is left running.
    auto task = CallAudioService::instance().playDialTone();
    (void)task;
  }
};

}  // namespace

std::unique_ptr<CallTones> createCallTones() { return std::make_unique<NativeTones>(); }

}  // namespace brindamel
