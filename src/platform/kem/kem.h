// Round-3 Kyber768 and ML-KEM-768 (FIPS 203): one lattice scheme under two transforms. Keys and
// ciphertexts have the same sizes and layouts in both, but those of one do not work in the other.
//
// The functions are deterministic; callers supply the randomness. No branch, memory index or
// division depends on a secret, which `make check` verifies on the optimised code.

#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>

#include "platform/bytes.h"

namespace orvane::kem {

using PublicKey = std::array<uint8_t, 1184>;
// The lattice secret, the public key, its SHA3-256 and the rejection seed.
using SecretKey = SecretArray<2400>;
using Ciphertext = std::array<uint8_t, 1088>;

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  Secret32 shared_secret;
};

// OpenSSL could not compute SHA-3: the only way in which these functions fail.
class HashFailure : public std::runtime_error {
 public:
  HashFailure() : std::runtime_error("SHA-3 failed") {}
};

// In both schemes, a ciphertext that was not made for the key decapsulates to an unrelated secret.

namespace kyber768 {

KeyPair GenerateKeyPair(const Secret32& key_seed, const Secret32& rejection_seed);
Encapsulation Encapsulate(const PublicKey& key, const Secret32& randomness);
Secret32 Decapsulate(const SecretKey& key, const Ciphertext& ciphertext);

}  // namespace kyber768

namespace mlkem768 {

KeyPair GenerateKeyPair(const Secret32& key_seed, const Secret32& rejection_seed);
Encapsulation Encapsulate(const PublicKey& key, const Secret32& randomness);
Secret32 Decapsulate(const SecretKey& key, const Ciphertext& ciphertext);

// The standard's input checks, which a key from outside must pass before it is used.
bool IsValid(const PublicKey& key);
bool IsValid(const SecretKey& key);

}  // namespace mlkem768
}  // namespace orvane::kem
