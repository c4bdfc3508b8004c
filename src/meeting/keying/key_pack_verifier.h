#pragma once

#include <optional>

#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/keying/key_pack.h"
#include "meeting/keying/x509_identity_tools.h"

namespace orvane {

// Decides whether a key pack of one meeting may be believed. Trust runs in one line: the key server
// has bound the device key to the participant and the meeting, the device key has signed the
// encryption keys and the identity, and the pack's hash covers them all. Keeps no state.
class KeyPackVerifier : public Contextified, public LabelingLogger {
 public:
  KeyPackVerifier(GlobalContext* gctx, const MeetingDesc& desc);

  // Throws at the first check that fails, and reports that to telemetry. `check_mp` may be null. An
  // X.509 identity that does not verify is left out and does not fail the pack.
  VerifiedKeyPack verifyParticipantKeyPack(const ContextPtr& ctx,
                                           const client::ParticipantKeyPackP2& pack,
                                           const PKPHash& expected,
                                           const MeetingParticipant* check_mp,
                                           PKPVerifyMode mode) const;
  // The same for a pack that arrives under no name but its own hash, which the result carries.
  VerifiedKeyPack verifyParticipantKeyPack(const ContextPtr& ctx,
                                           const client::ParticipantKeyPackP2& pack,
                                           PKPVerifyMode mode) const;

 private:
  // `hash` is the pack's own; `expected` is null where nothing else names the pack.
  VerifiedKeyPack verifyParticipantKeyPackInner(const ContextPtr& ctx,
                                                const client::ParticipantKeyPackP2& pack,
                                                const PKPHash& hash, const PKPHash* expected,
                                                const MeetingParticipant* check_mp,
                                                PKPVerifyMode mode) const;
  SigningKeyVerifyingOnly verifyAndGetDeviceKey(const ContextPtr& ctx,
                                                const MeetingParticipant& participant,
                                                const client::DeviceKeyAnnouncement& announcement,
                                                PKPVerifyMode mode) const;
  void verifyEncryptionKey(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                           const VerifiedKeyPack& pkp) const;
  void verifyIdentitySignature(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                               const SigningKeyVerifyingOnly& device_key) const;

  // These want the annex to have been checked against its hash.
  void readAnnex(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                 PKPVerifyMode mode, VerifiedKeyPack& pkp) const;
  std::optional<ovtls::CertificateChain> verifyX509Announcement(
      const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
      const MeetingParticipant& participant) const;
  void verifyPQCAnnouncement(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                             PKPVerifyMode mode, VerifiedKeyPack& pkp) const;

  void reportFailure(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                     const std::exception_ptr& error) const;

  const MeetingDesc desc_;
  const X509IdentityTools x509_tools_;
};

// Throws ClientException, in the name of `operation`, unless the two are the same participant.
void RequireSameParticipant(std::string_view operation, const MeetingParticipant& expected,
                            const MeetingParticipant& actual);

}  // namespace orvane
