#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/logging.h"
#include "host/contextified.h"
#include "net/curly.h"
#include "net/orvaned_client.h"
#include "platform/bytes.h"

namespace orvane {

// The client that talks to the key server, over HTTP requests that the host performs. A request
// that fails in transit, or that the server calls transient, is made up to five times.
class RESTOrvanedClient : public Contextified, public LabelingLogger, public IOrvanedClient {
 public:
  // `gctx` and `curly` outlive the client.
  RESTOrvanedClient(GlobalContext* gctx, const std::string& address,
                    const std::string& access_token, ICurly* curly);

  // Whether `address` is that of a development deployment, under the current settings.
  static bool ParseForIsDev(const std::string& address);

  void UpdateAccessToken(const std::string& token) override;
  void UpdateAddress(const std::string& address) override;
  std::string GetAccessToken() const override;
  uint32_t GetCloudID() const override;
  std::string GetAddress() const override;
  bool IsDev() const override;

  void PostDeviceKey(const ContextPtr& ctx, const v1::PostDeviceKeyRequest& request) const override;
  v1::GetKeyWrappingKeyResponse GetKeyWrappingKey(const ContextPtr& ctx,
                                                  const std::string& device_id) const override;
  v1::ServerKeysResponse ServerKeys(const ContextPtr& ctx) const override;
  v1::SignKeyForMeetingResponse SignKeyForMeeting(const ContextPtr& ctx,
                                                  const v1::MeetingBindingRequestWOOF& binding,
                                                  const DetachedSig& sig,
                                                  bool is_leader) const override;
  v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const ContextPtr& ctx, const v1::PhoneCallBindingRequestWOOF& binding, const DetachedSig& sig,
      bool call_flag) const override;
  v1::GetIDPAttestationResponse GetAttestation(
      const ContextPtr& ctx, const v1::GetIDPAttestationRequest& request) const override;
  v1::PostIDPAttestationResponse PostIDPAttestation(
      const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
      IDPProtocolVersion version, Expiry expiry, bool show_email, bool show_name,
      const std::string& signed_attestation) const override;
  v1::PostSigchainIDPAttestationResponse PostSigchainIDPAttestation(
      const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
      uint64_t seqno, bool aux_flag, Expiry expiry, bool show_email, bool show_name,
      const std::string& signed_attestation) const override;
  v1::GetSigchainBatchResponse GetSigchainBatch(
      const ContextPtr& ctx, const v1::GetSigchainBatchRequest& request) const override;
  v1::GetEmailSigchainResponse GetEmailSigchain(
      const ContextPtr& ctx, const v1::GetEmailSigchainRequest& request) const override;
  v1::GetEntityInfoViaEmailBatchResponse GetEntityInfoViaEmailBatch(
      const ContextPtr& ctx, const v1::GetEntityInfoViaEmailBatchRequest& request) const override;
  v1::GetUserContactInfoResponse GetUserContactInfo(const ContextPtr& ctx,
                                                    const UserID& uid) const override;
  v1::PostDelegateKeyBoxesResponse PostDelegateKeyBoxes(
      const ContextPtr& ctx, const v1::PerGroupKeySeedBoxes& boxes) const override;
  v1::GetDelegateKeyBoxesResponse GetDelegateKeyBoxes(const ContextPtr& ctx,
                                                      const UserID& executive) const override;
  v1::PostUserRootResponse PostUserRoot(const ContextPtr& ctx,
                                        const v1::PostUserRootRequest& request) const override;
  v1::PostDeviceAddResponse PostDeviceAdd(const ContextPtr& ctx,
                                          const v1::PostDeviceAddRequest& request) const override;
  v1::PostDeviceApproveResponse PostDeviceApprove(
      const ContextPtr& ctx, const v1::PostDeviceApproveRequest& request) const override;
  v1::PostDeviceRevokeResponse PostDeviceRevoke(
      const ContextPtr& ctx, const v1::PostDeviceRevokeRequest& request) const override;
  v1::PostDeviceRotateResponse PostDeviceRotate(
      const ContextPtr& ctx, const v1::PostDeviceRotateRequest& request) const override;
  v1::PostDeviceRenameResponse PostDeviceRename(
      const ContextPtr& ctx, const v1::PostDeviceRenameRequest& request) const override;
  v1::PostDeviceAddAndApproveResponse PostDeviceAddAndApprove(
      const ContextPtr& ctx, const v1::PostDeviceAddAndApproveRequest& request) const override;
  v1::PostSetLockdownResponse PostSetLockdown(
      const ContextPtr& ctx, const v1::PostSetLockdownRequest& request) const override;
  v1::PostPerUserKeyRotateResponse PostPerUserKeyRotate(
      const ContextPtr& ctx, const v1::PostPerUserKeyRotateRequest& request) const override;
  void NotifyAccountEscrowAdmin(const ContextPtr& ctx, const UserID& escrow_admin) const override;
  v1::PostEventResponse PostEvent(const ContextPtr& ctx,
                                  const v1::PostEventRequest& request) const override;

  // ServerKeys, with a request of the caller's own.
  v1::ServerKeysResponse ServerKeysExt(const ContextPtr& ctx,
                                       const v1::ServerKeysRequest& request) const;

  struct Endpoint {
    HTTPMethod method;
    std::string_view version;
    std::string_view path;
    // For all attempts together. Past it the request is abandoned and the call fails.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  };

 private:
  using Message = google::protobuf::MessageLite;

  struct TransientFailure {
    std::exception_ptr error;
    std::string description;  // For the log.
  };

  // Sends `request` from a worker context and parses the answer. `operation` and `line` name the
  // caller, for the error that any other context gets.
  template <typename Response>
  Response call(const ContextPtr& ctx, const Endpoint& endpoint, const Message& request,
                const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) const;
  // Returns the body of the first successful attempt.
  std::string doCurl(const ContextPtr& ctx, const Endpoint& endpoint, const Message& request) const;
  // The body, or why another attempt is worth making. Any other failure is thrown.
  std::variant<std::string, TransientFailure> sendOnce(const ContextPtr& ctx,
                                                       const CurlyHTTPRequest& request,
                                                       std::optional<UtcTime> deadline) const;
  CurlyHTTPRequest makeCurlyRequest(const ContextPtr& ctx, const std::string& address,
                                    const Endpoint& endpoint, const Message& request,
                                    bool retry) const;

  ICurly* const curly_;

  // Held only to copy or replace these values.
  mutable std::mutex mutex_;
  std::string address_;
  uint32_t cloud_id_ = 0;
  bool is_dev_ = false;
  SecretBytes access_token_;
};

}  // namespace orvane
