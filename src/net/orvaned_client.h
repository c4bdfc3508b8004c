#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "crypto/signing.h"
#include "orvane/ids.h"
#include "orvane/options.h"
#include "orvane/participant.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

namespace v1 = ::orvaned::v1;

// One user's client of the key server, with one operation for each endpoint. Thread-safe.
//
// An operation that takes a context sends one request and blocks until the answer is there, so it
// wants a worker context. It throws CurlError when the server cannot be reached,
// HTTPResponseException or SigchainServerError when it refuses, ProtobufParseException when its
// answer is unreadable, and ContextCanceledException. The server is not trusted: what it answers is
// for the caller to verify.
class IOrvanedClient {
 public:
  using DetachedSig = wexabox::signing::DetachedSig;
  using Expiry = UtcTime;

  virtual ~IOrvanedClient() = default;

  // These apply to later requests.
  virtual void UpdateAccessToken(const std::string& token) = 0;
  virtual void UpdateAddress(const std::string& address) = 0;

  // A bearer secret, possibly empty. It travels inside request messages only.
  virtual std::string GetAccessToken() const = 0;
  // The cloud that the address belongs to.
  virtual uint32_t GetCloudID() const = 0;
  // Scheme, host and optional port, without a trailing slash.
  virtual std::string GetAddress() const = 0;
  // Whether the address is that of a development deployment.
  virtual bool IsDev() const = 0;

  virtual void PostDeviceKey(const ContextPtr& ctx,
                             const v1::PostDeviceKeyRequest& request) const = 0;

  // The key-wrapping key that the signed-in user's device (its id in hex) posted with its key.
  virtual v1::GetKeyWrappingKeyResponse GetKeyWrappingKey(const ContextPtr& ctx,
                                                          const std::string& device_id) const = 0;

  // Holds at least one key. Nothing in it has been verified.
  virtual v1::ServerKeysResponse ServerKeys(const ContextPtr& ctx) const = 0;

  // Both answers have a lifespan, a signature and the server's keys, none of them verified.
  virtual v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const ContextPtr& ctx, const v1::MeetingBindingRequestWOOF& binding, const DetachedSig& sig,
      bool is_leader) const = 0;
  virtual v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(
      const ContextPtr& ctx, const v1::PhoneCallBindingRequestWOOF& binding, const DetachedSig& sig,
      bool call_flag) const = 0;

  virtual v1::GetIDPAttestationResponse GetAttestation(
      const ContextPtr& ctx, const v1::GetIDPAttestationRequest& request) const = 0;

  // Both posts refuse an empty identity sharing key `isk`.
  virtual v1::PostIDPAttestationResponse PostIDPAttestation(
      const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
      IDPProtocolVersion version, Expiry expiry, bool show_email, bool show_name,
      const std::string& signed_attestation) const = 0;
  virtual v1::PostSigchainIDPAttestationResponse PostSigchainIDPAttestation(
      const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
      uint64_t seqno, bool aux_flag, Expiry expiry, bool show_email, bool show_name,
      const std::string& signed_attestation) const = 0;

  virtual v1::GetSigchainBatchResponse GetSigchainBatch(
      const ContextPtr& ctx, const v1::GetSigchainBatchRequest& request) const = 0;
  virtual v1::GetEmailSigchainResponse GetEmailSigchain(
      const ContextPtr& ctx, const v1::GetEmailSigchainRequest& request) const = 0;
  virtual v1::GetEntityInfoViaEmailBatchResponse GetEntityInfoViaEmailBatch(
      const ContextPtr& ctx, const v1::GetEntityInfoViaEmailBatchRequest& request) const = 0;
  virtual v1::GetUserContactInfoResponse GetUserContactInfo(const ContextPtr& ctx,
                                                            const UserID& uid) const = 0;
  virtual v1::PostDelegateKeyBoxesResponse PostDelegateKeyBoxes(
      const ContextPtr& ctx, const v1::PerGroupKeySeedBoxes& boxes) const = 0;
  virtual v1::GetDelegateKeyBoxesResponse GetDelegateKeyBoxes(const ContextPtr& ctx,
                                                              const UserID& executive) const = 0;

  // The link posts. A refusal inside the response, in its `error`, is for the caller to find.
  virtual v1::PostUserRootResponse PostUserRoot(const ContextPtr& ctx,
                                                const v1::PostUserRootRequest& request) const = 0;
  virtual v1::PostDeviceAddResponse PostDeviceAdd(
      const ContextPtr& ctx, const v1::PostDeviceAddRequest& request) const = 0;
  virtual v1::PostDeviceApproveResponse PostDeviceApprove(
      const ContextPtr& ctx, const v1::PostDeviceApproveRequest& request) const = 0;
  virtual v1::PostDeviceRevokeResponse PostDeviceRevoke(
      const ContextPtr& ctx, const v1::PostDeviceRevokeRequest& request) const = 0;
  virtual v1::PostDeviceRotateResponse PostDeviceRotate(
      const ContextPtr& ctx, const v1::PostDeviceRotateRequest& request) const = 0;
  virtual v1::PostDeviceRenameResponse PostDeviceRename(
      const ContextPtr& ctx, const v1::PostDeviceRenameRequest& request) const = 0;
  virtual v1::PostDeviceAddAndApproveResponse PostDeviceAddAndApprove(
      const ContextPtr& ctx, const v1::PostDeviceAddAndApproveRequest& request) const = 0;
  virtual v1::PostSetLockdownResponse PostSetLockdown(
      const ContextPtr& ctx, const v1::PostSetLockdownRequest& request) const = 0;
  virtual v1::PostPerUserKeyRotateResponse PostPerUserKeyRotate(
      const ContextPtr& ctx, const v1::PostPerUserKeyRotateRequest& request) const = 0;

  virtual void NotifyAccountEscrowAdmin(const ContextPtr& ctx,
                                        const UserID& escrow_admin) const = 0;

  // Adds the access token and the network statistics gathered since the previous event.
  virtual v1::PostEventResponse PostEvent(const ContextPtr& ctx,
                                          const v1::PostEventRequest& request) const = 0;
};

}  // namespace orvane
