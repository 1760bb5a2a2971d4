// Deposit-to-push latency with many open push sockets.
//
// Opens BRINDAMEL_PUSH_SOCKETS (default 1000) push sockets to the relay at BRINDAMEL_RELAY
// (HOST:PORT), each for its own mailbox, then deposits BRINDAMEL_PUSH_SAMPLES envelopes one after
// the other into random mailboxes of them and measures, for each, the time from the start of the
// deposit request to the moment the envelope arrives on its socket.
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
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "brindamel_labels.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token co_await yields a tuple that starts with the error code instead of throwing, so
// each step below can test its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first, then the low four: 0xa7 becomes "a7".
    out.push_back(d[p[i] >> 4]);
    out.push_back(d[p[i] & 15]);
  }
  return out;
}

struct Device {
  std::string mailbox;
  std::string wsTarget;
};

// Creates a fresh Ed25519 key and derives from it the mailbox id and a signed WebSocket target.
// The private key is freed at the end, so the target with its timestamp is fixed here and cannot
// be signed again later.
Device makeDevice() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(kctx);
  EVP_PKEY_keygen(kctx, &key);
  EVP_PKEY_CTX_free(kctx);
  unsigned char pub[32];
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &len);

  // The mailbox id is the SHA-256 of the label followed by the 32 raw key bytes, written as 64 hex
  // digits.
  std::string input(brindamel::labels::kMailboxIdLabel);
  input.append(reinterpret_cast<char*>(pub), 32);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  Device d;
  d.mailbox = hex(digest, 32);

  // Wall-clock milliseconds, unlike the steady clock used for latencies. The same string is signed
  // and sent, so the two cannot differ.
  const auto ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::string text = std::string(brindamel::labels::kMailboxAuthLabel) + d.mailbox + ":" + ts;
  unsigned char sig[64];
  std::size_t sigLen = 64;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants no digest here and signs the whole text in the
  // single call below.
  EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(mctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_free(key);
  d.wsTarget = "/v2/mailbox/" + d.mailbox + "/ws?pub=" + hex(pub, 32) + "&ts=" + ts +
               "&sig=" + hex(sig, sigLen) + "&presence=0";
  return d;
}

// Shared by the two network threads and the benchmark thread. The mutex guards latenciesMs; the
// two counters are atomic so that they can be polled without it.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<double> latenciesMs;
  std::atomic<int> open{0};
  std::atomic<int> failed{0};
};

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Host, port and device are taken by value so that the coroutine frame owns them, since it runs
// detached. Received is only a reference and must outlive the threads that run the coroutine.
asio::awaitable<void> socketLoop(std::string host, std::string port, Device device, Received& received) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) {
    ++received.failed;
    co_return;
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, kTuple);
  if (cec) {
    ++received.failed;
    co_return;
  }
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws.async_handshake(host + ":" + port, device.wsTarget, kTuple);
  if (hec) {
    ++received.failed;
    co_return;
  }
  // Counted only after the handshake and never lowered, so open plus failed reaches the number of
  // sockets once every attempt has ended.
  ++received.open;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) co_return;
    // Taken before the text is parsed or the lock is awaited, so neither adds to the latency.
    const std::int64_t arrived = nowNs();
    const std::string text = beast::buffers_to_string(buffer.data());
    // Beast appends to the buffer, so without this the next message would follow the old one and
    // the search would find the old stamp.
    buffer.consume(buffer.size());
    const auto at = text.find("\"payload\":\"t=");
    if (at == std::string::npos) continue;
    // The searched text is 13 characters long, so at + 13 is the first digit of the stamp; strtoll
    // stops at the first character that is not a digit.
    const std::int64_t sent = std::strtoll(text.c_str() + at + 13, nullptr, 10);
    std::lock_guard lock(received.mutex);
    received.latenciesMs.push_back(static_cast<double>(arrived - sent) / 1e6);
    received.cv.notify_all();
  }
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

