#include "meeting/meeting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gsl/util>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "testing/room/meeting_world.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/waiting.h"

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

// The host's factory may call back into the meeting: for another cryptor, for the same one, or to
// leave and join again. Each call is watched with a limit, so that a hang fails the test rather
// than stalling it.
TEST(MeetingTest, AFactoryMayCallBackIntoTheMeeting) {
  int alive = 0;
  {
    MeetingWorld world;
    Seat& seat = world.room.AddSeat(world.Client("alice"));
    world.room.Enter(seat);
    using Factory = std::function<IOwnedExternalCryptor*()>;
    const auto cryptor = [&](uint32_t generation, const Factory& factory) {
      return seat.meeting().CreateOwnedExternalCryptor(factory, generation, "alice", 1,
                                                       {.muid = {}, .unique_uid = 7});
    };
    const auto fresh = [&] { return new CountedCryptor(alive); };
    // On this thread, as the host's calls come; a hang ends the test binary.
    const auto bounded = [](const std::function<IOwnedExternalCryptor*()>& call) {
      Event returned;
      std::thread watchdog([&] {
        try {
          returned.Await();
        } catch (const std::exception&) {
          ADD_FAILURE() << "the meeting hangs when its host's factory calls back";
          std::abort();
        }
      });
      const auto release = gsl::finally([&] {
        returned.Set();
        watchdog.join();
      });
      return call();
    };

    IOwnedExternalCryptor* other = nullptr;
    IOwnedExternalCryptor* const first = bounded([&] {
      return cryptor(1, [&] {
        other = cryptor(2, fresh);
        return fresh();
      });
    });
    EXPECT_NE(first, nullptr);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(first, other);
    EXPECT_EQ(cryptor(1, fresh), first);
    EXPECT_EQ(cryptor(2, fresh), other);

    // The inner call for the same values finishes first and is the one kept.
    IOwnedExternalCryptor* inner = nullptr;
    IOwnedExternalCryptor* const outer = bounded([&] {
      return cryptor(3, [&] {
        inner = cryptor(3, fresh);
        return fresh();
      });
    });
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(cryptor(3, fresh), inner);

    // One made while the meeting is left and joined again is not kept for the new join.
    IOwnedExternalCryptor* const before = bounded([&] {
      return cryptor(4, [&] {
        world.room.Leave(seat);
        world.room.Enter(seat);
        return fresh();
      });
    });
    EXPECT_NE(before, nullptr);
    EXPECT_NE(cryptor(4, fresh), before);
    EXPECT_EQ(alive, 6);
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
