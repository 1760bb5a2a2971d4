#include "server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace brindamel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kHeaderTimeout = 30s;
// Blob parts get the same minute the clients wait for them.
constexpr auto kBodyTimeout = 60s;
// Clients send "ping" and acknowledgements of at most a thousand ids on the socket.
constexpr std::size_t kMaxFrameBytes = 64 * 1024;
// A socket whose reader falls this far behind is closed; it reconnects and gets the backlog.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// What a queued frame costs beyond its text, so that a flood of pings cannot queue pongs for free.
constexpr std::size_t kFrameOverhead = 64;
constexpr std::size_t kBacklogPageEnvelopes = 200;
constexpr std::size_t kBacklogPageBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = 10s;
constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;
// A client that reads nothing of an answer or a push for this long has gone; its connection and
// what it holds are let go. Clients give up on an answer after 15 s.
constexpr auto kWriteTimeout = 30s;
// Bodies and answers up to this size never wait for the in-flight budget.
constexpr std::int64_t kSmallBytes = 64 * 1024;
constexpr auto kRefusalLinger = 1s;
// Room sockets carry sealed badges and signals (session descriptions with their candidates).
constexpr std::size_t kMaxRoomFrameBytes = 256 * 1024;
// A room socket whose reader falls this far behind is closed; a welcome of a full room is 2 MiB.
constexpr std::size_t kMaxRoomQueuedBytes = 4 * 1024 * 1024;
// Frames one room socket may send: a burst for the candidates of a call's start, then a steady
// rate well above what a call in progress needs.
constexpr double kRoomFrameBurst = 400;
constexpr double kRoomFramesPerSecond = 100;
// An announcement goes to every socket of the room, watchers included: clients make one per
// connection and another every half hour.
constexpr double kHelloBurst = 4;
constexpr double kHellosPerSecond = 1.0 / 60;

// Request bodies, answers and queued pushes held in memory, against `--max-inflight-bytes`.
class Budget {
 public:
  explicit Budget(std::int64_t limit) : _limit(limit) {}

  // Counts `n` more bytes; refuses (false) only when `mayRefuse` and they would pass the limit.
  bool take(std::int64_t n, bool mayRefuse) {
    auto used = _used.load(std::memory_order_relaxed);
    do {
      if (mayRefuse && used + n > _limit) return false;
    } while (!_used.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::int64_t n) { _used.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::int64_t _limit;
  std::atomic<std::int64_t> _used{0};
};

// Bytes taken from the budget for as long as the hold lives.
class BudgetHold {
 public:
  explicit BudgetHold(Budget& budget) : _budget(budget) {}
  ~BudgetHold() { release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Large amounts may be refused; small ones are always counted.
  bool take(std::int64_t n) {
    if (!_budget.take(n, n > kSmallBytes)) return false;
    _held += n;
    return true;
  }
  void release() {
    if (_held > 0) _budget.give(_held);
    _held = 0;
  }

 private:
  Budget& _budget;
  std::int64_t _held = 0;
};

// What every connection shares. Held by each connection: the event loops, and with them the last
// sockets, may end after the server.
struct Shared {
  Shared(Api& a, const Options& o) : api(a), budget(o.maxInflightBytes), trusted(o.trustedProxies.begin(), o.trustedProxies.end()) {}
  Api& api;
  Budget budget;
  const std::unordered_set<std::string> trusted;
  std::mutex connectionsMutex;
  std::unordered_map<std::string, std::int64_t> connections;  // open ones by client address
};

// One counted connection of an address; uncounted (trusted proxies) when `address` is empty.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<Shared> shared, std::string address)
      : _shared(std::move(shared)), _address(std::move(address)) {}
  ~ConnectionSlot() {
    if (_address.empty()) return;
    std::lock_guard lock(_shared->connectionsMutex);
    const auto it = _shared->connections.find(_address);
    if (it != _shared->connections.end() && --it->second <= 0) _shared->connections.erase(it);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  const std::shared_ptr<Shared> _shared;
  const std::string _address;
};

void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[Relay] Erro numa conexão: %s\n", ex.what());
  }
}

// The frames waiting to leave one WebSocket. Each counts against the relay's in-flight budget
// until it is written, and a write that takes longer than `kWriteTimeout` ends the socket.
class FrameOutbox {
 public:
  FrameOutbox(websocket::stream<beast::tcp_stream>& ws, Budget& budget, std::size_t maxQueuedBytes)
      : _ws(ws), _budget(budget), _maxQueuedBytes(maxQueuedBytes), _signal(ws.get_executor()),
        _writeTimer(ws.get_executor()) {
    _signal.expires_at(asio::steady_timer::time_point::max());
  }
  ~FrameOutbox() { _budget.give(static_cast<std::int64_t>(_queuedBytes)); }

