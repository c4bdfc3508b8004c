#include "meeting/media/session_keys.h"

#include <gmock/gmock.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "core/hex.h"
#include "orvane/meeting.h"
#include "orvane/meeting_crypto.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/heap.h"

namespace orvane::test {
namespace {

const std::string kKey(32, 'k');

std::string Derive(ByteView key, const char* id, const char* uuid, ByteView sender, uint32_t tag) {
  return hexEncode(CachedDeriveEncryptionKey::Get()->Do(key, id, uuid, sender, tag).bytes());
}

// Computed with another implementation of HKDF, over hand-written CBOR.
TEST(SessionKeysTest, KnownAnswersFreshAndFromTheCache) {
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Derive(kKey, "id", "uuid", "bob", 256),
              "088c11536ffc22a432b27e02564684061f8f9b6b71df8ce11c59437693d2f0ef");
    EXPECT_EQ(Derive(kKey, "", "", "bob", 0),
              "082413d2598326d9a444d0f260470716abf459236972b21c3efbdfae670b597e");
  }
}

TEST(SessionKeysTest, TheCacheTellsEveryInputApart) {
  const std::set<std::string> keys = {
      Derive(kKey, "id", "uuid", "bob", 1), Derive(std::string(32, 'x'), "id", "uuid", "bob", 1),
      Derive(kKey, "di", "uuid", "bob", 1), Derive(kKey, "id", "diuu", "bob", 1),
      Derive(kKey, "id", "uuid", "eve", 1), Derive(kKey, "id", "uuid", "bob", 2),
      Derive(kKey, "idu", "uid", "bob", 1)};
  EXPECT_EQ(keys.size(), 7u);
}

TEST(SessionKeysTest, AnObfuscatedKeyDerivesLikeTheRawOneUnlessItIsDamaged) {
  Bytes obfuscated = ObfuscateMeetingKey(kKey);
  const auto derive = [&] {
    const MeetingUserID bob{ToBytes("bob")};
    return CachedDeriveEncryptionKey::Get()->DoObfuscated(obfuscated, "id", "uuid", bob, 1);
  };
  EXPECT_EQ(hexEncode(derive().bytes()), Derive(kKey, "id", "uuid", "bob", 1));
  obfuscated.back() ^= 1;
  EXPECT_THAT(derive, FailsToDecrypt());
}

// A pairwise key has no meeting crypto to forget it when its meeting ends, so none of these keep
// what they derive.
TEST(SessionKeysTest, TheHostsDerivationsKeepNoSessionKey) {
  const std::string key(32, 'p');
  const MeetingUserID bob{ToBytes("bob")};
  const size_t kept = CachedDeriveEncryptionKey::Get()->Size();
  std::string packet, out;
  ASSERT_TRUE(aesgcm::EncryptForConfMgrE2EE(packet, key, "hello", "bob", "id", "uuid", 2));
  ASSERT_TRUE(aesgcm::DecryptForConfMgrE2EE(out, key, packet, "bob", "id", "uuid", 2));
  DeriveEncryptionKey(ObfuscateMeetingKey(key), "id", "uuid", bob, 2);
  EXPECT_EQ(CachedDeriveEncryptionKey::Get()->Size(), kept);
}

// A media thread derives a packet's key, and hands it in only once the packet has opened. Another
// thread may have retired the generation in between.
TEST(SessionKeysTest, AKeyHandedInAfterItsMeetingKeyIsForgottenIsNotKept) {
  CachedDeriveEncryptionKey& cache = *CachedDeriveEncryptionKey::Get();
  const auto meeting_key = std::make_shared<const CachedDeriveEncryptionKey::HashedKey>(kKey);
  const auto session_key = cache.Derive(*meeting_key, "id", "uuid", "bob", 1);
  cache.Forget(*meeting_key);
  const size_t kept = cache.Size();
  cache.Keep(meeting_key, "id", "uuid", "bob", 1, session_key);
  EXPECT_EQ(cache.Size(), kept);
  EXPECT_FALSE(cache.Find(*meeting_key, "id", "uuid", "bob", 1));
}

