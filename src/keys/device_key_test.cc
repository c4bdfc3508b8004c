/*
 * Runs DeviceKey through storage, damage and comparison with the chain. Freshly generated keys are
 * turned into their stored message by Stored, edited field by field, and read back by Load, so
 * that Parse sees exactly the altered bytes. EntryFor supplies the matching chain entry, which is
 * edited in the same way. The last test covers how a chain entry's Kyber768 key and its hash
 * decide what SigchainDevicePublicKeys holds.
 */
#include "keys/device_key.h"

#include "core/hex.h"
#include "core/proto_util.h"
#include "keys/pqc_key_hash.h"
#include "proto/client/secret_store.pb.h"
#include "testing/keys/chain_entries.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/errors.h"
#include "testing/support/reference_hash.h"

namespace orvane {
namespace {

using test::EntryFor;
using test::ThrowsCryptoError;
using test::ThrowsError;
using wexabox::WexaboxError;

client::DeviceKey Stored(const DeviceKey& key) {
  return ParseProtoOrThrow<client::DeviceKey>(key.Serialize());
}

// Goes through bytes again because Parse takes only the serialized form; this yields keys whose
// halves disagree, which KeyGen would not give.
DeviceKey Load(const client::DeviceKey& stored) {
  return DeviceKey::Parse(stored.SerializeAsString());
}

TEST(DeviceKey, SurvivesStorageAndMatchesItsChainEntry) {
  for (const bool pq : {false, true}) {
    const DeviceKey key = DeviceKey::KeyGen(pq);
    const DeviceKey loaded = DeviceKey::Parse(key.Serialize());
    EXPECT_EQ(loaded.Serialize(), key.Serialize());
    EXPECT_EQ(loaded.HasPQ(), pq);
    // A classical key leaves the field absent, not present and empty.
    EXPECT_EQ(Stored(key).has_pqc_private_key(), pq);
    EXPECT_NO_THROW(loaded.VerifyConsistencyWithSigchain(EntryFor(key)));
    // Signs with the loaded key and verifies with the original, so the private half must have
    // survived storage.
    EXPECT_NO_THROW(key.Verify("label", {}, loaded.Sign("label", {})));
  }
}

TEST(DeviceKey, RefusesDamagedAndOutdatedStorage) {
  EXPECT_THAT([] { DeviceKey::Parse("\xff"); },
              ThrowsError(ErrorCode::kProtobufParse, "client.DeviceKey"));

  // The edits below pile up on one message, which pins the order of the checks. With the Kyber768
  // private key already gone, a missing encryption key still gives OldDeviceKeyException, and with
  // both gone a damaged signing key is the one reported.
  client::DeviceKey stored = Stored(DeviceKey::KeyGen(true));
  stored.clear_pqc_private_key();
  EXPECT_THAT([&] { Load(stored); }, ThrowsCryptoError(WexaboxError::INCORRECT_LENGTH));
  stored.clear_encryption_private_key();
  EXPECT_THROW(Load(stored), OldDeviceKeyException);
  stored.set_signing_private_key("damaged");
  EXPECT_THAT([&] { Load(stored); }, ThrowsCryptoError(WexaboxError::INCORRECT_LENGTH));
}

TEST(DeviceKey, NoticesEveryDisagreementWithTheChain) {
  const DeviceKey key = DeviceKey::KeyGen(true);
  // Its keys are well formed and of the right length, so Parse accepts them and only the
  // comparison can refuse them.
  const client::DeviceKey other = Stored(DeviceKey::KeyGen(true));
  using Key = client::DeviceKey;
  using Entry = client::SigchainDevicePublicKeys;
  // Pairs the expected error text with a change to the stored key, the chain entry or both.
  // Changes to key bytes keep their length, like the single flipped bit in the signing key, since
  // a wrong length would already fail in Parse.
  const std::pair<const char*, std::function<void(Key&, Entry&)>> cases[] = {
      {"Device public encryption key does not match the sigchain",
       [&](Key&, Entry& e) { e.mutable_encryption()->set_kid(other.encryption_public_key()); }},
      {"Device signing key that does not match the sigchain",
       [&](Key&, Entry& e) { e.mutable_signing()->set_kid(other.signing_public_key()); }},
      {"does not correspond to the public encryption key",
       [&](Key& k, Entry&) { k.set_encryption_private_key(other.encryption_private_key()); }},
      {"does not correspond to the public encryption key",
       [&](Key& k, Entry&) { k.mutable_signing_private_key()->at(2) ^= 1; }},
      {"Device in sigchain has PQ key but device key does not",
       [](Key& k, Entry&) {
         // Both halves have to go: clearing the private one alone makes Parse fail with
         // INCORRECT_LENGTH, and the chain would never be compared.
         k.clear_pqc_public_key();
         k.clear_pqc_private_key();
       }},
      {"Device key has PQ key but sigchain does not",
       [](Key&, Entry& e) { e.clear_pq_public_key_hash(); }},
      {"does not match the hash on the sigchain",
       [](Key&, Entry& e) { e.mutable_pq_public_key_hash()->pop_back(); }},
      {"does not match the hash on the sigchain",
       [&](Key& k, Entry&) { k.set_pqc_public_key(other.pqc_public_key()); }},
      {"PQ keypair validation failed",
       [&](Key& k, Entry&) { k.set_pqc_private_key(other.pqc_private_key()); }},
  };
  for (const auto& [text, change] : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    Key stored = Stored(key);
    Entry entry = EntryFor(key);
    change(stored, entry);
    EXPECT_THAT([&] { Load(stored).VerifyConsistencyWithSigchain(entry); },
                ThrowsError(ErrorCode::kGeneric, text));
  }
}

TEST(DeviceKey, ItsKyberKeyCountsOnlyThroughTheSignedHash) {
  const DeviceKey key = DeviceKey::KeyGen(true);
  const wexabox::pqc::PublicKey& kyber = key.GetPQKeyPair().public_key;
  EXPECT_EQ(pqc_public_key_hash(kyber),
            test::ReferenceSha256("a1 01 5904a0" + hexEncode(kyber.bytes())));
  EXPECT_EQ(SigchainDevicePublicKeys(EntryFor(key)).pq_encryption, kyber);

  auto unsigned_key = EntryFor(key);
  // The entry still carries the Kyber768 key itself, yet without the hash it must come out as
  // absent.
  unsigned_key.clear_pq_public_key_hash();
  EXPECT_FALSE(SigchainDevicePublicKeys(unsigned_key).pq_encryption);

  auto withheld_key = EntryFor(key);
  withheld_key.clear_pq_encryption();
  EXPECT_THAT([&] { SigchainDevicePublicKeys{withheld_key}; },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kUserKeys, "PQ public key is missing"));
}

}  // namespace
}  // namespace orvane
