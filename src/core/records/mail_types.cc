#include "orvane/mail_types.h"

#include "core/str_cat.h"
#include "orvane/enum_names.h"

namespace orvane::wmail {

using orvane::detail::EnumName;

std::string to_string(EntityType type) {
  return EnumName(type,
                  {"UNKNOWN", "E2E_USER", "E2E_GROUP", "EXTERNAL", "CSMS", "SERVER_METADATA",
                   "PLAINTEXT_GROUP", "VIRTUAL_USER", "PREPROVISION_USER"},
                  "<unknown entity type: ");
}

std::string to_string(KeyResolutionMethod method) {
  return EnumName(method,
                  {"ExternalDisallowed", "ExternalPlaintext", "ExternalPasswordEncrypted", "Draft",
                   "ExternalIgnore"},
                  "<unknown resolution method: ");
}

std::string to_string(MailboxType type) {
  return EnumName(type, {"NONE", "INCOMING", "OUTGOING", "SENT"}, "<unknown mailbox type: ");
}

std::string to_string(UserSettingType type) {
  return EnumName(type,
                  {"SIGNATURE", "VACATION_RESPONSE", "EMAIL_TEMPLATE", "LABEL", "SUBJECT", "CLIP",
                   "NOTE", "IMPORT_ERROR"},
                  "<unknown user setting type: ");
}

std::string to_string(ManifestVersionObsolescence obsolescence) {
  return EnumName(obsolescence, {"OKAY", "OBSOLETE"}, "<unknown obsolescence: ");
}

std::string to_string(FingerprintVerificationStatus status) {
  return EnumName(status, {"UNVERIFIED", "VERIFIED", "REVERIFY"},
                  "<unknown fingerprint verification status: ");
}

std::string to_string(EmailVerificationStatus status) {
  return EnumName(status, {"FATAL", "WARN", "SUCCESS"}, "<unknown status: ");
}

std::string to_string(EmailVerificationCode code) {
  return EnumName(code, {"SIGNED", "REVOKED_KEY_ACTIVE_DEVICE", "REVOKED_DEVICE", "UNSIGNED"},
                  "<unknown code ");
}

std::string to_string(EmailE2EEStatus status) {
  return EnumName(status, {"NOT_E2EE", "IS_E2EE", "IS_E2EE_PQC"}, "<unknown e2ee type: ");
}

std::string to_string(EmailIdentityStatus status) {
  return EnumName(status,
                  {"NO_IDENTITY", "VALID_IDENTITY", "VALID_IDENTITY_NO_KEYS",
                   "MAILING_LIST_NO_IDENTITY", "VIRTUAL_USER_NO_IDENTITY"},
                  "<unknown status: ");
}

std::string to_string(const KeyResolutionOptions& options) {
  return StrCat("method: ", options.method, "; force_latest: ", options.force_latest,
                "; password_expiration_seconds: ", options.password_expiration_seconds, "s");
}

std::string to_string(const DecryptOptions& options) { return to_string(options.mailbox); }

std::string to_string(const EntityResolution& resolution) {
  return StrCat(resolution.type, "@", resolution.adn, ",pqc?: ", resolution.pqc);
}

std::string to_string(const EmailVerification& verification) {
  const SigchainFingerprintItem& signer = verification.signer_fingerprint;
  return StrCat("status=", verification.status, "; code=", verification.code,
                "; msg=", verification.msg, "; e2ee_status=", verification.e2ee_status,
                "; signer_fingerprint.fingerprint=", signer.fingerprint,
                "; signer_fingerprint.verfication_status=", signer.verfication_status);
}

}  // namespace orvane::wmail
