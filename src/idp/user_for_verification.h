#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/fqdn.h"
#include "crypto/signing.h"
#include "orvane/ids.h"

namespace orvane {

// Whom an attestation has to be about.
class UserForIdpVerification {
 public:
  using PublicKey = wexabox::signing::PublicKey;

  explicit UserForIdpVerification(const PublicKey& device_key) : device_key_(device_key) {}
  virtual ~UserForIdpVerification() = default;

  virtual UserID GetUserID() const = 0;
  virtual OVDeviceID GetOVDeviceID() const = 0;
  virtual FQDN GetIdpDomain() const = 0;
  // The domain name of the user's account.
  virtual FQDN GetADN() const = 0;
  virtual std::string GetEmail() const = 0;
  virtual uint32_t GetCloudID() const = 0;
  // Throws ClientException unless the user may sign an attestation with `key`.
  virtual void VerifyAttestationPubKey(const PublicKey& key) const = 0;

  const PublicKey& GetDevicePublicKey() const { return device_key_; }

  void SetShowEmail(bool show) { show_email_ = show; }
  void SetShowName(bool show) { show_name_ = show; }
  bool GetShowEmail() const { return show_email_; }
  bool GetShowName() const { return show_name_; }

 private:
  bool show_email_ = false;
  bool show_name_ = false;
  PublicKey device_key_;
};

// A user who is known by just one device key, as in a meeting.
class UserForIdpVerificationWithoutSigchains : public UserForIdpVerification {
 public:
  UserForIdpVerificationWithoutSigchains(UserID uid, const PublicKey& device_key, FQDN idp_domain,
                                         FQDN adn, std::string email, uint32_t cloud_id)
      : UserForIdpVerification(device_key),
        uid_(std::move(uid)),
        idp_domain_(std::move(idp_domain)),
        adn_(std::move(adn)),
        email_(std::move(email)),
        cloud_id_(cloud_id) {}

  UserID GetUserID() const override { return uid_; }
  // Always throws.
  OVDeviceID GetOVDeviceID() const override;
  FQDN GetIdpDomain() const override { return idp_domain_; }
  FQDN GetADN() const override { return adn_; }
  std::string GetEmail() const override { return email_; }
  uint32_t GetCloudID() const override { return cloud_id_; }
  void VerifyAttestationPubKey(const PublicKey& key) const override;

 private:
  UserID uid_;
  FQDN idp_domain_;
  FQDN adn_;
  std::string email_;
  uint32_t cloud_id_;
};

}  // namespace orvane
