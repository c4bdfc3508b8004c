#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/condition_variable_any.h"
#include "core/logging.h"
#include "core/participant_buckets.h"
#include "host/contextified.h"
#include "idp/identity_callbacks.h"
#include "orvane/meeting_app.h"
#include "proto/client/fwd.h"

namespace orvane::identity {

// Finds out who the participants of one meeting are. It reads from the bulletin board what each has
// chosen to share, and fetches and verifies the attestations of those who share one.
//
// A participant with a token gets one verdict for each choice they make, and again on rejoining.
class MeetingIdentitiesManager : public Contextified, public LabelingLogger {
 public:
  // All are borrowed, and `self_callback` may be null. `pool` has one thread, which a job holds
  // while the board answers and then for at most 5 minutes of verifications, however long they
  // wait: those still running or waiting then are cancelled. It must be stopped before the manager
  // is destroyed.
  MeetingIdentitiesManager(GlobalContext* gctx, IWexaMeetingApp* app, WorkerThreadPool& pool,
                           IUserUISender& sender, ISelfIdentityCallback* self_callback,
                           const MeetingDesc& meeting, const MeetingParticipant& self);

  // Queues the work on the keyed participants of `info`, and forgets those who left or were kicked.
  // For any thread. `ctx` must carry the device key.
  void ProcessParticipantInfo(const ContextPtr& ctx, const ParticipantInfo& info);

  // The user, device key and serialised visibility that each seat's verdict is about, by the seat.
  using SeenVisibilities =
      std::unordered_map<MeetingParticipant::MapKey, std::string, MapKeyBuckets>;

 private:
  struct IdUser;

  // Those who have an attestation to verify, the local participant first.
  std::vector<IdUser> queueToLoaders(const ContextPtr& ctx, const ParticipantInfo& info);
  bool processInitialLookups(const ContextPtr& ctx, IdUser& user);
  std::optional<client::IdentitySharingToken> getIdentitySharingToken(
      const ContextPtr& ctx, const MeetingParticipant& participant) const;
  void processJob(const ContextPtr& ctx, std::span<IdUser> users);
  void runRounds(const ContextPtr& ctx, WorkerThreadPool& pool, std::span<IdUser> users);
  void processRemote(const ContextPtr& ctx, IdUser& user);
  VerifiedIdentityAttestationData fetchAndVerify(const ContextPtr& ctx, const IdUser& user) const;
  void completeUserVerification(const ContextPtr& ctx, IdUser& user,
                                const std::optional<ErrorDesc>& error);
  void ensureGuestDeviceKeyIsPosted(const ContextPtr& ctx);

  IWexaMeetingApp* const app_;
  WorkerThreadPool& pool_;
  IUserUISender& sender_;
  ISelfIdentityCallback* const self_callback_;
  const MeetingDesc meeting_;
  const MeetingParticipant self_;

  // Guards the two flags, never held during the post.
  std::mutex guest_key_mutex_;
  ConditionVariableAny guest_key_changed_;
  bool guest_key_posting_ = false;
  bool guest_key_posted_ = false;

  // The user, device key and serialised visibility that each seat's verdict is about. For the
  // pool's thread only.
  SeenVisibilities seen_visibilities_;
};

}  // namespace orvane::identity
