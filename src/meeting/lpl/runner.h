// The leader participant list (LPL) is the leader's signed record of who holds the meeting key. The
// leader stores it in the meeting values as a hash chain of changes, and signs the chain's tail in
// a heartbeat at least every ten seconds. Followers verify both, and use a new key only once a
// heartbeat has named its generation.

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/async_value.h"
#include "core/elapsed_time_checker.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/keying/key_challenger.h"
#include "meeting/keying/key_rotation_reporter.h"
#include "meeting/keying/meeting_value_setter.h"
#include "meeting/keying/participant_key_packs.h"
#include "meeting/keying/rekey_controller.h"
#include "meeting/lpl/device_key_history.h"
#include "meeting/lpl/heartbeat.h"
#include "meeting/lpl/leader_info.h"
#include "meeting/lpl/participant_info_sender.h"
#include "meeting/lpl/runner_callbacks.h"
#include "meeting/lpl/snapshot.h"
#include "meeting/lpl/state.h"
#include "proto/client/fwd.h"
#include "proto/client/lpl.pb.h"

namespace orvane::lpl {

// The types of the bulletin-board items that a Runner posts.
inline constexpr char kLockRequestItemType[] = "ml";
inline constexpr char kLockRejectionItemType[] = "mlr";

// A breakout room keys only devices that its main meeting lists as keyed. The main meeting's list
// may not show a newcomer yet, so whoever is refused with this may be let in later.
class NotInMainMeetingError : public HeartbeatException {
 public:
  explicit NotInMainMeetingError(const ParticipantInfoUser& user)
      : HeartbeatException("user not in bo master meeting: " + user.printf(),
                           HeartbeatFailureServerReason::kNotInMasterMeeting) {}
};

// The device keys that a breakout room's main meeting lists as keyed. Each guest makes its own key,
// and the main meeting's leader lists whom it likes, so these keys are chosen by others.
using MainMeetingKeys = std::unordered_set<std::string, TextBuckets>;

// Runs the list of one meeting, as its leader or as a follower.
//
// Thread-safe. The public operations record a change; the work is done by passes on `lpl_pool`,
// every two seconds and whenever something is urgent. A pass may wait for the main thread with mu_
// held, so the main thread may call only what is marked as never waiting.
class Runner : public Contextified,
               public LabelingLogger,
               public IMeetingParticipantCountSource,
               public IRosterRule {
 public:
  // `ctx` must carry the device key, and `lpl_pool` must have one thread. All pointers and
  // references are borrowed; `self_callback` may be null. Before destroying the Runner, call
  // Shutdown and stop the timer and the pools.
  Runner(const ContextPtr& ctx, GlobalContext* gctx, IWexaMeetingApp* app,
         WorkerThreadPool& lpl_pool, WorkerThreadPool& identity_pool, TimedDispatch& timed_dispatch,
         std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto,
         ParticipantKeyPacks* pkps, IMeetingValueSetter* value_setter, IHeartbeatListener* listener,
         IMainMeeting* main_meeting, identity::ISelfIdentityCallback* self_callback,
         const MeetingParticipant& me, const MeetingDesc& desc);

  // For any thread: these never wait.

  std::vector<ParticipantInfoUser> GetKeyedParticipants() const { return *snapshot_.Keyed(); }
  size_t GetNumKeyedParticipants() const { return snapshot_.Keyed()->size(); }
  size_t GetMeetingParticipantCount() override { return GetNumKeyedParticipants(); }
  // Throws ClientException unless the participant is keyed.
  PKPHash GetKeyedParticipantPKPHash(const ContextPtr& ctx,
                                     const MeetingParticipant& participant) const;
  bool ShouldRekeyOnRosterChange() override { return snapshot_.RotationIsBroadcast(); }

  bool IsPQCProtected() const { return info_sender_.GetCurrentIsPQCProtected(); }
  // Main thread only.
  ParticipantInfo GetParticipantInfo(const ContextPtr& ctx) {
    return info_sender_.GetParticipantInfoAndClearPending(ctx);
  }
  void OnIdentitySharingToken(const ContextPtr& ctx, const MeetingParticipant& participant) {
    info_sender_.OnIdentitySharingToken(ctx, participant);
  }
  void OnIdentitySharingTokensReady(const ContextPtr& ctx) {
    info_sender_.OnIdentitySharingTokensReady(ctx);
  }

  void InitiateMCMCryptoSession(const ContextPtr& ctx, uint64_t session);
  void EndMCMCryptoSession(const ContextPtr& ctx, uint64_t session);

  // Resolved by the first bootstrap or broadcast that succeeds; failed by an earlier Shutdown.
  const AsyncValue<Empty>& GetBootstrapStatus() const { return bootstrap_status_; }

  // Later passes do nothing. May be called again.
  void Shutdown();

  // For workers.

  std::vector<ParticipantInfoUser> GetLeftParticipants() const;
  std::vector<ParticipantInfoUser> GetKickedParticipants() const;
  uint32_t GetMkSeqno() const;
  // The highest of the verified list's generation and the one that we hold.
  uint32_t GetHighestGeneration() const;
  size_t NumQueuedHeartbeats() const;
  // How many participants' key packs it knows the meeting values of.
  size_t NumKeyPackKeys() const;
  // Of anybody whom the list has ever held.
  std::optional<UserID> UIDForParticipant(const MeetingParticipant& participant) const;

  // Comes before the first OnLeaderChange. `pkp` is the key pack that we have posted.
  void InitializeMe(const ParticipantInfoUser& me, const client::ParticipantKeyPackP2& pkp);
  // Ignores an empty leader and the current one.
  void OnLeaderChange(const ContextPtr& ctx, const LeaderChange& leaders);
  void OnLPLHeartbeat(const ContextPtr& ctx, const client::LPLHeartbeat& hb);
  // Throws InternalError if the participant is neither keyed nor left.
  void OnParticipantProfileUpdate(const ContextPtr& ctx, const ParticipantInfoUser& user);

  // We hold the key of a new generation, our own or the leader's.
  //
  // When we have just been named the leader, this and the admissions and removals below wait until
  // we have adopted the previous leader's list, since they must be judged against that.
  void OnKeyRotation(const ContextPtr& ctx, uint32_t generation, std::chrono::milliseconds delay);

  // The participant may be given the key only if this returns. Throws InternalError for a kicked
  // user, MeetingLockRejectionError for a stranger to a locked meeting, and NotInMainMeetingError
  // as RequireMainMeetingMember does.
  void AddKeyedParticipant(const ContextPtr& ctx, const ParticipantInfoUser& user);
  // In a breakout room, throws NotInMainMeetingError unless the main meeting lists the user's
  // device as keyed. We ourselves pass. Does not need mu_.
  void RequireMainMeetingMember(const ContextPtr& ctx, const ParticipantInfoUser& user) const;

  // As a follower: the host says that the participant has left. If the list keys it, the leader
  // owes us a rotation, and a board that holds back both its seed and every heartbeat after it
  // must not keep us on the key that the leaver holds.
  void NoteDeparture(const ContextPtr& ctx, const MeetingParticipant& participant);

  // As a follower: the leader's seed for `generation` has other bytes than the one that we hold.
  // Until a later generation reaches us we do not hold the leader's key, and are treated as if the
  // list named one that we miss. Returns whether that is so, i.e. the seed is not an old one.
  bool NoteRefusedSeed(const ContextPtr& ctx, uint32_t generation);
  // What this leader's lists must keep up with: what we encrypt with and what it has handed us.
  uint32_t leadersGenerationLocked() const {
    return std::max(rotations_.LatestScheduled(), held_from_leader_);
  }

  // Takes effect at the next rotation: until then the participant does hold the current key.
  void RemoveParticipant(const ContextPtr& ctx, const ParticipantInfoUser& user,
                         ParticipantLeftReason reason);
  // Ignores a participant whom the list does not show as keyed or left.
  void RemoveParticipantByMapKey(const ContextPtr& ctx, const MeetingParticipant::MapKey& key,
                                 ParticipantLeftReason reason);
  bool IsQueuedForRemoval(const ContextPtr& ctx, const MeetingParticipant& participant) const;
  // Whether the list that we have verified or written shows the participant as left, under its
  // unique id: a leader that was never told of the leave, having joined after it, learns it here.
  bool IsListedAsLeft(const ContextPtr& ctx, const MeetingParticipant& participant) const;

  // If the participant's device key is not the one seen before, or a split view has no room system,
  // puts a pseudonymous entry on the left list for everybody to see. Returns whether it did.
  bool CheckDeviceKeyAndAddLeftEntry(const ContextPtr& ctx, const ParticipantInfoUser& user);

  // The leader sets the lock, a host or co-host asks the leader to, and anybody else is ignored.
  void SetMeetingLock(const ContextPtr& ctx, bool locked);
  // Throws unless a keyed host or co-host has signed the request over our current tail.
  void HandleMeetingLockRequest(const ContextPtr& ctx, const ParticipantInfoUser& author,
                                const client::MeetingLockRequest& request);
  // The server can lock the list, but never unlock it.
  void OnServerMeetingLockChanged(const ContextPtr& ctx, bool locked);

 private:
  // A private operation needs mu_ unless it says otherwise. One that is handed the lock releases it
  // while it waits for the host.
  using Lock = std::unique_lock<std::mutex>;
  using Links = std::vector<client::LPLChainLink>;  // Newest first.

  class Unlocked {
   public:
    explicit Unlocked(Lock& lock) : lock_(lock) { lock_.unlock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { lock_.lock(); }

   private:
    Lock& lock_;
  };

  enum class BroadcastCoalesceMode { kNormal, kFull };
  enum class MonotonicTimestampOptions { kCheck, kSkip };

  struct Draft;

  struct RemovalEntry {
    ParticipantInfoUser user;
    uint32_t mk_seqno;  // When it was queued.
    ParticipantLeftReason reason;
  };

  struct PendingLockRequest {
    bool locked;
    uint64_t passes = 0;  // Since it was last sent.
  };

  // runner.cc: the passes.
  void scheduleWakeup();
  void scheduleNow();
  void schedulePass(std::chrono::milliseconds delay, bool timeout);
  bool hasPendingHbLocked() const;
  bool hasQueuedWork() const;
  bool beginTimedPass();
  void workerOnce(const ContextPtr& ctx);
  void leadOrFollow(const ContextPtr& ctx, Lock& lock);
  void abortIfFailing(const ContextPtr& ctx);
  void checkKeyInUse(const ContextPtr& ctx);
  void publishRosterRule();
  void resolveBootstrap();

  // runner_bootstrap.cc
  static bool isBootstrapCtx(const ContextPtr& ctx);
  void setLeaderInfoLocked(const ContextPtr& ctx, Lock& lock);
  void refuseStrangerAsLeader(const ContextPtr& ctx, const ParticipantInfoUser& leader);
  void requireOwnSigningKey(const ContextPtr& ctx) const;
  void bootstrapLeader(const ContextPtr& ctx, Lock& lock);
  Links bootstrapLeaderInitAndBroadcast(const ContextPtr& ctx, Lock& lock);
  Links adoptPreviousList(const ContextPtr& ctx, Lock& lock);
  void endTakeover();
  void bootstrapFollower(const ContextPtr& ctx, Lock& lock);
  client::LPLHeartbeat getLastHeartbeatForBootstrap(const ContextPtr& ctx, Lock& lock);
  MeetingParticipant::MapKey claimedSigner(const ContextPtr& ctx, const client::LPLHeartbeat& hb,
                                           Lock& lock);

  // runner_broadcast.cc
  bool shouldCreateLink() const;
  bool shouldCoalesce(uint32_t v) const;
  void forceChainRestart();
  void broadcast(const ContextPtr& ctx, Lock& lock);
  Draft prepareBroadcast(const ContextPtr& ctx);
  void writeLinks(const ContextPtr& ctx, Draft& draft);
  void populateHeartbeat(const ContextPtr& ctx, Draft& draft) const;
  bool keyPackVerifies(const ContextPtr& ctx, const ParticipantInfoUser& user) const;
  void findUnverifiableMembers(const ContextPtr& ctx);
  void dropUnverifiableMembers(const ContextPtr& ctx);
  void post(const ContextPtr& ctx, const Draft& draft, Lock& lock);
  // Under mu_.
  bool signedByAKnownLeader(const client::LPLHeartbeat& hb) const;
  // Does not need mu_.
  std::optional<client::LPLHeartbeat> readStoredHeartbeat(const ContextPtr& ctx) const;
  void purgeLeftPKPsLocked(const ContextPtr& ctx);
  // These two do not need mu_.
  void purgeKeyPacks(const ContextPtr& ctx, std::vector<std::string> keys,
                     const std::vector<ParticipantInfoUser>& without_key) const;
  void deleteMeetingValues(const ContextPtr& ctx, const std::vector<std::string>& keys) const;

  // runner_verification.cc
  void recordHeartbeat(const ContextPtr& ctx, const client::LPLHeartbeat& hb);
  // Of the heartbeat itself, but for its place in the chain. Only one that is `placed` in the
  // chain may start its leader's count afresh.
  void verifyHeartbeat(const ContextPtr& ctx, const LeaderInfo& li, const client::LPLHeartbeat& hb,
                       bool placed) const;
  void verifyCounters(const ContextPtr& ctx, const LeaderInfo& li,
                      const client::LPLHeartbeatData& data, bool placed) const;
  Links verifyAndApplyHeartbeat(const ContextPtr& ctx, const LeaderInfo& li,
                                const client::LPLHeartbeat& hb, MonotonicTimestampOptions options,
                                Lock& lock);
  // The same for a heartbeat whose place in the chain has been checked.
  Links verifyAndApplyHeartbeatInChain(const ContextPtr& ctx, const LeaderInfo& li,
                                       const client::LPLHeartbeat& hb, bool placed,
                                       MonotonicTimestampOptions options, Lock& lock);
  Links verifyAndApplyChainUpdate(const ContextPtr& ctx, const LeaderInfo& li,
                                  const std::string& tail, Lock& lock);
  void verifyBreakoutRoomParticipants(const ContextPtr& ctx, const State& state) const;
  // The device keys that the main meeting lists as keyed. Does not need mu_.
  std::vector<std::string> fetchBreakoutRoomParentDeviceKeys(const ContextPtr& ctx) const;
  static void requireLeaderKeyed(const LeaderInfo& li, const State& state);
  void verifySelfPKPHash(const State& state) const;
  // These four are for a pass that has released mu_.
  Links fetchAndVerifyChain(const ContextPtr& ctx, const LeaderInfo& li,
                            const std::string& tail) const;
  client::LPLChainLink fetchLink(const ContextPtr& ctx, const LeaderInfo& li,
                                 const std::string& tail) const;
  Bytes readMeetingValue(const ContextPtr& ctx, const std::string& key) const;
  void prepopulatePKPHashes(const ContextPtr& ctx, const Links& links) const;

  // runner_conversion.cc
  PKPVerifyMode verifyMode() const;
  std::string leaderPKPHash(const ContextPtr& ctx) const;
  client::LPLState toStateLocked(const ContextPtr& ctx, State& source, uint32_t v,
                                 const std::string& prev_tail, bool limit) const;
  void requireIdsWithinBound(const ContextPtr& ctx, const ParticipantInfoUser& user) const;
  void fromStateLocked(const ContextPtr& ctx, State& target, const client::LPLState& in,
                       UserIDsByParticipant& uids, std::vector<ParticipantInfoUser>& leaves);
  ParticipantInfoUser fromLPLMember(const ContextPtr& ctx, const client::LPLMember& member);
  // Of the entries of key_pack_keys_, keeps only those of participants that a list names.
  void forgetUnlistedKeyPackKeysLocked();
  std::optional<wexabox::signing::PublicKey> devicePublicKeyForParticipant(
      const ContextPtr& ctx, const ParticipantInfoUser& user) const;

  // runner_roster.cc
  Lock lockAfterTakeover(const ContextPtr& ctx);  // Takes mu_.
  bool isKicked(const ParticipantInfoUser& user) const;
  bool isLockedOut(const ParticipantInfoUser& user) const;
  [[noreturn]] void reject_participant(const ContextPtr& ctx, const ParticipantInfoUser& user,
                                       const std::string& message);
  void drainRemovalQueueLocked();
  void forgetUnlistedUserIDsLocked();
  bool profileUpdateLocked(const ParticipantInfoUser& user);
  bool CheckDeviceKey(const ContextPtr& ctx, const ParticipantInfoUser& user) const;
  bool verifySplitViewUser(const ParticipantInfoUser& user) const;

  // runner_lock.cc
  // Asks the host: not under mu_.
  bool allowedToLockMeeting(const ContextPtr& ctx, const MeetingParticipant& participant) const;
  void setMeetingLockState(bool locked);
  void postMeetingLockRequest(const ContextPtr& ctx, bool locked);
  void checkMeetingLockRequest(const ContextPtr& ctx, Lock& lock);
  void checkServerMeetingLock(const ContextPtr& ctx, Lock& lock);
  void sendMeetingLockRejection(const ContextPtr& ctx, const ParticipantInfoUser& user) const;
  void postToUser(const ContextPtr& ctx, const std::string& type, Bytes payload,
                  const ParticipantInfoUser& recipient) const;

  const ContextPtr worker_ctx_;
  IWexaMeetingApp* const app_;
  WorkerThreadPool& pool_;
  TimedDispatch& timed_dispatch_;
  ParticipantKeyPacks* const pkps_;
  IMeetingValueSetter* const value_setter_;
  IHeartbeatListener* const listener_;
  IMainMeeting* const main_meeting_;
  const MeetingParticipant self_;
  const MeetingDesc desc_;

  // These guard themselves. Their locks come after mu_.
  std::atomic<bool> shutdown_ = false;
  Snapshot snapshot_;
  DeviceKeyHistory device_keys_;
  ElapsedTimeChecker hb_time_checker_;
  AsyncValue<Empty> bootstrap_status_;
  std::once_flag bootstrap_settled_;
  OnParticipantInfoChangedSender info_sender_;

  // Guards all that follows.
  mutable std::mutex mu_;

  // Only a pass writes these four, so a pass may go on reading them after it has released mu_.
  LeaderInfo li_;
  LeaderInfo prev_li_;
  bool is_leader_ = false;
  std::string tail_;  // Of the last link applied; empty where a chain starts.

  std::optional<LeaderChange> pending_leader_change_;
  ParticipantInfoUser me_;
  std::optional<PKPHash> my_pkp_hash_;
  UtcTime deadline_;  // By when the next heartbeat is due.

  State state_;                // The result of the links up to tail_.
  State next_;                 // The changes that the leader has yet to write.
  UserIDsByParticipant uids_;  // Of the participants that a list names, and a few more.
  // Where the key pack of each member, past or present, that a list names is stored.
  std::unordered_map<MeetingParticipant::MapKey, std::string, MapKeyBuckets> key_pack_keys_;
  std::vector<RemovalEntry> removal_queue_;

  HeartbeatSequence heartbeats_;
  std::deque<client::LPLHeartbeat> heartbeat_queue_;

  KeyRotationReporter rotations_;
  std::optional<uint32_t> in_use_generation_;  // The highest that we hold.
  // The highest seed held back since the host named the leader that we follow, or are about to.
  // A parting leader's, which its successor's lists need never name, does not count.
  uint32_t held_from_leader_ = 0;
  // Since when the verified list has named a higher one, as a follower.
  std::optional<MonoTime> list_ahead_since_;
  // A keyed participant has left while we held `generation`, and no rotation since has reached us.
  struct Departure {
    MonoTime since;
    uint32_t generation;
  };
  std::optional<Departure> departure_;
  std::optional<uint32_t> refused_generation_;       // The newest whose leader's seed we refused.
  std::optional<MonoTime> last_verified_heartbeat_;  // As a follower.
  bool stopped_encrypting_ = false;
  // As a follower: no heartbeat of the leader that the host has named last has been verified yet.
  bool new_leader_unheard_ = false;
  uint32_t last_broadcast_mk_seqno_ = 0;

  bool force_broadcast_ = false;
  bool force_link_ = false;
  BroadcastCoalesceMode coalesce_mode_ = BroadcastCoalesceMode::kNormal;
  std::vector<std::string> link_keys_;                     // Written by us and not yet deleted.
  std::vector<ParticipantInfoUser> unverifiable_members_;  // They spoiled the last broadcast.

  std::optional<PendingLockRequest> pending_lock_request_;
  bool server_meeting_locked_ = false;
};

}  // namespace orvane::lpl
