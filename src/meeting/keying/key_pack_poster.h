#pragma once

#include <memory>
#include <optional>

#include "core/async_value.h"
#include "core/logging.h"
#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "host/contextified.h"
#include "idp/cached_attestation_types.h"
#include "meeting/keying/x509_identity_tools.h"
#include "orvane/meeting_app.h"
#include "proto/client/key_pack.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"

namespace orvane {

class IMeetingValueSetter;
class MeetingKeyChallenger;
class ParticipantKeyPacks;
class WorkerThreadPool;

// Builds the local participant's key pack, has the key server vouch for it, and publishes it.
// Whatever it borrows must outlive it, and it must outlive the task that Post starts.
class ParticipantKeyPackPoster : public Contextified, public LabelingLogger {
 public:
  struct PostResult {
    client::ParticipantKeyPackP2 pkp;
    // What the key server sent along with its binding.
    orvaned::v1::IdentitySharingKey identity_sharing_key;
    CachedIDPAttestationTypes cached_attestation_types;
    uint64_t cached_seqno = 0;
  };

  // The two keys are those to which this meeting's seeds are to be boxed.
  ParticipantKeyPackPoster(GlobalContext* gctx, IWexaMeetingApp* app,
                           IMeetingValueSetter* value_setter, MeetingKeyChallenger* challenger,
                           const MeetingDesc& desc, const MeetingParticipant& me,
                           const wexabox::encryption::asymmetric::PublicKey& encryption_key,
                           const wexabox::pqc::PublicKey& pqc_key);

  // Posts on `pool`, signing with the device key of `ctx`, and then reads the pack back through
  // `store`, which may be null. The result is always resolved in the end. A failure that is neither
  // a cancellation nor the meeting's shutdown also aborts the meeting.
  std::shared_ptr<AsyncValueReader<PostResult>> Post(const ContextPtr& ctx, WorkerThreadPool& pool,
                                                     ParticipantKeyPacks* store, bool is_leader);

  bool IsPQCEnabled() const { return true; }

 private:
  void postAndResolve(const ContextPtr& ctx, ParticipantKeyPacks* store, bool is_leader,
                      AsyncValueWriter<PostResult>& result);
  PostResult postWithRetries(const ContextPtr& ctx, ParticipantKeyPacks* store, bool is_leader);
  PostResult post(const ContextPtr& ctx, bool is_leader);
  void reportErrorAndAbort(const ContextPtr& ctx, const ErrorDesc& error);

  orvaned::v1::SignKeyForMeetingResponse makeDeviceKeyAnnouncement(
      const ContextPtr& ctx, client::DeviceKeyAnnouncement* out, bool is_leader) const;
  void makeEncryptionKeyAnnouncement(const ContextPtr& ctx,
                                     client::EncryptionKeyAnnouncement* out) const;
  client::EncryptionKeyPQCAnnouncement makePQCAnnouncement(const ContextPtr& ctx) const;
  void fillAnnex1(const ContextPtr& ctx, client::ParticipantKeyPackP2& pack) const;
  bool tryFillAnnex1WithoutSigchains(client::ParticipantKeyPackAnnex1* annex) const;

  IWexaMeetingApp* const app_;
  IMeetingValueSetter* const value_setter_;
  MeetingKeyChallenger* const challenger_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const wexabox::encryption::asymmetric::PublicKey encryption_key_;
  const wexabox::pqc::PublicKey pqc_key_;
  const X509IdentityTools x509_tools_;
};

}  // namespace orvane
