/*
 * Seats sockets in rooms, as participants or as watchers, and passes JSON frames between them.
 * join fills a Seat, which hello, signal and leave then take; a participant is announced and can
 * be signalled only after its hello has set a badge. Locks are taken in one order: the registry's
 * _mutex, then a room's mutex, with _addressMutex innermost. Frames are sent with the room's mutex
 * held, so send must not call back into the same room. A joined seat needs exactly one leave,
 * since another would lower its address count again.
 */
#include "voice_rooms.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <openssl/rand.h>

#include "hub.h"
#include "text.h"

namespace brindamel::relay {

// Everything in a room is guarded by its mutex, which callers of the methods below must hold.
// Members are weak pointers, so a room does not keep a socket alive, but an entry whose socket is
// gone still takes up a place until leave removes it.
struct VoiceRooms::Room {
  struct Participant {
    std::string sid;
    std::weak_ptr<RoomMember> member;
    std::optional<std::string> badge;  // set by its first hello
  };

  std::mutex mutex;
  std::vector<Participant> participants;  // in joining order; at most `maxParticipants`
  std::unordered_map<std::string, std::weak_ptr<RoomMember>> watchers;

  [[nodiscard]] bool empty() const { return participants.empty() && watchers.empty(); }

  // The pointer leads into the vector and is good only while the mutex is held and no participant
  // is added or removed.
  Participant* find(std::string_view sid) {
    for (auto& p : participants) {
      if (p.sid == sid) return &p;
    }
    return nullptr;
  }

