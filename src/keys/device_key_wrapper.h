// A device key in the role of an entity key: something that opens boxes, or travels in one.

#pragma once

#include <utility>

#include "keys/device_key.h"
#include "keys/entity_key.h"

namespace orvane {

class DeviceKeyWrapperBase : public virtual ISigchainEntityKeyForUnboxing {
 public:
  explicit DeviceKeyWrapperBase(DeviceKey device_key) : device_key_(std::move(device_key)) {}

  bool IsPQ() const override { return device_key_.HasPQ(); }
  // Device keys have no generations.
  uint32_t Generation() const override { return 0; }
  Curve25519KeyPair X25519() const override { return device_key_.GetEncryptionKeyPair(); }
  // Never empty: throws ClientException unless IsPQ().
  std::optional<wexabox::pqc::KeyPair> Kyber768() const override {
    return device_key_.GetPQKeyPair();
  }

  const DeviceKey& GetDeviceKey() const { return device_key_; }

 private:
  DeviceKey device_key_;
};

class VerifiedDeviceKey : public IVerifiedSigchainEntityKey, public DeviceKeyWrapperBase {
 public:
  using DeviceKeyWrapperBase::DeviceKeyWrapperBase;

  SecretBytes SerializeSecret() const override { return GetDeviceKey().Serialize(); }
};

class UnverifiedDeviceKey : public DeviceKeyWrapperBase, public IUnverifiedSigchainEntityKey {
 public:
  using DeviceKeyWrapperBase::DeviceKeyWrapperBase;
};

}  // namespace orvane
