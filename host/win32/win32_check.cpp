// A Windows program made only of the Qt-free Windows sources (the host's platform layer and the
// toast layer) and the program's resources, so that the cross-build proves they compile and
// link. It prints its arguments and a sample toast's XML. With "--notificacao" it shows that
// toast through the toast layer and waits up to a minute for a tap, printing its payload: a
// check by hand on a Windows machine.
#include "host_platform.h"
#include "platform/win32/toast_layer.h"
#include "platform/win32/toast_support.h"
#include "platform/win32/toast_xml.h"

#include <windows.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

namespace {

// The toolchain's thread model has no std::mutex: a slim reader/writer lock of the platform.
SRWLOCK queueLock = SRWLOCK_INIT;
std::deque<std::function<void()>> queue;
DWORD mainThread = 0;

// Work from the platform's threads, run by the main thread's message loop.
void post(std::function<void()> work) {
  {
    AcquireSRWLockExclusive(&queueLock);
    queue.push_back(std::move(work));
    ReleaseSRWLockExclusive(&queueLock);
  }
  PostThreadMessageW(mainThread, WM_APP, 0, 0);
}

void runQueued() {
  for (;;) {
    std::function<void()> work;
    {
      AcquireSRWLockExclusive(&queueLock);
      if (!queue.empty()) {
        work = std::move(queue.front());
        queue.pop_front();
      }
      ReleaseSRWLockExclusive(&queueLock);
      if (!work) return;
    }
    work();
  }
}

int showSampleToast() {
  using namespace brindamel::win32;
  mainThread = GetCurrentThreadId();
  std::unique_ptr<ToastLayer> layer = makeWinRtToastLayer();
  bool tapped = false;
  const ToastOutcome ready = layer->initialize(
      {"Brindamel", "Brindamel.Brindamel", "6f1d3c52-8b0e-4f7a-9c41-2e5a7d9b3f10", ""},
      [&tapped](const std::string& payload) {
        std::printf("toque: %s\n", payload.c_str());
        tapped = true;
      },
      post);
  if (!ready.ok) {
    std::printf("indisponível: %s\n", ready.error.c_str());
    return 1;
  }
  const ToastOutcome shown = layer->show(toastTag(9102), toastXml("Brindamel", "Toque para testar.", "update"));
  if (!shown.ok) {
    std::printf("falha ao mostrar: %s\n", shown.error.c_str());
    return 1;
  }
  const UINT_PTR timer = SetTimer(nullptr, 0, 60000, nullptr);
  MSG message;
  while (!tapped && GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.wParam == timer) break;
    if (message.message == WM_APP) runQueued();
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, timer);
  const ToastOutcome removed = layer->cancel(toastTag(9102));
  if (!removed.ok) std::printf("falha ao remover: %s\n", removed.error.c_str());
  return tapped ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindamel;
  host::attachConsole();
  host::initializeCom();
  const std::vector<std::string> arguments = host::collectArguments(argc, argv);
  int code = 0;
  if (!arguments.empty() && arguments.front() == "--notificacao") {
    code = showSampleToast();
  } else {
    for (const std::string& argument : arguments) std::printf("%s\n", argument.c_str());
    std::printf("%s\n", win32::toastXml("Brindamel", "<teste>", "aviso").c_str());
  }
  host::uninitializeCom();
  return code;
}
