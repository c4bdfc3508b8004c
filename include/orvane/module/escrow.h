// The module's escrow bridge: orvane/escrow.h in the host's types, which also explains the
// operations.
//
// The bridge also fetches escrowed voicemail by itself. The query of a voicemail discovery is the
// Base64 text of a PBXEscrowEncryptedEx. Of type "VOICEMAIL_PLAY", its voicemails are listed to the
// sinks, ready for StartVoicemailPlayback. Of type "VOICEMAIL_DOWNLOAD", each is downloaded,
// checked and decrypted into the host's download folder, as "<user id>_<time>".

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/identity.h"
#include "orvane/mail_types.h"
#include "orvane/module/records.h"
#include "orvane/module/voicemail.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace WxJqHvCryptoNS {

struct WxHvEscrowUIData {
  HostStrings to_revoke;  // Device ids. Every other device that awaits review is approved.
  Kvq::CStringT backup_key_text;
};

struct WxHvEscrowConsentPrompt : WxHvOutcome {
  uint64_t command_type = 0;  // An orvane::EscrowCommandType.
  WxHvIdentityAndDevices identity_and_devices;
  WxHvBackupKeyResult generated_backup_key;
  Kvq::CStringT delegator_email;
  Kvq::CStringT delegatee_email;
  WxHvTextAndTime delegator_fingerprint;
  WxHvTextAndTime delegatee_fingerprint;
  Kvq::CStringT request;      // Bytes to hand back unchanged; they may hold a backup key.
  bool host_setting = false;  // Whether entry 5 of the host's settings group 4 is set.
};

struct WxHvBoolResult : WxHvOutcome {
  bool value = false;
};

struct WxHvEmailDiscoveryResult : WxHvOutcome {
  std::string text;
};

struct WxHvTextResult : WxHvOutcome {
  Kvq::CStringT text;
};

struct WxHvVoicemailOpenRequest {
  Kvq::CStringT session_id;
  Kvq::CStringT manifest;
};

struct WxHvVoicemailSessionResult {
  bool is_pqc = false;
  Kvq::CStringT session_id;
  Kvq::CStringT manifest;
  WxHvStatusResult status;
};

struct WxHvVoicemailSessionBatchResult : WxHvOutcome {
  std::vector<WxHvVoicemailSessionResult> sessions;
};

// One voicemail as the phone system describes it. None of this is authenticated.
struct WxHvEscrowVoicemail {
  Kvq::CStringT id;
  Kvq::Time create_time;
  Kvq::CStringT from_name;
  Kvq::CStringT from_number;
  Kvq::CStringT from_jid;
  Kvq::CStringT extension_id;
  Kvq::CStringT to_name;
  bool restricted = false;  // The caller withheld their name or number.
  bool attested_a = false;
  bool flag_30 = false;
  std::optional<Kvq::CStringT> encrypt_meta_info;  // The manifest.
  // Empty unless there is exactly one attachment.
  Kvq::CStringT attachment_id;
  Kvq::CStringT play_uri;
  Kvq::CStringT uri;
  int32_t attachment_value = 0;
  Kvq::CStringT content_type;
  Kvq::CStringT partner_user_id;  // The escrowee.
};

struct WxHvVoicemailDiscoveryResult : WxHvOutcome {
  std::vector<WxHvEscrowVoicemail> voicemails;
};

