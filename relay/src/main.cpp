// brindamel-relay: stores envelopes for device mailboxes and encrypted blob parts, pushes new
// envelopes to the devices' open sockets, hosts voice rooms and hands out TURN credentials.
// See --help.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api.h"
#include "hub.h"
#include "options.h"
#include "server.h"
#include "store.h"
#include "turn_credentials.h"
#include "voice_rooms.h"

namespace {

using namespace brindamel::relay;
namespace asio = boost::asio;

void scheduleSweep(asio::steady_timer& timer, Store& store, std::chrono::seconds interval) {
  timer.expires_after(interval);
  timer.async_wait([&timer, &store, interval](const boost::system::error_code& ec) {
    if (ec) return;
    store.submit(SweepWrite{}, [](WriteResult r) {
      if (r.status != WriteStatus::ok) std::fprintf(stderr, "[Relay] A limpeza de dados vencidos falhou\n");
#ifdef __GLIBC__
      // Bodies and answers of megabytes come and go; without this the heap stays as large as the
      // busiest moment made it, long after the clients that caused it have gone.
      malloc_trim(0);
#endif
    });
    scheduleSweep(timer, store, interval);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every open push socket holds a descriptor; the soft limit is often far below the hard one.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.options) {
    std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
    return parsed.exitCode;
  }
  const Options& options = *parsed.options;

  std::string error;
  StoreLimits limits;
  limits.maxEnvelopeTtlSeconds = options.maxEnvelopeTtlSeconds;
  limits.blobTtlSeconds = options.blobTtlSeconds;
  limits.blobStorageBytes = options.blobStorageBytes;
  limits.blobDailyQuotaBytes = options.blobDailyQuotaBytes;
  limits.maxMailboxEnvelopes = options.maxMailboxEnvelopes;
  limits.maxMailboxBytes = options.maxMailboxBytes;
  limits.envelopeStorageBytes = options.envelopeStorageBytes;
  auto store = Store::open(options.dataDir, limits, error);
  if (!store) {
    std::fprintf(stderr, "[Relay] Não foi possível abrir o armazenamento: %s\n", error.c_str());
    return 1;
  }
  Hub hub;
  store->setDepositListener(
      [&hub](std::vector<std::shared_ptr<const Deposited>> deposits) { hub.publish(std::move(deposits)); });

  const unsigned threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                               : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::io_context*> loopPointers;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    loopPointers.push_back(loops.back().get());
  }
  asio::io_context& main = *loops.front();

  std::optional<TurnCredentials> turn;
  if (!options.turnSecretFile.empty()) {
    auto secret = TurnCredentials::readSecretFile(options.turnSecretFile, error);
    if (!secret) {
      std::fprintf(stderr, "[Relay] Segredo TURN: %s\n", error.c_str());
      return 1;
    }
    turn.emplace(std::move(*secret), options.turnUrls, options.turnTtlSeconds);
  }
  RoomLimits roomLimits;
  roomLimits.maxWatchers = static_cast<std::size_t>(options.maxRoomWatchers);
  roomLimits.maxPerAddress = static_cast<std::size_t>(options.maxRoomSocketsPerAddress);
  VoiceRooms rooms(roomLimits);

  Api api(options, *store, hub, rooms, turn ? &*turn : nullptr);
  Server server(loopPointers, api);
  std::string bound;
  if (!server.listen(options.listenHost, options.listenPort, bound)) {
    std::fprintf(stderr, "[Relay] Não foi possível escutar em %s:%u: %s\n", options.listenHost.c_str(),
                 options.listenPort, bound.c_str());
    return 1;
  }
  server.start();

  asio::steady_timer sweep(main);
  scheduleSweep(sweep, *store, std::chrono::seconds(options.sweepIntervalSeconds));

  // The other loops have nothing to wait on between connections; keep them running.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& loop : loops) keepRunning.push_back(asio::make_work_guard(*loop));

  asio::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::fprintf(stderr, "[Relay] Encerrando\n");
    server.stop();
    sweep.cancel();
    // Let the sockets' close handlers run before the loops stop.
    asio::post(main, [&loops] {
      for (auto& loop : loops) loop->stop();
    });
  });

  std::printf("listening on %s\n", bound.c_str());
  std::fflush(stdout);
  if (!options.publicUrl.empty()) {
    std::fprintf(stderr, "[Relay] Endereço público: %s\n", options.publicUrl.c_str());
  }

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([loop = loops[i].get()] { loop->run(); });
  main.run();
  for (auto& t : pool) t.join();

  // Changes already queued are committed before the process ends.
  store->stop();
  hub.stop();
  return 0;
}
