#include "idp/meeting_identities_manager.h"

#include <algorithm>
#include <gsl/util>

#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "core/hex.h"
#include "core/pipeliner.h"
#include "core/proto_util.h"
#include "core/worker_thread_pool.h"
#include "host/meeting_tasks.h"
#include "idp/idp_manager.h"
#include "idp/signed_attestation.h"
#include "idp/user_for_verification.h"
#include "keys/signing_key.h"
#include "net/device_key_request.h"
#include "net/orvaned_client.h"
#include "net/telemetry.h"
#include "proto/client/meeting_message.pb.h"
#include "proto/orvaned/v1/events.pb.h"
#include "sigchain/access_token.h"

namespace orvane::identity {
namespace {

constexpr size_t kPoolThreads = 10;
constexpr size_t kMaxInFlight = 5;
constexpr size_t kUsersPerRound = 10;
// For the whole of a job, from its start: the meeting's one identity worker is held until it ends.
constexpr std::chrono::minutes kJobTimeLimit{5};

// Cancels a job when the clock reaches its deadline, unless the job has ended first. It waits on a
// thread of the job's own pool, so that the limit holds however the job's thread is blocked.
class JobTimeLimit {
 public:
  JobTimeLimit(WorkerThreadPool& pool, IClock& clock, const ContextPtr& job, UtcTime deadline)
      : watch_(Context::NewWorkerThreadContext(job)) {
    watching_ = pool.PushTask(watch_, [&clock, job, deadline, watch = watch_](const ContextPtr&) {
      std::mutex mutex;
      ConditionVariableAny never_notified;
      std::unique_lock lock(mutex);
      clock.cond_wait_until(never_notified, lock, watch->GetCanceler(), deadline,
                            [] { return false; });
      if (!watch->IsCanceled()) job->Cancel();
    });
    // A watch that has ended already was refused a thread, and the job is not to run without it.
    if (watching_.wait_for(std::chrono::seconds::zero()) == std::future_status::ready) {
      watching_.get();
    }
  }
  JobTimeLimit(const JobTimeLimit&) = delete;
  JobTimeLimit& operator=(const JobTimeLimit&) = delete;
  ~JobTimeLimit() {
    watch_->Cancel();
    watching_.wait();
  }

 private:
  const ContextPtr watch_;
  std::future<void> watching_;
};

}  // namespace

struct MeetingIdentitiesManager::IdUser {
  explicit IdUser(const ParticipantInfoUser& participant) : info(participant) {}

  const MeetingParticipant& get_mp() const { return info.get_participant(); }
  bool HasVerdict() const {
    return identity.get_verification_status() != ParticipantVerificationStatus::kPending;
  }

  ParticipantInfoUser info;
  client::IdentitySharingToken token;
  ParticipantInfoUserIdentity identity;
};

MeetingIdentitiesManager::MeetingIdentitiesManager(GlobalContext* gctx, IWexaMeetingApp* app,
                                                   WorkerThreadPool& pool, IUserUISender& sender,
                                                   ISelfIdentityCallback* self_callback,
                                                   const MeetingDesc& meeting,
                                                   const MeetingParticipant& self)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "MeetingIdentitiesManager", meeting.printf_short() + ")"),
      app_(app),
      pool_(pool),
      sender_(sender),
      self_callback_(self_callback),
      meeting_(meeting),
      self_(self) {}

void MeetingIdentitiesManager::ProcessParticipantInfo(const ContextPtr& ctx,
                                                      const ParticipantInfo& info) {
  pool_.PushTask(ctx, [this, info](const ContextPtr& job_ctx) {
    std::vector<IdUser> users = queueToLoaders(job_ctx, info);
    if (!users.empty()) processJob(job_ctx, users);
  });
}

auto MeetingIdentitiesManager::queueToLoaders(const ContextPtr& ctx, const ParticipantInfo& info)
    -> std::vector<IdUser> {
  std::vector<IdUser> users;
  for (const ParticipantInfoUser& participant : info.keyed) {
    if (ctx->IsCanceled()) break;
    IdUser user(participant);
    if (!processInitialLookups(ctx, user)) continue;
    // The host is waiting to hear how the user's own attestation has fared.
    const bool is_self = participant.ToMapKey() == self_.ToMapKey();
    users.insert(is_self ? users.begin() : users.end(), std::move(user));
  }
  for (const auto* gone : {&info.left, &info.kicked}) {
    for (const ParticipantInfoUser& participant : *gone) {
      seen_visibilities_.erase(participant.ToMapKey());
    }
  }
  return users;
}

