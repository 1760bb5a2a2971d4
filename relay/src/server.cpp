#include "server.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
// A socket whose reader falls this far behind is closed; it reconnects and gets the backlog.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr std::size_t kBacklogPageEnvelopes = 200;
constexpr std::size_t kBacklogPageBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = 10s;
constexpr std::uint64_t kLingerBytes = 64 * 1024 * 1024;

void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[Relay] Erro numa conexão: %s\n", ex.what());
  }
}

class PushSession final : public PushSink, public std::enable_shared_from_this<PushSession> {
 public:
  PushSession(beast::tcp_stream stream, Api& api, std::string mailbox,
              std::optional<std::string> presenceHash)
      : _ws(std::move(stream)),
        _api(api),
        _mailbox(std::move(mailbox)),
        _presenceHash(std::move(presenceHash)),
        _signal(_ws.get_executor()) {
    _signal.expires_at(asio::steady_timer::time_point::max());
  }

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
      _ws.text(true);
      // Temporaries stay out of co_await expressions: GCC 12 may destroy them twice.
      const std::string frame = envelopesFrame(*page);
      auto [ec, n] = co_await _ws.async_write(asio::buffer(frame), kTuple);
      if (ec) {
        finish();
        co_return;
      }
    }
    _backlogDone = true;
  }

  asio::awaitable<void> writeLoop() {
    while (!_closed) {
      if (_queue.empty()) {
        co_await _signal.async_wait(kTuple);
        continue;
      }
      auto frame = std::move(_queue.front());
      _queue.pop_front();
      _queuedBytes -= frame->size();
      _ws.text(true);
      auto [ec, n] = co_await _ws.async_write(asio::buffer(*frame), kTuple);
      if (ec) break;
    }
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<PushSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->_ws.async_read(buffer, kTuple);
      if (ec) break;
      if (self->_ws.got_text()) self->onText(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    }
    self->finish();
  }

  void onText(const std::string& text) {
    if (text == "ping") {
      enqueue(std::make_shared<const std::string>("pong"));
      return;
    }
    // Other frames are not for the relay; they are ignored, as clients ignore unknown ones.
    if (auto ids = Api::parseAckIds(text, /*frameType=*/"ack"); ids && !ids->empty()) {
      _api.store().submit(AckWrite{_mailbox, std::move(*ids)}, [](WriteResult) {});
    }
  }

  void enqueue(std::shared_ptr<const std::string> frame) {
    if (_closed) return;
    _queuedBytes += frame->size();
    _queue.push_back(std::move(frame));
    if (_queuedBytes > kMaxQueuedBytes) {
      finish();
      return;
    }
    _signal.cancel();
  }

  // Runs once: leaves the hub (so presence turns false at once) and drops the connection.
  void finish() {
    if (_closed) return;
    _closed = true;
    _api.hub().remove(_mailbox, this);
    _signal.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(_ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> _ws;
  Api& _api;
  const std::string _mailbox;
  const std::optional<std::string> _presenceHash;
  asio::steady_timer _signal;
  std::deque<std::shared_ptr<const std::string>> _queue;
  std::size_t _queuedBytes = 0;
  std::int64_t _cursor = 0;
  bool _backlogDone = false;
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
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && keepAlive;
}

// After refusing a request whose body was not read: closing at once would make the kernel reset
// the connection while the client is still sending, and the client would see a network error
// (and retry) instead of the answer. Drain what follows for a bounded time and volume first.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::vector<char> sink(64 * 1024);
  std::uint64_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> httpSession(beast::tcp_stream stream, Api& api) {
  beast::error_code addressError;
  const auto remote = stream.socket().remote_endpoint(addressError);
  const std::string client = addressError ? std::string() : remote.address().to_string();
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
    RequestHead rh;
    rh.method = req.method_string();
    rh.target = req.target();
    if (const auto it = req.find("X-Brindamel-Token"); it != req.end()) rh.depositToken = it->value();
    if (const auto len = head.content_length()) rh.contentLength = *len;
    rh.chunked = head.chunked();
    rh.websocketUpgrade = websocket::is_upgrade(req);
    rh.clientAddress = client;
    const bool hasBody = rh.chunked || (rh.contentLength && *rh.contentLength > 0);

    Plan plan = api.plan(rh);
    if (plan.action == Plan::Action::upgrade) {
      auto session = std::make_shared<PushSession>(std::move(stream), api, std::move(plan.mailbox),
                                                   std::move(plan.presenceHash));
      auto upgrade = head.release();
      co_await session->run(std::move(upgrade));
      co_return;
    }

    const unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    if (plan.action == Plan::Action::respond) {
      // An unread body would be taken for the next request: answer, then close.
      const bool more = co_await writeResponse(stream, std::move(plan.response), version, keepAlive && !hasBody);
      if (hasBody) {
        co_await lingeringClose(stream);
        co_return;
      }
      if (!more) break;
      continue;
    }

    if (beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, version};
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
    if (bec) break;
    stream.expires_never();
    keepAlive = full.get().keep_alive();
    Response response = co_await api.complete(std::move(plan), std::move(full.get().body()));
    if (!co_await writeResponse(stream, std::move(response), version, keepAlive)) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct Server::Impl {
  Impl(const std::vector<asio::io_context*>& l, Api& a) : loops(l), api(a), acceptor(*l.front()) {}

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
      auto ex = socket.get_executor();
      asio::co_spawn(ex, httpSession(beast::tcp_stream(std::move(socket)), api), logException);
    }
  }

  std::vector<asio::io_context*> loops;
  Api& api;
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
  });
}

}  // namespace brindamel::relay
