/*
 * Collects a device's public keys into one value, from a chain entry or from the device's own
 * DeviceKey. Both constructors that read the chain end in the same one, so the Kyber768 rule in
 * maybePQDeviceKey holds for each.
 */
#include "keys/device_public_keys.h"

#include "core/hex.h"
#include "keys/device_key.h"
#include "keys/key_errors.h"
#include "proto/client/user_state.pb.h"

namespace orvane {
namespace {

namespace pqc = wexabox::pqc;

// Only the hash is signed: a key without one means nothing.
std::optional<pqc::PublicKey> maybePQDeviceKey(const client::SigchainDevicePublicKeys& keys) {
  // The hash decides first: without it the result is empty even if key bytes are present, and with
  // it the key bytes must be there too.
  if (!keys.has_pq_public_key_hash()) return std::nullopt;
  if (!keys.has_pq_encryption()) {
    throw UserKeyError(
        "maybePQDeviceKey: Cannot deserialize SigchainDevicePublicKeys, PQ public key is missing "
        "for PQ key hash=" +
        hexEncode(keys.pq_public_key_hash()));
  }
  return pqc::PublicKey::from_string(keys.pq_encryption().key(), pqc::Mode::KYBER);
}

}  // namespace

SigchainDevicePublicKeys::SigchainDevicePublicKeys(const client::SigchainDevicePublicKeys& keys)
    : encryption(wexabox::encryption::asymmetric::PublicKey::from_string(keys.encryption().kid())),
      signing(wexabox::signing::PublicKey::from_string(keys.signing().kid())),
      pq_encryption(maybePQDeviceKey(keys)) {}

SigchainDevicePublicKeys::SigchainDevicePublicKeys(const client::UserSigchainDeviceEntry& device)
    : SigchainDevicePublicKeys(device.keys()) {}

// Takes the keys from the DeviceKey itself, so no announced hash is involved and a classical
// device simply leaves pq_encryption empty.
SigchainDevicePublicKeys::SigchainDevicePublicKeys(const DeviceKey& device_key)
    : encryption(device_key.PublicEncryptionKey()),
      signing(device_key.PublicSigningKey()),
      pq_encryption(device_key.MaybeGetPQPublicKey()) {}

}  // namespace orvane
