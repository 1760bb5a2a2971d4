#include "voice_rooms.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brindamel::relay {
namespace {

const std::string kRoom(64, 'a');

class FakeMember final : public RoomMember {
 public:
  void send(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(*frame);
  }
  void shutdown() override { closed = true; }

  std::mutex mutex;
  std::vector<std::string> frames;
  std::atomic<bool> closed{false};
};

TEST(VoiceRooms, CountsAddressesAndForgetsAnEmptyRoom) {
  VoiceRooms rooms({/*maxParticipants=*/8, /*maxWatchers=*/4, /*maxPerAddress=*/2});
  auto a = std::make_shared<FakeMember>();
  auto b = std::make_shared<FakeMember>();
  auto c = std::make_shared<FakeMember>();
  VoiceRooms::Seat sa, sb, sc;
  ASSERT_EQ(rooms.join(kRoom, "192.0.2.1", /*watch=*/false, a, sa), VoiceRooms::JoinResult::joined);
  ASSERT_EQ(rooms.join(kRoom, "192.0.2.1", /*watch=*/true, b, sb), VoiceRooms::JoinResult::joined);
  EXPECT_EQ(rooms.join(std::string(64, 'b'), "192.0.2.1", /*watch=*/false, c, sc),
            VoiceRooms::JoinResult::tooManyFromAddress);
  EXPECT_EQ(rooms.roomCountForTesting(), 1u);

  rooms.shutdownAll();
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
  rooms.leave(sa);
  rooms.leave(sb);
  EXPECT_EQ(rooms.roomCountForTesting(), 0u);
  // The address's places came back with the leaves.
  ASSERT_EQ(rooms.join(std::string(64, 'b'), "192.0.2.1", /*watch=*/false, c, sc), VoiceRooms::JoinResult::joined);
  rooms.leave(sc);
  EXPECT_EQ(rooms.roomCountForTesting(), 0u);
}

TEST(VoiceRooms, JoinsAndLeavesFromManyThreadsLeaveNothingBehind) {
  VoiceRooms rooms({/*maxParticipants=*/8, /*maxWatchers=*/1024, /*maxPerAddress=*/1000});
  auto observer = std::make_shared<FakeMember>();
  VoiceRooms::Seat watching;
  ASSERT_EQ(rooms.join(kRoom, "", /*watch=*/true, observer, watching), VoiceRooms::JoinResult::joined);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto me = std::make_shared<FakeMember>();
      for (int i = 0; i < 500; ++i) {
        VoiceRooms::Seat seat;
        const std::string room = i % 2 == 0 ? kRoom : std::string(64, static_cast<char>('b' + t));
        if (rooms.join(room, "192.0.2.9", /*watch=*/false, me, seat) != VoiceRooms::JoinResult::joined) {
          ++refused;
          continue;
        }
        rooms.hello(seat, "badge");
        rooms.leave(seat);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(rooms.roomCountForTesting(), 1u);  // the observer's
  {
    // Every announced session that came also went: as many joins as leaves, after the welcome.
    std::lock_guard lock(observer->mutex);
    std::size_t joins = 0, leaves = 0;
    for (const auto& f : observer->frames) {
      joins += f.rfind("{\"t\":\"join\"", 0) == 0;
      leaves += f.rfind("{\"t\":\"leave\"", 0) == 0;
    }
    EXPECT_EQ(joins, 8u * 250);
    EXPECT_EQ(leaves, joins);
  }
  rooms.leave(watching);
  EXPECT_EQ(rooms.roomCountForTesting(), 0u);
}

TEST(VoiceRooms, EveryFrameStaysWithinWhatAClientTakes) {
  constexpr std::size_t kClientFrameBytes = 1024 * 1024;  // the most a room client reads at once
  const RoomLimits limits;
  VoiceRooms rooms(limits);
  std::vector<std::shared_ptr<FakeMember>> members;
  std::vector<VoiceRooms::Seat> seats(8);
  // The quotes count: this is the longest badge kept.
  const std::string longest(limits.maxBadgeBytes - 2, 'b');
  for (std::size_t i = 0; i < 7; ++i) {
    members.push_back(std::make_shared<FakeMember>());
    ASSERT_EQ(rooms.join(kRoom, "", /*watch=*/false, members.back(), seats[i]), VoiceRooms::JoinResult::joined);
    EXPECT_TRUE(rooms.hello(seats[i], longest));
  }
  // One byte more, or as many bytes as escapes: neither kept nor announced.
  const std::size_t announced = members[1]->frames.size();
  EXPECT_FALSE(rooms.hello(seats[0], longest + "b"));
  EXPECT_FALSE(rooms.hello(seats[0], std::string(limits.maxBadgeBytes / 6 + 1, '\x01')));
  EXPECT_EQ(members[1]->frames.size(), announced);

  members.push_back(std::make_shared<FakeMember>());
  ASSERT_EQ(rooms.join(kRoom, "", /*watch=*/false, members.back(), seats[7]), VoiceRooms::JoinResult::joined);
  ASSERT_EQ(members.back()->frames.size(), 1u);
  const std::string& welcome = members.back()->frames.front();
  EXPECT_LE(welcome.size(), kClientFrameBytes);
  EXPECT_NE(welcome.find(longest), std::string::npos);

  // A signal whose escapes would pass the limit is dropped; a plain one as long as a client
  // frame the relay reads passes.
  EXPECT_TRUE(rooms.signal(seats[1], seats[0].sid, std::string(256 * 1024 - 64, 'd')));
  EXPECT_FALSE(rooms.signal(seats[1], seats[0].sid, std::string(100 * 1024, '\x01')));
  for (const auto& frame : members[0]->frames) EXPECT_LE(frame.size(), kClientFrameBytes);
  for (const auto& seat : seats) rooms.leave(seat);
  EXPECT_EQ(rooms.roomCountForTesting(), 0u);
}

}  // namespace
}  // namespace brindamel::relay
