/*
 * Parses a group key entry once, at construction, and answers lookups from the parsed keys.
 * Application keys keep the entry's order, so a slot's number is its index.
 */
#include "keys/pgk_public_half.h"

#include "proto/client/group_keys.pb.h"

namespace orvane {

PGKPublicHalf::PGKPublicHalf(uint32_t generation, const client::PerGroupKeyEntry& entry)
    : generation_(generation),
      seqno_(entry.seqno().seqno()),
      encryption_(EncryptionPublicKey::from_string(entry.encryption().kid())) {
  for (const orvaned::v1::KID& key : entry.application_encryption()) {
    application_encryption_.push_back(EncryptionPublicKey::from_string(key.kid()));
  }
}

// With two keys in the entry, slot number 1 is there and slot number 2 is not.
bool PGKPublicHalf::HasApplicationEncryptionKey(SigchainAppKeyIndex slot) const {
  return static_cast<size_t>(slot) < application_encryption_.size();
}

const PGKPublicHalf::EncryptionPublicKey& PGKPublicHalf::ApplicationEncryptionKey(
    SigchainAppKeyIndex slot) const {
  return application_encryption_.at(static_cast<size_t>(slot));
}

const PGKPublicHalf::EncryptionPublicKey& PGKPublicHalf::EmailEncryptionKey() const {
  return ApplicationEncryptionKey(SigchainAppKeyIndex::EMAIL);
}

}  // namespace orvane
