/*
 * Turns a request head into a Plan and, where a body is needed, a Plan plus its body into a
 * Response. plan() splits the target, picks a handler by path and refuses what it can while only
 * the head is known. Reads, presence queries and TURN requests are answered right there; deposits,
 * acknowledgements, blob parts and the two socket kinds come back as an action for the caller to
 * carry out. complete() takes that same Plan with the body, hands the store a WriteOp and
 * suspends. The store's callback then passes the result through a CompletionQueue, which resumes
 * the coroutine on its own event loop.
 */
#include "api.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth.h"
#include "text.h"

namespace brindamel::relay {

namespace asio = boost::asio;

namespace {

// Counts in both directions, since checkMailboxAuth compares the distance between ts and the
// relay's clock: a ts exactly 300,000 ms off still passes, 300,001 ms is stale.
constexpr std::int64_t kAuthWindowMs = 5 * 60 * 1000;
// A blob part holds 1 MiB of plaintext, about 1.4 MB once sealed and encoded; anything much
// larger is not a part a client would send, and each one is held in memory while it is stored.
constexpr std::uint64_t kMaxBlobPartBytes = 2 * 1024 * 1024;
// A thousand ids of twenty digits with their quotes and commas, and room to spare.
constexpr std::uint64_t kMaxAckBodyBytes = 64 * 1024;
// One fetch answer stays small enough for the client's 15 s time-out, and a page a slow client
// keeps the relay holding costs little; the rest follows on the next fetch, after the client
// acknowledged these.
constexpr std::size_t kFetchMaxEnvelopes = Api::kMaxAckIds;
constexpr std::size_t kFetchMaxBytes = 4 * 1024 * 1024;

// The action stays at its default, respond, which tells the caller that the answer is already in
// the plan.
Plan respond(Response r) {
  Plan p;
  p.response = std::move(r);
  return p;
}

Plan fail(int status, std::string_view message) { return respond(Api::error(status, message)); }

// Completions from the writer thread for one event loop. A batch commit finishes many requests at
// once; waking the loop once for all of them, instead of once each, keeps the writer from spending
// its time on cross-thread wakeups.
class CompletionQueue final : public asio::execution_context::service {
 public:
  // Asio finds a service by this static member, so use_service creates one queue per context and
  // returns that same queue afterwards.
  static inline asio::execution_context::id id;

  // The downcast is valid only for an io_context, so submitAsync may be awaited only by coroutines
  // that run on one.
  explicit CompletionQueue(asio::execution_context& context)
      : asio::execution_context::service(context), _loop(static_cast<asio::io_context&>(context)) {}

  // Callable from another thread than the loop's. Only the call that finds no drain pending posts
  // one: of three completions added before the loop gets to run, the first posts and the other two
  // are merely appended.
  void add(std::function<void()> completion) {
    bool wake;
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(completion));
      wake = !_scheduled;
      _scheduled = true;
    }
    // Posted after the lock is released, so the loop does not wake only to wait for the mutex.
    if (wake) asio::post(_loop, [this] { _drain(); });
  }

 private:
  // Asio calls this while the context is being torn down. Completions still queued are dropped
  // without being run, because their handlers must not outlive the context.
  void shutdown() override {
    std::lock_guard lock(_mutex);
    _items.clear();
  }

  // Swapping the batch out lets the completions run without the lock; one that leads to another
  // add() would otherwise deadlock on the non-recursive mutex. _scheduled is cleared in the same
  // locked block as the swap, so an item added afterwards posts a new drain and none is left
  // stranded.
  void _drain() {
    std::vector<std::function<void()>> items;
    {
      std::lock_guard lock(_mutex);
      items.swap(_items);
      _scheduled = false;
    }
    for (auto& item : items) item();
  }

  asio::io_context& _loop;
  std::mutex _mutex;
  std::vector<std::function<void()>> _items;
  // True from the decision to post a drain until that drain has taken the items; guarded by
  // _mutex.
  bool _scheduled = false;
};

// Resumes the awaiting coroutine on its own event loop once the writer thread has committed.
template <class Token>
auto submitAsync(Store& store, WriteOp op, Token&& token) {
  // The operation travels as an argument, not as a reference to the parameter, because with
  // use_awaitable the initiation may run after submitAsync has returned. The store is captured by
  // reference and has to outlive the wait.
  return asio::async_initiate<Token, void(WriteResult)>(
      [&store](auto handler, WriteOp op) {
        // The handler's associated executor is that of the awaiting coroutine, so its context
        // leads to the queue of the right loop.
        auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
        auto& queue = asio::use_service<CompletionQueue>(context);
        // A coroutine's handler can be moved but not copied, while the std::function that add()
        // takes needs a copyable target; sharing the handler solves that.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Holds the queue by reference, so the store must not call back once the context is gone.
        store.submit(std::move(op), [&queue, shared](WriteResult r) {
          queue.add([shared, r = std::move(r)]() mutable { (*shared)(std::move(r)); });
        });
      },
      token, std::move(op));
}

