// An attestation binds both ways. The provider's token names the device key, and the device signs
// that token, together with its account's domain, so that nobody can pin an identity on it.

#pragma once

#include <cstdint>
#include <utility>

#include "core/context.h"
#include "core/fqdn.h"
#include "core/json.h"
#include "proto/orvaned/v1/attestation.pb.h"

namespace orvane {

class IIdpClient;
class UserForIdpVerification;

struct VerifiedAttestation {
  orvaned::v1::EdDSAPublicKey device_key;  // The one that the provider has named.
  Json::Value payload;
};

// Neither check means much alone: IIdpManager::VerifyIAT makes both and ties them together.
class ISignedIDPAttestation {
 public:
  virtual ~ISignedIDPAttestation() = default;

  virtual uint32_t GetVersion() const = 0;
  // Throws unless the user's device has signed it for the user's account domain.
  virtual void VerifySelfSignature(const UserForIdpVerification& user) const = 0;
  // Throws unless the provider has signed it for some device key.
  virtual VerifiedAttestation VerifyAttestation(const ContextPtr& ctx,
                                                const IIdpClient& client) const = 0;
};

class SignedIDPAttestationV1 : public ISignedIDPAttestation {
 public:
  static orvaned::v1::SignedIDPAttestation Sign(const DeviceKey& device_key,
                                                const orvaned::v1::IDPAttestation& attestation,
                                                const FQDN& adn);

  explicit SignedIDPAttestationV1(orvaned::v1::SignedIDPAttestation message)
      : message_(std::move(message)) {}

  uint32_t GetVersion() const override { return 1; }
  void VerifySelfSignature(const UserForIdpVerification& user) const override;
  VerifiedAttestation VerifyAttestation(const ContextPtr& ctx,
                                        const IIdpClient& client) const override;

 private:
  const orvaned::v1::SignedIDPAttestation message_;
};

// The snapshot within the verified claims of an attestation.
orvaned::v1::IdentitySnapshot getIdentitySnapshot(const Json::Value& claims);

}  // namespace orvane
