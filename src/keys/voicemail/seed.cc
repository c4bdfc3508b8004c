#include "keys/voicemail/seed.h"

#include "crypto/labels.h"

namespace orvane::voicemail {

template <>
X25519PublicKey::VoicemailPublicKey(const Seed& seed) : VoicemailPublicKey(seed.PublicKey()) {}

template <>
VoicemailKyber768PublicKey::VoicemailPublicKey(const Seed& seed)
    : VoicemailPublicKey(seed.Kyber768PublicKey()) {}

Curve25519KeyPair Seed::X25519() const {
  return get_seed_or_throw().DeriveEncryptionKeyPair(labels::kKdfPerUserApplication1X25519,
                                                     kZeroContext);
}

wexabox::pqc::KeyPair Seed::Kyber768() const {
  return get_seed_or_throw().DerivePQCKeyPair(labels::kKdfPerUserApplication1Kyber768,
                                              kZeroContext);
}

X25519PublicKey Seed::PublicKey() const {
  return {X25519().PublicKey(), get_key_generation(), get_key_type()};
}

VoicemailKyber768PublicKey Seed::Kyber768PublicKey() const {
  return {Kyber768().public_key, get_key_generation(), get_key_type()};
}

}  // namespace orvane::voicemail
