/*
 * Holds a device's signing and encryption pairs with an optional Kyber pair, stores them as a
 * protobuf message and checks them against the sigchain. Signing and key agreement pass straight
 * to the pair concerned. Serialize writes the two post-quantum halves together or not at all, and
 * Parse accepts just those two states. Parse does not compare the key with its sigchain entry:
 * that takes a call of VerifyConsistencyWithSigchain, which ties the public halves to the entry
 * and the private halves to the public ones.
 */
#include "keys/device_key.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "keys/pqc_key_hash.h"
#include "proto/client/secret_store.pb.h"
#include "proto/client/user_state.pb.h"

namespace orvane {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;
namespace signing = wexabox::signing;

// The stored form, whose private keys are wiped with it.
struct StoredKey {
  // Runs on a normal return and also when a parser throws, and before the message is destroyed, so
  // the private strings are overwritten while their memory is still owned.
  ~StoredKey() {
    Wipe(*message.mutable_signing_private_key());
    Wipe(*message.mutable_encryption_private_key());
    Wipe(*message.mutable_pqc_private_key());
  }

  client::DeviceKey message;
};

SigningKeyPair ParseSigningPair(const client::DeviceKey& message) {
  return SigningKeyPair({signing::PrivateKey::from_string(message.signing_private_key()),
                         signing::PublicKey::from_string(message.signing_public_key())});
}

Curve25519KeyPair ParseEncryptionPair(const client::DeviceKey& message) {
  // An exception type of its own lets callers tell a stored key that lacks this half from a
  // malformed one.
  if (!message.has_encryption_private_key()) throw OldDeviceKeyException();
  return Curve25519KeyPair({asymmetric::PrivateKey::from_string(message.encryption_private_key()),
                            asymmetric::PublicKey::from_string(message.encryption_public_key())});
}

// Half a pair fails in the parser of the missing half: the key must not turn classical unnoticed.
std::optional<pqc::KeyPair> ParsePQPair(const client::DeviceKey& message) {
  if (!message.has_pqc_public_key() && !message.has_pqc_private_key()) return std::nullopt;
  return pqc::KeyPair{pqc::PublicKey::from_string(message.pqc_public_key(), pqc::Mode::KYBER),
                      pqc::PrivateKey::from_string(message.pqc_private_key(), pqc::Mode::KYBER)};
}

ClientException KeyError(const std::string& message) {
  return ClientException(ErrorCode::kGeneric, message);
}

ClientException Inconsistent(const std::string& text) {
  return KeyError("VerifyConsistencyWithSigchain: " + text);
}

template <typename PublicKey>
void CheckAnnounced(const PublicKey& own, const orvaned::v1::KID& kid, const std::string& text) {
  // The announced bytes are first parsed as the same key type, so that both sides are compared in
  // one form.
  const PublicKey announced = PublicKey::from_string(kid.kid());
  if (!ConstantTimeEqual(announced.bytes(), own.bytes())) {
    throw Inconsistent(text + " Sigchain: " + hexEncode(announced.bytes()) +
                       ", Device Key: " + hexEncode(own.bytes()));
  }
}

bool HalvesBelongTogether(const pqc::KeyPair& pair) {
  // Sends a fresh secret to the public key and opens it with the private one. Kyber decapsulation
  // with the wrong key yields a different secret instead of an error, so the comparison is what
  // reveals a mismatch.
  const pqc::EncapsulationResult sent = pqc::encapsulate(pair.public_key);
  return pqc::decapsulate(sent.ciphertext, pair.private_key, pqc::Mode::KYBER) ==
         sent.shared_secret;
}

}  // namespace

DeviceKey::DeviceKey(SigningKeyPair signing, Curve25519KeyPair encryption,
                     std::optional<pqc::KeyPair> pq)
    : signing_(std::move(signing)), encryption_(std::move(encryption)), pq_(std::move(pq)) {}

DeviceKey DeviceKey::KeyGen(bool pq) {
  DeviceKey key(SigningKeyPair::KeyGen(), Curve25519KeyPair::KeyGen());
  if (pq) key.pq_ = pqc::generate_keypair(pqc::Mode::KYBER);
  return key;
}

DeviceKey DeviceKey::Parse(ByteView serialized) {
  const StoredKey stored{ParseProtoOrThrow<client::DeviceKey>(serialized)};
  // Braces evaluate the three parsers from left to right, so a bad signing pair is reported before
  // a missing encryption key.
  return DeviceKey{ParseSigningPair(stored.message), ParseEncryptionPair(stored.message),
                   ParsePQPair(stored.message)};
}

