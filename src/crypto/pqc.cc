/*
 * Puts a Kyber-768 implementation and the platform's ML-KEM-768 behind one set of key, ciphertext
 * and secret types, with Mode choosing between them. A KYBER key carries its bytes alone, while an
 * MLKEM key also holds an imported platform key, so the mode has to be checked before ovkey() is
 * dereferenced. Encapsulating gives a shared secret and a ciphertext for the other side to
 * decapsulate. The combining functions then hash that secret with an ECDH secret into one key.
 */
#include "crypto/pqc.h"

#include "crypto/random.h"
#include "platform/ovtls/hash.h"

namespace orvane::wexabox::pqc {
namespace {

using encryption::symmetric::SecretKey;

constexpr auto kPlatformKem = ovtls::KEMAlgorithm::kMlKem768;

ByteView Sized(ByteView bytes, size_t size, std::string_view name) {
  util::check_size(bytes.size(), size, name, util::ThrowIf::NOT_EQUAL);
  return bytes;
}

template <typename PlatformKey>
std::optional<PlatformKey> init_ovkey(ByteView bytes, Mode mode) {
  if (mode == Mode::KYBER) return std::nullopt;
  return value_or_throw(PlatformKey::CreateFromRaw(kPlatformKem, bytes), "init_ovkey",
                        KEY_IMPORT_FAILED);
}

Secret32 KyberRandomness(std::string_view operation, WexaboxError code) {
  Secret32 bytes;
  // Zero means success here. Any other result must throw, or a seed that may not have been filled
  // would be used.
  require(randombytes_witherr(bytes.data(), bytes.size()) == 0, operation, code);
  return bytes;
}

// Turns HashFailure into a CryptoException with the caller's operation and code; other exceptions
// pass through. Arguments are evaluated before the try is entered, so a failure in KyberRandomness
// arrives as the CryptoException it threw itself.
auto RunKyber(std::string_view operation, WexaboxError code, auto function,
              const auto&... arguments) {
  try {
    return function(arguments...);
  } catch (const kem::HashFailure&) {
    throw CryptoException(operation, code);
  }
}

KeyPair KyberKeyPair(std::string_view operation, const Secret32& key_seed,
                     const Secret32& rejection_seed) {
  const kem::KeyPair pair = RunKyber(operation, KEY_GENERATION_FAILED,
                                     kem::kyber768::GenerateKeyPair, key_seed, rejection_seed);
  return {PublicKey(pair.public_key, Mode::KYBER), PrivateKey(pair.secret_key, Mode::KYBER)};
}

}  // namespace

std::string modeToStr(Mode mode) {
  switch (mode) {
    case Mode::KYBER:
      return "KYBER";
    case Mode::MLKEM:
      return "MLKEM";
  }
  return "???";
}

SharedSecret SharedSecret::from_string(ByteView bytes) {
  return SharedSecret(Secret32(Sized(bytes, kSize, "SharedSecret::from_string")));
}

Ciphertext Ciphertext::from_string(ByteView bytes) {
  return Ciphertext(ToArray<kSize>(Sized(bytes, kSize, "Ciphertext::from_string")));
}

PublicKey::PublicKey(const kem::PublicKey& bytes, Mode mode)
    : bytes_(bytes), mode_(mode), ovkey_(init_ovkey<ovtls::KEMPublicKey>(bytes, mode)) {}

PublicKey PublicKey::from_string(ByteView bytes, Mode mode) {
  return {ToArray<kSize>(Sized(bytes, kSize, "PublicKey::from_string")), mode};
}

PrivateKey::PrivateKey(const kem::SecretKey& bytes, Mode mode)
    : bytes_(bytes), mode_(mode), ovkey_(init_ovkey<ovtls::KEMPrivateKey>(bytes, mode)) {}

PrivateKey PrivateKey::from_string(ByteView bytes, Mode mode) {
  return {kem::SecretKey(Sized(bytes, kSize, "PrivateKey::from_string")), mode};
}

// Exports both halves as raw bytes and lets the key constructors import them again, so bytes_ and
// ovkey_ are set the same way as for keys read from strings.
KeyPair::KeyPair(const ovtls::KEMKeyPair& pair)
    : public_key(pair.Public().Raw(), Mode::MLKEM),
      private_key(pair.Private().Raw(), Mode::MLKEM) {}

KeyPair generate_keypair(Mode mode) {
  constexpr std::string_view kOperation = "generate_keypair";
  if (mode == Mode::KYBER) {
    // Two separate draws, as the key seed and the rejection seed must be independent. Which one is
    // drawn first does not matter.
    return KyberKeyPair(kOperation, KyberRandomness(kOperation, KEY_GENERATION_FAILED),
                        KyberRandomness(kOperation, KEY_GENERATION_FAILED));
  }
  require(mode == Mode::MLKEM, kOperation, INVALID_ARGUMENT);
  return KeyPair(
      value_or_throw(ovtls::KEMKeyPair::Generate(kPlatformKem), kOperation, KEY_GENERATION_FAILED));
}

// Draws no randomness here, so the caller answers for the quality of both seeds. The keys that
// come out are KYBER keys.
KeyPair generate_keypair_from_seed(const Secret32& key_seed, const Secret32& rejection_seed) {
  return KyberKeyPair("generate_keypair_from_seed", key_seed, rejection_seed);
}

EncapsulationResult encapsulate(const PublicKey& key) {
  constexpr std::string_view kOperation = "encapsulate";
  require(key.mode() == Mode::KYBER || key.mode() == Mode::MLKEM, kOperation, INVALID_ARGUMENT);
  const kem::Encapsulation result =
      key.mode() == Mode::KYBER
          ? RunKyber(kOperation, PRIMITIVE_FAILED, kem::kyber768::Encapsulate, key.bytes(),
                     KyberRandomness(kOperation, PRIMITIVE_FAILED))
          : value_or_throw(key.ovkey()->Encapsulate(), kOperation, PRIMITIVE_FAILED);
  return {SharedSecret(result.shared_secret), Ciphertext(result.ciphertext)};
}

SharedSecret decapsulate(const Ciphertext& ciphertext, const PrivateKey& key, Mode mode) {
  constexpr std::string_view kOperation = "decapsulate";
  if (mode == Mode::KYBER) {
    return SharedSecret(RunKyber(kOperation, PRIMITIVE_FAILED, kem::kyber768::Decapsulate,
                                 key.bytes(), ciphertext.bytes()));
  }
  // The key's own mode counts too, as a KYBER key has no platform key to call. Under ML-KEM an
  // altered ciphertext of the right length does not fail: it yields a different secret, so the
  // mismatch shows only when the derived key is used.
  require(mode == Mode::MLKEM && key.mode() == Mode::MLKEM, kOperation, INVALID_ARGUMENT);
  return SharedSecret(
      value_or_throw(key.ovkey()->Decapsulate(ciphertext.bytes()), kOperation, PRIMITIVE_FAILED));
}

SecretKey combine_mlkem_ecdh_secrets(const SecretKey& ecdh_secret, const SharedSecret& kem_secret,
                                     const Hash32& context, std::string_view label) {
  ovtls::Hasher hasher(ovtls::HashAlgorithm::kSha3_256);
  Secret32 combined;
  // Both sides must hash the same parts in this order, or their keys differ. The && chain stops at
  // the first failed write, so no digest is taken over partial input.
  require(hasher.Write(label) && hasher.Write(kem_secret.bytes()) &&
              hasher.Write(ecdh_secret.bytes()) && hasher.Write(context) &&
              hasher.Finalize(combined),
          "combine_mlkem_ecdh_secrets", PRIMITIVE_FAILED);
  return SecretKey(combined);
}

CombinedEncapsulation encapsulate_and_combine_with_ecdh_secret(const SecretKey& ecdh_secret,
                                                               const PublicKey& key,
                                                               const Hash32& context,
                                                               std::string_view label) {
  const auto [kem_secret, ciphertext] = encapsulate(key);
  // The ciphertext has to reach the peer, who gets the same key only with an equal ECDH secret,
  // context and label.
  return {combine_mlkem_ecdh_secrets(ecdh_secret, kem_secret, context, label), ciphertext};
}

SecretKey decapsulate_and_combine_with_ecdh_secret(const SecretKey& ecdh_secret,
                                                   const Ciphertext& ciphertext,
                                                   const PrivateKey& key, const Hash32& context,
                                                   std::string_view label, Mode mode) {
  return combine_mlkem_ecdh_secrets(ecdh_secret, decapsulate(ciphertext, key, mode), context,
                                    label);
}

}  // namespace orvane::wexabox::pqc
