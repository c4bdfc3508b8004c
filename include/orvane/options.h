#pragma once

#include <cstdint>
#include <string>

#include "orvane/device.h"
#include "orvane/enum_names.h"

namespace orvane {

enum class IDPProtocolVersion : uint32_t { V1 = 1, V2 = 2 };

inline std::string to_string(IDPProtocolVersion version) {
  if (version == IDPProtocolVersion::V1) return "V1";
  if (version == IDPProtocolVersion::V2) return "V2";
  return "<invalid IDPProtocolVersion: " + std::to_string(static_cast<uint32_t>(version)) + ">";
}

// The identity provider that can vouch for the user in meetings. It is used only when all four
// texts are given.
struct IdentityAttestationOptions {
  std::string email;  // The address that the user signs in with.
  std::string idp_domain;
  std::string adn;  // The domain name of the user's account.
  std::string idp_snapshot_path;
  IDPProtocolVersion version = IDPProtocolVersion::V1;
};

// How a user signs in: the last argument of InitUserPersistentAuth. Each entry object reads its own
// group of members and ignores the others.
struct InitUserPersistentAuthOptions {
  enum class Reason : int32_t {
    UNKNOWN = 0,
    WMAIL = 1,
    VOICEMAIL = 2,
    EXISTING_SIGCHAIN = 3,
    EXISTING_DEVICE_KEY = 4,
  };

  // Meetings.
  bool is_ephemeral = false;          // A throwaway device key; counts only with `is_anonymous`.
  bool is_anonymous = false;          // A guest. An empty user id is replaced by a random one.
  bool is_guest_retry = false;        // Set by the library when it falls back to a guest sign-in.
  bool hide_email = false;            // Keep the address from the other participants.
  bool suppress_auth_result = false;  // Do not call OnInitUserPersistentAuthEx.
  IdentityAttestationOptions identity_attestation;
  std::string dns_over_https_resolver;  // A URL; empty for the deployment's default.
  std::string x509_cert_chain_pem;      // An X.509 identity to show in meetings, if any.
  std::string x509_private_key_pem;

  // Mail.
  std::string email;  // The user's own address.

  // Devices and identity.
  std::string device_name;  // Required by IService.
  DeviceType device_type = DeviceType::NONE;
  Reason reason = Reason::UNKNOWN;  // Why the host starts the service; for diagnostics.
  bool enable_pqc = true;           // Make post-quantum keys.

  // Escrow: the service account that the administrator acts for. IEscrowService requires both.
  std::string escrow_service_email;
  std::string escrow_service_account_id;
};

inline std::string to_string(InitUserPersistentAuthOptions::Reason reason) {
  return detail::EnumName(
      reason, {"UNKNOWN", "WMAIL", "VOICEMAIL", "EXISTING_SIGCHAIN", "EXISTING_DEVICE_KEY"},
      "<unknown reason: ");
}

// Fit for a log: shows no address and no key.
std::string to_string(const InitUserPersistentAuthOptions& options);

}  // namespace orvane