  // False when the frame may not wait: past the budget, or the reader too far behind. The caller
  // then ends the socket.
  bool push(std::shared_ptr<const std::string> frame) {
    const auto cost = frame->size() + kFrameOverhead;
    // A socket that is keeping up always gets its next frame; one that is behind may not take
    // the relay past its budget.
    if (!_budget.take(static_cast<std::int64_t>(cost), !_queue.empty())) return false;
    _queuedBytes += cost;
    _queue.push_back(std::move(frame));
    if (_queue.size() > 1 && _queuedBytes > _maxQueuedBytes) return false;
    _signal.cancel();
    return true;
  }

  // One frame, given at most `kWriteTimeout` to leave; `onStuck` ends the socket past it. It is
  // built by the session from a weak reference, since the timer may fire after the session went.
  asio::awaitable<bool> write(const std::string& frame, std::function<void()> onStuck) {
    _writeTimer.expires_after(kWriteTimeout);
    _writeTimer.async_wait([onStuck](const beast::error_code& ec) {
      if (!ec) onStuck();
    });
    _ws.text(true);
    auto [ec, n] = co_await _ws.async_write(asio::buffer(frame), kTuple);
    _writeTimer.cancel();
    co_return !ec;
  }

  // Writes queued frames until `*closed` or a failed write.
  asio::awaitable<void> run(const bool* closed, std::function<void()> onStuck) {
    while (!*closed) {
      if (_queue.empty()) {
        co_await _signal.async_wait(kTuple);
        continue;
      }
      auto frame = std::move(_queue.front());
      _queue.pop_front();
      auto writing = write(*frame, onStuck);
      const bool sent = co_await std::move(writing) && !*closed;
      const auto cost = frame->size() + kFrameOverhead;
      _queuedBytes -= cost;
      _budget.give(static_cast<std::int64_t>(cost));
      if (!sent) break;
    }
  }

  void stop() {
    _signal.cancel();
    _writeTimer.cancel();
  }

 private:
  websocket::stream<beast::tcp_stream>& _ws;
  Budget& _budget;
  const std::size_t _maxQueuedBytes;
  asio::steady_timer _signal;
  asio::steady_timer _writeTimer;
  std::deque<std::shared_ptr<const std::string>> _queue;
  std::size_t _queuedBytes = 0;  // with `kFrameOverhead` per frame; all of it taken from the budget
};

class PushSession final : public PushSink, public std::enable_shared_from_this<PushSession> {
 public:
  PushSession(beast::tcp_stream stream, std::shared_ptr<Shared> shared, std::string mailbox,
              std::optional<std::string> presenceHash)
      : _ws(std::move(stream)),
        _shared(std::move(shared)),
        _api(_shared->api),
        _budget(_shared->budget),
        _mailbox(std::move(mailbox)),
        _presenceHash(std::move(presenceHash)),
        _outbox(_ws, _budget, kMaxQueuedBytes) {}

