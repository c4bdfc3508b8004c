#include "meeting/meeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

struct CountedCryptor : IOwnedExternalCryptor {
  explicit CountedCryptor(int& alive) : alive(alive) { ++alive; }
  ~CountedCryptor() override { --alive; }

  int& alive;
};

TEST(MeetingTest, KeepsOneCryptorForEachUseUntilItIsDestroyed) {
  int alive = 0;
  {
    MeetingWorld world;
    Seat& seat = world.room.AddSeat(world.Client("alice"));
    const auto cryptor = [&](uint32_t generation, const char* sender, uint32_t tag,
                             const char* peer) {
      return seat.meeting().CreateOwnedExternalCryptor([&] { return new CountedCryptor(alive); },
                                                       generation, sender, tag,
                                                       {.muid = {ToBytes(peer)}, .unique_uid = 7});
    };
    EXPECT_EQ(cryptor(1, "alice", 1, ""), nullptr);

    world.room.Enter(seat);
    const std::set<IOwnedExternalCryptor*> all = {
        cryptor(1, "alice", 1, ""), cryptor(2, "alice", 1, ""),    cryptor(1, "bob", 1, ""),
        cryptor(1, "alice", 2, ""), cryptor(1, "alice", 1, "bob"), cryptor(1, "alice", 1, "carol")};
    EXPECT_EQ(all.size(), 6);
    EXPECT_TRUE(all.contains(cryptor(1, "alice", 1, "bob")));
    world.room.Leave(seat);
    EXPECT_EQ(alive, 6);

    // A join counts its generations afresh: the host's pointers stay good, but the cryptors of the
    // last join are not handed out for this one's.
    world.room.Enter(seat);
    EXPECT_FALSE(all.contains(cryptor(1, "alice", 1, "")));
    EXPECT_EQ(alive, 7);
  }
  EXPECT_EQ(alive, 0);
}

TEST(MeetingTest, IsFoundByUserIdAndTypeWithAJoinedOnePreferred) {
  MeetingWorld world;
  MeetingClient& client = world.Client("alice");
  Room& later = world.NewRoom("later", MeetingType::kMain);
  world.room.AddSeat(client);
  Seat& newer = later.AddSeat(client);
  const auto find = [&](const UserID& uid, MeetingType type) {
    return client.orvane.GetMeeting(uid, later.desc.meeting_id, type)->GetMeetingDesc();
  };

  EXPECT_EQ(find(client.uid, MeetingType::kMain), world.room.desc);
  later.Enter(newer);
  EXPECT_EQ(find(client.uid, MeetingType::kMain), later.desc);
  EXPECT_FALSE(client.orvane.GetMeeting(client.uid, world.room.desc)->IsJoined());
  EXPECT_THAT([&] { find(client.uid, MeetingType::kBreakoutRoom); },
              ThrowsError(ErrorCode::kMeetingNotFound, "typ: boroom"));
  EXPECT_THAT([&] { find(UserID("bob"), MeetingType::kMain); },
              ThrowsError(ErrorCode::kMeetingNotFound));
}

}  // namespace
}  // namespace orvane::test
