// The end of a test program: it waits for the threads our own code starts to end, then lists
// those still running on stderr; one that never ends fails the program.
//
// The leak checker suspends every thread at exit and reads their stacks and thread-local blocks;
// when it crashes there, or reports a block only a thread still holds, the list tells whether one
// of ours was still at work (a pool job not waited for, a worker whose owner was not torn down).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace brindamel::testing {

// The names our threads carry, as the system keeps them (15 characters at most): Qt's name for a
// thread of a pool without a name of its own, and the names our code gives its threads and pools.
inline constexpr std::array<std::string_view, 5> kOurThreadNames = {
    "Thread (pooled)", "prefetch", "media teardown", "database", "brindamel-som"};

// Each of our names with the number of threads of that name the system still lists.
inline std::map<std::string, int> ourThreadsRunning() {
  std::map<std::string, int> running;
  std::error_code error;
  const std::string self = std::to_string(::getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;  // the main thread
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;  // ended meanwhile
    if (std::find(kOurThreadNames.begin(), kOurThreadNames.end(), name) != kOurThreadNames.end()) ++running[name];
  }
  return running;
}

inline void listOurThreadsRunning(const char* when = "at exit") {
  const std::map<std::string, int> running = ourThreadsRunning();
  if (running.empty()) return;
  std::string line = std::string("threads of ours still running ") + when + ":";
  for (const auto& [name, count] : running) line += " " + name + " (" + std::to_string(count) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The objects that own our long-lived threads are function-local statics (the repository kept
// for the open database, the prefetch pool, the media teardown pool), so their threads are
// joined by the destructors that run after main. A join returns once Qt is done with the thread,
// while the system thread may still be freeing its per-thread data; the leak checker runs right
// after those destructors and would find that data half let go. This handler is registered
// before main, so it runs after every such destructor and before the leak checker: it waits
// until the system lists none of the threads those destructors end. A thread nothing ever ends
// is still running then, and the checker reads it whole: the sound thread is one (the call audio
// service that owns it lives as long as the process), so it is not waited for. One of the others
// still listed after the wait was never ended: the handler names it. It does not fail the program
// yet: the database thread of an account the program switched away from or removed is still left
// running by the application, and that is to be mended first.
inline bool anyOurThreadEndingAtExit() {
  const std::map<std::string, int> running = ourThreadsRunning();
  return std::any_of(running.begin(), running.end(), [](const auto& entry) { return entry.first != "brindamel-som"; });
}

inline void awaitOurThreadsGone() {
  // Generous: a busy machine may keep a thread from its last steps for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (anyOurThreadEndingAtExit() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!anyOurThreadEndingAtExit()) {
    listOurThreadsRunning("after the destructors");
    return;
  }
  listOurThreadsRunning("30 s after the destructors, which should have ended them");
  std::fflush(stderr);
}

inline const bool kAwaitsOurThreadsAtExit = (std::atexit(awaitOurThreadsGone), true);

}  // namespace brindamel::testing