  asio::awaitable<void> run(http::request<http::empty_body> request) {
    auto self = shared_from_this();
    beast::get_lowest_layer(_ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Clients ping every 45 s; the relay's own pings keep idle sockets honest in between.
    timeouts.idle_timeout = 120s;
    timeouts.keep_alive_pings = true;
    _ws.set_option(timeouts);
    _ws.read_message_max(kMaxFrameBytes);
    _ws.auto_fragment(false);
    auto [ec] = co_await _ws.async_accept(request, kTuple);
    if (ec) co_return;

    // Registered before the backlog is read, so a deposit committed in between is either in the
    // backlog or pushed afterwards, never lost; the id cursor drops the copy that is both.
    _api.hub().add(_mailbox, self, _presenceHash);
    asio::co_spawn(_ws.get_executor(), readLoop(self), asio::detached);
    co_await sendBacklog();
    if (!_closed) co_await writeLoop();
    finish();
  }

  void deliver(std::int64_t id, std::shared_ptr<const std::string> frame) override {
    asio::post(_ws.get_executor(), [self = shared_from_this(), id, frame = std::move(frame)]() mutable {
      // Until the backlog is complete its pages pick up every committed envelope themselves.
      if (!self->_backlogDone || id <= self->_cursor) return;
      self->_cursor = id;
      self->enqueue(std::move(frame));
    });
  }

  void shutdown() override {
    asio::post(_ws.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  asio::awaitable<void> sendBacklog() {
    while (!_closed) {
      auto page = _api.store().pending(_mailbox, _cursor, kBacklogPageEnvelopes, kBacklogPageBytes);
      if (!page) {
        finish();
        co_return;
      }
      if (page->empty()) break;
      _cursor = page->back().id;
      // Temporaries stay out of co_await expressions: GCC 12 may destroy them twice.
      const std::string frame = envelopesFrame(*page);
      page.reset();
      BudgetHold hold(_budget);
      // Over the budget the socket closes; the client comes back after its back-off.
      if (!hold.take(static_cast<std::int64_t>(frame.size())) || !co_await write(frame)) {
        finish();
        co_return;
      }
    }
    _backlogDone = true;
  }

  asio::awaitable<bool> write(const std::string& frame) {
    // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
    auto writing = _outbox.write(frame, stuck());
    const bool sent = co_await std::move(writing);
    co_return sent && !_closed;
  }

  asio::awaitable<void> writeLoop() { return _outbox.run(&_closed, stuck()); }

  // Ends the socket when a write is stuck, if the session still exists then.
  std::function<void()> stuck() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish();
    };
  }

  // The next frame is read only once the previous one is handled: an acknowledgement is committed
  // before another one is taken, so the socket's peer feels the writer's pace.
  static asio::awaitable<void> readLoop(std::shared_ptr<PushSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->_ws.async_read(buffer, kTuple);
      if (ec) break;
      if (!self->_ws.got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text == "ping") {
        self->enqueue(std::make_shared<const std::string>("pong"));
        continue;
      }
      // Other frames are not for the relay; they are ignored, as clients ignore unknown ones, and
      // so is an acknowledgement of more ids than a fetch hands out.
      auto ids = Api::parseAckIds(text, /*frameType=*/"ack");
      if (!ids || ids->empty() || ids->size() > Api::kMaxAckIds) continue;
      // Not stored (the relay is busy): closing makes the client come back and get the
      // envelopes, and acknowledge them, again.
      const bool stored = co_await self->_api.acknowledge(self->_mailbox, std::move(*ids));
      if (!stored || self->_closed) break;
    }
    self->finish();
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (_closed) return;
    if (!_outbox.push(std::move(frame))) finish();
  }

  // Runs once: leaves the hub (so presence turns false at once) and drops the connection.
  void finish() {
    if (_closed) return;
    _closed = true;
    _api.hub().remove(_mailbox, this);
    _outbox.stop();
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> _ws;
  const std::shared_ptr<Shared> _shared;
  Api& _api;
  Budget& _budget;
  const std::string _mailbox;
  const std::optional<std::string> _presenceHash;
  FrameOutbox _outbox;
  std::int64_t _cursor = 0;
  bool _backlogDone = false;
  bool _closed = false;
};

// Events allowed over time: `burst` at once, then `perSecond`.
class EventRate {
 public:
  EventRate(double burst, double perSecond) : _burst(burst), _perSecond(perSecond), _tokens(burst) {}

  bool take() {
    const auto now = std::chrono::steady_clock::now();
    _tokens = std::min(_burst, _tokens + std::chrono::duration<double>(now - _updated).count() * _perSecond);
    _updated = now;
    if (_tokens < 1.0) return false;
    _tokens -= 1.0;
    return true;
  }

 private:
  const double _burst;
  const double _perSecond;
  double _tokens;
  std::chrono::steady_clock::time_point _updated = std::chrono::steady_clock::now();
};

std::string_view refusalText(VoiceRooms::JoinResult result) {
  switch (result) {
    // Clients stop trying a room whose refusal says it is full ("cheia").
    case VoiceRooms::JoinResult::full: return "sala cheia (máximo de 8 participantes)";
    case VoiceRooms::JoinResult::tooManyWatchers: return "observadores demais nesta sala";
    case VoiceRooms::JoinResult::tooManyFromAddress: return "conexões de sala demais deste endereço";
    case VoiceRooms::JoinResult::joined: break;
  }
  return "recusado";
}

class RoomSession final : public RoomMember, public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(beast::tcp_stream stream, std::shared_ptr<Shared> shared, std::string roomId, bool watch,
              std::string address)
      : _ws(std::move(stream)),
        _shared(std::move(shared)),
        _rooms(_shared->api.rooms()),
        _budget(_shared->budget),
        _roomId(std::move(roomId)),
        _address(std::move(address)),
        _watch(watch),
        _outbox(_ws, _budget, kMaxRoomQueuedBytes) {}

