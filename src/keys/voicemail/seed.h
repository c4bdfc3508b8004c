// The voicemail seed of a per-user key generation, and the public keys that it derives.

#pragma once

#include <cstdint>
#include <memory>

#include "keys/seed_or_error.h"
#include "keys/voicemail/ids.h"
#include "proto/voicemail_proto/voicemail.pb.h"

namespace orvane::voicemail {

class Seed;

// A public key with the id of the seed that it comes from.
template <typename Key>
class VoicemailPublicKey {
 public:
  VoicemailPublicKey(const Key& key, uint32_t generation, KeyType type)
      : key_(key), kid_(type, generation) {}
  explicit VoicemailPublicKey(const Seed& seed);

  const Key& get_public_key() const { return key_; }
  uint32_t get_generation() const { return kid_.GetGen(); }
  KeyType get_key_type() const { return kid_.GetType(); }
  voicemail_proto::VoicemailKID get_kid() const { return kid_.ToProto(); }
  bool equals(const voicemail_proto::VoicemailKID& kid) const { return kid_.equals(kid); }

 private:
  Key key_;
  KID kid_;
};

using X25519PublicKey = VoicemailPublicKey<wexabox::encryption::asymmetric::PublicKey>;
using VoicemailKyber768PublicKey = VoicemailPublicKey<wexabox::pqc::PublicKey>;

// The two key pairs are derived once, on first use, and shared by the copies of a seed, which may
// be on several threads. They are wiped with the last copy.
class Seed : public SeedOrError {
 public:
  Seed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type);
  Seed(const KeyAccessError& error, uint32_t generation, KeyType type);

  uint32_t get_key_generation() const { return kid_.GetGen(); }
  KeyType get_key_type() const { return kid_.GetType(); }
  voicemail_proto::VoicemailKID get_kid() const { return kid_.ToProto(); }
  bool equals(const voicemail_proto::VoicemailKID& kid) const { return kid_.equals(kid); }
  bool is_pqc_seed() const { return get_key_type() == KeyType::PER_USER_VOICEMAIL_PQC_SEED; }

  // These throw KeyAccessError if this device cannot read the seed. They derive for either key
  // type.
  Curve25519KeyPair X25519() const;
  wexabox::pqc::KeyPair Kyber768() const;
  X25519PublicKey PublicKey() const;
  VoicemailKyber768PublicKey Kyber768PublicKey() const;

 private:
  struct DerivedPairs;

  KID kid_;
  std::shared_ptr<DerivedPairs> derived_;
};

}  // namespace orvane::voicemail