// Returns nullopt when the caller has proved ownership of the mailbox. An absent parameter is
// passed on as empty text, which checkMailboxAuth reports as missing.
std::optional<Response> authFailure(std::string_view mailbox, const Query& q) {
  const auto result = checkMailboxAuth(mailbox, q.get("pub").value_or(""), q.get("ts").value_or(""),
                                       q.get("sig").value_or(""), nowMs(), kAuthWindowMs);
  switch (result) {
    case AuthResult::ok: return std::nullopt;
    case AuthResult::missing: return Api::error(401, "faltam pub, ts ou sig");
    case AuthResult::malformed: return Api::error(401, "pub, ts ou sig malformados");
    case AuthResult::wrongMailbox: return Api::error(401, "a chave não é dona desta caixa");
    case AuthResult::stale: return Api::error(401, "horário fora da janela aceita");
    case AuthResult::badSignature: return Api::error(401, "assinatura inválida");
  }
  return Api::error(401, "assinatura inválida");
}

}  // namespace

Api::Api(const Options& options, Store& store, Hub& hub, VoiceRooms& rooms, const TurnCredentials* turn)
    : _options(options), _store(store), _hub(hub), _rooms(rooms), _turn(turn) {
  // Serialized once, so /v2/info only copies a string. A braced list whose elements are all pairs
  // starting with a text becomes a JSON object, as for limits; features holds a bare text and so
  // becomes the array ["blob"].
  nlohmann::ordered_json info = {
      {"service", "brindamel-relay"},
      {"protocol", 2},
      {"version", "0.1.0"},
      {"implementation", "brindamel-relay"},
      {"deposit_token_required", !options.depositToken.empty()},
      {"features", {"blob"}},
      {"limits", {{"max_envelope_bytes", options.maxEnvelopeBytes}}},
      {"blob",
       {{"available", true},
        {"max_blob_bytes", options.maxBlobBytes},
        {"max_chunks", options.maxBlobParts}}},
  };
  _info = info.dump();
}

// No quotes are written around the message here, because appendJsonString supplies them along with
// the escaping.
Response Api::error(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.body = "{\"error\":";
  appendJsonString(r.body, message);
  r.body += "}";
  return r;
}

// An empty configured token opens deposits and blob uploads to everyone; otherwise a request
// without the header is refused.
bool Api::_tokenAccepted(const RequestHead& head) const {
  if (_options.depositToken.empty()) return true;
  if (!head.depositToken) return false;
  // Hashing first keeps the comparison's time independent of where the texts differ and of
  // the token's length.
  return constantTimeEquals(sha256Hex(*head.depositToken), sha256Hex(_options.depositToken));
}

Plan Api::plan(const RequestHead& head) {
  const auto [path, query] = splitTarget(head.target);
  if (path == "/v2/info") {
    if (head.method != "GET") return fail(405, "método não permitido");
    return respond({200, _info});
  }

  if (path.empty() || path.front() != '/') return fail(404, "caminho desconhecido");
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  // "/v2/mailbox/ID/ack" becomes v2, mailbox, ID, ack. Empty segments are kept, and the count is
  // checked inside the loop, so a target made of thousands of slashes stops at its fifth segment.
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (segments.size() > 4) return fail(404, "caminho desconhecido");
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (segments.size() < 3 || segments[0] != "v2") return fail(404, "caminho desconhecido");
  // "/v2/mailbox/ID/" has an empty fourth segment. It must be refused here, since _mailbox takes
  // an empty action for a fetch.
  if (segments.size() == 4 && segments[3].empty()) return fail(404, "caminho desconhecido");

  if (segments[1] == "mailbox") {
    return _mailbox(head, segments[2], segments.size() == 4 ? segments[3] : std::string_view{}, query);
  }
  if (segments[1] == "blob" && segments.size() == 4) {
    return _blob(head, segments[2], segments[3], query);
  }
  if (segments[1] == "voice" && segments.size() == 4 && segments[3] == "ws") {
    return _room(head, segments[2], query);
  }
  if (segments[1] == "media" && segments.size() == 3 && segments[2] == "turn") {
    return _turnRequest(head);
  }
  return fail(404, "caminho desconhecido");
}

