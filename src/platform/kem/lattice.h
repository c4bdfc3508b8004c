// The module-lattice encryption (K-PKE in FIPS 203) that both KEMs share. On its own it is secure
// against passive attackers only. Seeds and messages have 32 bytes.

#pragma once

#include <cstdint>

#include "platform/kem/kem.h"
#include "platform/kem/polynomial.h"
#include "platform/kem/sha3.h"

namespace orvane::kem::lattice {

inline constexpr size_t kSecretSize = kRank * kEncodedSize<12>;

// Writes kSecretSize bytes to `secret`.
void GenerateKeys(Sha3& sha3, ByteView matrix_seed, ByteView noise_seed, PublicKey& public_key,
                  uint8_t* secret);

// Writes as many bytes to `ciphertext` as a Ciphertext has.
void Encrypt(Sha3& sha3, ByteView public_key, const Secret32& message, ByteView noise_seed,
             uint8_t* ciphertext);

Secret32 Decrypt(ByteView secret, const Ciphertext& ciphertext);

// Whether every coefficient is below the modulus.
bool IsCanonical(const PublicKey& public_key);

}  // namespace orvane::kem::lattice
