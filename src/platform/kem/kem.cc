// Both schemes encrypt a random message with noise derived from that message, so that the recipient
// can encrypt it again and tell whether the ciphertext was honestly made. They differ only in what
// else they hash.

#include "platform/kem/kem.h"

#include "platform/kem/lattice.h"
#include "platform/kem/sha3.h"

namespace orvane::kem {
namespace {

constexpr size_t kPublicKeyOffset = lattice::kSecretSize;
constexpr size_t kKeyHashOffset = kPublicKeyOffset + sizeof(PublicKey);
constexpr size_t kRejectionSeedOffset = kKeyHashOffset + sizeof(Hash32);
static_assert(SecretKey::size() == kRejectionSeedOffset + Secret32::size());

struct SecretKeyParts {
  explicit SecretKeyParts(ByteView key)
      : secret(key.first(lattice::kSecretSize)),
        public_key(key.subspan(kPublicKeyOffset, sizeof(PublicKey))),
        key_hash(key.subspan(kKeyHashOffset, sizeof(Hash32))),
        rejection_seed(key.subspan(kRejectionSeedOffset)) {}

  ByteView secret, public_key, key_hash, rejection_seed;
};

Hash32 Hash(Sha3& sha3, ByteView public_bytes) {
  Hash32 hash;
  sha3.Hash256({public_bytes}, hash);
  return hash;
}

KeyPair MakeKeyPair(Sha3::Pieces key_seed, const Secret32& rejection_seed) {
  Sha3 sha3;
  SecretArray<64> seeds;
  sha3.Hash512(key_seed, seeds);

  KeyPair pair;
  uint8_t* secret_key = pair.secret_key.data();
  lattice::GenerateKeys(sha3, ByteView(seeds).first(32), ByteView(seeds).last(32), pair.public_key,
                        secret_key);
  std::ranges::copy(pair.public_key, secret_key + kPublicKeyOffset);
  std::ranges::copy(Hash(sha3, pair.public_key), secret_key + kKeyHashOffset);
  std::ranges::copy(rejection_seed, secret_key + kRejectionSeedOffset);
  return pair;
}

// Writes the one ciphertext that stands for `message`, and returns the secret that goes with it.
Secret32 EncryptMessage(Sha3& sha3, ByteView public_key, ByteView key_hash, const Secret32& message,
                        uint8_t* ciphertext) {
  SecretArray<64> derived;
  sha3.Hash512({message, key_hash}, derived);
  lattice::Encrypt(sha3, public_key, message, ByteView(derived).last(32), ciphertext);
  return Secret32(ByteView(derived).first(32));
}

Encapsulation EncapsulateMessage(Sha3& sha3, const PublicKey& key, const Secret32& message) {
  Encapsulation result;
  result.shared_secret =
      EncryptMessage(sha3, key, Hash(sha3, key), message, result.ciphertext.data());
  return result;
}

// 0xff if the bytes differ, else 0.
uint8_t DifferenceMask(const uint8_t* a, const Ciphertext& b) {
  uint8_t difference = 0;
  for (size_t i = 0; i < b.size(); ++i) difference |= a[i] ^ b[i];
  uint32_t mask = (0u - difference) >> 8;
  asm("" : "+r"(mask));  // The compiler must not learn that there are only two outcomes.
  return static_cast<uint8_t>(mask);
}

// The secret that goes with an honest ciphertext, or else `fallback`. Which it was is secret too.
Secret32 RecoverSecret(Sha3& sha3, const SecretKeyParts& key, const Ciphertext& ciphertext,
                       ByteView fallback) {
  const Secret32 message = lattice::Decrypt(key.secret, ciphertext);
  SecretArray<sizeof(Ciphertext)> honest;
  Secret32 secret = EncryptMessage(sha3, key.public_key, key.key_hash, message, honest.data());
  const uint8_t rejected = DifferenceMask(honest.data(), ciphertext);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] ^= rejected & (secret[i] ^ fallback[i]);
  return secret;
}

// Round 3 ends by binding the secret to the ciphertext.
Secret32 BindToCiphertext(Sha3& sha3, const Secret32& secret, const Ciphertext& ciphertext) {
  Secret32 bound;
  sha3.Shake256({secret, Hash(sha3, ciphertext)}, bound);
  return bound;
}

}  // namespace

namespace kyber768 {

KeyPair GenerateKeyPair(const Secret32& key_seed, const Secret32& rejection_seed) {
  return MakeKeyPair({key_seed}, rejection_seed);
}

Encapsulation Encapsulate(const PublicKey& key, const Secret32& randomness) {
  Sha3 sha3;
  Secret32 message;
  sha3.Hash256({randomness}, message);
  Encapsulation result = EncapsulateMessage(sha3, key, message);
  result.shared_secret = BindToCiphertext(sha3, result.shared_secret, result.ciphertext);
  return result;
}

Secret32 Decapsulate(const SecretKey& key, const Ciphertext& ciphertext) {
  Sha3 sha3;
  const SecretKeyParts parts(key);
  const Secret32 secret = RecoverSecret(sha3, parts, ciphertext, parts.rejection_seed);
  return BindToCiphertext(sha3, secret, ciphertext);
}

}  // namespace kyber768

namespace mlkem768 {

KeyPair GenerateKeyPair(const Secret32& key_seed, const Secret32& rejection_seed) {
  const uint8_t rank[] = {kRank};
  return MakeKeyPair({key_seed, rank}, rejection_seed);
}

Encapsulation Encapsulate(const PublicKey& key, const Secret32& randomness) {
  Sha3 sha3;
  return EncapsulateMessage(sha3, key, randomness);
}

Secret32 Decapsulate(const SecretKey& key, const Ciphertext& ciphertext) {
  Sha3 sha3;
  const SecretKeyParts parts(key);
  Secret32 rejection;
  sha3.Shake256({parts.rejection_seed, ciphertext}, rejection);
  return RecoverSecret(sha3, parts, ciphertext, rejection);
}

bool IsValid(const PublicKey& key) { return lattice::IsCanonical(key); }

bool IsValid(const SecretKey& key) {
  Sha3 sha3;
  const SecretKeyParts parts(key);
  return parts.key_hash == Hash(sha3, parts.public_key);
}

}  // namespace mlkem768
}  // namespace orvane::kem
