// brindamel-relay: stores envelopes for device mailboxes and encrypted blob parts, and pushes new
// envelopes to the devices' open sockets. See --help.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api.h"
#include "hub.h"
#include "options.h"
#include "server.h"
#include "store.h"

namespace {

using namespace brindamel::relay;
namespace asio = boost::asio;

void scheduleSweep(asio::steady_timer& timer, Store& store, std::chrono::seconds interval) {
  timer.expires_after(interval);
  timer.async_wait([&timer, &store, interval](const boost::system::error_code& ec) {
    if (ec) return;
    store.submit(SweepWrite{}, [](WriteResult r) {
      if (r.status != WriteStatus::ok) std::fprintf(stderr, "[Relay] A limpeza de dados vencidos falhou\n");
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
  auto store = Store::open(options.dataDir,
                           {options.maxEnvelopeTtlSeconds, options.blobTtlSeconds,
                            options.blobStorageBytes, options.blobDailyQuotaBytes},
                           error);
  if (!store) {
    std::fprintf(stderr, "[Relay] Não foi possível abrir o armazenamento: %s\n", error.c_str());
    return 1;
  }
  Hub hub;
  store->setDepositListener(
      [&hub](const std::string& mailbox, const StoredEnvelope& envelope) { hub.publish(mailbox, envelope); });

  asio::io_context ioc;
  Api api(options, *store, hub);
  Server server(ioc, api);
  std::string bound;
  if (!server.listen(options.listenHost, options.listenPort, bound)) {
    std::fprintf(stderr, "[Relay] Não foi possível escutar em %s:%u: %s\n", options.listenHost.c_str(),
                 options.listenPort, bound.c_str());
    return 1;
  }
  server.start();

  asio::steady_timer sweep(ioc);
  scheduleSweep(sweep, *store, std::chrono::seconds(options.sweepIntervalSeconds));

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::fprintf(stderr, "[Relay] Encerrando\n");
    server.stop();
    sweep.cancel();
    // Let the sockets' close handlers run before the loop stops.
    asio::post(ioc, [&ioc] { ioc.stop(); });
  });

  std::printf("listening on %s\n", bound.c_str());
  std::fflush(stdout);
  if (!options.publicUrl.empty()) {
    std::fprintf(stderr, "[Relay] Endereço público: %s\n", options.publicUrl.c_str());
  }

  const unsigned threads = options.threads > 0 ? static_cast<unsigned>(options.threads)
                                               : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();

  // Changes already queued are committed before the process ends.
  store->stop();
  return 0;
}
