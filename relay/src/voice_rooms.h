// Voice rooms: meeting points where each socket gets a session id, learns who else announced
// itself and passes opaque signals to one other session. The relay never reads a badge or a
// signal; everything lives in memory and goes with the last socket of a room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brindamel::relay {

// One open room socket, as the rooms see it.
class RoomMember {
 public:
  virtual ~RoomMember() = default;
  // Called under the room's lock, from any thread: the socket must take frames in call order.
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  // Asks the socket to close (the relay is stopping).
  virtual void shutdown() = 0;
};

struct RoomLimits {
  std::size_t maxParticipants = 8;   // sockets that may announce themselves
  std::size_t maxWatchers = 1024;    // watch-only sockets of one room
  std::size_t maxPerAddress = 64;    // room sockets of one client address, in all rooms
  // The longest badge kept, as it stands in a frame (JSON-escaped); a real one is far under
  // 100 KB. Seven of them keep a welcome under the 1 MiB a client takes in one frame.
  std::size_t maxBadgeBytes = 128 * 1024;
  // The longest signal frame passed on, escapes included: the clients' frame limit is never hit,
  // so a member cannot make the others drop their sockets.
  std::size_t maxSignalFrameBytes = 257 * 1024;
};

class VoiceRooms {
  struct Room;

 public:
  // What a socket holds while it is in a room; handed back to every later call.
  struct Seat {
    std::shared_ptr<Room> room;
    std::string roomId;
    std::string sid;
    std::string address;
    bool watch = false;
  };

  enum class JoinResult { joined, full, tooManyWatchers, tooManyFromAddress };

  explicit VoiceRooms(RoomLimits limits);
  VoiceRooms(const VoiceRooms&) = delete;
  VoiceRooms& operator=(const VoiceRooms&) = delete;

  // Enters `roomId` (created on first use) and sends the member its welcome before anyone else
  // can send it anything. `address` empty: not counted against the per-address cap. On success
  // `seat` is filled in and must be given back to `leave`.
  [[nodiscard]] JoinResult join(const std::string& roomId, const std::string& address, bool watch,
                                const std::shared_ptr<RoomMember>& member, Seat& seat);

  // Stores the member's latest sealed badge and announces it to everyone else in the room.
  // Watch-only seats never announce themselves, and a badge over the limit is not taken: false.
  bool hello(const Seat& seat, std::string_view badge);

  // Passes `data` to session `to`, when both it and the sender have announced themselves.
  // False when the signal was dropped.
  bool signal(const Seat& seat, std::string_view to, std::string_view data);

  // Leaves the room; an announced session's leave is told to the others.
  void leave(const Seat& seat);

  // Asks every room socket to close.
  void shutdownAll();

  [[nodiscard]] std::size_t roomCountForTesting() const;

  // A fresh session id: 128 random bits as 32 lower-case hex characters.
  [[nodiscard]] static std::string newSessionId();

 private:
  void _releaseAddress(const std::string& address);

  const RoomLimits _limits;
  mutable std::mutex _mutex;  // the room map; taken before a room's own lock, never after
  std::unordered_map<std::string, std::shared_ptr<Room>> _rooms;
  std::mutex _addressMutex;
  std::unordered_map<std::string, std::size_t> _byAddress;
};

}  // namespace brindamel::relay
