// Decryption of voicemail. orvane/app.h gives the rules on threads, requests and lifetimes.
//
// The host opens a session, under an id of its choosing, on a voicemail's manifest and asks for
// ranges of the audio. The library asks back for the ciphertext that it needs, so a recording can
// be played while it downloads.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/app.h"
#include "orvane/identity.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane::voicemail {

struct OpenDecryptionSessionRequest {
  std::string session_id;
  std::string manifest;
};

struct OpenDecryptionSessionResponse {
  std::string session_id;
  Status result = nullptr;
  bool is_pqc = false;  // It was opened through a post-quantum box.
};

struct CanDecryptRequest {
  std::vector<std::string> manifests;
};

struct CanDecryptResult {
  explicit CanDecryptResult(bool is_pqc) : is_pqc(is_pqc) {}
  CanDecryptResult(int code, std::string message, std::vector<BasicUserDeviceInfo> approvers = {})
      : error_code(code), error_msg(std::move(message)), approvers(std::move(approvers)) {}

  int error_code = 0;  // 0 when this device can open the manifest.
  std::string error_msg;
  std::vector<BasicUserDeviceInfo> approvers;  // Who could give this device the missing key.
  bool is_pqc = false;
};

struct CanDecryptResponse {
  std::vector<CanDecryptResult> results;  // One per manifest, in order.
};

struct ReadPlaintextResult {
  std::string plaintext;
  uint64_t offset = 0;   // Of its first byte.
  bool is_last = false;  // Of the pieces that answer this request.
};

struct GetCiphertextRangeResult {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Implemented by the host. Unlike all other callbacks these may come on ANY thread.
class IVoicemailDecryptionApp {
 public:
  virtual ~IVoicemailDecryptionApp() = default;

  // Called once for each piece of the range, until `is_last` or an error.
  virtual void OnReadPlaintext(const std::string& session_id, const std::string& request_id,
                               const ErrorOrResult<ReadPlaintextResult>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Fetch these bytes and answer through IVoicemailDecryptionSession::OnReadCiphertext with the
  // same ids. On this thread the session cannot wait for its own end: the Uninit of its voicemail
  // or escrow service, and of the Service, is refused here, and the last reference to any of them
  // must not be let go of here.
  virtual void ReadCiphertext(const std::string& session_id, const std::string& call_id,
                              uint64_t offset, uint64_t length) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void CancelReadCiphertext(const std::string& session_id, const std::string& call_id) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void OnGetPlaintextLength(const std::string& session_id, const std::string& request_id,
                                    const ErrorOrResult<uint64_t>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnCloseDecryptionSession(const std::string& session_id,
                                        const std::string& request_id, const Status& result) {}
  virtual void OnGetCiphertextRange(const std::string& session_id, const std::string& request_id,
                                    const ErrorOrResult<GetCiphertextRangeResult>& result) {
    orvane_throw_unimplemented(__func__);
  }
};

// Implemented by the host.
class IVoicemailApp : public virtual IVoicemailDecryptionApp, public virtual IAppCommon {
 public:
  virtual void OnOpenDecryptionSession(const std::string& session_id, const Status& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnOpenDecryptionSessionBatch(
      const std::string& request_id,
      const ErrorOrResult<std::vector<OpenDecryptionSessionResponse>>& result) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnCanDecrypt(const std::string& request_id,
                            const ErrorOrResult<CanDecryptResponse>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // This device has been approved: voicemail that could not be opened is worth another try.
  virtual void NotifyDeviceApproved(const DeviceApprovedInfo& info) {
    orvane_throw_unimplemented(__func__);
  }
};

// The calls on an open session. X is answered by IVoicemailDecryptionApp::OnX.
class IVoicemailDecryptionSession {
 public:
  virtual ~IVoicemailDecryptionSession() = default;

  // Every byte is authenticated before the host sees it.
  virtual void ReadPlaintext(const std::string& session_id, const std::string& request_id,
                             uint64_t offset, uint64_t length) {
    orvane_throw_unimplemented(__func__);
  }
  virtual Status CancelReadPlaintext(const std::string& session_id, const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // The host's answer to ReadCiphertext; `success` is false when it could not get the bytes.
  virtual Status OnReadCiphertext(const std::string& session_id, const std::string& call_id,
                                  bool success, const std::string& ciphertext) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void GetPlaintextLength(const std::string& session_id, const std::string& request_id) {
    orvane_throw_unimplemented(__func__);
  }

  // Which ciphertext a ReadPlaintext of that range will ask for.
  virtual void GetCiphertextRange(const std::string& session_id, const std::string& request_id,
                                  uint64_t offset, uint64_t length) {
    orvane_throw_unimplemented(__func__);
  }

  virtual Status CloseDecryptionSession(const std::string& session_id) {
    orvane_throw_unimplemented(__func__);
  }
  virtual Status CloseDecryptionSession(const std::string& session_id,
                                        const std::string& request_id) {
    return kSuccess;
  }
};

// Implemented by the library; made by IService::CreateVoicemailShared.
class IVoicemail : public IOvCommonHandler, public IVoicemailDecryptionSession {
 public:
  virtual Status Init(IVoicemailApp* app) {
    return ErrorDesc(ErrorCode::kGeneric, "Init not implemented");
  }
  virtual std::string GetUserID() { orvane_throw_unimplemented(__func__); }

  // The user is the one signed in to the IService, whatever the inherited forms are given.
  using IOvCommonHandler::InitUserPersistentAuth;
  using IOvCommonHandler::InitUserPersistentAuthComplete;
  virtual void InitUserPersistentAuth(const InitUserPersistentAuthOptions& options) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool InitUserPersistentAuthComplete() { orvane_throw_unimplemented(__func__); }

  // Codes 50001 to 50011 mean that this device lacks the key; CanDecrypt tells who could approve
  // it.
  virtual void OpenDecryptionSession(const std::string& session_id, const std::string& manifest) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OpenDecryptionSessionBatch(
      const std::string& request_id, const std::vector<OpenDecryptionSessionRequest>& requests) {
    orvane_throw_unimplemented(__func__);
  }

  // Tries the manifests without opening sessions.
  virtual void CanDecrypt(const std::string& request_id, const CanDecryptRequest& request) {
    orvane_throw_unimplemented(__func__);
  }
};

}  // namespace orvane::voicemail

#pragma GCC diagnostic pop
