/*
 * Answers for a user known by one device key: there is no OVDeviceID to give, and an attestation
 * key has to equal that one.
 */
#include "idp/user_for_verification.h"

#include "core/exceptions.h"

namespace orvane {

OVDeviceID UserForIdpVerificationWithoutSigchains::GetOVDeviceID() const {
  OV_THROW(kGeneric, kIdpClient, "User has no OVDeviceID");
}

void UserForIdpVerificationWithoutSigchains::VerifyAttestationPubKey(const PublicKey& key) const {
  if (key.to_string() != GetDevicePublicKey().to_string()) {
    OV_THROW(kGeneric, kIdpClient, "attestation signature verification failed: invalid pub key");
  }
}

}  // namespace orvane
