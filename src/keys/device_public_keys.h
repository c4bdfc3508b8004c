#pragma once

#include <optional>

#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "crypto/signing.h"

namespace client {
class SigchainDevicePublicKeys;
class UserSigchainDeviceEntry;
}  // namespace client

namespace orvane {

class DeviceKey;

// The public keys of one device: the receiver of a device box.
struct SigchainDevicePublicKeys {
  // These throw ClientException if the chain announces a Kyber768 key that has not been fetched,
  // so that a server cannot get a classical box by withholding the key.
  explicit SigchainDevicePublicKeys(const client::SigchainDevicePublicKeys& keys);
  explicit SigchainDevicePublicKeys(const client::UserSigchainDeviceEntry& device);

  explicit SigchainDevicePublicKeys(const DeviceKey& device_key);

  wexabox::encryption::asymmetric::PublicKey encryption;
  wexabox::signing::PublicKey signing;
  std::optional<wexabox::pqc::PublicKey> pq_encryption;
};

}  // namespace orvane
