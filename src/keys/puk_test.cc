/*
 * Checks which X25519 and Kyber parts a per-user key offers, and how a request for a part that
 * isn't there is refused. The tests build a key, turn it into a chain entry with EntryFor, trim
 * the entry, and then construct a PUK or a PUKPublicHalf from it. What was cut from the entry must
 * come back as an empty optional, a shorter list or an exception.
 */
#include "keys/puk.h"

#include "keys/key_advertisements.h"
#include "testing/keys/chain_entries.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using enum SigchainAppKeyIndex;
using test::EntryFor;

// Fixes the extended code to kUserKeys. The code is generic unless given, so a test passes one
// only where a key has not been fetched.
auto Refused(const std::string& text, int code = ErrorCode::kGeneric) {
  return test::ThrowsError(code, ExtCode::kUserKeys, text);
}

TEST(PUK, AClassicalKeyHasNoKyberParts) {
  const PUK puk(1, /*is_pq=*/false);
  const UserKeyAdvertisements advertised(puk);
  // The four classical application slots exist without any Kyber keys, so the lengths of the two
  // lists differ here.
  EXPECT_EQ(advertised.application_encryption.size(), 4u);
  EXPECT_FALSE(puk.Kyber768() || advertised.pq_encryption || advertised.pq_email_encryption);
  EXPECT_TRUE(advertised.pq_application_encryption.empty());
  EXPECT_THROW(puk.EmailKyber768(), KeyAccessError);
  EXPECT_THAT([&] { puk.ApplicationKyber768(VOICEMAIL); }, Refused("not previously advertised"));
}

TEST(PUK, AStoredKeyHasOnlyThePartsThatTheChainAdvertised) {
  const PUK fresh(5, /*is_pq=*/true);
  orvaned::v1::PerUserKeyDeviceBoxAssociatedData ad;
  ad.mutable_g()->set_value(5);
  ad.set_is_pq(true);
  client::PerUserKeyEntry entry = EntryFor(fresh);
  // Restoring against an untrimmed entry must lose nothing, so the restored key has to produce the
  // same entry as the fresh one.
  EXPECT_EQ(EntryFor(PUK(fresh.Serialize(ad), entry)).SerializeAsString(),
            entry.SerializeAsString());

  entry.clear_email_encryption();
  entry.clear_email_randomization_commitment();
  entry.clear_randomization_commitment();
  // Removes two elements starting at index 2, so of the four slots only indexes 0 and 1 remain.
  entry.mutable_application_encryption()->DeleteSubrange(2, 2);
  // The trimmed key is checked through a clone with another generation, which shows that cloning
  // keeps the missing parts missing.
  const PUK puk = PUK(fresh.Serialize(ad), entry).CloneWithGen(6);

  const UserKeyAdvertisements advertised(puk);
  // Only the classical email key was cleared from the entry, not its Kyber counterpart, yet both
  // must be gone. The application lists below likewise shrink together from four to two.
  EXPECT_FALSE(advertised.email_encryption || advertised.pq_email_encryption ||
               advertised.email_randomization_commitment || advertised.randomization_commitment);
  EXPECT_EQ(advertised.application_encryption.size(), 2u);
  EXPECT_EQ(advertised.pq_application_encryption.size(), 2u);
  EXPECT_THAT([&] { puk.EmailX25519(); }, Refused("email key was not previously advertised"));
  EXPECT_THAT([&] { puk.EmailRandomizationCommitment(); }, Refused("a email randomization"));
  EXPECT_THAT([&] { puk.RandomizationCommitment(); }, Refused("have a randomization"));
  EXPECT_THAT([&] { puk.ApplicationX25519(APPLICATION_2); }, Refused("not previously advertised"));
}

TEST(PUK, RefusesTheEmailSlotAndSlotsThatDoNotExist) {
  const PUK puk(1, /*is_pq=*/true);
  EXPECT_THAT([&] { puk.ApplicationSeed(EMAIL); }, Refused("used EMAIL appkey in ApplicationSeed"));
  // The slots run from 0 to 3, so 4 is the first index past the end.
  EXPECT_THAT([&] { puk.ApplicationX25519(SigchainAppKeyIndex{4}); },
              Refused("applicationX25519: empty ctx for appkey=4"));

  const PUKPublicHalf half = test::PublicHalfOf(puk);
  EXPECT_THAT([&] { half.ApplicationEncryptionKey(EMAIL); }, Refused("used EMAIL appkey"));
  EXPECT_THAT([&] { half.PQApplicationEncryptionKey(EMAIL); }, Refused("used EMAIL appkey"));
  // For a slot that does not exist, the public half throws std::out_of_range, where PUK above
  // throws the library's own exception.
  EXPECT_THROW(half.ApplicationEncryptionKey(SigchainAppKeyIndex{4}), std::out_of_range);
}

TEST(PUKPublicHalf, TellsAKeyThatWasNotFetchedFromOneThatDoesNotExist) {
  const PUK puk(1, /*is_pq=*/true);
  client::PerUserKeyEntry entry = EntryFor(puk);
  entry.mutable_pq_part()->clear_pq_encryption();
  // Empties the key of slot 1, VOICEMAIL, but keeps its element, so the later slots stay at their
  // indexes and APPLICATION_2 is still found.
  entry.mutable_pq_part()->mutable_pq_application_encryption(1)->clear_key();

  const PUKPublicHalf partial(entry);
  EXPECT_EQ(partial.EmailEncryptionKey(), puk.EmailX25519().PublicKey());
  EXPECT_EQ(partial.PQEmailEncryptionKey(), puk.EmailKyber768().public_key);
  EXPECT_EQ(partial.PQApplicationEncryptionKey(APPLICATION_2),
            puk.ApplicationKyber768(APPLICATION_2).public_key);
  // Walks the whole numeric range of the enum, so a type added later is checked too. Only the two
  // cleared parts may be reported missing.
  for (int type = 0; type <= orvaned::v1::PUKPQKeyType_MAX; ++type) {
    EXPECT_EQ(partial.HasPQParts(static_cast<orvaned::v1::PUKPQKeyType>(type)),
              type != orvaned::v1::PUK_PQ_ENCRYPTION &&
                  type != orvaned::v1::PUK_PQ_APPLICATION_VOICEMAIL);
  }
  EXPECT_THAT([&] { partial.PQEncryptionKey(); },
              Refused("does not have PQ encryption key", ErrorCode::kMissingPostQuantumKey));
  EXPECT_THAT([&] { partial.PQApplicationEncryptionKey(VOICEMAIL); },
              Refused("at slot=VOICEMAIL (1)", ErrorCode::kMissingPostQuantumKey));

  // Without the hash the generation counts as classical, even though the entry still carries the
  // Kyber email key. The refusal then has the generic code, not the one for a key that is yet to
  // be fetched.
  entry.clear_pq_part_hash();
  const PUKPublicHalf classical(entry);
  EXPECT_FALSE(classical.IsPQ() || classical.HasPQParts(orvaned::v1::PUK_PQ_EMAIL));
  EXPECT_THAT([&] { classical.PQEmailEncryptionKey(); },
              Refused("PQEmailEncryptionKey: PUKPublicHalf is not PQ"));
}

}  // namespace
}  // namespace orvane