  // Sends `frame` to every socket of the room but `except`.
  void broadcast(std::string_view except, const std::shared_ptr<const std::string>& frame) {
    // Participants that have not said hello yet receive frames too; they need the announcements
    // that come after their welcome.
    for (const auto& p : participants) {
      if (p.sid == except) continue;
      if (auto m = p.member.lock()) m->send(frame);
    }
    for (const auto& [sid, member] : watchers) {
      if (sid == except) continue;
      if (auto m = member.lock()) m->send(frame);
    }
  }
};

namespace {

std::shared_ptr<const std::string> frameOf(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

VoiceRooms::VoiceRooms(RoomLimits limits) : _limits(limits) {}

std::string VoiceRooms::newSessionId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing is safe to hand out
  return encodeHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

VoiceRooms::JoinResult VoiceRooms::join(const std::string& roomId, const std::string& address, bool watch,
                                        const std::shared_ptr<RoomMember>& member, Seat& seat) {
  // The place is counted before the room is looked at and given back if the room is full. An empty
  // address is neither counted nor limited.
  if (!address.empty()) {
    std::lock_guard lock(_addressMutex);
    auto& open = _byAddress[address];
    if (open >= _limits.maxPerAddress) return JoinResult::tooManyFromAddress;
    ++open;
  }

  std::unique_lock registry(_mutex);
  auto& slot = _rooms[roomId];
  if (!slot) slot = std::make_shared<Room>();
  // A copy, because slot refers into the map and may not be used once the registry is unlocked.
  const auto room = slot;
  // The room is locked before the registry is let go. In a gap between the two, leave could drop
  // the empty room from the map, and this member would sit in a room that no later join can find.
  std::lock_guard lock(room->mutex);
  registry.unlock();

  const bool full = watch ? room->watchers.size() >= _limits.maxWatchers
                          : room->participants.size() >= _limits.maxParticipants;
  // Both caps are at least one, so a full room is never an empty one left behind in the map.
  if (full) {
    if (!address.empty()) _releaseAddress(address);
    return watch ? JoinResult::tooManyWatchers : JoinResult::full;
  }

  std::string sid = newSessionId();
  std::string welcome = "{\"t\":\"welcome\",\"sid\":\"" + sid + "\",\"peers\":[";
  bool first = true;
  for (const auto& p : room->participants) {
    // Participants without a badge are left out; their later hello reaches this member as a "join"
    // frame, so no peer is missed.
    if (!p.badge) continue;
    if (!first) welcome.push_back(',');
    first = false;
    welcome += "{\"sid\":\"" + p.sid + "\",\"b\":";
    appendJsonString(welcome, *p.badge);
    welcome.push_back('}');
  }
  welcome += "]}";
  // Sent under the lock, so that every later announcement of this room reaches the member after it.
  member->send(frameOf(std::move(welcome)));
  if (watch) {
    room->watchers.emplace(sid, member);
  } else {
    room->participants.push_back({sid, member, std::nullopt});
  }

  // The seat is written only on success. After a refusal it is as the caller passed it, and leave
  // ignores a seat without a room.
  seat.room = room;
  seat.roomId = roomId;
  seat.sid = std::move(sid);
  seat.address = address;
  seat.watch = watch;
  return JoinResult::joined;
}

bool VoiceRooms::hello(const Seat& seat, std::string_view badge) {
  if (seat.watch || !seat.room) return false;
  std::string encoded;
  appendJsonString(encoded, badge);
  // The limit applies to the badge as encoded for the frame, so characters that need escaping
  // count for more than one byte.
  if (encoded.size() > _limits.maxBadgeBytes) return false;
  auto& room = *seat.room;
  std::lock_guard lock(room.mutex);
  auto* self = room.find(seat.sid);
  if (!self) return false;
  // A second hello replaces the badge and sends another "join" with the same sid, so receivers can
  // see a sid they already know.
  self->badge = std::string(badge);
  std::string join = "{\"t\":\"join\",\"sid\":\"" + seat.sid + "\",\"b\":" + encoded + "}";
  room.broadcast(seat.sid, frameOf(std::move(join)));
  return true;
}

bool VoiceRooms::signal(const Seat& seat, std::string_view to, std::string_view data) {
  if (seat.watch || !seat.room || to == seat.sid) return false;
  auto& room = *seat.room;
  std::lock_guard lock(room.mutex);
  const auto* self = room.find(seat.sid);
  const auto* target = room.find(to);
  // Both ends must have said hello, so a signal neither comes from nor goes to a participant the
  // room has not been told about.
  if (!self || !self->badge || !target || !target->badge) return false;
  auto member = target->member.lock();
  if (!member) return false;
  std::string frame = "{\"t\":\"sig\",\"from\":\"" + seat.sid + "\",\"d\":";
  appendJsonString(frame, data);
  frame.push_back('}');
  // Measured on the finished frame, so the sid, the JSON around the data and its escapes all count
  // towards the limit.
  if (frame.size() > _limits.maxSignalFrameBytes) return false;
  member->send(frameOf(std::move(frame)));
  return true;
}

void VoiceRooms::leave(const Seat& seat) {
  if (!seat.room) return;
  auto& room = *seat.room;
  bool empty;
  {
    std::lock_guard lock(room.mutex);
    // Stays false for a watcher and for a participant that never said hello: the others were not
    // told of them, so no "leave" is sent.
    bool announced = false;
    if (seat.watch) {
      room.watchers.erase(seat.sid);
    } else {
      const auto it = std::find_if(room.participants.begin(), room.participants.end(),
                                   [&](const Room::Participant& p) { return p.sid == seat.sid; });
      if (it != room.participants.end()) {
        announced = it->badge.has_value();
        room.participants.erase(it);
      }
    }
    if (announced) room.broadcast(seat.sid, frameOf("{\"t\":\"leave\",\"sid\":\"" + seat.sid + "\"}"));
    empty = room.empty();
  }
  if (empty) {
    // The room's mutex was released above because join locks the registry first; taking the
    // registry while holding the room could deadlock.
    std::lock_guard registry(_mutex);
    std::lock_guard lock(room.mutex);
    // A join may have come in between; it found the room in the map and keeps it.
    if (auto it = _rooms.find(seat.roomId); it != _rooms.end() && it->second == seat.room && room.empty()) {
      _rooms.erase(it);
    }
  }
  if (!seat.address.empty()) _releaseAddress(seat.address);
}

void VoiceRooms::_releaseAddress(const std::string& address) {
  std::lock_guard lock(_addressMutex);
  const auto it = _byAddress.find(address);
  // The entry goes when its count reaches zero, which keeps the map from growing with every
  // address ever seen.
  if (it != _byAddress.end() && --it->second == 0) _byAddress.erase(it);
}

void VoiceRooms::shutdownAll() {
  std::vector<std::shared_ptr<Room>> rooms;
  {
    std::lock_guard registry(_mutex);
    for (const auto& [id, room] : _rooms) rooms.push_back(room);
  }
  std::vector<std::shared_ptr<RoomMember>> members;
  for (const auto& room : rooms) {
    std::lock_guard lock(room->mutex);
    for (const auto& p : room->participants) {
      if (auto m = p.member.lock()) members.push_back(std::move(m));
    }
    for (const auto& [sid, w] : room->watchers) {
      if (auto m = w.lock()) members.push_back(std::move(m));
    }
  }
  // Called with no lock held, so a member may call leave from within shutdown. The rooms are not
  // emptied here; that is left to each seat's leave. A member that joins after its room was copied
  // is not reached.
  for (auto& m : members) m->shutdown();
}

std::size_t VoiceRooms::roomCountForTesting() const {
  std::lock_guard registry(_mutex);
  return _rooms.size();
}

}  // namespace brindamel::relay
