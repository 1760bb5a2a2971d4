// The relay's HTTP API, independent of the HTTP library: a request's head is checked first (path,
// query, signature, token, declared size), so that nothing unauthenticated or oversized is ever
// read; only then is its body read and the request completed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "address_rate.h"
#include "hub.h"
#include "options.h"
#include "store.h"
#include "turn_credentials.h"
#include "voice_rooms.h"

namespace brindamel::relay {

struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> depositToken;  // "X-Brindamel-Token"
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool websocketUpgrade = false;
  std::string clientAddress;
};

struct Response {
  int status = 200;
  std::string body;
  std::string_view contentType = "application/json";
};

// What to do with a request once its head has been checked.
struct Plan {
  enum class Action { respond, deposit, ack, blobPut, upgrade, room };
  Action action = Action::respond;
  Response response;             // respond
  std::uint64_t bodyLimit = 0;   // deposit, ack, blobPut: a longer body gets 413
  std::string mailbox;           // deposit, ack, upgrade
  std::int64_t ttlSeconds = 0;   // deposit
  std::string blobId;            // blobPut
  std::int64_t index = 0, parts = 0, size = 0;  // blobPut
  std::optional<std::string> presenceHash;      // upgrade: nullopt stays invisible
  std::string roomId;                           // room
  bool watch = false;                           // room: watch-only
  std::string clientAddress;                    // blobPut, room
};

class Api {
 public:
  // The most ids one acknowledgement may name: a fetch answers at most this many envelopes.
  static constexpr std::size_t kMaxAckIds = 1000;

  // Credential requests one client address may make: a burst, then one per interval.
  static constexpr std::size_t kTurnBurst = 20;
  static constexpr auto kTurnInterval = std::chrono::seconds(10);

  // `turn`: nullptr when the relay hands out no TURN credentials.
  Api(const Options& options, Store& store, Hub& hub, VoiceRooms& rooms, const TurnCredentials* turn);

  // Checks the head; answers at once what needs no body (reads included).
  [[nodiscard]] Plan plan(const RequestHead& head);

  // Finishes a deposit, acknowledgement or blob upload with its body, once it is stored.
  [[nodiscard]] boost::asio::awaitable<Response> complete(Plan plan, std::string body);

  // Removes acknowledged envelopes of `mailbox` (at most `kMaxAckIds` of them); true once that is
  // committed, false when the store refused or failed.
  [[nodiscard]] boost::asio::awaitable<bool> acknowledge(std::string mailbox, std::vector<std::int64_t> ids);

  [[nodiscard]] Store& store() { return _store; }
  [[nodiscard]] Hub& hub() { return _hub; }
  [[nodiscard]] VoiceRooms& rooms() { return _rooms; }
  [[nodiscard]] const Options& options() const { return _options; }

  // Answers with {"error": message}.
  [[nodiscard]] static Response error(int status, std::string_view message);

  // The mailbox's ids from an {"ids":[…]} document (HTTP body or socket frame), each once, in
  // ascending order; nullopt when the document is not of that form, or when `frameType` is given
  // and "type" differs from it. Ids this relay cannot have issued are left out.
  [[nodiscard]] static std::optional<std::vector<std::int64_t>> parseAckIds(
      std::string_view json, std::optional<std::string_view> frameType = std::nullopt);

 private:
  Plan _mailbox(const RequestHead& head, std::string_view mailbox, std::string_view action,
                std::string_view query);
  Plan _blob(const RequestHead& head, std::string_view blobId, std::string_view index,
             std::string_view query);
  Plan _room(const RequestHead& head, std::string_view roomId, std::string_view query);
  Plan _turnRequest(const RequestHead& head);
  [[nodiscard]] bool _tokenAccepted(const RequestHead& head) const;

  const Options& _options;
  Store& _store;
  Hub& _hub;
  VoiceRooms& _rooms;
  const TurnCredentials* const _turn;
  AddressRate _turnRate{kTurnBurst, kTurnInterval};
  std::string _info;
};

}  // namespace brindamel::relay