  asio::awaitable<void> run(http::request<http::empty_body> request) {
    auto self = shared_from_this();
    beast::get_lowest_layer(_ws).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // Clients ping every 30 s; a socket silent for longer than a few of those has gone.
    timeouts.idle_timeout = std::chrono::seconds(_shared->api.options().roomIdleSeconds);
    timeouts.keep_alive_pings = false;
    _ws.set_option(timeouts);
    _ws.read_message_max(kMaxRoomFrameBytes);
    _ws.auto_fragment(false);
    auto [ec] = co_await _ws.async_accept(request, kTuple);
    if (ec) co_return;

    const auto joined = _rooms.join(_roomId, _address, _watch, self, _seat);
    if (joined != VoiceRooms::JoinResult::joined) {
      co_await refuse(refusalText(joined));
      co_return;
    }
    _joined = true;
    asio::co_spawn(_ws.get_executor(), readLoop(self), asio::detached);
    co_await writeLoop();
    finish();
  }

  void send(std::shared_ptr<const std::string> frame) override {
    asio::post(_ws.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(std::move(frame));
    });
  }

  void shutdown() override {
    asio::post(_ws.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  // Tells the client why, then closes.
  asio::awaitable<void> refuse(std::string_view reason) {
    std::string frame = "{\"t\":\"error\",\"error\":";
    appendJsonString(frame, reason);
    frame.push_back('}');
    if (co_await write(frame)) {
      co_await _ws.async_close(websocket::close_code::try_again_later, kTuple);
    }
    finish();
  }

  asio::awaitable<bool> write(const std::string& frame) {
    // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
    auto writing = _outbox.write(frame, stuck());
    const bool sent = co_await std::move(writing);
    co_return sent && !_closed;
  }

  asio::awaitable<void> writeLoop() { return _outbox.run(&_closed, stuck()); }

  // Ends the socket when a write is stuck, if the session still exists then.
  std::function<void()> stuck() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish();
    };
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<RoomSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->_ws.async_read(buffer, kTuple);
      // Past its frame rate a socket is closed: its client reconnects and announces itself again.
      if (ec || self->_closed || !self->_frames.take()) break;
      if (!self->_ws.got_text()) {
        buffer.consume(buffer.size());
        continue;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text == "ping") {
        self->enqueue(std::make_shared<const std::string>("pong"));
        continue;
      }
      if (!self->handle(text)) break;
    }
    self->finish();
  }

  // One client frame; false when the socket must close. Frames the relay does not know, and what
  // a watch-only socket may not say, are ignored as clients ignore unknown frames.
  bool handle(const std::string& text) {
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || _watch) return true;
    const auto t = doc.find("t");
    if (t == doc.end() || !t->is_string()) return true;
    const auto& type = t->get_ref<const std::string&>();
    if (type == "hello") {
      const auto b = doc.find("b");
      if (b == doc.end() || !b->is_string()) return true;
      if (!_hellos.take()) return false;
      (void)_rooms.hello(_seat, b->get_ref<const std::string&>());
    } else if (type == "sig") {
      const auto to = doc.find("to");
      const auto d = doc.find("d");
      if (to == doc.end() || !to->is_string() || d == doc.end() || !d->is_string()) return true;
      (void)_rooms.signal(_seat, to->get_ref<const std::string&>(), d->get_ref<const std::string&>());
    }
    return true;
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (_closed) return;
    if (!_outbox.push(std::move(frame))) finish();
  }

  // Runs once: leaves the room (so the others hear of it at once) and drops the connection.
  void finish() {
    if (_closed) return;
    _closed = true;
    if (_joined) _rooms.leave(_seat);
    _outbox.stop();
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> _ws;
  const std::shared_ptr<Shared> _shared;
  VoiceRooms& _rooms;
  Budget& _budget;
  const std::string _roomId;
  const std::string _address;
  const bool _watch;
  VoiceRooms::Seat _seat;
  FrameOutbox _outbox;
  EventRate _frames{kRoomFrameBurst, kRoomFramesPerSecond};
  EventRate _hellos{kHelloBurst, kHellosPerSecond};
  bool _joined = false;
  bool _closed = false;
};

asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, Response r, unsigned version,
                                    bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::content_type, r.contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(r.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && keepAlive;
}

// After refusing a request whose body was not read: closing at once would make the kernel reset
// the connection while the client is still sending, and the client would see a network error
// (and retry) instead of the answer. Drain what follows for a bounded time and volume first.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream,
                                     std::chrono::steady_clock::duration linger = kLingerTime) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger);
  std::vector<char> sink(64 * 1024);
  std::uint64_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

// The client's address for one request: the peer's own, or for a trusted proxy the last entry of
// the X-Forwarded-For it sends (the one the proxy itself appended).
std::string clientAddress(const http::request<http::empty_body>& req, const std::string& peer, bool trusted) {
  if (!trusted) return peer;
  std::string_view last;
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) last = it->value();
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return normaliseAddress(last).value_or(peer);
}

bool isMessageError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<void> httpSession(beast::tcp_stream stream, std::shared_ptr<Shared> sharedPtr, std::string peer,
                                  [[maybe_unused]] std::unique_ptr<ConnectionSlot> slot) {
  Shared& shared = *sharedPtr;
  Api& api = shared.api;
  const bool trusted = shared.trusted.count(peer) > 0;
  beast::flat_buffer buffer;

  for (;;) {
    http::request_parser<http::empty_body> head;
    head.header_limit(kHeaderLimit);
    head.body_limit(boost::none);  // each route checks the declared size itself
    stream.expires_after(kHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, head, kTuple);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      const bool tooLarge = ec == http::error::header_limit;
      Response refusal = Api::error(tooLarge ? 431 : 400, "requisição HTTP inválida");
      co_await writeResponse(stream, std::move(refusal), 11, false);
      break;
    }

    const auto& req = head.get();
    const unsigned version = req.version();
    // A coding after "chunked", or none, leaves the body's end unknown: whatever is read as the
    // next request could be the rest of this one.
    if (req.find(http::field::transfer_encoding) != req.end() && !head.chunked()) {
      co_await writeResponse(stream, Api::error(400, "Transfer-Encoding não suportado"), version, false);
      co_await lingeringClose(stream);
      co_return;
    }
    RequestHead rh;
    rh.method = req.method_string();
    rh.target = req.target();
    if (const auto it = req.find("X-Brindamel-Token"); it != req.end()) rh.depositToken = it->value();
    if (const auto len = head.content_length()) rh.contentLength = *len;
    rh.chunked = head.chunked();
    rh.websocketUpgrade = websocket::is_upgrade(req);
    rh.clientAddress = clientAddress(req, peer, trusted);
    const bool hasBody = rh.chunked || (rh.contentLength && *rh.contentLength > 0);

    Plan plan = api.plan(rh);
    if (plan.action == Plan::Action::upgrade) {
      auto session = std::make_shared<PushSession>(std::move(stream), sharedPtr, std::move(plan.mailbox),
                                                   std::move(plan.presenceHash));
      auto upgrade = head.release();
      co_await session->run(std::move(upgrade));
      co_return;
    }
    if (plan.action == Plan::Action::room) {
      auto session = std::make_shared<RoomSession>(std::move(stream), sharedPtr, std::move(plan.roomId), plan.watch,
                                                   std::move(plan.clientAddress));
      auto upgrade = head.release();
      co_await session->run(std::move(upgrade));
      co_return;
    }

    bool keepAlive = req.keep_alive();
    if (plan.action == Plan::Action::respond) {
      BudgetHold answer(shared.budget);
      if (!answer.take(static_cast<std::int64_t>(plan.response.body.size()))) {
        plan.response = Api::error(503, "relay ocupado; tente mais tarde");
      }
      // An unread body would be taken for the next request: answer, then close.
      const bool more = co_await writeResponse(stream, std::move(plan.response), version, keepAlive && !hasBody);
      answer.release();
      if (hasBody) {
        co_await lingeringClose(stream);
        co_return;
      }
      if (!more) break;
      continue;
    }

    BudgetHold body(shared.budget);
    const auto declared = static_cast<std::int64_t>(std::min<std::uint64_t>(
        rh.contentLength.value_or(plan.bodyLimit), plan.bodyLimit + 1));
    if (!body.take(declared)) {
      co_await writeResponse(stream, Api::error(503, "relay ocupado; tente mais tarde"), version, false);
      co_await lingeringClose(stream);
      co_return;
    }
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, version};
      stream.expires_after(kWriteTimeout);
      auto [cec, cn] = co_await http::async_write(stream, proceed, kTuple);
      if (cec) break;
    }
    http::request_parser<http::string_body> full(std::move(head));
    full.body_limit(plan.bodyLimit);
    stream.expires_after(kBodyTimeout);
    auto [bec, bn] = co_await http::async_read(stream, buffer, full, kTuple);
    if (bec == http::error::body_limit) {
      Response refusal = Api::error(413, "corpo grande demais");
      co_await writeResponse(stream, std::move(refusal), version, false);
      co_await lingeringClose(stream);
      co_return;
    }
    if (bec && isMessageError(bec)) {
      co_await writeResponse(stream, Api::error(400, "corpo HTTP inválido"), version, false);
      co_await lingeringClose(stream);
      co_return;
    }
    if (bec) break;
    stream.expires_never();
    keepAlive = full.get().keep_alive();
    Response response = co_await api.complete(std::move(plan), std::move(full.get().body()));
    body.release();
    if (!co_await writeResponse(stream, std::move(response), version, keepAlive)) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Past its address's connection cap a client is told so and let go.