// Gives the verdicts that need no network, and returns whether there is an attestation to verify.
bool MeetingIdentitiesManager::processInitialLookups(const ContextPtr& ctx, IdUser& user) {
  try {
    if (auto token = getIdentitySharingToken(ctx, user.get_mp())) {
      user.token = std::move(*token);
      // A verdict is about one user and device key as well as one choice: the seat may change
      // hands while the choice stays the same.
      const std::string visibility =
          StrCat(user.info.get_uid(), "/", user.info.get_device_public_key_hex(), "/",
                 protoSerializeToString(user.token.id_visibility()));
      const auto [seen, is_new] = seen_visibilities_.try_emplace(user.info.ToMapKey(), visibility);
      if (!is_new && std::exchange(seen->second, visibility) == visibility) return false;
      if (user.token.id_visibility().share_attestation()) return true;
    }
    user.identity.set_verification_status(ParticipantVerificationStatus::kNoIdentity);
    completeUserVerification(ctx, user, std::nullopt);
  } catch (const ContextCanceledException&) {  // NOLINT(bugprone-empty-catch): see below
    // No verdict: it would be about us, not about them.
  } catch (const std::exception&) {
    completeUserVerification(ctx, user, ExceptionToErrorDesc(__func__, std::current_exception()));
  }
  return false;
}

std::optional<client::IdentitySharingToken> MeetingIdentitiesManager::getIdentitySharingToken(
    const ContextPtr& ctx, const MeetingParticipant& participant) const {
  const std::string type = kISTItemType;
  const auto items = GetFromBoardTask::RunSync(*GetManager(), ctx, app_, meeting_, self_,
                                               {.type = &type, .from = &participant});
  if (items.empty()) return std::nullopt;
  try {
    return ParseProtoOrThrow<client::IdentitySharingToken>(items.front().data);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to parse IST from: ", participant.printf(), " error: ", error.what());
    return std::nullopt;
  }
}

void MeetingIdentitiesManager::processJob(const ContextPtr& ctx, std::span<IdUser> users) {
  // Whoever is still pending when the job ends, however it ends, is taken up by the next one.
  const auto forget_undecided = gsl::finally([&] {
    for (const IdUser& user : users) {
      if (!user.HasVerdict()) seen_visibilities_.erase(user.info.ToMapKey());
    }
  });
  // The job's own canceler ends the submissions and the verifications alike, at the limit or when
  // the meeting's worker is told to stop.
  const ContextPtr job_ctx = Context::NewWorkerThreadContext(ctx);
  const CancelCallback follow(ctx->GetCanceler(), [job_ctx] { job_ctx->Cancel(); });
  const UtcTime deadline = GetClock()->UTCnow() + kJobTimeLimit;

  const auto pool = CreateWorkerThreadPool(GetLog(), GetManager(), kPoolThreads);
  pool->Start(ctx, "identity_pipeliner");
  const auto stop_pool = gsl::finally([&pool] { pool->Stop(); });
  try {
    const JobTimeLimit limit(*pool, *GetClock(), job_ctx, deadline);
    runRounds(job_ctx, *pool, users);
  } catch (const ContextCanceledException&) {
    // Running out of time is worth a report to the host; leaving the meeting is not.
    if (!ctx->IsCanceled()) throw;
  }
}

void MeetingIdentitiesManager::runRounds(const ContextPtr& ctx, WorkerThreadPool& pool,
                                         std::span<IdUser> users) {
  Pipeliner pipeline(ctx, &pool, kMaxInFlight);
  // Before the pipeline's end, which would otherwise cancel the verifications one by one.
  const auto end_verifications = gsl::finally([&ctx] { ctx->Cancel(); });
  while (!users.empty()) {
    const std::span<IdUser> round = users.first(std::min(users.size(), kUsersPerRound));
    users = users.subspan(round.size());
    for (IdUser& user : round) {
      pipeline.Run([this, &user, &ctx](const ContextPtr& user_ctx) {
        // The verifications of a job share its canceler and so stop all at once: none is woken by
        // another's end to start what the job no longer waits for, such as a guest's key post.
        const ContextPtr verification_ctx = user_ctx->Clone();
        verification_ctx->SetCanceler(ctx->GetCanceler());
        processRemote(verification_ctx, user);
      });
    }
    // A Run that was cut short by the limit has dropped its user; the wait reports the limit.
    pipeline.Wait();
  }
}

void MeetingIdentitiesManager::processRemote(const ContextPtr& ctx, IdUser& user) {
  std::optional<ErrorDesc> error;
  try {
    ensureGuestDeviceKeyIsPosted(ctx);
    user.identity.set_identity_attestation_data(fetchAndVerify(ctx, user));
    user.identity.set_has_idp_attestation(true);
    user.identity.set_verification_status(ParticipantVerificationStatus::kVerified);
  } catch (const std::exception&) {
    if (ctx->IsCanceled()) return;
    error = ExceptionToErrorDesc(__func__, std::current_exception());
    GetTelemetry()->QueueUnexpectedError(ctx, self_.muid, UserID(user.info.get_uid()),
                                         user.get_mp().muid, meeting_.meeting_id, v1::UE_ID_VERIFY,
                                         std::current_exception());
  }
  completeUserVerification(ctx, user, error);
}

