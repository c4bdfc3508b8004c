#include "testing/keys/chain_entries.h"

#include "keys/key_advertisements.h"
#include "keys/pqc_key_hash.h"

namespace orvane::test {

client::SigchainDevicePublicKeys EntryFor(const DeviceKey& key) {
  client::SigchainDevicePublicKeys entry;
  entry.mutable_signing()->set_kid(key.PublicSigningKey().to_string());
  entry.mutable_encryption()->set_kid(key.PublicEncryptionKey().to_string());
  if (const auto pq = key.MaybeGetPQPublicKey()) {
    entry.set_pq_public_key_hash(ToString(pqc_public_key_hash(*pq)));
    entry.mutable_pq_encryption()->set_key(pq->to_string());
  }
  return entry;
}

client::PerUserKeyEntry EntryFor(const PUK& puk) {
  const UserKeyAdvertisements keys(puk);
  client::PerUserKeyEntry entry;
  entry.mutable_generation()->set_value(puk.Generation());
  entry.mutable_encryption()->set_kid(keys.encryption.to_string());
  entry.mutable_email_encryption()->set_kid(keys.email_encryption->to_string());
  entry.mutable_email_randomization_commitment()->set_value(
      ToString(*keys.email_randomization_commitment));
  entry.mutable_randomization_commitment()->set_value(ToString(*keys.randomization_commitment));
  for (const auto& key : keys.application_encryption) {
    entry.add_application_encryption()->set_kid(key.to_string());
  }
  if (!puk.IsPQ()) return entry;

  // Only the chain verifier looks at the value.
  entry.set_pq_part_hash(ToString(Hash32{}));
  orvaned::v1::PerUserKeyPQPart& part = *entry.mutable_pq_part();
  part.mutable_pq_encryption()->set_key(keys.pq_encryption->to_string());
  part.mutable_pq_email_encryption()->set_key(keys.pq_email_encryption->to_string());
  for (const auto& key : keys.pq_application_encryption) {
    part.add_pq_application_encryption()->set_key(key.to_string());
  }
  return entry;
}

}  // namespace orvane::test