void BM_DepositToPush(benchmark::State& state) {
  const char* relay = std::getenv("BRINDAMEL_RELAY");
  if (!relay) {
    state.SkipWithError("BRINDAMEL_RELAY=HOST:PORT is not set");
    return;
  }
  const std::string address(relay);
  // Splits at the last colon, so a host that itself contains colons stays whole.
  const std::string host = address.substr(0, address.rfind(':'));
  const std::string port = address.substr(address.rfind(':') + 1);
  const int sockets = envInt("BRINDAMEL_PUSH_SOCKETS", 1000);
  const int samples = envInt("BRINDAMEL_PUSH_SAMPLES", 2000);

  // Every socket needs a file descriptor, so the soft limit is raised to the hard limit before any
  // is opened.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  std::vector<Device> devices;
  for (int i = 0; i < sockets; ++i) devices.push_back(makeDevice());

  asio::io_context ioc;
  Received received;
  for (const auto& d : devices) asio::co_spawn(ioc, socketLoop(host, port, d, received), asio::detached);
  // Keeps run() from returning when no socket has work left; the threads then end through
  // ioc.stop() below.
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&ioc] { ioc.run(); });

  const auto openDeadline = Clock::now() + std::chrono::seconds(60);
  // Waits until every attempt has succeeded or failed, at most 60 s. Failures do not end the run;
  // the "sockets" counter reports how many opened.
  while (received.open + received.failed < sockets && Clock::now() < openDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // One keep-alive HTTP connection deposits one envelope at a time.
  asio::io_context httpIoc;
  beast::tcp_stream stream(httpIoc);
  tcp::resolver resolver(httpIoc);
  stream.connect(resolver.resolve(host, port));
  stream.socket().set_option(tcp::no_delay(true));
  // The fixed seed gives the same sequence of device indices on every run with the same number of
  // sockets.
  std::mt19937 rng(42);
  int lost = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    for (int i = 0; i < samples; ++i) {
      const auto& d = devices[rng() % devices.size()];
      http::request<http::string_body> req{http::verb::post, "/v2/mailbox/" + d.mailbox + "/deposit?ttl=600", 11};
      req.set(http::field::host, address);
      // The send time travels in the envelope itself, so the receiver needs no table of pending
      // deposits. Both ends read the steady clock of this one process.
      req.body() = "t=" + std::to_string(nowNs());
      req.prepare_payload();
      // Read before the request is written, because the push can arrive before the HTTP response
      // does. Read later, the count could already include it and the wait would miss it.
      const std::size_t before = [&] {
        std::lock_guard lock(received.mutex);
        return received.latenciesMs.size();
      }();
      http::write(stream, req);
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      http::read(stream, buffer, res);
      if (res.result() != http::status::ok) {
        state.SkipWithError("deposit refused");
        break;
      }
      std::unique_lock lock(received.mutex);
      // The predicate is tested before sleeping, so an arrival during the HTTP exchange ends the
      // wait at once. If nothing arrives within 2 s, the sample counts as lost.
      if (!received.cv.wait_for(lock, std::chrono::seconds(2),
                                [&] { return received.latenciesMs.size() > before; })) {
        ++lost;
      }
    }
    // Covers the whole batch of deposits, waits included; the latency of single envelopes is in
    // the counters below.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }

  // Stopped and joined before the results are read, so latenciesMs needs no lock from here on.
  ioc.stop();
  for (auto& t : threads) t.join();

  auto lat = received.latenciesMs;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    // Picks from the sorted list by rank: with 2000 samples, 0.50 takes index 1000 and 0.99 index
    // 1980. The min keeps the index inside the list, and an empty list gives 0.
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))];
  };
  state.counters["sockets"] = received.open.load();
  state.counters["samples"] = static_cast<double>(lat.size());
  state.counters["lost"] = lost;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = lat.empty() ? 0.0 : lat.back();
}

// One iteration is enough because it already contains all the samples.
BENCHMARK(BM_DepositToPush)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
