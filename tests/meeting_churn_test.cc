// Eight clients come and go, the leader changes and items are late, all at random.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "testing/room/meeting_world.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class MeetingChurnTest : public ::testing::TestWithParam<int>, public MeetingWorld {
 protected:
  static constexpr int kClients = 8;

  MeetingChurnTest() {
    for (int i = 0; i < kClients; ++i) {
      seats_.push_back(&room.AddSeat(Client("user" + std::to_string(i))));
    }
    room.on_item = [this](BulletinBoardItem&, Seat& recipient) {
      return &recipient == slow_ ? Room::Verdict::kDelay : Room::Verdict::kDeliver;
    };
  }

  void DoSomething() {
    Seat& seat = *seats_[pick(kClients)];
    const size_t action = pick(10);
    if (!seat.present()) {
      room.Enter(seat);
    } else if (action < 4 && room.present().size() > 1) {
      if (room.leader() == &seat) CatchUp();
      room.Leave(seat);
    } else if (action < 6) {
      CatchUp();
      room.SetLeader(seat);
    } else if (action < 9) {
      slow_ = &seat;
    } else {
      CatchUp();
    }
    // Often the next thing happens before the clients are done with this one.
    if (pick(3) > 0) RunFor(pick(8) * 500ms);
  }

  void CatchUp() {
    slow_ = nullptr;
    room.DeliverDelayed();
    Settle();
  }

  void ExpectAgreementWithoutTheLeavers() {
    CatchUp();
    // Long enough for a pending rekey, and for a heartbeat after it.
    RunFor(12s);
    ASSERT_NO_THROW(Agree());
    const uint32_t generation = room.leader()->Generation();
    for (const Seat* seat : seats_) {
      SCOPED_TRACE(seat->client.uid.str());
      EXPECT_EQ(seat->Key(generation) == room.leader()->Key(generation), seat->present());
      EXPECT_TRUE(seat->aborts.empty());
      for (const ErrorDesc& error : seat->client.app.errors.All()) ADD_FAILURE() << error.printf();
    }
  }

 private:
  // Not a standard distribution, whose results differ between libraries.
  size_t pick(size_t choices) { return random_() % choices; }

  std::mt19937 random_{static_cast<uint32_t>(GetParam())};
  std::vector<Seat*> seats_;
  Seat* slow_ = nullptr;
};

TEST_P(MeetingChurnTest, AllPresentEndUpWithOneListAndOneKeyThatNoLeaverHolds) {
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    for (int i = 0; i < 20; ++i) DoSomething();
    ExpectAgreementWithoutTheLeavers();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MeetingChurnTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace orvane::test