Plan Api::_mailbox(const RequestHead& head, std::string_view mailbox, std::string_view action,
                   std::string_view queryText) {
  const bool fetch = action.empty();
  if (!fetch && action != "deposit" && action != "ack" && action != "presence" && action != "ws") {
    return fail(404, "caminho desconhecido");
  }
  const std::string_view wantedMethod = (action == "deposit" || action == "ack") ? "POST" : "GET";
  if (head.method != wantedMethod) return fail(405, "método não permitido");
  if (!isLowerHex64(mailbox)) return fail(400, "id de caixa inválido (64 hex minúsculos)");
  const auto q = Query::parse(queryText);
  if (!q) return fail(400, "parâmetro repetido na consulta");

  if (action == "deposit") {
    if (!_tokenAccepted(head)) return fail(403, "token de depósito ausente ou errado");
    std::int64_t ttl = _options.maxEnvelopeTtlSeconds;
    if (const auto t = q->get("ttl")) {
      const auto v = parseNonNegative(*t);
      if (!v || *v < 1) return fail(400, "ttl deve ser um inteiro positivo de segundos");
      // A ttl above the maximum is shortened, not refused: with a maximum of 3600, asking for 7200
      // gives 3600. Without a ttl the maximum applies.
      ttl = std::min(*v, _options.maxEnvelopeTtlSeconds);
    }
    const auto limit = static_cast<std::uint64_t>(_options.maxEnvelopeBytes);
    if (head.contentLength && *head.contentLength > limit) return fail(413, "envelope grande demais");
    // Catches only a request that announces no body at all. A Content-Length of 0, or a chunked
    // body that turns out empty, is refused in complete(). A chunked body declares no size, so for
    // it only bodyLimit sets a bound.
    if (!head.contentLength && !head.chunked) return fail(400, "envelope vazio");
    Plan p;
    p.action = Plan::Action::deposit;
    p.mailbox = std::string(mailbox);
    p.ttlSeconds = ttl;
    p.bodyLimit = limit;
    return p;
  }

  if (action == "presence") {
    const auto t = q->get("t");
    if (!t || !isLowerHex64(*t)) return fail(400, "t deve ter 64 hex minúsculos");
    // The hub is asked for the SHA-256 of the 32 bytes that t encodes, not for t itself; ph on the
    // push socket has that same 64-digit form. The dereference relies on the isLowerHex64 check
    // above.
    const bool online = _hub.online(std::string(mailbox), sha256Hex(*decodeHex(*t)));
    return respond({200, online ? "{\"online\":true}" : "{\"online\":false}"});
  }

  // Fetch, ack and the push socket need the owner's signature. Deposit and presence must return
  // before this point, because their callers are not expected to hold the mailbox's key.
  if (auto denied = authFailure(mailbox, *q)) return respond(std::move(*denied));

  if (fetch) {
    const auto envelopes = _store.pending(std::string(mailbox), 0, kFetchMaxEnvelopes, kFetchMaxBytes);
    // An absent result means the read failed; the client gets 503 and cannot mistake the failure
    // for an empty mailbox.
    if (!envelopes) return fail(503, "armazenamento indisponível");
    return respond({200, envelopesJson(*envelopes)});
  }

  if (action == "ack") {
    // Unlike a deposit, an ack that announces no body is let through; in complete() the empty text
    // fails to parse and gets a 400.
    if (head.contentLength && *head.contentLength > kMaxAckBodyBytes) return fail(413, "lista grande demais");
    Plan p;
    p.action = Plan::Action::ack;
    p.mailbox = std::string(mailbox);
    p.bodyLimit = kMaxAckBodyBytes;
    return p;
  }

  // The push socket.
  if (!head.websocketUpgrade) return fail(426, "use WebSocket");
  Plan p;
  p.action = Plan::Action::upgrade;
  p.mailbox = std::string(mailbox);
  const auto presence = q->get("presence");
  const auto ph = q->get("ph");
  if (ph && !isLowerHex64(*ph)) return fail(400, "ph deve ter 64 hex minúsculos");
  // ph alone makes the socket visible; no ph, or ph with presence=0, leaves it invisible. Another
  // presence value, such as 1, changes nothing.
  if (ph && !(presence && *presence == "0")) p.presenceHash = std::string(*ph);
  return p;
}