SecretBytes DeviceKey::Serialize() const {
  StoredKey stored;
  client::DeviceKey& message = stored.message;
  message.set_signing_public_key(signing_.pair_.public_key.to_string());
  message.set_signing_private_key(signing_.pair_.private_key.to_string());
  message.set_encryption_public_key(encryption_.pair_.public_key.to_string());
  message.set_encryption_private_key(encryption_.pair_.private_key.to_string());
  // Without a pair both fields stay unset, which ParsePQPair reads as a classical key; setting one
  // of them alone would make the stored key unreadable.
  if (pq_) {
    message.set_pqc_public_key(pq_->public_key.to_string());
    message.set_pqc_private_key(pq_->private_key.to_string());
  }
  std::string serialized = protoSerializeToString(message);
  // The returned SecretBytes is built before this wipes the string at the end of the scope.
  const ScopedWipe wipe(serialized);
  return SecretBytes(serialized);
}

signing::DetachedSig DeviceKey::Sign(std::string_view label, const Hash32& hash) const {
  return signing_.Sign(label, hash);
}

void DeviceKey::Verify(std::string_view label, const Hash32& hash,
                       const signing::DetachedSig& signature) const {
  signing_.Verify(label, hash, signature);
}

SecretKeySeedBase DeviceKey::DiffieHellmanExchange(const asymmetric::PublicKey& peer) const {
  return encryption_.DiffieHellmanExchange(peer);
}

SecretBytes DeviceKey::DeriveSymmetricKey(std::string_view label) const {
  return encryption_.DeriveSymmetricKey(label);
}

asymmetric::PublicKey DeviceKey::PublicEncryptionKey() const { return encryption_.PublicKey(); }

signing::PublicKey DeviceKey::PublicSigningKey() const { return signing_.PublicKey(); }

std::string DeviceKey::PublicSigningKeyHex() const { return signing_.PublicKeyHex(); }

std::string DeviceKey::PublicSigningKeySecurityCode() const {
  return signing_.PublicKeySecurityCode();
}

// The reference points into this object and must not outlive it. Code that can do without the pair
// calls MaybeGetPQPublicKey, which returns a copy or nothing.
const pqc::KeyPair& DeviceKey::GetPQKeyPair() const {
  if (!pq_) throw KeyError("GetPQKeyPair: Device key has no PQ component");
  return *pq_;
}

std::optional<pqc::PublicKey> DeviceKey::MaybeGetPQPublicKey() const {
  if (!pq_) return std::nullopt;
  return pq_->public_key;
}

void DeviceKey::VerifyConsistencyWithSigchain(const client::SigchainDevicePublicKeys& entry) const {
  const asymmetric::KeyPair& encryption = encryption_.pair_;
  CheckAnnounced(encryption.public_key, entry.encryption(),
                 "Device public encryption key does not match the sigchain.");
  // The entry vouches for the public half only, so a match above says nothing about the private
  // half; deriving the public key from it ties the two together.
  verifyKeyPair(encryption.private_key.ovkey(), encryption.public_key.ovkey());

  const signing::KeyPair& signing = signing_.pair_;
  CheckAnnounced(signing.public_key, entry.signing(),
                 "Device signing key that does not match the sigchain.");
  verifyKeyPair(signing.private_key.ovkey(), signing.public_key.ovkey());

  verifyPQConsistency(entry);
}

void DeviceKey::verifyKeyPair(const ovtls::PrivateKey& private_key,
                              const ovtls::PublicKey& public_key) {
  const auto derived = private_key.ToPublicKey();
  // Has to come before the comparison, which dereferences the result.
  if (!derived) {
    throw KeyError("verifyKeyPair: Failed to derive public encryption key from private key");
  }
  if (*derived != public_key) {
    throw KeyError(
        "verifyKeyPair: Device private encryption key does not correspond to the public "
        "encryption key. Expected: " +
        public_key.DebugSummary() + ", Derived: " + derived->DebugSummary());
  }
}

void DeviceKey::verifyPQConsistency(const client::SigchainDevicePublicKeys& entry) const {
  // Both sides must agree on having a Kyber key. Neither having one is fine, but one alone is
  // refused, so the key cannot gain or lose its post-quantum part unnoticed.
  if (!entry.has_pq_public_key_hash()) {
    if (pq_) throw Inconsistent("Device key has PQ key but sigchain does not");
    return;
  }
  if (!pq_) throw Inconsistent("Device in sigchain has PQ key but device key does not");

  const Hash32 hash = pqc_public_key_hash(pq_->public_key);
  if (!ConstantTimeEqual(entry.pq_public_key_hash(), hash)) {
    throw Inconsistent(
        "Device PQ encryption key that does not match the hash on the sigchain. Sigchain: " +
        hexEncode(entry.pq_public_key_hash()) + ", Device key: " + hexEncode(hash));
  }
  // The hash covers the public half only, so the private half is tried out as well.
  if (!HalvesBelongTogether(*pq_)) {
    throw Inconsistent(
        "PQ keypair validation failed: encrypted and decrypted shared secrets do not match");
  }
}

}  // namespace orvane
