// The arguments, results and errors of the mail service. All of these are plain values.

#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvane/device.h"
#include "orvane/errors.h"

namespace orvane {
namespace wmail {

// What an address stands for.
enum class EntityType : uint32_t {
  UNKNOWN = 0,
  E2E_USER = 1,
  E2E_GROUP = 2,
  EXTERNAL = 3,
  CSMS = 4,
  SERVER_METADATA = 5,
  PLAINTEXT_GROUP = 6,  // A mailing list.
  VIRTUAL_USER = 7,
  PREPROVISION_USER = 8,  // A user who has not set up a device yet.
};

// The secret and the hash of one encrypted piece of a mail: its body, or an attachment.
struct ManifestEntry {
  std::vector<uint8_t> key;
  std::array<uint8_t, 32> ciphertext_hash{};  // SHA-256.
};

// What to do about a recipient who has no end-to-end identity.
enum class KeyResolutionMethod : uint32_t {
  ExternalDisallowed = 0,         // Fail.
  ExternalPlaintext = 1,          // Let the server decrypt the mail for them.
  ExternalPasswordEncrypted = 2,  // Box it under a password of their own.
  Draft = 3,                      // Encrypt for the sender alone, whoever the recipients are.
  ExternalIgnore = 4,             // Leave them out.
};

struct KeyResolutionOptions {
  KeyResolutionMethod method = KeyResolutionMethod::ExternalDisallowed;
  bool force_latest = false;  // Ask the key server even for keys that are cached.
  uint64_t password_expiration_seconds = 0;
};

enum class MailboxType : uint32_t { NONE = 0, INCOMING = 1, OUTGOING = 2, SENT = 3 };

struct DecryptOptions {
  MailboxType mailbox = MailboxType::NONE;  // Where the mail was found.
};

// A text encrypted as one type does not decrypt as another.
enum class UserSettingType : uint32_t {
  SIGNATURE = 0,
  VACATION_RESPONSE = 1,
  EMAIL_TEMPLATE = 2,
  LABEL = 3,
  SUBJECT = 4,
  CLIP = 5,
  NOTE = 6,
  IMPORT_ERROR = 7,
};

// OBSOLETE: the user's account demands a newer library.
enum class ManifestVersionObsolescence : int32_t { OKAY = 0, OBSOLETE = 1 };

// What can be read of a manifest without a key.
struct ManifestTransport {
  uint64_t password_expiration_seconds = 0;
};

// A contact's fingerprint is no longer the one that the user verified.
struct FingerprintChange {
  std::string email;
  std::string previous_fingerprint;
  std::string fingerprint;
  int64_t fingerprint_time = 0;
};

enum class FingerprintVerificationStatus : int32_t { UNVERIFIED = 0, VERIFIED = 1, REVERIFY = 2 };

struct SigchainFingerprintItem {
  std::string fingerprint;
  int64_t fingerprint_time = 0;
  FingerprintVerificationStatus verfication_status = FingerprintVerificationStatus::UNVERIFIED;
  FingerprintChange change;  // Filled for REVERIFY.
};

enum class EmailVerificationStatus : uint32_t { FATAL = 0, WARN = 1, SUCCESS = 2 };

enum class EmailVerificationCode : uint32_t {
  SIGNED = 0,
  REVOKED_KEY_ACTIVE_DEVICE = 1,
  REVOKED_DEVICE = 2,
  UNSIGNED = 3,
};

enum class EmailE2EEStatus : uint32_t { NOT_E2EE = 0, IS_E2EE = 1, IS_E2EE_PQC = 2 };

// How one recipient was encrypted for.
struct EntityResolution {
  EntityType type = EntityType::UNKNOWN;
  std::string adn;  // The domain name of the recipient's account.
  bool pqc = false;
};

// How far a mail's sender, and for the sender's copy its recipients, can be trusted.
struct EmailVerification {
  EmailVerificationStatus status = EmailVerificationStatus::FATAL;
  EmailVerificationCode code = EmailVerificationCode::UNSIGNED;
  std::string msg;  // For the user.
  EmailE2EEStatus e2ee_status = EmailE2EEStatus::NOT_E2EE;
  SigchainFingerprintItem signer_fingerprint;
  // By recipient address in its normal form, as the sender signed them, however the mail server
  // has respelt a box's address; filled only for the sender, and left empty
  // for an old copy whose recipients cannot be verified (status WARN).
  std::unordered_map<std::string, EntityResolution> entity_resolutions;
};

// One mail to open. The addresses and the header are checked against what the sender signed.
struct OpenDecryptionSessionRequest {
  std::string manifest;
  std::string sender_address;
  std::string recipient_address;  // The mailbox that received it.
  std::string bcc_header;
};

// An error that, when this device lacks a key, names the devices that could approve it.
class NeedApprovalError : public ErrorDesc {
 public:
  using ErrorDesc::ErrorDesc;
  explicit NeedApprovalError(const ErrorDesc& error,
                             std::vector<BasicUserDeviceInfo> approvers = {})
      : ErrorDesc(error), approvers(std::move(approvers)) {}

