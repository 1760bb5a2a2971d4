// What the host needs of the operating system around the toolkit: a console for diagnostics,
// COM on the UI thread, the program's arguments as UTF-8, a title bar that follows the user's
// light or dark choice, and handing the foreground to the running copy of the program. One
// implementation per system (linux/, win32/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindamel::host {

// Attaches to the parent's console, or opens one under a debugger; otherwise nothing.
void attachConsole();
// The UI thread as a single-threaded COM apartment (Windows); nothing elsewhere.
void initializeCom();
void uninitializeCom();
// The arguments after the program's name, each as UTF-8; one that is not valid text becomes
// "" and keeps its place.
std::vector<std::string> collectArguments(int argc, char** argv);
// Lets the process `processId` bring its window to the front when this process asks it to (the
// system otherwise keeps the foreground with the process the user last started). 0: nothing.
void allowForeground(std::int64_t processId);
// Makes the title bar of `nativeWindow` follow the desktop's light or dark setting, now and
// whenever it changes. Nothing when the desktop does not say.
void followTitleBarTheme(std::uintptr_t nativeWindow);

}  // namespace brindamel::host
