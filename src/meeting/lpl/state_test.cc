#include "meeting/lpl/state.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace orvane::lpl {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// By default each has a user and a device of its own.
ParticipantInfoUser User(uint64_t id, const std::string& device_key = "", uint64_t options = 0) {
  ParticipantInfoUser::Fields fields;
  fields.uid = StrCat("user-", id);
  fields.participant.unique_uid = id;
  fields.participant.profile.options = options;
  fields.device_public_key_hex = device_key.empty() ? StrCat("key-", id) : device_key;
  return ParticipantInfoUser(fields);
}

template <typename Set>
std::vector<uint64_t> Ids(const Set& set) {
  std::vector<uint64_t> ids;
  for (const ParticipantInfoUser& user : set) ids.push_back(user.get_participant().unique_uid);
  return ids;
}

// The host hands out the ids and a leader lists whichever it likes, so either can pick them such
// that the standard library's unkeyed hash puts every one in the first bucket of a table of known
// size. Returns how many of them share a bucket in a table that hashes as `Set` does.
template <typename Set, typename Candidate>
size_t LongestBucketOfChosenKeys(Candidate candidate) {
  constexpr size_t kKeys = 100;
  std::unordered_set<typename Set::Key, typename Set::Buckets> table;
  table.reserve(kKeys);
  const size_t buckets = table.bucket_count();
  for (uint64_t i = 0; table.size() < kKeys; ++i) {
    const typename Set::Key key = candidate(i);
    if (std::hash<typename Set::Key>()(key) % buckets == 0) table.insert(key);
  }
  EXPECT_EQ(table.bucket_count(), buckets);
  size_t longest = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    longest = std::max(longest, table.bucket_size(bucket));
  }
  return longest;
}

TEST(ListState, IdsChosenToShareABucketDoNot) {
  // A hundred keys in a hundred-odd buckets: a longest of 12 or more comes once in ten million.
  constexpr size_t kLongest = 12;
  EXPECT_LT(LongestBucketOfChosenKeys<SetByParticipant>([](uint64_t i) {
              return MeetingParticipant::MapKey{{ToBytes("guest")}, i};
            }),
            kLongest);
  EXPECT_LT(LongestBucketOfChosenKeys<SetByUser>([](uint64_t i) { return StrCat("user-", i); }),
            kLongest);
}

