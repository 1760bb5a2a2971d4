/*
 * Keeps the open sockets of each mailbox and pushes new deposits to them from one thread of its
 * own. `publish` only queues; `_run` takes the queue, looks up the sockets, builds one frame per
 * deposit and delivers it. `_queueMutex` guards the queue and the stop flag, `_mutex` the socket
 * lists, and the two are not held together. Sinks are called with neither held. The JSON writers
 * at the end build both the fetch body and the push frame.
 */
#include "hub.h"

#include <algorithm>

namespace brindamel::relay {

Hub::Hub() : _thread([this] { _run(); }) {}

Hub::~Hub() { stop(); }

// A second call, such as the destructor's after an explicit stop, finds the thread already joined
// and skips the join. It must not be called from the hub's own thread, which cannot join itself.
void Hub::stop() {
  {
    std::lock_guard lock(_queueMutex);
    _stopping = true;
  }
  _queueWake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Hub::add(const std::string& mailbox, const std::shared_ptr<PushSink>& sink,
              std::optional<std::string> presenceHash) {
  std::vector<std::shared_ptr<PushSink>> evicted;
  {
    std::lock_guard lock(_mutex);
    auto& list = _byMailbox[mailbox];
    while (list.size() >= kMaxSocketsPerMailbox) {
      if (auto old = list.front().sink.lock()) evicted.push_back(std::move(old));
      list.erase(list.begin());
    }
    list.push_back({sink, sink.get(), std::move(presenceHash)});
  }
  // Called after the lock is released, because a sink that answers by calling `remove` would
  // otherwise deadlock.
  for (auto& s : evicted) s->shutdown();
}

// Compares the raw pointer, which is never dereferenced, so an entry is found even when its weak
// pointer has expired.
void Hub::remove(const std::string& mailbox, const PushSink* sink) {
  std::lock_guard lock(_mutex);
  auto it = _byMailbox.find(mailbox);
  if (it == _byMailbox.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return e.key == sink; }),
             list.end());
  if (list.empty()) _byMailbox.erase(it);
}

void Hub::publish(std::vector<std::shared_ptr<const Deposited>> deposits) {
  {
    std::lock_guard lock(_queueMutex);
    if (_stopping) return;
    if (_queue.empty()) {
      _queue = std::move(deposits);
    } else {
      _queue.insert(_queue.end(), std::make_move_iterator(deposits.begin()),
                    std::make_move_iterator(deposits.end()));
    }
  }
  _queueWake.notify_one();
}

void Hub::_run() {
  std::vector<std::shared_ptr<const Deposited>> work;
  std::vector<std::shared_ptr<PushSink>> sinks;
  for (;;) {
    {
      std::unique_lock lock(_queueMutex);
      _queueWake.wait(lock, [this] { return _stopping || !_queue.empty(); });
      // Stopping wins over a filled queue: deposits still waiting are not pushed.
      if (_stopping) return;
      work.swap(_queue);
    }
    for (const auto& d : work) {
      sinks.clear();
      {
        std::lock_guard lock(_mutex);
        auto it = _byMailbox.find(d->mailbox);
        if (it == _byMailbox.end()) continue;
        for (const auto& e : it->second) {
          if (auto s = e.sink.lock()) sinks.push_back(std::move(s));
        }
      }
      if (sinks.empty()) continue;
      // Built once, and only if a socket is open; the sinks share the same string.
      auto frame = std::make_shared<const std::string>(envelopesFrame({d->envelope}));
      for (auto& s : sinks) s->deliver(d->envelope.id, frame);
    }
    work.clear();
    // Without this the strong references would keep closed sockets alive until the next deposit.
    sinks.clear();
  }
}

bool Hub::online(const std::string& mailbox, const std::string& presenceHash) const {
  std::lock_guard lock(_mutex);
  auto it = _byMailbox.find(mailbox);
  if (it == _byMailbox.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const Entry& e) { return e.presenceHash == presenceHash; });
}

void Hub::shutdownAll() {
  std::vector<std::shared_ptr<PushSink>> sinks;
  {
    std::lock_guard lock(_mutex);
    for (const auto& [mailbox, list] : _byMailbox) {
      for (const auto& e : list) {
        if (auto s = e.sink.lock()) sinks.push_back(std::move(s));
      }
    }
  }
  for (auto& s : sinks) s->shutdown();
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0x0f]);
      }
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

namespace {

// Expects the caller to have opened the object and closes it itself. Ids are written as strings,
// since readers that use doubles lose precision above 2^53.
void appendEnvelopes(std::string& out, const std::vector<StoredEnvelope>& envelopes) {
  out += "\"envelopes\":[";
  bool first = true;
  for (const auto& e : envelopes) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"id\":";
    appendJsonString(out, std::to_string(e.id));
    out += ",\"payload\":";
    appendJsonString(out, e.payload);
    out += ",\"created_at\":";
    out += std::to_string(e.createdAtMs);
    out.push_back('}');
  }
  out += "]}";
}

// Only a reservation: one 100-byte payload gives 64 + 100 + 64 = 228, and escaping may still grow
// the string.
std::size_t estimate(const std::vector<StoredEnvelope>& envelopes) {
  std::size_t n = 64;
  for (const auto& e : envelopes) n += e.payload.size() + 64;
  return n;
}

}  // namespace

std::string envelopesJson(const std::vector<StoredEnvelope>& envelopes) {
  std::string out;
  out.reserve(estimate(envelopes));
  out += "{";
  appendEnvelopes(out, envelopes);
  return out;
}

std::string envelopesFrame(const std::vector<StoredEnvelope>& envelopes) {
  std::string out;
  out.reserve(estimate(envelopes));
  out += "{\"type\":\"envelopes\",";
  appendEnvelopes(out, envelopes);
  return out;
}

}  // namespace brindamel::relay
