/*
 * Checks the text, hex, byte order, environment and random helpers, mostly at their edges: empty
 * input, embedded zero bytes, both ends of a range. The tests share no fixture. The environment
 * test sets variables of the whole process, and the random tests look at sets of draws rather than
 * at fixed values.
 */
#include "core/text.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/environment.h"
#include "core/hex.h"
#include "core/insecure_rand.h"
#include "core/user_ids.h"

namespace orvane {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

TEST(Hex, ReadsEitherCaseAndNamesTheFirstBadCharacter) {
  EXPECT_EQ(hexEncode(hexDecode("0aFF90")), "0aff90");
  // The s suffix keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(hexDecodeToString("4100"), "A\0"s);
  EXPECT_THAT([] { hexDecode("0aF"); },
              ThrowsMessage<std::runtime_error>("attempt to decode odd-length hex string"));
  // Both g and z are bad; the message names the first.
  EXPECT_THAT([] { hexDecode("00gz"); }, ThrowsMessage<std::runtime_error>("invalid hex char: g"));
}

TEST(Text, Utf8HasNoOverlongFormsSurrogatesOrControls) {
  // The empty text passes, and so does a character of each length up to U+10FFFF, the highest code
  // point.
  for (const char* good : {"", "a\t\r\n~", "\xC3\xA9", "\xE2\x82\xAC", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_utf8(good)) << hexEncode(good);
  }
  // Cut-off and overlong characters, a bad third byte, a surrogate, a value above U+10FFFF, a lone
  // continuation byte and controls. std::string is needed for the zero byte.
  for (const std::string& bad : std::vector<std::string>{
           "a\xC3", "\xC0\x80", "\xE0\x9F\xBF", "\xE2\x82\x41", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
           "\xF4\x90\x80\x80", "\x80", "\0"s, "\x0B", "\x7F"}) {
    EXPECT_FALSE(is_utf8(bad)) << hexEncode(bad);
  }
}

TEST(Text, CaseChangesTouchAsciiLettersOnly) {
  // '@' and '[' stand just outside 'A' to 'Z', and the two bytes of U+00C9 must stay as they are.
  EXPECT_EQ(NormalString(" \tA@Z[\xC3\x89 b\n").ToString(), "a@z[\xC3\x89 b");
  EXPECT_EQ(ascii::to_upper("`az{\xE9"), "`AZ{\xE9");
}

TEST(ByteOrder, NetworkOrderIsBigEndianInMemory) {
  // bit_cast shows the bytes as they lie in memory, so the check holds on hosts of either byte
  // order.
  const auto bytes = std::bit_cast<std::array<uint8_t, 8>>(hton64(0x0102030405060708));
  EXPECT_EQ(hexEncode(bytes), "0102030405060708");
}

TEST(Environment, TellsEmptyFromUnset) {
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs yet
  setenv("OV_EMPTY", "", 1);
  setenv("OV_ON", "oN", 1);
  setenv("OV_PADDED", " 1", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  EXPECT_EQ(GetEnv("OV_EMPTY"), "");
  EXPECT_EQ(GetEnv("OV_UNSET"), std::nullopt);
  // The unset and the empty variable are passed over, and the first one with a value wins.
  EXPECT_EQ(PickEnvVar({"OV_UNSET", "OV_EMPTY", "OV_ON", "OV_PADDED"}), "oN");
  EXPECT_TRUE(EnvIsTruthy("OV_ON"));
  EXPECT_FALSE(EnvIsTruthy("OV_PADDED"));
  EXPECT_THAT([] { GetNonEmptyEnvOrThrow("OV_EMPTY"); },
              ThrowsMessage<std::runtime_error>("environment variable \"OV_EMPTY\" is empty"));
}

TEST(Random, RangesIncludeBothEndsAndGuestIdsDiffer) {
  std::set<int64_t> drawn;
  // In 500 draws from three values, missing one by chance is practically impossible, so both 0 and
  // the bound 2 must turn up.
  for (int i = 0; i < 500; ++i) drawn.insert(InsecureRand(2u));
  EXPECT_THAT(drawn, ElementsAre(0, 1, 2));

  EXPECT_THAT(anonymousUID().str(), ::testing::MatchesRegex("anon_[-_A-Za-z0-9]{11}"));
  EXPECT_NE(anonymousUID().str(), anonymousUID().str());
}

// Several bytes come from each draw: those of a last, partial draw must be random too.
TEST(Random, StringsHaveTheirLengthAndEveryByteVaries) {
  for (const uint32_t size : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u}) {
    EXPECT_EQ(InsecureRandStr(size).size(), size);
  }
  // One set for each position: a byte that never varied would leave its set with a single value
  // after 100 strings.
  std::vector<std::set<char>> seen(7);
  for (int i = 0; i < 100; ++i) {
    const std::string drawn = InsecureRandStr(7);
    for (size_t at = 0; at < drawn.size(); ++at) seen[at].insert(drawn[at]);
  }
  for (size_t at = 0; at < seen.size(); ++at) EXPECT_GT(seen[at].size(), 1u) << "byte " << at;
}

// Threads seed their engines one after the other from the shared engine: were the seeds its draws
// as they come, each thread would draw the sequence of the one before it, a step later.
TEST(Random, ThreadsDrawSequencesOfTheirOwn) {
  const auto draws = [] {
    std::vector<uint32_t> drawn;
    // A fresh thread for each call, joined before drawn is returned, so the vector needs no lock.
    std::thread([&] {
      for (int i = 0; i < 8; ++i) drawn.push_back(InsecureRandOnThread());
    }).join();
    return drawn;
  };
  std::set<uint32_t> seen;
  for (int thread = 0; thread < 4; ++thread) {
    for (const uint32_t drawn : draws()) {
      EXPECT_GE(drawn, 1u);
      EXPECT_LE(drawn, 2147483646u);
      // One set serves all four threads, so a sequence that repeats another one a step later fails
      // on its first shared number.
      EXPECT_TRUE(seen.insert(drawn).second)
          << "thread " << thread << " drew " << drawn << " again";
    }
  }
}

}  // namespace
}  // namespace orvane
