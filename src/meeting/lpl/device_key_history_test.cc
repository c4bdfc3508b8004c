#include "meeting/lpl/device_key_history.h"

#include <gtest/gtest.h>

#include "core/str_cat.h"
#include "platform/bytes.h"
#include "testing/runtime/heap.h"

namespace orvane::lpl {
namespace {

ParticipantInfoUser Leaver(const std::string& uid, const std::string& device,
                           const std::string& muid, const std::string& key) {
  ParticipantInfoUser::Fields fields;
  fields.uid = uid;
  fields.participant.muid = {ToBytes(muid)};
  fields.participant.hwid = device;
  fields.device_public_key_hex = key;
  return ParticipantInfoUser(fields);
}

// A leader may name any number of leavers, so the history keeps as many leaves as the list keeps
// of those who left; a leave seen again counts as new, and the oldest one is forgotten first.
TEST(DeviceKeyHistory, KeepsTheLatestLeavesAsTheListDoes) {
  DeviceKeyHistory history;
  size_t leaves = 0;
  const auto leave = [&](const ParticipantInfoUser& user) {
    history.trackLeftUserDeviceKey(user);
    ++leaves;
  };
  const auto stranger = [&] {
    leave(Leaver("mallory", "mallory-phone", "mallory-m", StrCat("mallory-key-", leaves)));
  };
  // Erin leaves from two devices with one key; the first of the two goes first.
  leave(Leaver("erin", "erin-phone", "erin-m", "erin-key"));
  const ParticipantInfoUser carol = Leaver("carol", "carol-phone", "carol-m", "carol-key");
  const ParticipantInfoUser dave = Leaver("dave", "dave-phone", "dave-m", "dave-key");
  leave(carol);
  leave(dave);
  leave(Leaver("erin", "erin-laptop", "erin-m", "erin-key"));
  while (leaves < DeviceKeyHistory::kMaxLeaves) stranger();

  const auto returns_with_another_key = [&](const std::string& uid, const std::string& device,
                                            const std::string& muid) {
    return history.Contradicts(Leaver(uid, device, muid, "new-key"));
  };
  EXPECT_TRUE(returns_with_another_key("erin", "erin-phone", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("carol", "carol-phone", "carol-m"));
  EXPECT_TRUE(returns_with_another_key("dave", "dave-phone", "dave-m"));
  EXPECT_TRUE(returns_with_another_key("frank", "frank-phone", "dave-m"));
  EXPECT_FALSE(history.Contradicts(carol));

  leave(carol);
  stranger();
  stranger();
  EXPECT_FALSE(returns_with_another_key("erin", "erin-phone", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("erin", "erin-laptop", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("frank", "frank-phone", "erin-m"));
  EXPECT_FALSE(returns_with_another_key("dave", "dave-phone", "dave-m"));
  EXPECT_FALSE(returns_with_another_key("frank", "frank-phone", "dave-m"));
  EXPECT_TRUE(returns_with_another_key("carol", "carol-phone", "carol-m"));
}

// A leader may write any ids, but only those that no participant can have here, beyond
// kMaxEntryBytes, are pushed out by the history's bound on bytes: leaves under hardware ids of
// 600 KiB, of which two already exceed the bound, push out one another, the newest kept, and
// never the leaves of honest size, however many of them are kept.
TEST(DeviceKeyHistory, LongIdsPushOutNoLeaveOfHonestSize) {
  DeviceKeyHistory history;
  for (size_t i = 1; i < DeviceKeyHistory::kMaxLeaves - 3; ++i) {
    history.trackLeftUserDeviceKey(Leaver(
        StrCat("user-", i), std::string(kMaxEntryBytes - 200, 'd'), StrCat("m-", i), "old-key"));
  }
  const std::string long_device(600 << 10, 'x');
  for (const char* mallory : {"mallory-1", "mallory-2", "mallory-3"}) {
    history.trackLeftUserDeviceKey(Leaver(mallory, long_device, mallory, "old-key"));
  }
  const auto returns = [&](const std::string& uid, const std::string& device) {
    return history.Contradicts(Leaver(uid, device, uid, "new-key"));
  };
  EXPECT_TRUE(returns("user-1", std::string(kMaxEntryBytes - 200, 'd')))
      << "the oldest leave of honest size was pushed out";
  EXPECT_FALSE(returns("mallory-1", long_device));
  EXPECT_TRUE(returns("mallory-3", long_device));
}

// A leave that has been forgotten decides nothing: the history then answers as one that never saw
// it. Alice and then Bob left under one meeting user id with one key; once Alice's leave is the one
// forgotten, Bob's is all that is kept of that key, and either of them coming back under that id
// with another key is told as if Alice had never left: the key is held for Bob, whose leave is
// kept, not for the first user ever seen with it.
TEST(DeviceKeyHistory, AForgottenLeaveDecidesNothing) {
  DeviceKeyHistory remembers_alice;
  DeviceKeyHistory never_saw_alice;
  remembers_alice.trackLeftUserDeviceKey(Leaver("alice", "alice-phone", "shared-m", "shared-key"));
  for (DeviceKeyHistory* history : {&remembers_alice, &never_saw_alice}) {
    history->trackLeftUserDeviceKey(Leaver("bob", "bob-phone", "shared-m", "shared-key"));
    for (size_t i = 1; i < DeviceKeyHistory::kMaxLeaves; ++i) {
      history->trackLeftUserDeviceKey(
          Leaver("mallory", "mallory-phone", "mallory-m", StrCat("mallory-key-", i)));
    }
  }
  // Alice's leave was the oldest of one more than the history keeps.
  for (const std::string uid : {"alice", "bob"}) {
    const ParticipantInfoUser back = Leaver(uid, uid + "-laptop", "shared-m", "new-key");
    EXPECT_EQ(remembers_alice.Contradicts(back), never_saw_alice.Contradicts(back)) << uid;
  }
}

// A leader puts a participant whose device key it cannot accept (one that contradicts a leave, a
// split view that no room on the list shares a key with) on the list under a disguise, once. It
// remembers whom it has disguised for as many as the list keeps: whoever joins again and again
// under a new unique id with such a key costs it no more after 40 times the list's capacity than
// after twice it.
TEST(DeviceKeyHistory, RemembersTheDisguisesOfAsManyAsTheListKeeps) {
  DeviceKeyHistory history;
  uint64_t comebacks = 0;
  const auto come_back = [&](size_t times) {
    for (size_t i = 0; i < times; ++i) {
      ParticipantInfoUser::Fields fields;
      fields.uid = "mallory";
      fields.participant = {
          .muid = {ToBytes("mallory-m")}, .unique_uid = ++comebacks, .hwid = "mallory-phone"};
      fields.device_public_key_hex = "another-key";
      history.Pseudonymise(ParticipantInfoUser(fields));
    }
  };
  come_back(2 * DeviceKeyHistory::kMaxLeaves);
  const size_t before = test::HeapBytes();
  come_back(40 * DeviceKeyHistory::kMaxLeaves);
  const size_t held = test::HeapBytes() - std::min(before, test::HeapBytes());
  EXPECT_LT(held, 64u << 10) << held << " bytes more after " << comebacks << " comebacks";
}

}  // namespace
}  // namespace orvane::lpl
