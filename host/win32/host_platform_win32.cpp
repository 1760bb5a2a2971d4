// The desktop side of the host on Windows, on the Win32 API alone: the parent's console, COM on
// the UI thread, the command line as UTF-8, and a title bar that follows the user's app theme.
#include "host_platform.h"
#include "win32/utf8.h"

#include <windows.h>
#include <commctrl.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

namespace brindamel::host {
namespace {

// Not in every SDK's headers.
constexpr DWORD kDwmUseImmersiveDarkMode = 20;
constexpr UINT kColorizationChanged = 0x0320;  // WM_DWMCOLORIZATIONCOLORCHANGED
constexpr UINT_PTR kThemeSubclassId = 0x4252;

void openDebugConsole() {
  if (!AllocConsole()) return;
  FILE* stream = nullptr;
  if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
  if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
  std::ios::sync_with_stdio();
}

// Dark title bar when the user chose dark apps; unchanged when the setting cannot be read.
void applyTitleBarTheme(HWND window) {
  DWORD light = 1;
  DWORD size = sizeof(light);
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return;
  }
  const BOOL dark = light == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &dark, sizeof(dark));
}

LRESULT CALLBACK themeSubclass(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if (message == kColorizationChanged) applyTitleBarTheme(window);
  if (message == WM_NCDESTROY) RemoveWindowSubclass(window, themeSubclass, kThemeSubclassId);
  return DefSubclassProc(window, message, wParam, lParam);
}

}  // namespace

void attachConsole() {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (IsDebuggerPresent()) openDebugConsole();
}

void initializeCom() { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
void uninitializeCom() { CoUninitialize(); }

void allowForeground(std::int64_t processId) {
  if (processId > 0) AllowSetForegroundWindow(static_cast<DWORD>(processId));
}

std::vector<std::string> collectArguments(int, char**) {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!split) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::toUtf8(split[i]));
  LocalFree(split);
  return arguments;
}

void followTitleBarTheme(std::uintptr_t nativeWindow) {
  HWND window = reinterpret_cast<HWND>(nativeWindow);
  applyTitleBarTheme(window);
  SetWindowSubclass(window, themeSubclass, kThemeSubclassId, 0);
}

}  // namespace brindamel::host
