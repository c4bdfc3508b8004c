// Escrow administration: an administrator's device decrypts the mail and voicemail of users who
// have consented, and helps them recover their accounts. orvane/app.h gives the rules on threads,
// requests and lifetimes.
//
// Every command takes two steps. WebInput checks it and answers with a prompt; when the
// administrator confirms that, the host hands the prompt's `request` to OnDisplayConsentPrompt,
// which runs it. The outcome is a discovery callback, a further prompt, or a prompt of type
// SUCCESS.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/app.h"
#include "orvane/enum_names.h"
#include "orvane/identity.h"
#include "orvane/mail.h"
#include "orvane/stores.h"
#include "orvane/voicemail.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane {

enum class EscrowCommandType : uint64_t {
  UNKNOWN = 0,
  ACCOUNT_RECOVERY = 1,
  EMAIL_DISCOVERY = 2,
  VOICEMAIL_DISCOVERY = 3,
  EA_GENERATE_BACKUP_KEY = 4,
  EA_REVIEW = 5,
  EA_INPUT_BACKUP_KEY = 6,
  EA_ENSURE_DEVICE_PROVISIONED = 7,
  EA_APPROVAL_NEEDED = 8,
  EA_BACKUPKEY_GENERATED = 9,
  SUCCESS = 10,
  EA_REVIEW_FROM_BACKUP_KEY = 11,
  GRANT_DELEGATION_ACCESS = 12,
};

inline std::string to_string(EscrowCommandType type) {
  return detail::EnumName(
      type,
      {"UNKNOWN", "ACCOUNT_RECOVERY", "EMAIL_DISCOVERY", "VOICEMAIL_DISCOVERY",
       "EA_GENERATE_BACKUP_KEY", "EA_REVIEW", "EA_INPUT_BACKUP_KEY", "EA_ENSURE_DEVICE_PROVISIONED",
       "EA_APPROVAL_NEEDED", "EA_BACKUPKEY_GENERATED", "SUCCESS", "EA_REVIEW_FROM_BACKUP_KEY",
       "GRANT_DELEGATION_ACCESS"},
      "<Invalid EscrowCommandType value: ");
}

// UNKNOWN for every number that names no command.
inline EscrowCommandType parse_escrow_command_type(uint64_t value) {
  return detail::EnumOrZero(value, EscrowCommandType::GRANT_DELEGATION_ACCESS);
}

struct FingerprintInfo {
  std::string fingerprint;
  int64_t fingerprint_time = 0;  // In nanoseconds since the epoch.
};

// What to ask the administrator. Members that the command does not need stay empty.
struct WebPromptText {
  EscrowCommandType cmd_type = EscrowCommandType::UNKNOWN;
  IdentityAndDevices identity_and_devices;       // To review.
  GenerateBackupKeyResult generated_backup_key;  // To write down.
  std::string delegator_email;
  std::string delegatee_email;
  FingerprintInfo delegator_fingerprint;
  FingerprintInfo delegatee_fingerprint;
  std::string request;  // Bytes to hand back unchanged; they may hold a backup key.

  // Of a `request` that holds a backup key it shows only the length.
  std::string printf() const;
};

// What the administrator entered when confirming.
struct EscrowUIData {
  // The devices to REVOKE, as ReviewedIdentity::to_revoke.
  std::vector<OVDeviceID> reviewed_device_ids;
  std::string backup_key_text;
};

struct ConsentPromptData {
  // This is the outcome of a discovery, review, recovery or delegation that was confirmed.
  bool consented = false;
};

