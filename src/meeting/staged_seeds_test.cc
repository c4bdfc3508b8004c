#include "meeting/staged_seeds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/heap.h"

namespace orvane {
namespace {

using ::testing::Contains;
using ::testing::Not;

MeetingParticipant Author(const std::string& name, uint64_t unique_uid = 1) {
  return {.muid = {std::vector<uint8_t>(name.begin(), name.end())}, .unique_uid = unique_uid};
}

// Each payload names its author and its place among the author's.
Bytes Payload(uint8_t author, uint8_t index, size_t size = 8) {
  Bytes payload(size, 0);
  payload[0] = author;
  payload[1] = index;
  return payload;
}

TEST(StagedSeedsTest, AnAuthorWhoJoinsAgainUnderNewUniqueIdsKeepsOneQuota) {
  StagedSeeds staged;
  for (uint64_t visit = 1; visit <= 20; ++visit) {
    for (uint8_t i = 0; i < 20; ++i) staged.Add(Author("mallory", visit), Payload(1, i));
  }
  staged.Add(Author("bob"), Payload(2, 0));
  const std::vector<Bytes> taken = staged.TakeAll();
  ASSERT_EQ(taken.size(), StagedSeeds::kMaxPerAuthor + 1);
  // The oldest stay.
  EXPECT_EQ(taken.front(), Payload(1, 0));
  EXPECT_EQ(taken.back(), Payload(2, 0));
  EXPECT_TRUE(staged.TakeAll().empty());
}

// The board names as many authors as it likes. Those with the most staged make room for those with
// fewer, and nobody loses their oldest: the next leader's first message stays, however many come
// after it, unless the board names an author for each place.
TEST(StagedSeedsTest, AFullQueueMakesRoomAtTheCostOfThoseWithTheMostStaged) {
  struct Case {
    const char* name;
    size_t size;
    size_t places;
  };
  constexpr uint8_t kFillers = 16, kBob = 255;
  for (const Case& fill : {Case{"by count", 8, StagedSeeds::kMaxPayloads},
                           Case{"by size", StagedSeeds::kMaxPayloadSize,
                                StagedSeeds::kMaxTotalSize / StagedSeeds::kMaxPayloadSize}}) {
    SCOPED_TRACE(fill.name);
    const auto name = [](size_t author) { return "junk" + std::to_string(author); };
    StagedSeeds staged;
    for (uint8_t author = 0; author < kFillers; ++author) {
      for (uint8_t i = 0; i < StagedSeeds::kMaxPerAuthor; ++i) {
        staged.Add(Author(name(author)), Payload(author, i, fill.size));
      }
    }
    staged.Add(Author("bob"), Payload(kBob, 0));
    const auto others = static_cast<uint8_t>(fill.places - 1);
    for (uint8_t author = kFillers; author < others; ++author) {
      staged.Add(Author(name(author)), Payload(author, 0, fill.size));
    }
    const std::vector<Bytes> taken = staged.TakeAll();
    EXPECT_EQ(taken.size(), fill.places);
    size_t total = 0;
    for (const Bytes& payload : taken) total += payload.size();
    EXPECT_LE(total, StagedSeeds::kMaxTotalSize);
    EXPECT_THAT(taken, Contains(Payload(kBob, 0)));
    for (uint8_t author = 0; author < others; ++author) {
      EXPECT_THAT(taken, Contains(Payload(author, 0, fill.size))) << int{author};
    }
    EXPECT_THAT(taken, Not(Contains(Payload(0, 1, fill.size))));
  }

  // Once every place holds an author's only message, a new author's is dropped.
  StagedSeeds staged;
  for (size_t author = 0; author < StagedSeeds::kMaxPayloads; ++author) {
    staged.Add(Author("junk" + std::to_string(author)), Payload(1, 0));
  }
  staged.Add(Author("bob"), Payload(2, 0));
  const std::vector<Bytes> taken = staged.TakeAll();
  EXPECT_EQ(taken.size(), StagedSeeds::kMaxPayloads);
  EXPECT_THAT(taken, Not(Contains(Payload(2, 0))));
}

// The board names the authors, under ids as long as it likes: the queue's megabyte counts the ids
// of those staged as well as the payloads. An author whose id alone takes more stages nothing.
TEST(StagedSeedsTest, AuthorsWithLongIdsCostNoMoreThanTheQueuesBound) {
  for (const size_t id_size : {size_t{1} << 20, size_t{64} << 10}) {
    SCOPED_TRACE(id_size);
    StagedSeeds staged;
    const size_t before = test::HeapBytes();
    for (size_t author = 0; author < StagedSeeds::kMaxPayloads; ++author) {
      staged.Add(Author(std::string(id_size, 'm') + std::to_string(author)), Payload(1, 0, 2));
    }
    const size_t held = test::HeapBytes() - std::min(before, test::HeapBytes());
    EXPECT_LT(held, 2 * StagedSeeds::kMaxTotalSize) << held / test::kMiB << " MiB held";
    // Each costs its id, a suffix of a digit or two and a payload of two bytes.
    EXPECT_EQ(staged.TakeAll().size(), StagedSeeds::kMaxTotalSize / (id_size + 4));
  }
}

}  // namespace
}  // namespace orvane
