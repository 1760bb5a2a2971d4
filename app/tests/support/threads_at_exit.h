// The end of a test program: the threads our own code starts that are still running when the
// program ends, listed on stderr.
//
// The leak checker suspends every thread at exit and reads their stacks and thread-local blocks;
// when it crashes there, or reports a block only a thread still holds, the list tells whether one
// of ours was still at work (a pool job not waited for, a worker whose owner was not torn down).
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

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

inline void listOurThreadsRunning() {
  const std::map<std::string, int> running = ourThreadsRunning();
  if (running.empty()) return;
  std::string line = "threads of ours still running at exit:";
  for (const auto& [name, count] : running) line += " " + name + " (" + std::to_string(count) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace brindamel::testing
