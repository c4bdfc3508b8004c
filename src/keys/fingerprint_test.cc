#include "keys/fingerprint.h"

#include "core/hex.h"
#include "testing/runtime/errors.h"
#include "testing/support/reference_hash.h"

namespace orvane {
namespace {

using enum ChainType;
using test::ThrowsError;

orvaned::v1::LinkHash Tail(const char* bytes) {
  orvaned::v1::LinkHash hash;
  hash.set_hash(bytes);
  return hash;
}

TEST(Fingerprint, HashesTheLabelAndTheTailsInChainOrder) {
  const FPUserSigchainTails tails({{ACCOUNT, Tail("\xaa")}, {USER, Tail("\xbb")}});
  const Hash32 raw =
      test::ReferenceSha256("a2 01 7828" + hexEncode("Orvane-2-ClientOnly-Hash-UserFingerprint") +
                            "02 82 a2 0101 0241bb a2 0103 0241aa");
  EXPECT_EQ(tails.GetRawFingerprint(), ToString(raw));
  EXPECT_EQ(tails.GetFingerprint(), fingerprint_encode(raw));
  EXPECT_EQ(FPSigchainTails().GetFingerprint(), "");
}

TEST(Fingerprint, ShowsEighteenBytesInGroups) {
  EXPECT_EQ(fingerprint_encode(hexDecode("000102030405060708090a0b0c0d0e0f101112131415")),
            "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F 1011");
  EXPECT_EQ(fingerprint_encode(hexDecode("abcdef")), "ABCD EF");
}

TEST(Fingerprint, RefusesToCoverLessThanItClaims) {
  const auto refused = [](const char* text) { return ThrowsError(ErrorCode::kGeneric, text); };
  const SigchainTailHashes one = {{USER, Tail("a")}};
  const SigchainTailHashes wrong = {{USER, Tail("a")}, {EMAIL, Tail("b")}};
  EXPECT_THAT([&] { FPUserSigchainTails{one}; }, refused("expected chain types size mismatch"));
  EXPECT_THAT([&] { FPUserSigchainTails{wrong}; }, refused("types: ACCOUNT not passed"));
  EXPECT_THAT([] { FPSigchainTails().GetHash(USER); }, refused("hash for chain_type=USER"));
  EXPECT_THAT([] { fingerprint_hash("label", {}); }, refused("Empty hash map passed"));
  EXPECT_THAT([&] { fingerprint_hash("", one); }, refused("Empty ctx_str passed"));
}

}  // namespace
}  // namespace orvane