// Implemented by the host. Of the callbacks with two forms, override either.
class IWexaAppEscrowService : public virtual voicemail::IVoicemailDecryptionApp,
                              public virtual IAppCommon {
 public:
  // The administrator's escrow device has been revoked.
  virtual void OnLogoutAndDeprovision(const UserID& uid) { orvane_throw_unimplemented(__func__); }

  virtual void OnDeviceIsProvisionedAndApproved(const std::string& request_id,
                                                const ErrorOrResult<bool>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // A prompt, or the error of either step of any command.
  virtual void DisplayConsentPrompt(const std::string& request_id,
                                    const ErrorOrResult<WebPromptText>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void DisplayConsentPrompt(const std::string& request_id,
                                    const ErrorOrResult<WebPromptText>& result,
                                    const ConsentPromptData& data) {
    DisplayConsentPrompt(request_id, result);
  }

  // A confirmed discovery query, for the host to run.
  virtual void EmailDiscovery(const std::string& request_id,
                              const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void EmailDiscovery(const std::string& request_id,
                              const ErrorOrResult<std::string>& result,
                              const ConsentPromptData& data) {
    EmailDiscovery(request_id, result);
  }
  virtual void VoicemailDiscovery(const std::string& request_id,
                                  const ErrorOrResult<std::string>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void VoicemailDiscovery(const std::string& request_id,
                                  const ErrorOrResult<std::string>& result,
                                  const ConsentPromptData& data) {
    VoicemailDiscovery(request_id, result);
  }

  virtual void OnVoicemailCanDecrypt(const std::string& request_id,
                                     const ErrorOrResult<voicemail::CanDecryptResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnVoicemailOpenDecryptionSessionBatch(
      const std::string& request_id,
      const ErrorOrResult<std::vector<voicemail::OpenDecryptionSessionResponse>>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnEmailOpenDecrypterSessionBatch(
      const std::string& request_id, const ErrorOrResult<wmail::DecrypterSessionBatch>& result) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void NotifyDeviceApproved(const DeviceApprovedInfo& info) {
    orvane_throw_unimplemented(__func__);
  }
};

// Implemented by the library; made by IService::CreateEscrowServiceShared. It sends web requests of
// its own, whose answers belong in its own WebServiceResponse. The sessions that it opens are read
// through its two session bases. Error 20013 means that a user cannot be reached through escrow,
// and 20016 that a request reached a session which ended when the user's escrow device was
// replaced or given a new key: open it again.
class IEscrowService : public IOvCommonHandler,
                       public wmail::IDecrypterSessionProvider,
                       public voicemail::IVoicemailDecryptionSession {
 public:
  // After the IService's sign-in has completed. A null `dedicated_store` means the IService's.
  // Fails while another escrow service of the same IService is initialised. From one of its log
  // lines, a second Init fails; an Uninit returns at once, and this Init ends what it built before
  // it fails.
  virtual Status Init(IWexaAppEscrowService* app, ISecretStore* secret_store,
                      IDedicatedSecretStore* dedicated_store) {
    return ErrorDesc(ErrorCode::kGeneric, "Init not implemented");
  }

  // Signs in as the escrow administrator of the account that the options name. The short forms use
  // the IService's token and key server.
  using IOvCommonHandler::InitUserPersistentAuth;
  using IOvCommonHandler::InitUserPersistentAuthComplete;
  virtual void InitUserPersistentAuth(const InitUserPersistentAuthOptions& options) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool InitUserPersistentAuthComplete() { orvane_throw_unimplemented(__func__); }

  virtual void DeviceIsProvisionedAndApproved(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // WebInput with the action "ensure-device-provisioned".
  virtual void EnsureDeviceIsProvisioned(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // `json` is an object whose "escrow_action" is one of these, with the members that it needs:
  //   "ensure-device-provisioned", "ea-review"
  //   "email-discovery", "voicemail-discovery"   "discovery_query"
  //   "account-recovery"                         "uid"
  //   "grant-delegation-access"                  "delegator_email", "delegatee_email"
  virtual void WebInput(const std::string& request_id, const std::string& json) {
    orvane_throw_unimplemented(__func__);
  }

  // Confirms a prompt. Confirming SUCCESS does nothing and is not answered.
  virtual void OnDisplayConsentPrompt(const std::string& request_id, const std::string& request,
                                      const EscrowUIData& ui_data) {
    orvane_throw_unimplemented(__func__);
  }

  // Answered with a prompt that shows the administrator's new backup key.
  virtual void GenerateBackupKey(const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // As IVoicemail's and IWmail's operations, with the keys of an escrowee.
  virtual void VoicemailCanDecrypt(const std::string& request_id, const UserID& escrowee,
                                   const voicemail::CanDecryptRequest& request) {
    orvane_throw_unimplemented(__func__);
  }
  // The session ids are the host's, and one serves one escrowee at a time: a batch that names an
  // id that is open, or that another batch in flight names, fails as a whole with "duplicate
  // session id found in request batch".
  virtual void OpenVoicemailDecryptionSessionBatch(
      const std::string& request_id, const UserID& escrowee,
      const std::vector<voicemail::OpenDecryptionSessionRequest>& requests) {
    orvane_throw_unimplemented(__func__);
  }
  // Each of an escrowee's addresses may be read, also side by side: the address is checked against
  // the escrowee's verified chain for each batch.
  virtual void OpenEmailDecrypterSessionBatch(
      const std::string& request_id, const std::string& escrowee_address,
      const std::vector<wmail::OpenDecryptionSessionRequest>& requests,
      const wmail::DecryptOptions& options) {
    orvane_throw_unimplemented(__func__);
  }

  // IService::OnWPNSPushData passes on what belongs here, to the escrow service that is signed in.
  virtual void OnWPNSPushData(const std::string& data) { orvane_throw_unimplemented(__func__); }
};

}  // namespace orvane

#pragma GCC diagnostic pop