asio::awaitable<void> refuseConnection(beast::tcp_stream stream) {
  co_await writeResponse(stream, Api::error(503, "conexões demais deste endereço"), 11, false);
  co_await lingeringClose(stream, kRefusalLinger);
}

}  // namespace

struct Server::Impl {
  Impl(const std::vector<asio::io_context*>& l, Api& a)
      : loops(l), api(a), shared(std::make_shared<Shared>(a, a.options())), acceptor(*l.front()) {}

  // A slot for a new connection from `address`; nullptr when the address has its fill already.
  std::unique_ptr<ConnectionSlot> slotFor(const std::string& address) {
    if (shared->trusted.count(address) > 0) return std::make_unique<ConnectionSlot>(shared, std::string());
    std::lock_guard lock(shared->connectionsMutex);
    auto& open = shared->connections[address];
    if (open >= api.options().maxConnectionsPerAddress) return nullptr;
    ++open;
    return std::make_unique<ConnectionSlot>(shared, address);
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(*loops.front());
    std::size_t next = 0;
    while (acceptor.is_open()) {
      auto& loop = *loops[next++ % loops.size()];
      auto [ec, socket] = co_await acceptor.async_accept(loop.get_executor(), kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        // Out of descriptors, usually: wait for sockets to close instead of spinning.
        std::fprintf(stderr, "[Relay] Falha ao aceitar conexão: %s\n", ec.message().c_str());
        pause.expires_after(100ms);
        co_await pause.async_wait(kTuple);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      const auto remote = socket.remote_endpoint(ec);
      if (ec) continue;  // already gone
      std::string peer = normaliseAddress(remote.address().to_string()).value_or(std::string());
      auto ex = socket.get_executor();
      auto slot = slotFor(peer);
      if (!slot) {
        asio::co_spawn(ex, refuseConnection(beast::tcp_stream(std::move(socket))), logException);
        continue;
      }
      asio::co_spawn(ex, httpSession(beast::tcp_stream(std::move(socket)), shared, std::move(peer), std::move(slot)),
                     logException);
    }
  }

  std::vector<asio::io_context*> loops;
  Api& api;
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
};

Server::Server(const std::vector<asio::io_context*>& loops, Api& api)
    : _impl(std::make_unique<Impl>(loops, api)) {}

Server::~Server() = default;

bool Server::listen(const std::string& host, std::uint16_t port, std::string& bound) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  tcp::endpoint endpoint;
  if (ec) {
    tcp::resolver resolver(*_impl->loops.front());
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      bound = "endereço desconhecido: " + host;
      return false;
    }
    endpoint = results.begin()->endpoint();
  } else {
    endpoint = tcp::endpoint(address, port);
  }
  auto& acceptor = _impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    bound = ec.message();
    return false;
  }
  const auto local = acceptor.local_endpoint(ec);
  if (ec) {
    bound = ec.message();
    return false;
  }
  const auto text = local.address().to_string();
  bound = (local.address().is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(local.port());
  return true;
}

void Server::start() {
  asio::co_spawn(*_impl->loops.front(), _impl->acceptLoop(), logException);
}

void Server::stop() {
  asio::post(*_impl->loops.front(), [impl = _impl.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->api.hub().shutdownAll();
    impl->api.rooms().shutdownAll();
  });
}

}  // namespace brindamel::relay