// Implemented by the host. Its own callbacks come on the main thread.
class IWxHvEscrowServiceSink : public virtual IWxHvVoicemailDecryptionSessionSink {
 public:
  virtual void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& keyserver_address, bool ok,
                                          const std::string& message) {}
  // From now on the bridge does nothing that needs the escrow service.
  virtual void OnLogoutAndDeprovision(const Kvq::CStringT& user_id) {}
  virtual void OnDeviceCheckRequested(const Kvq::CStringT& request) {}
  virtual void OnDeviceIsProvisionedAndApproved(const Kvq::CStringT& request,
                                                const WxHvBoolResult& result) {}
  // A prompt for an e-mail discovery has been confirmed already, by the bridge.
  virtual void DisplayConsentPrompt(const Kvq::CStringT& request,
                                    const WxHvEscrowConsentPrompt& prompt) {}
  // The same, for the prompts that follow a "grant-delegation-access".
  virtual void DisplayDelegationConsentPrompt(const Kvq::CStringT& request,
                                              const WxHvEscrowConsentPrompt& prompt) {}
  virtual void OnVoicemailOpenDecryptionSessionBatch(
      const Kvq::CStringT& request, const WxHvVoicemailSessionBatchResult& result) {}
  // After a failure, the ids are those of the mails before the first that failed.
  virtual void OnEmailOpenDecrypterSessionBatch(const Kvq::CStringT& request,
                                                const std::vector<uint64_t>* session_ids, bool ok) {
  }
  virtual void EmailDiscovery(const Kvq::CStringT& request,
                              const WxHvEmailDiscoveryResult& result) {}
  virtual void VoicemailDiscovery(const Kvq::CStringT& request,
                                  const WxHvVoicemailDiscoveryResult& result) {}
  virtual void OnVoicemailPlaybackReady(const Kvq::CStringT& request,
                                        const WxHvTextResult& result) {}
  virtual void OnVoicemailDownloadStarted(const Kvq::CStringT& download_id,
                                          const WxHvStatusResult& result) {}
  // The text is the folder of the decrypted file.
  virtual void OnVoicemailDownloadFinished(const Kvq::CStringT& download_id,
                                           const WxHvTextResult& result) {}
  virtual void NotifyDeviceApproved(const orvane::DeviceApprovedInfo& info) {}
  virtual void OnNotifySinks() {}
};

// Implemented by the module.
class IWxHvEscrowService : public virtual IWxHvVoicemailDecryptionSession {
 public:
  // Sinks are borrowed.
  virtual void AddSink(IWxHvEscrowServiceSink* sink) = 0;
  virtual void RemoveSink(IWxHvEscrowServiceSink* sink) = 0;

  // For the user and the account that the web-service provider describes.
  virtual void InitUserPersistentAuth() = 0;
  virtual bool InitUserPersistentAuthComplete() = 0;

  virtual void DeviceIsProvisionedAndApproved(const Kvq::CStringT& request) = 0;
  virtual void EnsureDeviceIsProvisioned(const Kvq::CStringT& request) = 0;
  virtual void WebInput(const Kvq::CStringT& request, const std::string& json) = 0;
  // If a device id is not hex, nothing runs and the answer is an error prompt.
  virtual void OnDisplayConsentPrompt(const Kvq::CStringT& request,
                                      const Kvq::CStringT& prompt_request,
                                      const WxHvEscrowUIData& ui_data) = 0;
  virtual void GenerateBackupKey(const Kvq::CStringT& request) = 0;

  virtual void OpenVoicemailDecryptionSessionBatch(
      const Kvq::CStringT& request, const Kvq::CStringT& escrowee_user_id,
      const std::vector<WxHvVoicemailOpenRequest>& requests) = 0;
  virtual void OpenEmailDecrypterSessionBatch(
      const Kvq::CStringT& request, const Kvq::CStringT& escrowee_address,
      const std::vector<orvane::wmail::OpenDecryptionSessionRequest>& requests,
      const orvane::wmail::DecryptOptions& options) = 0;
  virtual bool DecryptAndVerifyByIndex(uint64_t session_id, int32_t index,
                                       const std::string& ciphertext, Kvq::CStringT& plaintext) = 0;

  // If it returns true, OnVoicemailPlaybackReady answers.
  virtual bool StartVoicemailPlayback(const Kvq::CStringT& request,
                                      const Kvq::CStringT& voicemail_id) = 0;

  // A WebInput to send after the next sign-in, if the escrow device is ready by then. If it is not,
  // its set-up starts instead.
  virtual void SetPendingWebInput(const std::string& json) = 0;

  // Both abandon downloads without a notice, delete their unfinished files, and return true.
  virtual bool ClearVoicemailDownloads() = 0;
  virtual bool RemoveVoicemailDownload(const Kvq::CStringT& download_id) = 0;

  // Calls every sink's OnNotifySinks.
  virtual void NotifySinks() = 0;
};

}  // namespace WxJqHvCryptoNS

#pragma GCC diagnostic pop
