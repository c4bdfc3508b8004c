#include "meeting/keying/secret_key_seeds.h"

#include <gmock/gmock.h>

#include <future>

#include "testing/keying/peer.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class SecretKeySeedsTest : public ::testing::Test {
 protected:
  std::optional<std::chrono::seconds> Set(uint32_t generation, bool newcomer = false) {
    return seeds_.Set(alice_.Ctx(), generation, SecretKeySeed::KeyGen(generation), newcomer);
  }

  Venue venue_;
  Peer alice_{venue_, "alice"};
  SecretKeySeeds seeds_{&alice_.client.gctx, &alice_, venue_.desc, alice_.me};
};

TEST_F(SecretKeySeedsTest, KeepsSeedsInWhateverOrderTheyCome) {
  const auto not_available = ThrowsError(ErrorCode::kKeyGenerationNotFound);
  EXPECT_THAT([&] { seeds_.GetLatest(); }, not_available);
  EXPECT_FALSE(seeds_.WaitForGeneration(3, 0s));
  auto waiter = std::async(std::launch::async, [&] { return seeds_.WaitForGeneration(3, 60s); });

  EXPECT_EQ(Set(5), 2s);
  EXPECT_EQ(Set(1), 0s);
  EXPECT_EQ(Set(3, /*newcomer=*/true), 0s);
  EXPECT_TRUE(Await(std::move(waiter)));
  EXPECT_EQ(seeds_.GetLatest().Generation(), 5u);
  EXPECT_EQ(seeds_.GetOldestGeneration(), 1u);
  EXPECT_THAT([&] { seeds_.Get(4); }, not_available);
}

TEST_F(SecretKeySeedsTest, ContinuesAboveWhatIsHeldOrPlausiblyAnnounced) {
  const std::pair<Bytes, uint32_t> announced_and_next[] = {
      {{}, 1},
      {{1, 8, 7}, 8},
      {{1, 8, 2}, 9},
      {{1, 0xff}, 10},                               // Not a message.
      {{2, 8, 99}, 11},                              // Of another version.
      {{1, 8, 0xff, 0xff, 0xff, 0xff, 0x0f}, 12},    // 2^32 - 1
      {{1, 8, 0x80, 0x80, 0x80, 0x80, 0x08}, 13},    // 2^31
      {{1, 8, 0xff, 0xff, 0xff, 0xff, 0x07}, 14},    // 2^31 - 1, which leaves none to make
      {{1, 8, 0xf6, 0x07}, 1015},                    // 1014: a thousand above what is held
      {{1, 8, 0xfe, 0xff, 0xff, 0xff, 0x07}, 1016},  // 2^31 - 2: far above
      {{1, 8, 0xe1, 0x0f}, 1017},                    // 2017: just too far
  };
  for (const auto& [announced, next] : announced_and_next) {
    venue_.SetRawValue("mkg", announced);
    const auto [generation, delay] = seeds_.GenerateNext(alice_.Ctx());
    EXPECT_EQ(generation, next);
    EXPECT_EQ(delay, next == 1 ? 0s : 2s);
  }
  EXPECT_NE(seeds_.Get(8).Seed(), seeds_.Get(9).Seed());
}

// Other bytes under a generation that somebody holds would split the meeting.
TEST_F(SecretKeySeedsTest, NeverTakesOrMakesAnotherSeedForAGenerationThatIsHeld) {
  Set(4);
  const SecretKeySeed first = seeds_.Get(4);
  EXPECT_THROW(Set(4), ClientException);
  EXPECT_EQ(seeds_.Get(4).Seed(), first.Seed());
  EXPECT_EQ(seeds_.Set(alice_.Ctx(), 4, first, /*newcomer=*/false), std::nullopt)
      << "a copy is no rotation";

  // A verified list has shown generation 6, whose seed has not come, and nothing is announced.
  EXPECT_EQ(seeds_.GenerateNext(alice_.Ctx(), 6).generation, 7u);
  EXPECT_EQ(seeds_.GenerateNext(alice_.Ctx(), 6).generation, 8u);
}

// What a list shows with no generation left above it, as the last one there is, counts as none.
TEST_F(SecretKeySeedsTest, DoesNotWrapAroundToGenerationZero) {
  Set(5);
  EXPECT_EQ(seeds_.GenerateNext(alice_.Ctx(), 0xffffffff).generation, 6u);
}

// A leader on its way out must not leave its successor without a generation to make.
TEST_F(SecretKeySeedsTest, TakesNoSeedOfAGenerationThatNoMeetingReaches) {
  // Nor one that no leader makes, which stands for none.
  for (const uint32_t generation : {0u, SecretKeySeeds::kFirstImplausibleGeneration, 0xffffffffu}) {
    EXPECT_THROW(Set(generation), ClientException) << generation;
  }
  EXPECT_TRUE(seeds_.Empty());
  // Nor does a leader make one, whatever it has seen or holds.
  EXPECT_EQ(
      seeds_.GenerateNext(alice_.Ctx(), SecretKeySeeds::kFirstImplausibleGeneration - 1).generation,
      1u);
  Set(SecretKeySeeds::kFirstImplausibleGeneration - 1);
  EXPECT_THROW(seeds_.GenerateNext(alice_.Ctx()), ClientException);
  EXPECT_EQ(seeds_.GetLatestGeneration(), SecretKeySeeds::kFirstImplausibleGeneration - 1);
}

}  // namespace
}  // namespace orvane::test