Plan Api::_room(const RequestHead& head, std::string_view roomId, std::string_view query) {
  if (head.method != "GET") return fail(405, "método não permitido");
  if (!isLowerHex64(roomId)) return fail(400, "id de sala inválido (64 hex minúsculos)");
  // The one thing a room socket may ask for; anything else is a client this relay does not know.
  if (!query.empty() && query != "watch=1") return fail(400, "consulta inválida (só watch=1)");
  if (!head.websocketUpgrade) return fail(426, "use WebSocket");
  Plan p;
  p.action = Plan::Action::room;
  p.roomId = std::string(roomId);
  // Only an empty query or watch=1 gets this far, so not being empty is enough.
  p.watch = !query.empty();
  p.clientAddress = head.clientAddress;
  return p;
}

// Anyone may ask, with nothing to show: the credentials are short-lived, the TURN server refuses
// to relay to internal addresses, and each address gets a bounded number of them.
Plan Api::_turnRequest(const RequestHead& head) {
  // Checked before the method, so that a relay without TURN answers as it does for an unknown
  // path.
  if (!_turn) return fail(404, "caminho desconhecido");
  if (head.method != "POST") return fail(405, "método não permitido");
  // Taken after the method check, so a wrong method uses up no request. An address may ask 20
  // times at once; the 21st gets 429, and 10 seconds later one more is allowed.
  if (!_turnRate.take(head.clientAddress)) return fail(429, "pedidos demais; tente mais tarde");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return respond({200, _turn->issue(now)});
}

Plan Api::_blob(const RequestHead& head, std::string_view blobId, std::string_view indexText,
                std::string_view queryText) {
  if (head.method != "GET" && head.method != "PUT") return fail(405, "método não permitido");
  if (!isLowerHex64(blobId)) return fail(400, "id de arquivo inválido (64 hex minúsculos)");
  const auto index = parseNonNegative(indexText);
  if (!index) return fail(400, "índice de parte inválido");

  if (head.method == "GET") {
    std::string data;
    // Each case returns. An outcome without a case would fall through to the upload checks below,
    // so a new BlobRead value needs one here.
    switch (_store.blobPart(std::string(blobId), *index, data)) {
      case Store::BlobRead::found: {
        Response r{200, std::move(data), "application/octet-stream"};
        return respond(std::move(r));
      }
      case Store::BlobRead::missing: return fail(404, "arquivo não encontrado ou vencido");
      case Store::BlobRead::failed: return fail(503, "armazenamento indisponível");
    }
  }

  const auto q = Query::parse(queryText);
  if (!q) return fail(400, "parâmetro repetido na consulta");
  const auto parts = parseNonNegative(q->get("n").value_or(""));
  const auto size = parseNonNegative(q->get("size").value_or(""));
  if (!parts || *parts < 1) return fail(400, "n deve ser um inteiro positivo");
  if (!size) return fail(400, "size deve ser um inteiro");
  // Indexes start at zero: with n=3, parts 0, 1 and 2 are accepted.
  if (*index >= *parts) return fail(400, "índice fora do intervalo");
  if (!_tokenAccepted(head)) return fail(403, "token de depósito ausente ou errado");
  if (*parts > _options.maxBlobParts) return fail(413, "partes demais");
  if (*size > _options.maxBlobBytes) return fail(413, "arquivo grande demais");
  // One part may be no longer than the whole file: size=500 gives a limit of 500 bytes,
  // size=10000000 gives 2,097,152. Whether the parts together exceed size is for the store to
  // tell, which answers blobTooLarge.
  const std::uint64_t limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(*size), kMaxBlobPartBytes);
  if (head.contentLength && *head.contentLength > limit) return fail(413, "parte grande demais");
  if (!head.contentLength && !head.chunked) return fail(400, "parte vazia");
  Plan p;
  p.action = Plan::Action::blobPut;
  p.blobId = std::string(blobId);
  p.index = *index;
  p.parts = *parts;
  p.size = *size;
  p.bodyLimit = limit;
  p.clientAddress = head.clientAddress;
  return p;
}

