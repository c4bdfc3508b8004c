#include "meeting/media/session_keys.h"

#include <gmock/gmock.h>

#include <set>

#include "core/hex.h"
#include "orvane/meeting_crypto.h"
#include "testing/keys/crypto_errors.h"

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

}  // namespace
}  // namespace orvane::test
