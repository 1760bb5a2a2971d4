// ToastLayer: Windows toasts as the notification gateway needs them, without the toolkit. The
// layer on the platform's runtime (makeWinRtToastLayer) lives in winrt_toast_layer.cpp and is
// built for Windows only; this interface is portable so that the gateway's adapter is tested
// anywhere with a stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brindamel::win32 {

// The outcome of one call into the notification platform. `error` is a Brazilian Portuguese
// text for the log; empty when `ok`.
struct [[nodiscard]] ToastOutcome {
  bool ok = true;
  std::string error;

  static ToastOutcome success() { return {}; }
  static ToastOutcome failure(std::string error) { return {false, std::move(error)}; }
};

// Given once, all UTF-8.
struct ToastSettings {
  std::string applicationName;         // the Start-menu shortcut's name
  std::string applicationUserModelId;  // the id the shortcut, the process and every toast carry
  std::string activatorClassId;        // the COM class a tap activates, "xxxxxxxx-xxxx-…"
  std::string iconPath;                // empty: none
};

// Receives the payload (a toast's launch argument) of a tapped toast, on the UI loop.
using ToastTapHandler = std::function<void(const std::string& payload)>;
// Runs `work` later on the UI loop; callable from any thread. A tap arrives on whatever thread
// the platform chooses and is handed over through it.
using UiDispatcher = std::function<void(std::function<void()> work)>;

class ToastLayer {
 public:
  virtual ~ToastLayer() = default;
  // Makes sure the Start-menu shortcut carries the application id and the activator, registers
  // the activator and opens the platform's notifier. Called once, on the UI thread.
  virtual ToastOutcome initialize(const ToastSettings& settings, ToastTapHandler onTap, UiDispatcher dispatcher) = 0;
  // Shows the toast of `xml` under `tag`, replacing the one shown under it.
  virtual ToastOutcome show(const std::string& tag, const std::string& xml) = 0;
  // Removes the toast shown under `tag`; nothing when there is none.
  virtual ToastOutcome cancel(const std::string& tag) = 0;
};

#if defined(_WIN32)
std::unique_ptr<ToastLayer> makeWinRtToastLayer();
#endif

}  // namespace brindamel::win32
