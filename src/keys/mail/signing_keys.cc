#include "keys/mail/signing_keys.h"

#include "core/exceptions.h"
#include "crypto/woof_hasher.h"
#include "keys/mail/key_type.h"
#include "proto/email_crypto/mail_entity.pb.h"

namespace orvane::wmail {
namespace {

bool validity_satisfies_requirement(KeyValidity validity, SignerRequirement requirement) {
  switch (requirement) {
    case SignerRequirement::CURRENT_KEY:
      return validity == KeyValidity::CURRENT_KEY;
    case SignerRequirement::ACTIVE_DEVICE:
      return validity == KeyValidity::CURRENT_KEY || validity == KeyValidity::ROTATED_KEY;
    case SignerRequirement::ANY:
      return true;
  }
  OV_THROW(kGeneric, kEmailEntity, "unknown signer requirement");
}

}  // namespace

email_crypto::SigningKID DeviceSigningPublicKey::get_kid() const {
  email_crypto::SigningKID kid;
  *kid.mutable_kid() = make_kid(KeyType::DEVICE, generation_);
  kid.set_device_id(device_id_.str());
  return kid;
}

bool DeviceSigningPublicKey::equals(const email_crypto::SigningKID& kid) const {
  return woofSha256(get_kid()) == woofSha256(kid);
}

void DeviceSigningPublicKey::check_satisfies_requirement(SignerRequirement requirement) const {
  if (!validity_satisfies_requirement(validity_, requirement)) {
    OV_THROW(kGeneric, kEmailEntity, "signing key for device_id=", device_id_.ToHexString(),
             ", gen=", generation_, " not valid for signer requirement: ", validity_, " for ",
             requirement);
  }
}

}  // namespace orvane::wmail