std::optional<std::vector<std::int64_t>> Api::parseAckIds(std::string_view json,
                                                         std::optional<std::string_view> frameType) {
  // Broken JSON yields a discarded value, which is not an object, so it ends in nullopt like a
  // wrong top level.
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  if (frameType) {
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != *frameType) {
      return std::nullopt;
    }
  }
  const auto it = doc.find("ids");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::int64_t> ids;
  ids.reserve(it->size());
  for (const auto& id : *it) {
    // One id that is not a text rejects the whole document, whereas a text that is no number is
    // just skipped: ["7","abc","7","3"] gives 3, 7.
    if (!id.is_string()) return std::nullopt;
    if (const auto v = parseNonNegative(id.get_ref<const std::string&>())) ids.push_back(*v);
  }
  // A repeated id would only cost the writer another delete.
  std::sort(ids.begin(), ids.end());
  // unique removes only neighbouring repeats, which is why the sort has to come first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The same write as the ack in complete(), reduced to yes or no. Mailbox and ids are taken by
// value, because the coroutine suspends and the caller's own may be gone when it resumes.
asio::awaitable<bool> Api::acknowledge(std::string mailbox, std::vector<std::int64_t> ids) {
  if (ids.size() > kMaxAckIds) co_return false;
  WriteOp op = AckWrite{std::move(mailbox), std::move(ids)};
  auto r = co_await submitAsync(_store, std::move(op), asio::use_awaitable);
  co_return r.status == WriteStatus::ok;
}

asio::awaitable<Response> Api::complete(Plan plan, std::string body) {
  switch (plan.action) {
    case Plan::Action::deposit: {
      if (body.empty()) co_return error(400, "envelope vazio");
      if (!isValidUtf8(body)) co_return error(400, "o envelope não é UTF-8 válido");
      // Built outside the co_await: GCC 12 destroys aggregate temporaries in it twice.
      WriteOp op = DepositWrite{plan.mailbox, std::move(body), plan.ttlSeconds};
      auto r = co_await submitAsync(_store, std::move(op), asio::use_awaitable);
      switch (r.status) {
        // The id goes out as text, the form in which parseAckIds demands it back.
        case WriteStatus::ok: co_return Response{200, "{\"id\":\"" + std::to_string(r.envelope.id) + "\"}"};
        case WriteStatus::mailboxFull: co_return error(429, "caixa cheia; tente mais tarde");
        case WriteStatus::envelopesFull: co_return error(429, "espaço de envelopes cheio; tente mais tarde");
        // Failures without a text of their own, busy among them, share the 503 below.
        default: break;
      }
      co_return error(503, "armazenamento indisponível");
    }
    case Plan::Action::ack: {
      auto ids = parseAckIds(body);
      if (!ids) co_return error(400, "esperado {\"ids\":[…]} com textos");
      // Counted after repeats and skipped ids are gone: 1,200 entries naming 900 different ids
      // pass.
      if (ids->size() > kMaxAckIds) co_return error(413, "lista grande demais");
      WriteOp op = AckWrite{plan.mailbox, std::move(*ids)};
      auto r = co_await submitAsync(_store, std::move(op), asio::use_awaitable);
      if (r.status == WriteStatus::busy) co_return error(503, "relay ocupado; tente mais tarde");
      if (r.status != WriteStatus::ok) co_return error(503, "armazenamento indisponível");
      co_return Response{200, "{\"removed\":" + std::to_string(r.removed) + "}"};
    }
    case Plan::Action::blobPut: {
      if (body.empty()) co_return error(400, "parte vazia");
      WriteOp op = BlobPartWrite{plan.blobId, plan.index, plan.parts, plan.size, std::move(body),
                                 plan.clientAddress};
      auto r = co_await submitAsync(_store, std::move(op), asio::use_awaitable);
      switch (r.status) {
        case WriteStatus::ok: co_return Response{200, "{\"ok\":true}"};
        case WriteStatus::blobMismatch: co_return error(400, "n ou size diferem das outras partes");
        case WriteStatus::blobConflict: co_return error(409, "esta parte já foi enviada com outro conteúdo");
        case WriteStatus::blobTooLarge: co_return error(413, "as partes passam do tamanho declarado");
        case WriteStatus::storageFull: co_return error(507, "espaço de arquivos cheio");
        case WriteStatus::quotaReached: co_return error(429, "limite diário de arquivos atingido");
        case WriteStatus::busy: co_return error(503, "relay ocupado; tente mais tarde");
        default: break;
      }
      co_return error(503, "armazenamento indisponível");
    }
    // Listed by name instead of under a default, so a compiler's switch warning can point out a
    // new action that has no case.
    case Plan::Action::respond:
    case Plan::Action::upgrade:
    case Plan::Action::room: break;
  }
  // For an upgrade or a room this is the untouched default, an empty 200; carrying out those plans
  // is up to the caller.
  co_return std::move(plan.response);
}

}  // namespace brindamel::relay
