// Voice-room signal latency with many open room sockets.
//
// Opens BRINDAMEL_ROOM_SOCKETS (default 2000) room sockets to the relay at BRINDAMEL_RELAY
// (HOST:PORT), eight to a room, each announcing itself with a hello; then sends
// BRINDAMEL_ROOM_SAMPLES signals one after the other, each from a random socket to another one of
// its room, and measures the time from the send to the arrival of the forwarded signal.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kRoomSize = 8;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> latenciesMs;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
};

struct Peer {
  explicit Peer(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::string room;
  std::string sid;   // from the welcome
  std::string out;   // the frame being written
};

std::string valueOf(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 4;
  return text.substr(start, text.find('"', start) - start);
}

asio::awaitable<void> peerLoop(std::string host, std::string port, Peer& peer, Shared& shared) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) {
    ++shared.failed;
    co_return;
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(peer.ws).async_connect(results, kTuple);
  if (cec) {
    ++shared.failed;
    co_return;
  }
  beast::get_lowest_layer(peer.ws).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await peer.ws.async_handshake(host + ":" + port, "/v2/voice/" + peer.room + "/ws", kTuple);
  if (hec) {
    ++shared.failed;
    co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await peer.ws.async_read(buffer, kTuple);
    if (ec) co_return;
    const std::int64_t arrived = nowNs();
    const std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (peer.sid.empty()) {
      peer.sid = valueOf(text, "sid");
      if (peer.sid.empty()) {
        ++shared.failed;
        co_return;
      }
      peer.out = "{\"t\":\"hello\",\"b\":\"badge of " + peer.sid + "\"}";
      auto [wec, wn] = co_await peer.ws.async_write(asio::buffer(peer.out), kTuple);
      if (wec) {
        ++shared.failed;
        co_return;
      }
      ++shared.ready;
      continue;
    }
    const std::string d = valueOf(text, "d");
    if (d.rfind("t=", 0) != 0) continue;
    const std::int64_t sent = std::strtoll(d.c_str() + 2, nullptr, 10);
    std::lock_guard lock(shared.mutex);
    shared.latenciesMs.push_back(static_cast<double>(arrived - sent) / 1e6);
    shared.cv.notify_all();
  }
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

std::string roomId(int n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", n + 1);
  return buf;
}

void BM_RoomSignal(benchmark::State& state) {
  const char* relay = std::getenv("BRINDAMEL_RELAY");
  if (!relay) {
    state.SkipWithError("BRINDAMEL_RELAY=HOST:PORT is not set");
    return;
  }
  const std::string address(relay);
  const std::string host = address.substr(0, address.rfind(':'));
  const std::string port = address.substr(address.rfind(':') + 1);
  const int sockets = envInt("BRINDAMEL_ROOM_SOCKETS", 2000) / kRoomSize * kRoomSize;
  const int samples = envInt("BRINDAMEL_ROOM_SAMPLES", 2000);

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  asio::io_context ioc;
  Shared shared;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < sockets; ++i) {
    peers.push_back(std::make_unique<Peer>(ioc));
    peers.back()->room = roomId(i / kRoomSize);
  }
  for (auto& p : peers) asio::co_spawn(p->ws.get_executor(), peerLoop(host, port, *p, shared), asio::detached);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  const auto openDeadline = Clock::now() + std::chrono::seconds(60);
  while (shared.ready + shared.failed < sockets && Clock::now() < openDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the announcements settle

  std::mt19937 rng(42);
  int lost = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int i = 0; i < samples; ++i) {
      const int room = static_cast<int>(rng() % (sockets / kRoomSize));
      const int from = static_cast<int>(rng() % kRoomSize);
      const int to = (from + 1 + static_cast<int>(rng() % (kRoomSize - 1))) % kRoomSize;
      Peer& sender = *peers[room * kRoomSize + from];
      const Peer& receiver = *peers[room * kRoomSize + to];
      const std::size_t before = [&] {
        std::lock_guard lock(shared.mutex);
        return shared.latenciesMs.size();
      }();
      asio::post(sender.ws.get_executor(), [&sender, to = receiver.sid] {
        sender.out = "{\"t\":\"sig\",\"to\":\"" + to + "\",\"d\":\"t=" + std::to_string(nowNs()) + "\"}";
        sender.ws.async_write(asio::buffer(sender.out), [](beast::error_code, std::size_t) {});
      });
      std::unique_lock lock(shared.mutex);
      if (!shared.cv.wait_for(lock, std::chrono::seconds(2), [&] { return shared.latenciesMs.size() > before; })) {
        ++lost;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }

  ioc.stop();
  for (auto& t : threads) t.join();

  auto lat = shared.latenciesMs;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))];
  };
  state.counters["sockets"] = shared.ready.load();
  state.counters["samples"] = static_cast<double>(lat.size());
  state.counters["lost"] = lost;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = lat.empty() ? 0.0 : lat.back();
}

BENCHMARK(BM_RoomSignal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
