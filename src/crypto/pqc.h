// Post-quantum key encapsulation, and its combination with an X25519 secret. Failures throw
// CryptoException.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "platform/bytes.h"
#include "platform/kem/kem.h"
#include "platform/ovtls/kem_key_pair.h"

namespace orvane::wexabox::pqc {

// Device keys and keys derived from seeds are round-3 Kyber768; meeting keys are ML-KEM-768. The
// serialized forms do not tell the two apart, so the reader has to know.
enum class Mode : uint32_t { KYBER = 0, MLKEM = 1 };

std::string modeToStr(Mode mode);

// Every from_string below throws INCORRECT_LENGTH unless there are exactly kSize bytes.

class SharedSecret {
 public:
  static constexpr size_t kSize = 32;

  explicit SharedSecret(const Secret32& bytes) : bytes_(bytes) {}
  static SharedSecret from_string(ByteView bytes);

  const Secret32& bytes() const { return bytes_; }
  std::string to_string() const { return ToString(bytes_); }
  bool operator==(const SharedSecret&) const = default;

 private:
  Secret32 bytes_;
};

class Ciphertext {
 public:
  static constexpr size_t kSize = sizeof(kem::Ciphertext);

  explicit Ciphertext(const kem::Ciphertext& bytes) : bytes_(bytes) {}
  static Ciphertext from_string(ByteView bytes);

  const kem::Ciphertext& bytes() const { return bytes_; }
  std::string to_string() const { return ToString(bytes_); }
  bool operator==(const Ciphertext&) const = default;

 private:
  kem::Ciphertext bytes_;
};

class PublicKey {
 public:
  static constexpr size_t kSize = sizeof(kem::PublicKey);

  // Throws KEY_IMPORT_FAILED for an ML-KEM key that fails the standard's check.
  PublicKey(const kem::PublicKey& bytes, Mode mode);
  static PublicKey from_string(ByteView bytes, Mode mode);

  const kem::PublicKey& bytes() const { return bytes_; }
  std::string to_string() const { return ToString(bytes_); }
  Mode mode() const { return mode_; }
  // Empty in KYBER mode.
  const std::optional<ovtls::KEMPublicKey>& ovkey() const { return ovkey_; }

  bool operator==(const PublicKey& other) const {
    return mode_ == other.mode_ && bytes_ == other.bytes_;
  }

 private:
  kem::PublicKey bytes_;
  Mode mode_;
  std::optional<ovtls::KEMPublicKey> ovkey_;
};

class PrivateKey {
 public:
  static constexpr size_t kSize = kem::SecretKey::size();

  // Throws KEY_IMPORT_FAILED for an ML-KEM key that fails the standard's check.
  PrivateKey(const kem::SecretKey& bytes, Mode mode);
  static PrivateKey from_string(ByteView bytes, Mode mode);

  const kem::SecretKey& bytes() const { return bytes_; }
  std::string to_string() const { return ToString(bytes_); }
  Mode mode() const { return mode_; }
  // Empty in KYBER mode.
  const std::optional<ovtls::KEMPrivateKey>& ovkey() const { return ovkey_; }

  bool operator==(const PrivateKey& other) const {
    return mode_ == other.mode_ && bytes_ == other.bytes_;
  }

 private:
  kem::SecretKey bytes_;
  Mode mode_;
  std::optional<ovtls::KEMPrivateKey> ovkey_;
};

struct KeyPair {
  KeyPair(PublicKey public_half, PrivateKey private_half)
      : public_key(std::move(public_half)), private_key(std::move(private_half)) {}
  explicit KeyPair(const ovtls::KEMKeyPair& pair);

  bool operator==(const KeyPair&) const = default;

  PublicKey public_key;
  PrivateKey private_key;
};

struct EncapsulationResult {
  SharedSecret shared_secret;
  Ciphertext ciphertext;
};

// The sender boxes with the key and sends the ciphertext along.
struct CombinedEncapsulation {
  encryption::symmetric::SecretKey key;
  Ciphertext ciphertext;
};

KeyPair generate_keypair(Mode mode);
// Always in KYBER mode. The same seeds always give the same pair.
KeyPair generate_keypair_from_seed(const Secret32& key_seed, const Secret32& rejection_seed);

// In the key's own mode.
EncapsulationResult encapsulate(const PublicKey& key);
// A ciphertext that was not made for the key gives an unrelated secret, not an error.
SharedSecret decapsulate(const Ciphertext& ciphertext, const PrivateKey& key, Mode mode);

// A key that stays secret as long as either of the two secrets does.
encryption::symmetric::SecretKey combine_mlkem_ecdh_secrets(
    const encryption::symmetric::SecretKey& ecdh_secret, const SharedSecret& kem_secret,
    const Hash32& context, std::string_view label);

CombinedEncapsulation encapsulate_and_combine_with_ecdh_secret(
    const encryption::symmetric::SecretKey& ecdh_secret, const PublicKey& key,
    const Hash32& context, std::string_view label);

encryption::symmetric::SecretKey decapsulate_and_combine_with_ecdh_secret(
    const encryption::symmetric::SecretKey& ecdh_secret, const Ciphertext& ciphertext,
    const PrivateKey& key, const Hash32& context, std::string_view label, Mode mode);

}  // namespace orvane::wexabox::pqc
