#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/timed_dispatch.h"
#include "core/worker_thread_pool.h"
#include "idp/identity_poster.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/keying/key_challenger.h"
#include "meeting/keying/key_pack_poster.h"
#include "meeting/keying/meeting_key_manager.h"
#include "meeting/keying/participant_key_packs.h"
#include "meeting/keying/rekey_controller.h"
#include "meeting/keying/secret_key_seeds.h"
#include "meeting/keying/seed_message_packager.h"
#include "meeting/lpl/left_list_syncer.h"
#include "meeting/lpl/runner.h"
#include "meeting/media/standalone_meeting_crypto.h"
#include "meeting/staged_seeds.h"
#include "meeting/value_setters.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

class IMeetingFinder;

// The type of the board item with which the leader turns away a participant whom it cannot key.
inline constexpr char kRejectionItemType[] = "mr";

// A Meeting from one Join to its Leave: the threads, the key pairs and the protocol's components,
// and the rules that tie them together.
//
// The host names the leader. Each participant then posts a key pack; the leader verifies it, adds
// the participant to the signed list and boxes the meeting seed to the pack's key. A follower takes
// a seed only from the participant whom its own host has named.
//
// The host's notices come on the main thread and are handled, in order, on "meeting_worker", where
// the rekeys run too. The list has "lpl_worker", and identities have "idp_worker".
class JoinedMeeting : public Contextified,
                      public IRekeyer,
                      public lpl::IHeartbeatListener,
                      public lpl::IMainMeeting,
                      public LabelingLogger {
 public:
  // The pointers are borrowed: `gctx` for good, the others until Stop.
  JoinedMeeting(GlobalContext* gctx, IWexaMeetingApp* app, IMeetingFinder* finder,
                const MeetingDesc& desc, const MeetingParticipant& me,
                std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto);

  // Each is called once, and Stop also after a Start that has thrown. All else needs a Start that
  // has returned.
  void Start(const ContextPtr& ctx);
  void Stop(const ContextPtr& ctx) noexcept;

  lpl::Runner& lpl_runner() const { return *lpl_runner_; }
  IdentityPoster& identity_poster() { return identity_poster_; }

  // Raw keys, for any thread. They throw for an unknown generation or a peer who is not keyed.
  uint32_t GetLatestMeetingKeyGeneration() const { return seeds_.GetLatestGeneration(); }
  Secret32 getMeetingKey(uint32_t generation) const;
  Secret32 getPairwiseMeetingKey(const ContextPtr& ctx, const MeetingParticipant& peer,
                                 uint32_t generation) const;

  // joined_meeting_dispatch.cc
  void OnBulletinBoardPost(const ContextPtr& ctx, const BulletinBoardItem& item);
  void OnBulletinBoardItemsReady(const ContextPtr& ctx, const std::string& type);
  void OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key, const Bytes& value);

  // joined_meeting_leader.cc
  void SetLeader(const ContextPtr& ctx, const MeetingParticipant& leader);
  std::string GetLeaderSecurityCode(const ContextPtr& ctx) const;
  void OnParticipantProfileUpdate(const ContextPtr& ctx, const MeetingParticipant& participant);
  [[noreturn]] static void ThrowNoLeader();

  // joined_meeting_keying.cc
  void OnParticipantLeft(const ContextPtr& ctx, const MeetingParticipant& participant,
                         const ParticipantLeftReason& reason);

  // joined_meeting_lock.cc
  void SetMeetingLock(const ContextPtr& ctx, bool lock);
  void SyncMeetingLockServerState(const ContextPtr& ctx, bool locked);

 private:
  using PKP = ParticipantKeyPacks::PKP;
  using Challenges = MeetingKeyChallenger::Challenges;
  using SelfPost = AsyncValueReader<ParticipantKeyPackPoster::PostResult>;

  // What the host passes on of a participant, from the board or from its own notices, as kept
  // here: the name cut as the lists cut it. None, logged, for ids too long for anybody's.
  std::optional<MeetingParticipant> takeIn(const ContextPtr& ctx,
                                           const MeetingParticipant& participant,
                                           const char* what) const;

  // For the components.
  void Rekey(const ContextPtr& ctx) override;
  void OnHeartbeatFailure(const ContextPtr& ctx, const std::string& text,
                          const std::vector<HeartbeatFailureServerReason>& reasons) override;
  void OnParticipantRejected(const ContextPtr& ctx, const MeetingParticipant& participant) override;
  void OnSeedMissing(const ContextPtr& ctx) override;
  std::vector<ParticipantInfoUser> GetMainMeetingKeyedParticipants() override;

  // Queues `task` on the meeting worker. It is skipped once the meeting has been left. A task that
  // the worker refuses while the meeting runs aborts the meeting: the host is told to leave it,
  // once.
  void push(const ContextPtr& ctx, ContextFunction task);
  void OnOrvaneError(const ContextPtr& ctx, const ErrorDesc& error) const;
  // Sends the exception that is being handled to telemetry.
  void reportUnexpected(const ContextPtr& ctx, orvaned::v1::UnexpectedErrorTyp kind,
                        const MeetingUserID& about, const UserID& about_uid = {}) const;

  // Items and values.
  void dispatchMeetingSeed(const ContextPtr& ctx, const BulletinBoardItem& item);
  void dispatchRequest(const ContextPtr& ctx, const BulletinBoardItem& item);
  void dispatchValue(const ContextPtr& ctx, const std::string& key, const Bytes& value);

  // Who leads.
  MeetingParticipant getMe() const;
  std::optional<MeetingParticipant> getLeaderMaybe() const;
  MeetingParticipant getLeaderOrBust() const;
  bool IsLeader(const MeetingParticipant& participant) const;
  bool isLeader() const { return IsLeader(me_); }
  // We lead, and `participant` is somebody else.
  bool checkMeLeader(const MeetingParticipant& participant) const;
  // `participant` leads, and is somebody else.
  bool checkThemLeader(const MeetingParticipant& participant) const;
  // Not null once a leader has been named.
  std::shared_ptr<SelfPost> selfPKPPost() const;

  void sendSecurityCodeChangedCallback(const ContextPtr& ctx, const MeetingParticipant& old_leader,
                                       const MeetingParticipant& new_leader);
  void followLeaderChange(const ContextPtr& ctx, bool am_leader);
  void initializeIdentityPoster(const ContextPtr& ctx,
                                const ParticipantKeyPackPoster::PostResult& posted);
  void replayStagedSeeds(const ContextPtr& ctx);
  void tellRunnerTheLeader(const ContextPtr& ctx);
  lpl::LeaderChange getLeaderInfo(const ContextPtr& ctx);
  lpl::LeaderInfo currentLeaderInfo(const ContextPtr& ctx, const MeetingParticipant& leader);
  lpl::LeaderInfo pastLeaderInfo(const ContextPtr& ctx,
                                 const std::optional<MeetingParticipant>& previous);
  ParticipantInfoUser toParticipantInfoUser(const ContextPtr& ctx,
                                            const MeetingParticipant& participant);

  // Seeds, as the leader.
  void waitUntilReadyToLead(const ContextPtr& ctx);
  bool isReadyToAdmit(const ContextPtr& ctx);
  std::vector<BulletinBoardItem> takeStockOfBoard(const ContextPtr& ctx);
  void rekeyParticipant(const ContextPtr& ctx, const BulletinBoardItem& item,
                        const SecretKeySeed& sks, const Challenges& challenges);
  void onBBParticipantKeyPackMapping(const ContextPtr& ctx, const MeetingParticipant& author,
                                     const client::ParticipantKeyPackMapping& mapping);
  void admitOrReject(const ContextPtr& ctx, const MeetingParticipant& participant, const PKP& pkp);
  // No later seed for someone whom the host has told us of as gone, or whom the list shows as left.
  bool hasDeparted(const ContextPtr& ctx, const MeetingParticipant& participant);
  void admitNewcomer(const ContextPtr& ctx, const MeetingParticipant& participant, const PKP& pkp);
  void awaitMainMeeting(const ContextPtr& ctx, const MeetingParticipant& participant,
                        const PKP& pkp);
  void scheduleMainMeetingCheck(const ContextPtr& ctx);
  void checkAwaitingMainMeeting(const ContextPtr& ctx);
  void boxMKForParticipant(const ContextPtr& ctx, const MeetingParticipant& participant,
                           const PKP& pkp, const SecretKeySeed& sks, const Challenges& challenges,
                           bool skip_rotation_delay);

  // Seeds, as a follower.
  void askForSeedAgain(const ContextPtr& ctx);
  void onBBMeetingSeed(const ContextPtr& ctx, ByteView payload);
  SecretBytes openMeetingSeed(const ContextPtr& ctx, ByteView payload, const PKP& leader);
  void checkChallenge(const ContextPtr& ctx, const client::MeetingSeed& seed, const PKP& leader);

  void NotifyKeyRotation(const ContextPtr& ctx, uint32_t generation,
                         std::chrono::milliseconds delay);

  // Rejections.
  void sendMeetingRejection(const ContextPtr& ctx, const MeetingParticipant& participant);
  void onBBMeetingLockRejection(const ContextPtr& ctx, const MeetingParticipant& author,
                                const client::MeetingLockRejection& rejection);
  void onBBMeetingRejection(const ContextPtr& ctx, const MeetingParticipant& author,
                            const client::MeetingRejectionRequest& request);
  void verifyRejection(const ContextPtr& ctx, const MeetingParticipant& author,
                       std::string_view label, const Hash32& hash, ByteView signature);

  IWexaMeetingApp* const app_;
  IMeetingFinder* const meeting_finder_;
  const MeetingDesc meeting_desc_;
  const MeetingParticipant me_;  // As joined; getMe has the current profile.
  const std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto_;
  const Curve25519KeyPair meeting_key_pair_;
  const wexabox::pqc::KeyPair meeting_pqc_key_pair_;

  const std::unique_ptr<WorkerThreadPool> meeting_worker_;
  // Set once the host has been told that a lost task aborts the meeting; it is told once.
  std::atomic<bool> told_aborted_ = false;
  const std::unique_ptr<WorkerThreadPool> lpl_worker_;
  const std::unique_ptr<WorkerThreadPool> idp_worker_;
  TimedDispatch timed_dispatch_;

  AckingMeetingValueSetter value_setter_;
  mutable ParticipantKeyPacks pkps_;  // A cache.
  SecretKeySeeds seeds_;
  IdentityPoster identity_poster_;
  MeetingSeedMessagePackager seed_packager_;

  // Made by Start, as the first of them sets timers going.
  std::unique_ptr<lpl::Runner> lpl_runner_;
  std::unique_ptr<MeetingKeyChallenger> challenger_;
  std::unique_ptr<ParticipantKeyPackPoster> pkp_poster_;
  std::shared_ptr<RekeyController> rekey_controller_;
  std::unique_ptr<MeetingKeyManager> key_manager_;
  std::unique_ptr<LeftListSyncer> left_list_syncer_;

  // Neither the host nor the runner is called under it.
  mutable std::mutex leader_mutex_;
  std::optional<MeetingParticipant> leader_;
  std::optional<MeetingParticipant> previous_leader_;  // As the host named it.
  ParticipantProfile my_profile_;
  std::shared_ptr<SelfPost> self_pkp_post_;

  StagedSeeds staged_meeting_seeds_;  // The meeting worker's.

  // Newcomers to a breakout room whom the main meeting's list does not show yet. The meeting
  // worker's.
  struct Newcomer {
    MeetingParticipant participant;
    PKP pkp;
    int checks = 0;
  };
  std::unordered_map<MeetingParticipant::MapKey, Newcomer, MapKeyBuckets> awaiting_main_meeting_;
  bool main_meeting_check_scheduled_ = false;

  // When we last asked again for a seed that we refused. The meeting worker's.
  std::optional<MonoTime> refused_seed_asked_;

  // Whom the host has told us of as gone. The board may go on showing their key packs, but no
  // later seed is boxed to them: only a new join, under a new unique id, brings them back. The
  // meeting worker's.
  std::unordered_set<MeetingParticipant::MapKey, MapKeyBuckets> departed_;
};

}  // namespace orvane