  std::vector<BasicUserDeviceInfo> approvers;
};

class OnOpenDecrypterSessionV2Error : public NeedApprovalError {
 public:
  using NeedApprovalError::NeedApprovalError;
  explicit OnOpenDecrypterSessionV2Error(const NeedApprovalError& error)
      : NeedApprovalError(error) {}
};

// An error that, when changed fingerprints stopped a mail, lists them.
class FingerprintChangedError : public ErrorDesc {
 public:
  FingerprintChangedError(int code, const std::string& message,
                          std::vector<FingerprintChange> changes)
      : ErrorDesc(code, message), changes(std::move(changes)) {}
  explicit FingerprintChangedError(const ErrorDesc& error) : ErrorDesc(error) {}

  std::vector<FingerprintChange> changes;
};

// For each request, in order, a session id or an error.
using DecrypterSessionBatch = std::vector<ErrorOrResult<uint64_t, NeedApprovalError>>;

struct MetadataDecryptionResponse {
  std::string plaintext;
};

// The devices that could approve this one.
using NeedDeviceApprovalResponse = std::vector<BasicUserDeviceInfo>;

struct DivulgeEmailSeedsResponse {
  // A secret: the hex text of an email_crypto.EmailEntitiesWithSecrets.
  std::string entities_with_secrets;
};

// The result types of two withdrawn operations; the library never makes one.
struct GrantDelegateHistoricalAccessResponse {};
struct UserKeysAtSeqno {};

enum class EmailIdentityStatus : int32_t {
  NO_IDENTITY = 0,
  VALID_IDENTITY = 1,
  VALID_IDENTITY_NO_KEYS = 2,
  MAILING_LIST_NO_IDENTITY = 3,
  VIRTUAL_USER_NO_IDENTITY = 4,
};

struct EmailIdentityResponse {
  std::string email_address;  // Normalised.
  EmailIdentityStatus status = EmailIdentityStatus::NO_IDENTITY;
  bool is_e2ee = false;
  bool has_pqc_key = false;
  std::string adn;
  std::unordered_map<std::string, SigchainFingerprintItem> sigchain_fingerprints;  // By address.

  // That of `email_address`; an empty item when it has none.
  SigchainFingerprintItem get_sigchain_fingerprint() const {
    const auto found = sigchain_fingerprints.find(email_address);
    return found == sigchain_fingerprints.end() ? SigchainFingerprintItem{} : found->second;
  }
};

std::string to_string(EntityType type);
std::string to_string(KeyResolutionMethod method);
std::string to_string(MailboxType type);
std::string to_string(UserSettingType type);
std::string to_string(ManifestVersionObsolescence obsolescence);
std::string to_string(FingerprintVerificationStatus status);
std::string to_string(EmailVerificationStatus status);
std::string to_string(EmailVerificationCode code);
std::string to_string(EmailE2EEStatus status);
std::string to_string(EmailIdentityStatus status);
std::string to_string(const KeyResolutionOptions& options);
std::string to_string(const DecryptOptions& options);
std::string to_string(const EntityResolution& resolution);
std::string to_string(const EmailVerification& verification);

}  // namespace wmail

using wmail::to_string;

}  // namespace orvane
