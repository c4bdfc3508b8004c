/*
 * Runs one participant's side of an encrypted meeting, from its fresh key pairs to the shutdown of
 * its worker threads. The constructor prepares the state, Start launches the workers and builds
 * the parts that need them, and Stop ends everything in an order that cannot deadlock. In between,
 * push queues work for the meeting's worker and tells the host once if a task is lost. Keys shared
 * with a single peer are derived from the peer's key pack and, where the peer supports it, from
 * the meeting seed of a generation.
 */
#include "meeting/joined_meeting.h"

#include <utility>

#include "core/push_task.h"
#include "crypto/labels.h"
#include "host/common_tasks.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "meeting/meeting.h"
#include "meeting/meeting_finder.h"
#include "net/telemetry.h"
#include "platform/ovtls/hash.h"

namespace orvane {
namespace {

using Priority = WorkerThreadPool::Priority;

// The key schedule moves on only when it is asked, and a silent participant would never ask.
constexpr std::chrono::seconds kFirstKeySwitchCheck{15};

// The meeting key has come through a post-quantum exchange, which the X25519 secret has not.
Secret32 MixPairwiseKey(ByteView shared_secret, const Secret32& meeting_key) {
  // Both ends must write the same label, secret and meeting key in the same order, or they derive
  // different keys. Since both secrets go into the hash, knowing only one of them does not give
  // the key.
  ovtls::Hasher hasher(ovtls::HashAlgorithm::kSha3_256);
  Secret32 key;
  // The chain stops at the first step that fails, and the throw keeps a partly filled key from
  // being returned.
  if (!hasher.Write(labels::kPqcPairwiseKeyMix) || !hasher.Write(shared_secret) ||
      !hasher.Write(meeting_key) || !hasher.Finalize(key)) {
    OV_THROW_INTERNAL(kGeneric, kNone, "key mix failed");
  }
  return key;
}

}  // namespace

// Members are initialized in the order of their declaration, not of this list. The workers and key
// pairs must therefore be declared before the members that take them, such as timed_dispatch_,
// identity_poster_ and seed_packager_. The workers are only created here; the parts that Start
// builds do not exist until it has run.
JoinedMeeting::JoinedMeeting(GlobalContext* gctx, IWexaMeetingApp* app, IMeetingFinder* finder,
                             const MeetingDesc& desc, const MeetingParticipant& me,
                             std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "Meeting", desc.printf_short() + "," + me.printf_short()),
      app_(app),
      meeting_finder_(finder),
      meeting_desc_(desc),
      me_(me),
      meeting_crypto_(std::move(meeting_crypto)),
      meeting_key_pair_(Curve25519KeyPair::KeyGen()),
      meeting_pqc_key_pair_(wexabox::pqc::generate_keypair(wexabox::pqc::Mode::MLKEM)),
      meeting_worker_(CreateWorkerThread(GetLog(), GetManager(), Priority::kNormal)),
      lpl_worker_(CreateWorkerThread(GetLog(), GetManager(), Priority::kNormal)),
      idp_worker_(CreateWorkerThread(GetLog(), GetManager(), Priority::kDefault)),
      timed_dispatch_(gctx, *meeting_worker_),
      value_setter_(app, GetManager(), GetLog(), GetClock(), desc),
      pkps_(gctx, app, desc, me),
      seeds_(gctx, app, desc, me),
      identity_poster_(gctx, *meeting_worker_, app, desc, me),
      seed_packager_(app, GetManager(), GetLog(), desc, me, meeting_key_pair_,
                     meeting_pqc_key_pair_),
      my_profile_(me.profile) {}

// Ids that are too long cause the participant to be ignored, while a name that is too long is only
// cut, because a shortened id could stand for somebody else. Ids that take exactly the maximum are
// still accepted. The caller must handle an empty result as a participant to skip.
std::optional<MeetingParticipant> JoinedMeeting::takeIn(const ContextPtr& ctx,
                                                        const MeetingParticipant& participant,
                                                        const char* what) const {
  if (const size_t bytes = lpl::ParticipantIdBytes(participant);
      bytes > lpl::kMaxParticipantIdBytes) {
    OV_LOG_ERROR(ctx, "ignoring ", what, " of a participant whose ids take ", bytes, " bytes");
    return std::nullopt;
  }
  MeetingParticipant taken = participant;
  lpl::CutUserName(taken.profile.user_name);
  return taken;
}

// The order matters. The workers run before anything can queue to them, and each part receives
// plain pointers to parts built earlier: the challenger needs the runner, the poster needs the
// challenger, the key manager needs the rekey controller, and the left list syncer needs the
// runner and the rekey controller.
void JoinedMeeting::Start(const ContextPtr& ctx) {
  meeting_worker_->Start(ctx, "meeting_worker");
  lpl_worker_->Start(ctx, "lpl_worker");
  idp_worker_->Start(ctx, "idp_worker");
  GetManager()->JoinMeeting(meeting_desc_, me_);

  GlobalContext* const gctx = GCtx();
  lpl_runner_ = std::make_unique<lpl::Runner>(
      ctx, gctx, app_, *lpl_worker_, *idp_worker_, timed_dispatch_, meeting_crypto_, &pkps_,
      &value_setter_, this, this, &identity_poster_, me_, meeting_desc_);
  challenger_ = std::make_unique<MeetingKeyChallenger>(
      gctx, app_, meeting_desc_, me_, lpl_runner_.get(), &timed_dispatch_, &value_setter_);
  pkp_poster_ = std::make_unique<ParticipantKeyPackPoster>(
      gctx, app_, &value_setter_, challenger_.get(), meeting_desc_, me_,
      meeting_key_pair_.PublicKey(), meeting_pqc_key_pair_.public_key);
  rekey_controller_ = std::make_shared<RekeyController>(ctx, gctx, &timed_dispatch_, meeting_desc_,
                                                        this, lpl_runner_.get());
  key_manager_ = std::make_unique<MeetingKeyManager>(
      gctx, meeting_desc_, me_, rekey_controller_.get(), &value_setter_, &seeds_);
  left_list_syncer_ =
      std::make_unique<LeftListSyncer>(gctx, ctx, app_, meeting_desc_, me_, &timed_dispatch_,
                                       lpl_runner_.get(), rekey_controller_.get());

  // The generation is thrown away, since the call is made for its effect on the key schedule. The
  // task holds this object by pointer, so the timers must be shut down before the object goes
  // away.
  timed_dispatch_.ScheduleTask(
      ctx, [this](const ContextPtr&) { meeting_crypto_->GetEncryptGeneration(); },
      kFirstKeySwitchCheck);
}

// A worker may be waiting for the very thread that calls this, so all that it could wait for is
// ended before the pools are.
void JoinedMeeting::Stop(const ContextPtr& ctx) noexcept {
  GetManager()->ShutdownMeeting(meeting_desc_, me_);
  // On the main thread the queued tasks are run right here, because a worker may be waiting for
  // one of them and nobody else would run it while this call blocks.
  if (ctx->IsMainThread()) GetManager()->ExecuteQueue(ctx, /*flush=*/false);
  value_setter_.Shutdown();
  // The runner is missing if Start never ran or threw before building it, and Stop must work then
  // too.
  if (lpl_runner_) lpl_runner_->Shutdown();
  // The timers run their tasks on meeting_worker_, so they end before that worker is stopped.
  timed_dispatch_.Shutdown();
  idp_worker_->Stop();
  lpl_worker_->Stop();
  meeting_worker_->Stop();
}

Secret32 JoinedMeeting::getMeetingKey(uint32_t generation) const {
  return Secret32(seeds_.Get(generation).SeedBytes());
}

// The peer's key pack is found through the hash under which the peer is keyed in the meeting, and
// it is verified in full before its public key enters the exchange.
Secret32 JoinedMeeting::getPairwiseMeetingKey(const ContextPtr& ctx, const MeetingParticipant& peer,
                                              uint32_t generation) const {
  const PKPHash hash = lpl_runner_->GetKeyedParticipantPKPHash(ctx, peer);
  const PKP pkp = pkps_.GetWithPKPHash(ctx, hash, PKPVerifyMode::kFull);
  const SecretKeySeedBase shared = meeting_key_pair_.DiffieHellmanExchange(pkp.encryption_key);
  // A peer without the post-quantum capability gets the X25519 secret itself. The generation then
  // plays no part, so the key is the same for generations 1 and 2, while the mixed key changes
  // with the meeting key.
  if (!pkp.pqc_version.HasCap(PKPPQCVersion::Cap::kPQC)) return Secret32(shared.SeedBytes());
  return MixPairwiseKey(shared.SeedBytes(), getMeetingKey(generation));
}

// The failure goes two ways: the text to the host as an error, and the reasons to telemetry.
void JoinedMeeting::OnHeartbeatFailure(const ContextPtr& ctx, const std::string& text,
                                       const std::vector<HeartbeatFailureServerReason>& reasons) {
  OnOrvaneError(ctx, ErrorDesc(ErrorCode::kHeartbeatFailureReport, text));
  GetTelemetry()->QueueHeartbeatFailure(ctx, me_.muid, meeting_desc_.meeting_uuid, reasons);
}

std::vector<ParticipantInfoUser> JoinedMeeting::GetMainMeetingKeyedParticipants() {
  // The type is fixed to kMain, so the answer concerns the main meeting with this id even when
  // this object has joined one of another type.
  return meeting_finder_->GetMeeting(GCtx()->GetUID(), meeting_desc_.meeting_id, MeetingType::kMain)
      ->GetKeyedParticipants();
}

void JoinedMeeting::push(const ContextPtr& ctx, ContextFunction task) {
  try {
    // The context may be canceled while the task waits in the queue, so this is checked again when
    // its turn comes, and the task is then dropped without a report.
    PushTaskOrThrow(*meeting_worker_, ctx, [task = std::move(task)](const ContextPtr& worker_ctx) {
      if (!worker_ctx->IsCanceled()) task(worker_ctx);
    });
  } catch (const std::exception& refused) {
    // Once the meeting has been left, nothing is owed to it.
    if (meeting_worker_->IsStopped() || ctx->IsCanceled()) return;
    // What the task was to handle (a seed, a leader, a lock, a participant) is lost, and with it
    // the meeting's state can no longer be trusted to follow the others'.
    const std::string text = StrCat("a task of the meeting could not be queued: ", refused.what());
    // Each loss is logged, but only the first one gets past the flag below to the host. The
    // exchange is atomic, so two threads that fail at once cannot both report.
    OV_LOG_ERROR(ctx, text);
    // Each later loss until the host leaves would tell it the same again.
    if (told_aborted_.exchange(true)) return;
    OnOrvaneError(ctx, ErrorDesc(ErrorCode::kGeneric, text));
    // The host hears of the loss twice: as a general error, and as the end of this particular
    // meeting, which it can match by the description and the participant.
    GetManager()->PushOrRunNewTask<OnMeetingAbortedTask>(ctx, app_, meeting_desc_, me_, text);
  }
}

void JoinedMeeting::OnOrvaneError(const ContextPtr& ctx, const ErrorDesc& error) const {
  GetManager()->PushOrRunNewTask<OnOrvaneErrorTask>(ctx, error);
}

// This must be called from within a catch block, since it reports the exception being handled.
// Anywhere else std::current_exception() is null and the report would carry no cause.
void JoinedMeeting::reportUnexpected(const ContextPtr& ctx, orvaned::v1::UnexpectedErrorTyp kind,
                                     const MeetingUserID& about, const UserID& about_uid) const {
  GetTelemetry()->QueueUnexpectedError(ctx, me_.muid, about_uid, about, meeting_desc_.meeting_uuid,
                                       kind, std::current_exception());
}

}  // namespace orvane
