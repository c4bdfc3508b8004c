#pragma once

#include <string>

#include "core/chain_types.h"
#include "core/exceptions.h"
#include "net/orvaned_client.h"
#include "net/orvaned_messages.h"

namespace orvane {

// Stands in where no key server is to be contacted: it holds nothing, and every request throws
// NotImplementedInDummyException.
class DummyOrvanedClient : public IOrvanedClient {
 public:
  void UpdateAccessToken(const std::string&) override {}
  void UpdateAddress(const std::string&) override {}
  std::string GetAccessToken() const override { return {}; }
  uint32_t GetCloudID() const override { return kCommercialCloudId; }
  std::string GetAddress() const override { return {}; }
  bool IsDev() const override { return false; }

  void PostDeviceKey(const ContextPtr&, const v1::PostDeviceKeyRequest&) const override {
    refuse(__func__);
  }
  v1::GetKeyWrappingKeyResponse GetKeyWrappingKey(const ContextPtr&,
                                                  const std::string&) const override {
    refuse(__func__);
  }
  v1::ServerKeysResponse ServerKeys(const ContextPtr&) const override { refuse(__func__); }
  v1::SignKeyForMeetingResponse SignKeyForMeeting(const ContextPtr&,
                                                  const v1::MeetingBindingRequestWOOF&,
                                                  const DetachedSig&, bool) const override {
    refuse(__func__);
  }
  v1::SignKeyForPhoneCallResponse SignKeyForPhoneCall(const ContextPtr&,
                                                      const v1::PhoneCallBindingRequestWOOF&,
                                                      const DetachedSig&, bool) const override {
    refuse(__func__);
  }
  v1::GetIDPAttestationResponse GetAttestation(const ContextPtr&,
                                               const v1::GetIDPAttestationRequest&) const override {
    refuse(__func__);
  }
  v1::PostIDPAttestationResponse PostIDPAttestation(const ContextPtr&, const MeetingParticipant&,
                                                    const std::string&, IDPProtocolVersion, Expiry,
                                                    bool, bool, const std::string&) const override {
    refuse(__func__);
  }
  v1::PostSigchainIDPAttestationResponse PostSigchainIDPAttestation(
      const ContextPtr&, const MeetingParticipant&, const std::string&, uint64_t, bool, Expiry,
      bool, bool, const std::string&) const override {
    refuse(__func__);
  }
  v1::GetSigchainBatchResponse GetSigchainBatch(const ContextPtr&,
                                                const v1::GetSigchainBatchRequest&) const override {
    refuse(__func__);
  }
  v1::GetEmailSigchainResponse GetEmailSigchain(const ContextPtr&,
                                                const v1::GetEmailSigchainRequest&) const override {
    refuse(__func__);
  }
  v1::GetEntityInfoViaEmailBatchResponse GetEntityInfoViaEmailBatch(
      const ContextPtr&, const v1::GetEntityInfoViaEmailBatchRequest&) const override {
    refuse(__func__);
  }
  v1::GetUserContactInfoResponse GetUserContactInfo(const ContextPtr&,
                                                    const UserID&) const override {
    refuse(__func__);
  }
  v1::PostDelegateKeyBoxesResponse PostDelegateKeyBoxes(
      const ContextPtr&, const v1::PerGroupKeySeedBoxes&) const override {
    refuse(__func__);
  }
  v1::GetDelegateKeyBoxesResponse GetDelegateKeyBoxes(const ContextPtr&,
                                                      const UserID&) const override {
    refuse(__func__);
  }
  v1::PostUserRootResponse PostUserRoot(const ContextPtr&,
                                        const v1::PostUserRootRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceAddResponse PostDeviceAdd(const ContextPtr&,
                                          const v1::PostDeviceAddRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceApproveResponse PostDeviceApprove(
      const ContextPtr&, const v1::PostDeviceApproveRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceRevokeResponse PostDeviceRevoke(const ContextPtr&,
                                                const v1::PostDeviceRevokeRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceRotateResponse PostDeviceRotate(const ContextPtr&,
                                                const v1::PostDeviceRotateRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceRenameResponse PostDeviceRename(const ContextPtr&,
                                                const v1::PostDeviceRenameRequest&) const override {
    refuse(__func__);
  }
  v1::PostDeviceAddAndApproveResponse PostDeviceAddAndApprove(
      const ContextPtr&, const v1::PostDeviceAddAndApproveRequest&) const override {
    refuse(__func__);
  }
  v1::PostSetLockdownResponse PostSetLockdown(const ContextPtr&,
                                              const v1::PostSetLockdownRequest&) const override {
    refuse(__func__);
  }
  v1::PostPerUserKeyRotateResponse PostPerUserKeyRotate(
      const ContextPtr&, const v1::PostPerUserKeyRotateRequest&) const override {
    refuse(__func__);
  }
  void NotifyAccountEscrowAdmin(const ContextPtr&, const UserID&) const override {
    refuse(__func__);
  }
  v1::PostEventResponse PostEvent(const ContextPtr&, const v1::PostEventRequest&) const override {
    refuse(__func__);
  }

 private:
  [[noreturn]] static void refuse(const char* operation) {
    throw NotImplementedInDummyException(operation);
  }
};

}  // namespace orvane
