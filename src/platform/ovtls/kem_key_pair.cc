/*
 * Wraps ML-KEM-768 in key types that report failures as Results. Raw bytes become a key only after
 * their length and content are checked, while generated keys come straight from fresh random
 * seeds. Calls into the KEM code go through Run, which refuses other algorithms and turns a hash
 * failure into an error.
 */
#include "platform/ovtls/kem_key_pair.h"

#include "platform/ovtls/random.h"

namespace ovtls {
namespace {

namespace kem = orvane::kem;
namespace mlkem768 = kem::mlkem768;
using orvane::Secret32;

// Names T explicitly because an operation may return either a plain value or a Result. Exceptions
// other than HashFailure pass through.
template <typename T, typename Operation>
Result<T> Run(KEMAlgorithm algorithm, Operation operation) {
  if (algorithm != KEMAlgorithm::kMlKem768) return MakeError("unsupported KEM");
  try {
    return operation();
  } catch (const kem::HashFailure& failure) {
    return MakeError(failure.what());
  }
}

}  // namespace

KEMPublicKey::KEMPublicKey(const kem::PublicKey& key)
    : key_(std::make_shared<const kem::PublicKey>(key)) {}

Result<KEMPublicKey> KEMPublicKey::CreateFromRaw(KEMAlgorithm algorithm, ByteView bytes) {
  return Run<KEMPublicKey>(algorithm, [&]() -> Result<KEMPublicKey> {
    // Must come before the conversion to a fixed-size array, which needs exactly this many bytes.
    if (bytes.size() != sizeof(kem::PublicKey)) return MakeError("wrong KEM public key length");
    const KEMPublicKey key(orvane::ToArray<sizeof(kem::PublicKey)>(bytes));
    if (!mlkem768::IsValid(key.Raw())) return MakeError("invalid KEM public key");
    return key;
  });
}

Result<kem::Encapsulation> KEMPublicKey::Encapsulate() const {
  Secret32 randomness;
  // Drawn anew for each call, so that encapsulating twice to one key gives unrelated secrets.
  if (const Status drawn = RandBytes(randomness); !drawn) return drawn.error();
  return Run<kem::Encapsulation>(KEMAlgorithm::kMlKem768,
                                 [&] { return mlkem768::Encapsulate(*key_, randomness); });
}

KEMPrivateKey::KEMPrivateKey(const kem::SecretKey& key)
    : key_(std::make_shared<const kem::SecretKey>(key)) {}

Result<KEMPrivateKey> KEMPrivateKey::CreateFromRaw(KEMAlgorithm algorithm, ByteView bytes) {
  return Run<KEMPrivateKey>(algorithm, [&]() -> Result<KEMPrivateKey> {
    if (bytes.size() != kem::SecretKey::size()) return MakeError("wrong KEM private key length");
    const KEMPrivateKey key{kem::SecretKey(bytes)};
    // The key object exists before the check but is returned only if it passes.
    if (!mlkem768::IsValid(key.Raw())) return MakeError("invalid KEM private key");
    return key;
  });
}

Result<Secret32> KEMPrivateKey::Decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != sizeof(kem::Ciphertext)) return MakeError("wrong KEM ciphertext length");
  return Run<Secret32>(KEMAlgorithm::kMlKem768, [&] {
    return mlkem768::Decapsulate(*key_, orvane::ToArray<sizeof(kem::Ciphertext)>(ciphertext));
  });
}

Result<KEMKeyPair> KEMKeyPair::Generate(KEMAlgorithm algorithm) {
  Secret32 key_seed, rejection_seed;
  // Two separate draws, since the rejection seed must be independent of the key's. They precede
  // Run's check, so without random bytes even an unsupported algorithm reports this error.
  if (!RandBytes(key_seed) || !RandBytes(rejection_seed)) return MakeError("no random bytes");
  return Run<KEMKeyPair>(
      algorithm, [&] { return KEMKeyPair(mlkem768::GenerateKeyPair(key_seed, rejection_seed)); });
}

}  // namespace ovtls
