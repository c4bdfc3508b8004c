/*
 * Signs an identity attestation with a device key, and checks one that was received. Signer and
 * verifier build the same hash, over the attestation, the device key, the spare fields and a
 * domain that each side supplies itself. Verification has two separate halves: one ties the
 * message to the expected user's device, the other has the IdP client verify the attestation
 * inside it and reads the identity snapshot from the claims.
 */
#include "idp/signed_attestation.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "crypto/crypto_exception.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "idp/idp_client.h"
#include "idp/user_for_verification.h"
#include "keys/device_key.h"

namespace orvane {
namespace {

namespace v1 = ::orvaned::v1;

// The signature covers the spare fields too, so that a later version can put them to use.
Hash32 SignedHash(const v1::SignedIDPAttestation& message, const wexabox::signing::PublicKey& key,
                  const FQDN& adn) {
  v1::IDPAttestationDataWoof data;
  *data.mutable_attestation() = message.attestation();
  // The domain is not part of the signed message, so a signature made for one domain fails when
  // checked for another.
  data.set_adn(adn.ToString());
  data.mutable_device_key()->set_key(key.to_string());
  // Calling the mutable accessor would make an absent field present, hence the check.
  if (message.has_spare_fields()) *data.mutable_spare_fields() = message.spare_fields();
  data.set_spare_bytes(message.spare_bytes());
  return woofSha256(data);
}

}  // namespace

v1::SignedIDPAttestation SignedIDPAttestationV1::Sign(const DeviceKey& device_key,
                                                      const v1::IDPAttestation& attestation,
                                                      const FQDN& adn) {
  const auto public_key = device_key.PublicSigningKey();
  v1::SignedIDPAttestation message;
  *message.mutable_attestation() = attestation;
  message.mutable_device_key()->set_key(public_key.to_string());
  const Hash32 hash = SignedHash(message, public_key, adn);
  message.mutable_sig()->set_sig(
      device_key.Sign(labels::kSigIdentityAttestation, hash).to_string());
  return message;
}

// The key comes from the message itself, so it is checked against the user first: the signature
// alone shows only that its holder signed.
void SignedIDPAttestationV1::VerifySelfSignature(const UserForIdpVerification& user) const {
  const auto key = wexabox::signing::PublicKey::from_string(message_.device_key().key());
  user.VerifyAttestationPubKey(key);
  const Hash32 hash = SignedHash(message_, key, user.GetADN());
  const auto signature = wexabox::signing::DetachedSig::from_string(message_.sig().sig());
  try {
    SigningKeyVerifyingOnly(key).Verify(labels::kSigIdentityAttestation, hash, signature);
  } catch (const wexabox::CryptoException& error) {
    OV_THROW(kAttestationInvalid, kNone,
             "attestation signature verification failed: ", error.what());
  }
}

// Claims are read only from what the client returns after verification. The snapshot's device key
// is returned beside them, and must not be empty.
VerifiedAttestation SignedIDPAttestationV1::VerifyAttestation(const ContextPtr& ctx,
                                                              const IIdpClient& client) const {
  Json::Value payload = client.VerifyAttestation(ctx, message_.attestation());
  const v1::IdentitySnapshot snapshot = getIdentitySnapshot(payload);
  if (snapshot.device_key().key().empty()) {
    OV_THROW(kAttestationInvalid, kNone, "identity snapshot has no device key");
  }
  return {snapshot.device_key(), std::move(payload)};
}

// The claim is a serialised protobuf message written as hex, two digits to a byte.
v1::IdentitySnapshot getIdentitySnapshot(const Json::Value& claims) {
  return ParseProtoOrThrow<v1::IdentitySnapshot>(
      hexDecode(json::getStringFromObject(claims, "identity_snapshot")));
}

}  // namespace orvane