// The key server says which domains to check, but is not trusted with them: the device has signed
// its account's domain, and that domain's own record has to name the provider.
VerifiedIdentityAttestationData MeetingIdentitiesManager::fetchAndVerify(const ContextPtr& ctx,
                                                                         const IdUser& user) const {
  const auto device_key = EdDSAPublicKeyFromHex(user.info.get_device_public_key_hex());
  v1::GetIDPAttestationRequest request;
  request.mutable_uid()->set_uid(user.info.get_uid());
  request.mutable_device_key()->set_key(device_key.to_string());
  *request.mutable_meeting_token() = sigchain_utils::make_sigchain_token(
      v1::SigchainToken::MEETING_TOKEN, hexEncode(user.token.auth_token()));
  *request.mutable_id_visibility() = user.token.id_visibility();
  request.mutable_meeting_user_id()->set_id(user.get_mp().muid.toString());

  const v1::GetIDPAttestationResponse response = GetOVClient()->GetAttestation(ctx, request);
  const std::string& serialized = response.signed_attestation().serialized();
  if (serialized.empty()) {
    OV_THROW_AS("processRemote", kGeneric, kAttestationMissing,
                "need_idp is true but KeyServer didn't return an attestation");
  }
  const v1::WakInfo& info = response.info();
  const FQDN provider =
      FQDN::ParseWithErrMsg(info.idp_domain(), "participant's IDP domain is invalid");
  const FQDN adn = FQDN::ParseWithErrMsg(info.adn(), "participant's ADN is invalid");
  const SignedIDPAttestationV1 attestation(ParseProtoOrThrow<v1::SignedIDPAttestation>(serialized));

  const UserForIdpVerificationWithoutSigchains participant(
      UserID(user.info.get_uid()), device_key, provider, adn, info.email(),
      user.info.get_identity().get_id_info().cloud_id);
  const IdentityAttestationData data =
      GCtx()->GetIdpManager()->VerifyIAT(ctx, participant, attestation);
  // The key server chooses which of her attestations to hand out, and one made for an earlier
  // choice is as genuine as the current one: her token, not the attestation, says what she shows.
  const v1::IdentifierVisibility& shown = user.token.id_visibility().identifier();
  return {.name = shown.name() ? data.name : "",
          .email = shown.email() ? data.email : "",
          .adn = adn.ToString(),
          .iss = data.iss,
          .idp_type = data.idp_type};
}

void MeetingIdentitiesManager::completeUserVerification(const ContextPtr& ctx, IdUser& user,
                                                        const std::optional<ErrorDesc>& error) {
  if (error) {
    user.identity.set_verification_status(ParticipantVerificationStatus::kFailedVerification);
  }
  sender_.SendUserIdentity(ctx, user.get_mp(), user.identity, error ? error->printf() : "");
  if (self_callback_ && user.get_mp() == self_) {
    self_callback_->CurrentUserIdentityChanged(ctx, user.token.id_visibility(), user.identity,
                                               error);
  }
}

// The key server and its proxy answer only devices that they know, and a guest need not be one yet.
// The post is made by one verification at a time, without the lock; the others wait for it, each
// only as long as its own context lives, and one that is cancelled never posts.
void MeetingIdentitiesManager::ensureGuestDeviceKeyIsPosted(const ContextPtr& ctx) {
  std::unique_lock lock(guest_key_mutex_);
  const bool free =
      guest_key_changed_.wait(lock, ctx->GetCanceler(), [this] { return !guest_key_posting_; });
  // Also for a verification that starts after its job has ended: it asks nobody anything.
  if (!free || ctx->IsCanceled()) throw ContextCanceledException();
  if (guest_key_posted_) return;
  const InitUserPersistentAuthOptions options = GCtx()->GetInitAuthOptions();
  if (!options.is_ephemeral && !options.is_anonymous) {
    guest_key_posted_ = true;
    return;
  }
  guest_key_posting_ = true;
  bool posted = false;
  const auto settle = gsl::finally([&] {
    if (!lock.owns_lock()) lock.lock();
    guest_key_posting_ = false;
    guest_key_posted_ = posted;
    guest_key_changed_.notify_all();
  });
  lock.unlock();
  PostGuestDeviceKey(ctx, GCtx(), options);
  posted = true;
}

}  // namespace orvane::identity
