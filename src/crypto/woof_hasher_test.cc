/*
 * Compares the hasher with a plain SHA-256 over the expected CBOR bytes, written out in hex or
 * built by the test. This checks the encoding through its hash alone, as the hasher does not
 * expose the bytes it produces. Later tests cover the buffering of long inputs and hashers whose
 * lifetimes overlap.
 */
#include "crypto/woof_hasher.h"

#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "testing/support/vectors.h"

namespace woof {
namespace {

using orvane::test::Unhex;
using orvane::wexabox::sha256::sha256;

TEST(WoofHasher, IntegersTakeTheirShortestForm) {
  // The values sit on both sides of the points where a head grows: 23 fits in the first byte, 24
  // needs one more, 256 two, 65536 four and 2^32 eight. Negative values change at -25, which is
  // stored as 24.
  const std::pair<int64_t, const char*> cases[] = {
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65536, "1a00010000"},
      {UINT32_MAX, "1affffffff"},
      {int64_t{1} << 32, "1b0000000100000000"},
      {-24, "37"},
      {-25, "3818"},
      {INT64_MIN, "3b7fffffffffffffff"},
  };
  for (const auto& [value, encoding] : cases) {
    WoofHasher hasher;
    hasher.WriteInt64(value);
    EXPECT_EQ(hasher.Finalize(), sha256(Unhex(encoding))) << value;
  }
}

TEST(WoofHasher, EachKindOfItemHasItsOwnHead) {
  WoofHasher hasher;
  hasher.WriteMapHeader(3);
  hasher.WriteStringField(1, "abc", 3);
  hasher.WriteBytesField(2, "abc", 3);
  hasher.WriteKey(24);
  hasher.WriteArrayHeader(2);
  hasher.WriteBool(false);
  hasher.WriteBool(true);
  // Reads as a3 for three pairs; 01 63 and 02 43 before the same three letters as text and as
  // bytes; then key 24 as 18 18, and 82 f4 f5 for the array.
  EXPECT_EQ(hasher.Finalize(), sha256(Unhex("a301636162630243616263181882f4f5")));
}

// Items of every length, short and long, before and across the point where writes are gathered.
TEST(WoofHasher, TheHashIsOfTheItemsInOrderWhateverTheirLengths) {
  const auto head = [](size_t length) {
    if (length < 24) return orvane::Bytes{static_cast<uint8_t>(0x40 | length)};
    if (length < 256) return orvane::Bytes{0x58, static_cast<uint8_t>(length)};
    return orvane::Bytes{0x59, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  };
  WoofHasher hasher;
  orvane::Bytes encoding;
  uint8_t fill = 0;
  // The order matters. After 254 is buffered, the two-byte head of 255 fills the buffer to exactly
  // 256; items of 256 bytes or more go straight to the digest, and the final 7 is left for
  // Finalize to flush.
  for (const size_t length : {0, 1, 23, 200, 31, 254, 255, 256, 257, 3, 1000, 511, 512, 7}) {
    // Each item has its own fill byte, so bytes swapped between items would change the hash.
    const orvane::Bytes item(length, ++fill);
    hasher.WriteBytes(item);
    const orvane::Bytes item_head = head(length);
    encoding.insert(encoding.end(), item_head.begin(), item_head.end());
    encoding.insert(encoding.end(), item.begin(), item.end());
  }
  EXPECT_EQ(hasher.Finalize(), sha256(encoding));
}

// Hashers share their digest contexts on a thread once done with them: hashers that overlap, more
// of them than a thread keeps, on threads that come and go, each hash only their own items.
TEST(WoofHasher, OverlappingHashersKeepTheirItemsApart) {
  const auto hash_overlapping = [] {
    std::vector<WoofHasher> hashers(9);
    for (size_t round = 0; round < 3; ++round) {
      // Writes go round all nine hashers in turn. Values below 24 encode as a single byte, so
      // hasher i must end with the hash of i three times.
      for (size_t i = 0; i < hashers.size(); ++i) hashers[i].WriteUint64(i);
    }
    for (size_t i = 0; i < hashers.size(); ++i) {
      const auto item = static_cast<uint8_t>(i);
      EXPECT_EQ(hashers[i].Finalize(), sha256(orvane::Bytes{item, item, item})) << i;
    }
    // Starts after the nine have finished but while they still exist.
    WoofHasher later;
    later.WriteBool(true);
    EXPECT_EQ(later.Finalize(), sha256(Unhex("f5")));
  };
  hash_overlapping();
  hash_overlapping();
  std::thread(hash_overlapping).join();
  std::thread(hash_overlapping).join();
}

}  // namespace
}  // namespace woof
