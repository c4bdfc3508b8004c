// X25519 key agreement. Failures throw CryptoException.

#pragma once

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "crypto/serialized_key.h"

namespace orvane::wexabox::encryption::asymmetric {

using PublicKey = SerializedKey<SerializedKeyType::kX25519Public>;
using PrivateKey = SerializedKey<SerializedKeyType::kX25519Private>;
using KeyPair =
    SerializedKeyPair<SerializedKeyType::kX25519Private, SerializedKeyType::kX25519Public>;

KeyPair generate_keypair();
// One seed always gives the same pair.
KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed);

// The key that both sides arrive at. Throws KEY_AGREEMENT_FAILED for a peer key of low order, with
// which everyone would know the result.
symmetric::SecretKey shared_secret(const KeyPair& own, const PublicKey& peer);

}  // namespace orvane::wexabox::encryption::asymmetric
