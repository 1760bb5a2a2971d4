// Entry of the namespace tests. Run plainly, it builds two network namespaces joined by a veth
// pair (10.200.0.1/24 and 10.200.0.2/24), runs itself again inside the first one, and removes
// both namespaces afterwards, also when the tests fail or the run is interrupted. Inside, the
// tests start their peers in the second namespace. Nothing is ever sent outside them.
//
// The first namespace gets a resolver configuration of its own (through `ip netns exec`'s
// /etc/netns/<name>/), whose name server is 10.200.0.1:53: a test plays that server.
#include "direct_test_support.h"
#include "../support/pool_threads.h"

#include <QCoreApplication>
#ifdef BRINDAMEL_NETNS_APP
#include "services/accounts/account_manager.h"

#include <QGuiApplication>
#include <QStandardPaths>
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSkipCode = 77;
volatile sig_atomic_t gChild = 0;

// Runs `ip` with `args` (no shell); true on exit status 0.
bool ip(std::vector<std::string> args, bool quiet = false) {
  args.insert(args.begin(), "ip");
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (quiet) {
      if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A name server that may never answer: each query is tried once and waited for 30 s.
bool writeResolverConfig(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  std::ofstream file(directory + "/resolv.conf");
  file << "nameserver 10.200.0.1\noptions timeout:30 attempts:1\n";
  return static_cast<bool>(file);
}

void forwardSignal(int signal) {
  if (gChild > 0) kill(gChild, signal);
}

int runOutside(int argc, char** argv) {
  const std::string tag = "brd" + std::to_string(getpid());
  const std::string nsA = tag + "a", nsB = tag + "b";
  const std::string etcDir = "/etc/netns/" + nsA;
  const auto cleanup = [&] {
    ip({"netns", "del", nsA}, /*quiet=*/true);
    ip({"netns", "del", nsB}, /*quiet=*/true);
    std::error_code ignored;
    std::filesystem::remove_all(etcDir, ignored);
  };
  // Without root nothing here can run: the tests are skipped. As root every step must work; one
  // that fails is a broken set-up, reported as a failure.
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "SKIPPED: network namespaces need root; the direct transport tests did not run.\n");
    return kSkipCode;
  }
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"ip netns add A", [&] { return ip({"netns", "add", nsA}); }},
      {"ip netns add B", [&] { return ip({"netns", "add", nsB}); }},
      {"veth pair", [&] { return ip({"link", "add", nsA, "netns", nsA, "type", "veth", "peer", "name", nsB, "netns", nsB}); }},
      {"address of A", [&] { return ip({"-n", nsA, "addr", "add", "10.200.0.1/24", "dev", nsA}); }},
      {"address of B", [&] { return ip({"-n", nsB, "addr", "add", "10.200.0.2/24", "dev", nsB}); }},
      {"veth of A up", [&] { return ip({"-n", nsA, "link", "set", nsA, "up"}); }},
      {"veth of B up", [&] { return ip({"-n", nsB, "link", "set", nsB, "up"}); }},
      {"loopback of A up", [&] { return ip({"-n", nsA, "link", "set", "lo", "up"}); }},
      {"loopback of B up", [&] { return ip({"-n", nsB, "link", "set", "lo", "up"}); }},
      {"resolver configuration", [&] { return writeResolverConfig(etcDir); }},
  };
  for (const auto& [name, step] : steps) {
    if (!step()) {
      cleanup();
      std::fprintf(stderr, "FAILED: setting up the network namespaces as root: step \"%s\" failed; the "
                           "direct transport tests did not run.\n", name);
      return 1;
    }
  }

  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    cleanup();
    return 1;
  }
  self[length] = '\0';
  const std::string names = nsA + " " + nsB;
  setenv(brindamel::kNetnsEnvironment, names.c_str(), 1);

  std::signal(SIGINT, forwardSignal);
  std::signal(SIGTERM, forwardSignal);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> args{"ip", "netns", "exec", nsA, self};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> childArgv;
    for (auto& arg : args) childArgv.push_back(arg.data());
    childArgv.push_back(nullptr);
    execvp("ip", childArgv.data());
    _exit(127);
  }
  gChild = child;
  int status = 1;
  while (child > 0 && waitpid(child, &status, 0) < 0) {
  }
  cleanup();
  if (child < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(brindamel::kNetnsEnvironment) == nullptr) return runOutside(argc, argv);
#ifdef BRINDAMEL_NETNS_APP
  // A program of view-models: a graphical application without a display, and the process-wide
  // account manager made before any test's vault, as the screens expect.
  QStandardPaths::setTestModeEnabled(true);
  QGuiApplication::setOrganizationName(QStringLiteral("brindamel-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("direct-screens"));
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QGuiApplication app(argc, argv);
  brindamel::AccountManager::instance();
#else
  QCoreApplication app(argc, argv);
#endif
  brindamel::captureLogs();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::brindamel::testing::endPoolThreads();
  return result;
}