TEST(ListState, EntriesMoveBetweenTheSetsAndACopyStandsAlone) {
  State state;
  for (uint64_t id : {1, 2, 3, 4, 1}) state.addKeyedParticipant(User(id));
  const State copy = state;

  for (uint64_t id : {2, 9, 2, 3}) state.removeParticipant(User(id));
  EXPECT_THAT(Ids(state.left), ElementsAre(9, 2, 3));
  state.addKeyedParticipant(User(2));
  for (uint64_t id : {3, 4, 3}) state.kickParticipant(User(id));

  EXPECT_THAT(Ids(state.keyed), ElementsAre(1, 2));
  EXPECT_THAT(Ids(state.left), ElementsAre(9));
  EXPECT_THAT(Ids(state.kicked), ElementsAre(4, 3));
  EXPECT_EQ(state.total_left, 3u);
  EXPECT_EQ(state.total_kicked, 2u);
  EXPECT_THAT(Ids(copy.keyed), ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(copy.keyed.find(User(4).ToMapKey())->SamePerson(User(4)));
}

TEST(ListState, ThePastIsBoundedAndStillCounted) {
  State state;
  for (uint64_t id = 1; id <= 501; ++id) {
    state.removeParticipant(User(id));
    state.kickParticipant(User(1000 + id));
  }
  EXPECT_EQ(state.printf(), "t=0 v=0 mk_seqno=0 keyed=0 left=500 kicked=499");
  EXPECT_FALSE(state.isLeft(User(1)));
  EXPECT_FALSE(state.isKicked(User(1002)));
  EXPECT_TRUE(state.isKicked(User(1003)));
  EXPECT_THAT(StateToString(">", &state),
              AllOf(HasSubstr(">  left: (501 total)\n"), HasSubstr(">  kicked: (501 total)\n"),
                    HasSubstr(">        ... omitting 448 remaining users\n")));
}

// A name is display text from the board; the lists keep its first kMaxUserNameBytes at most, cut
// where a character begins. So the largest entries that intake lets through are bounded by their
// count, as honest ones are, however long the names that they came with.
TEST(ListState, NamesAreCutAndTheCountBindsFirst) {
  const auto repeat = [](const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"carol", "carol"},
      {repeat("x", kMaxUserNameBytes), repeat("x", kMaxUserNameBytes)},
      {repeat("x", 1 << 20), repeat("x", kMaxUserNameBytes)},
      // Of two bytes each, and of three: the cut falls on a boundary, or before the character
      // that it would split.
      {repeat("\u00e9", 200), repeat("\u00e9", kMaxUserNameBytes / 2)},
      {repeat("\u20ac", 100), repeat("\u20ac", kMaxUserNameBytes / 3)},
  };
  for (const auto& [name, kept] : cases) {
    ParticipantInfoUser user = User(1);
    MeetingParticipant participant = user.get_participant();
    participant.profile.user_name = name;
    user.set_participant(participant);
    State state;
    state.kickParticipant(user);
    state.removeParticipant(user);
    EXPECT_EQ(state.left.front().get_participant().profile.user_name, kept) << name.size();
  }

  // Ids and key as long as intake lets through, and a name of 4 KiB.
  const auto largest = [](uint64_t id) {
    ParticipantInfoUser::Fields fields;
    fields.uid = StrCat("user-", id);
    fields.participant = {.muid = {std::vector<uint8_t>(kMaxParticipantIdBytes - 8 - 3, 'm')},
                          .unique_uid = id,
                          .hwid = "hw-",
                          .profile = {.user_name = std::string(4 << 10, 'x')}};
    fields.device_public_key_hex = std::string(
        kMaxEntryBytes - kMaxUserNameBytes - kMaxParticipantIdBytes - fields.uid.size(), 'k');
    return ParticipantInfoUser(std::move(fields));
  };
  State state;
  for (uint64_t id = 1; id <= State::max_past_entries + 1; ++id) {
    state.removeParticipant(largest(id));
    state.kickParticipant(largest(1000 + id));
  }
  ASSERT_EQ(SetByUser::IdBytes(state.kicked.front()), kMaxEntryBytes);
  EXPECT_EQ(state.printf(), "t=0 v=0 mk_seqno=0 keyed=0 left=500 kicked=499");
  EXPECT_FALSE(state.isLeft(largest(1)));
  EXPECT_TRUE(state.isLeft(largest(2)));
  EXPECT_FALSE(state.isKicked(largest(1002)));
  EXPECT_TRUE(state.isKicked(largest(1003)));
}

TEST(ListState, SplitViewsLeaveWithTheirRoomSystem) {
  State state;
  const ParticipantInfoUser room = User(1, "room", ParticipantProfile::kRoomWithSplitView);
  state.addKeyedParticipant(room);
  state.addKeyedParticipant(User(2, "room", ParticipantProfile::kSplitView));
  state.addKeyedParticipant(User(3, "elsewhere", ParticipantProfile::kSplitView));
  state.removeParticipant(room);
  EXPECT_THAT(Ids(state.keyed), ElementsAre(3));
  EXPECT_FALSE(state.left.find(room.ToMapKey())->CanBeHidden());

  state.removeParticipant(User(2, "room"));
  EXPECT_TRUE(state.left.find(User(2).ToMapKey())->CanBeHidden());
}

TEST(ListState, AKnownDeviceIsNoStrangerUnderANewId) {
  State state;
  state.addKeyedParticipant(User(1));
  state.removeParticipant(User(2));
  state.kickParticipant(User(3));
  EXPECT_TRUE(state.existingParticipant(User(1)));
  EXPECT_TRUE(state.existingParticipant(User(7, "key-1")));
  EXPECT_TRUE(state.existingParticipant(User(7, "key-2")));
  EXPECT_FALSE(state.existingParticipant(User(2)));
  EXPECT_FALSE(state.existingParticipant(User(7, "key-3")));
}

}  // namespace
}  // namespace orvane::lpl