TEST(SessionKeysTest, ConferenceManagerPacketsOpenOnlyAsTheyWereSealed) {
  using aesgcm::DecryptForConfMgrE2EE;
  using aesgcm::EncryptForConfMgrE2EE;
  std::string packet, out;
  EXPECT_FALSE(EncryptForConfMgrE2EE(packet, "", "hello", "bob", "id", "uuid", 2));
  ASSERT_TRUE(EncryptForConfMgrE2EE(packet, kKey, "hello", "bob", "id", "uuid", 2));
  EXPECT_EQ(packet.size(), 5u + 35);
  EXPECT_TRUE(DecryptForConfMgrE2EE(out, kKey, packet, "bob", "id", "uuid", 2));
  EXPECT_EQ(out, "hello");
  EXPECT_FALSE(DecryptForConfMgrE2EE(out, kKey, packet, "eve", "id", "uuid", 2));
  EXPECT_FALSE(DecryptForConfMgrE2EE(out, kKey, packet, "bob", "id", "uuid", 3));

  packet.replace(15, 4, "\xff\xff\xff\x7f");  // The length field.
  EXPECT_FALSE(DecryptForConfMgrE2EE(out, kKey, packet, "bob", "id", "uuid", 2));
  EXPECT_LT(out.capacity(), 1000u);
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The cost of looking up a key that is kept, among `planted` others that one sender has had kept
// under tags of its choosing: all a multiple of the table's bucket count, so that a bucket hash
// that adds the tag in puts them all into one bucket.
double SecondsPerLookup(uint32_t planted) {
  CachedDeriveEncryptionKey& cache = *CachedDeriveEncryptionKey::Get();
  // The table grows to its largest and keeps its buckets when it is emptied; this one grows the
  // same way.
  const std::string filler(32, 'f');
  for (uint32_t tag = 0; tag < CachedDeriveEncryptionKey::kMaxKeys; ++tag)
    cache.Do(filler, "id", "uuid", "filler", tag);
  cache.Forget(filler);
  std::unordered_map<uint32_t, int> same_growth;
  for (uint32_t i = 0; i < CachedDeriveEncryptionKey::kMaxKeys; ++i) same_growth.emplace(i, 0);
  const auto buckets = static_cast<uint32_t>(same_growth.bucket_count());

  for (uint32_t i = 1; i <= planted; ++i) cache.Do(kKey, "id", "uuid", "eve", i * buckets);
  const CachedDeriveEncryptionKey::HashedKey hashed(kKey);
  const ByteView eve("eve");
  constexpr int kLookups = 1000;
  double quickest = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 5; ++pass) {
    const double start = ThreadSeconds();
    for (int i = 0; i < kLookups; ++i)
      EXPECT_TRUE(cache.Find(hashed, "id", "uuid", eve, buckets).has_value());
    quickest = std::min(quickest, ThreadSeconds() - start);
  }
  cache.Forget(kKey);
  return quickest / kLookups;
}

// Whoever holds the meeting key may send packets under any sender and tag, and each that opens is
// kept: a lookup must cost the same however many such keys they have had kept.
TEST(SessionKeysTest, KeysKeptUnderChosenTagsDoNotSlowALookup) {
  const double few = SecondsPerLookup(400);
  const double many = SecondsPerLookup(4000);
  // About one with a table whose buckets nobody can choose; about ten if they all share one.
  EXPECT_LT(many / few, 3) << few * 1e9 << " ns a lookup among 400, " << many * 1e9
                           << " ns among 4000";
}

// Whoever holds a meeting key can seal packets under a sender id of 32 KiB, which the media server
// names as it is, and each one that opens is kept. Kept whole, 1024 of them would hold 32 MiB, and
// the 16384 that the cache allows half a gigabyte: the ids of the keys kept are bounded too, and a
// packet under such a sender still opens.
TEST(SessionKeysTest, KeysKeptUnderLongSendersCostBoundedMemory) {
  CachedDeriveEncryptionKey& cache = *CachedDeriveEncryptionKey::Get();
  const Bytes sender(32 << 10, 's');
  const size_t before = HeapBytes();
  for (uint32_t tag = 1; tag <= 1024; ++tag) cache.Do(kKey, "id", "uuid", sender, tag);
  const size_t grown = HeapBytes() - before;
  EXPECT_LT(grown, 4 * kMiB) << grown / kMiB << " MiB for 1024 keys";

  using aesgcm::DecryptForConfMgrE2EE;
  using aesgcm::EncryptForConfMgrE2EE;
  const std::string long_sender(sender.begin(), sender.end());
  std::string packet, out;
  ASSERT_TRUE(EncryptForConfMgrE2EE(packet, kKey, "hello", long_sender, "id", "uuid", 1024));
  EXPECT_TRUE(DecryptForConfMgrE2EE(out, kKey, packet, long_sender, "id", "uuid", 1024));
  EXPECT_EQ(out, "hello");

  // One whose ids alone pass the bound opens as well, and is never kept.
  const std::string longest(CachedDeriveEncryptionKey::kMaxKeptIdBytes, 's');
  cache.Forget(kKey);
  const size_t kept = cache.Size();
  ASSERT_TRUE(EncryptForConfMgrE2EE(packet, kKey, "hello", longest, "id", "uuid", 1));
  EXPECT_TRUE(DecryptForConfMgrE2EE(out, kKey, packet, longest, "id", "uuid", 1));
  EXPECT_EQ(out, "hello");
  EXPECT_EQ(cache.Size(), kept);
}

}  // namespace
}  // namespace orvane::test
