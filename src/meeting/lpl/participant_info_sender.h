#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/logging.h"
#include "host/contextified.h"
#include "idp/meeting_identities_manager.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/lpl/state.h"
#include "orvane/meeting_app.h"

namespace orvane::lpl {

// Tells the host, at most once a second, how the list has changed since the last report. It has the
// identities of new participants verified, and works the verdicts into later reports.
//
// Thread-safe. It never calls the Runner or waits for the host, so its lock may be taken under the
// Runner's and on the main thread.
class OnParticipantInfoChangedSender : public Contextified,
                                       public LabelingLogger,
                                       public identity::IUserUISender {
 public:
  // All are borrowed, and `self_callback` may be null. Stop the timer and the pools before
  // destroying the sender. `ctx` must carry the device key.
  OnParticipantInfoChangedSender(const ContextPtr& ctx, GlobalContext* gctx, IWexaMeetingApp* app,
                                 WorkerThreadPool& identity_pool, TimedDispatch& timed_dispatch,
                                 const MeetingDesc& desc, const MeetingParticipant& me,
                                 identity::ISelfIdentityCallback* self_callback);

  // Replaces a state that has not been reported yet.
  void Send(State state, const ParticipantInfoUser& leader);
  void SetLeader(const ParticipantInfoUser& leader);

  // Main thread. All that has been reported, in place of the reports still queued for the host.
  ParticipantInfo GetParticipantInfoAndClearPending(const ContextPtr& ctx);
  bool GetCurrentIsPQCProtected() const;

  // Have the identity of one keyed participant, or of all, looked at again.
  void OnIdentitySharingToken(const ContextPtr& ctx, const MeetingParticipant& participant);
  void OnIdentitySharingTokensReady(const ContextPtr& ctx);

  void SendUserIdentity(const ContextPtr& ctx, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& failure) override;

 private:
  void scheduleNext(const ContextPtr& ctx);
  void workerOnce(const ContextPtr& ctx);
  // Returns what the identities manager has to hear of the report, if one was due.
  std::optional<ParticipantInfo> tick(const ContextPtr& ctx);
  void mergeIdentitiesToQueueLocked();
  void checkPQCProtectedLocked(const ContextPtr& ctx);
  const State& newestLocked() const { return pending_ ? *pending_ : reported_; }

  IWexaMeetingApp* const app_;
  TimedDispatch& timed_dispatch_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;

  mutable std::mutex mutex_;
  State reported_;
  std::optional<State> pending_;
  // The Runner's states know nothing of verdicts, so these are merged into each of them anew.
  std::unordered_map<MeetingParticipant::MapKey, ParticipantInfoUserIdentity, MapKeyBuckets>
      identity_queue_;
  ParticipantInfoUser leader_;

  identity::MeetingIdentitiesManager identities_;  // Called without the lock.
};

}  // namespace orvane::lpl
