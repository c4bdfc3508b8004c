/*
 * Applies one pending choice at a time, in steps that hand over to each other. A choice is stored
 * in next_ and a pool task picks it up: without an attestation it publishes the token at once,
 * otherwise a separate thread obtains the attestation and a finishing task on the pool publishes,
 * drops the choice or starts again. The generation number tells each step whether the choice it
 * began with is still the latest. The mutex guards the pending and current choices and is released
 * before calls to the identity provider and the host.
 */
#include "idp/identity_poster.h"

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/push_task.h"
#include "core/worker_thread_pool.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "host/meeting_tasks.h"
#include "idp/idp_manager.h"
#include "net/telemetry.h"
#include "proto/client/meeting_message.pb.h"
#include "proto/orvaned/v1/events.pb.h"

namespace orvane {

namespace v1 = ::orvaned::v1;

// Only what is shown is set.
v1::IdentityVisibility IdentityPoster::VisibilitySettings::ToProto() const {
  v1::IdentityVisibility visibility;
  if (show_email) visibility.mutable_identifier()->set_email(true);
  if (show_name) visibility.mutable_identifier()->set_name(true);
  // The third and fourth identifiers follow share_attestation and are no choice of their own, so
  // CurrentUserIdentityChanged can rebuild the settings from three fields.
  if (share_attestation) {
    visibility.set_share_attestation(true);
    visibility.mutable_identifier()->set_third_identifier(true);
    visibility.mutable_identifier()->set_fourth_identifier(true);
  }
  return visibility;
}

IdentityPoster::IdentityPoster(GlobalContext* gctx, WorkerThreadPool& pool, IWexaMeetingApp* app,
                               const MeetingDesc& meeting, const MeetingParticipant& participant)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "IdentityPoster", meeting.printf_short() + ")"),
      pool_(pool),
      app_(app),
      meeting_(meeting),
      participant_(participant) {}

Hash32 IdentityPoster::IdentityVisibilityAuthToken(ByteView key,
                                                   const v1::IdentityVisibility& visibility) {
  return wexabox::sha256::hmac_sha256(key, woofSha256(visibility));
}

void IdentityPoster::Initialize(const ContextPtr& ctx, const v1::IdentitySharingKey& key,
                                const CachedIDPAttestationTypes& cached_types) {
  Lock lock(mutex_);
  // An empty key means "not initialised", which is why an empty one is refused below: accepting it
  // would leave IsInitialized false and let a second call through.
  if (!identity_sharing_key_.empty()) OV_THROW(kGeneric, kIdentitySharing, "already initialized");
  if (key.key().empty()) {
    OV_THROW(kGeneric, kIdentitySharing, "cannot initialize with empty identity_sharing_key");
  }
  identity_sharing_key_ = key.key();
  cached_types_ = cached_types;
  // A choice made before the key arrived has been waiting in next_ with no task for it, so its
  // work starts here.
  const std::optional<ErrorDesc> refused = next_ ? scheduleApply(ctx) : std::nullopt;
  lock.unlock();
  if (refused) reportResult(ctx, refused);
}

bool IdentityPoster::IsInitialized() const {
  const Lock lock(mutex_);
  return !identity_sharing_key_.empty();
}

void IdentityPoster::SetIdentityAttestationSettings(const ContextPtr& ctx, bool share_attestation,
                                                    bool show_email, bool show_name) {
  Lock lock(mutex_);
  // Must be read before next_ is overwritten. If a choice was already pending, the work under way
  // will find the new one, and a second task would break the rule that only one sees to it.
  const bool was_idle = !next_;
  next_ = {share_attestation, show_email, show_name};
  // Suppose choice 1 is with the thread when choice 2 arrives: the count becomes 2, the thread's
  // context is cancelled, and finishApplySettingsTask, called with 1, schedules a fresh apply that
  // reads choice 2.
  ++generation_;
  const std::optional<ErrorDesc> refused =
      was_idle && !identity_sharing_key_.empty() ? scheduleApply(ctx) : std::nullopt;

  const std::shared_ptr<Context> outdated = post_thread_;
  lock.unlock();  // Cancelling a request calls the host.
  if (outdated) outdated->Cancel();
  if (refused) reportResult(ctx, refused);
}

std::optional<ErrorDesc> IdentityPoster::scheduleApply(const ContextPtr& ctx) {
  try {
    PushTaskOrThrow(pool_, ctx,
                    [this](const ContextPtr& task_ctx) { applySettingsTask(task_ctx); });
    return std::nullopt;
  } catch (const std::exception& refusal) {
    // Left pending, the choice would keep every later one from being applied.
    next_.reset();
    // The choice is dropped here as well, but the host is not told.
    if (pool_.IsStopped() || ctx->IsCanceled()) return std::nullopt;  // The meeting is over.
    const std::string text = StrCat("the identity settings could not be applied: ", refusal.what());
    OV_LOG_ERROR(ctx, text);
    return ErrorDesc(ErrorCode::kGeneric, text);
  }
}

void IdentityPoster::applySettingsTask(const ContextPtr& ctx) {
  if (ctx->IsCanceled()) return;  // The pool is stopping: the meeting is over.
  Lock lock(mutex_);
  if (!next_) OV_THROW(kGeneric, kIdentitySharing, "we are in task but next_ settings is none");
  // Takes whatever next_ holds now, which may be newer than the choice that scheduled this task.
  if (!next_->share_attestation) return publishSharingTokenLocked(ctx, lock);

  // The provider may take seconds, for which the meeting's one worker cannot be spared.
  pool_.PushThread(ctx, [this, generation = generation_](const ContextPtr& thread_ctx) {
    postIdentityAttestationThread(thread_ctx, generation);
  });
}

void IdentityPoster::postIdentityAttestationThread(const ContextPtr& ctx, uint32_t generation) {
  const Status posted = invokeWithErrorCapture(
      __func__, [&] { postIdentityAttestationThreadInner(ctx, generation); });
  // After a cancellation, whatever went wrong concerns a choice that no longer stands.
  const bool failed = posted.IsError() && !ctx->IsCanceled();
  {
    // Cleared before the finishing task is pushed: that task may lead to another thread, whose own
    // context would otherwise be wiped out here.
    const Lock lock(mutex_);
    post_thread_.reset();
  }
  // Pushed after success, failure and cancellation alike, since nothing else would clear or retry
  // the pending choice.
  pool_.PushTask(ctx, [this, generation, success = !posted.IsError()](const ContextPtr& task_ctx) {
    finishApplySettingsTask(task_ctx, generation, success);
  });
  if (failed) {
    OV_LOG_ERROR(ctx, "error in inner: ", posted.GetError().get_error_msg());
    OV_LOG_INFO(ctx, "Failed to obtain identity attestation: ", posted.GetError().printf());
    reportResult(ctx, posted.GetError());
  }
}

void IdentityPoster::postIdentityAttestationThreadInner(const ContextPtr& ctx,
                                                        uint32_t generation) {
  Lock lock(mutex_);
  // A newer choice came before this thread got going. Returning counts as success, but the
  // finishing task compares generations first and so publishes nothing on the strength of it.
  if (generation != generation_) return;
  if (!next_) OV_THROW(kGeneric, kIdentitySharing, "next_ is none");
  const VisibilitySettings settings = *next_;
  // Set under the same lock as the generation check, so a newer choice is either noticed above or
  // finds this context to cancel.
  post_thread_ = ctx;
  lock.unlock();

  ctx->ThrowOnCanceled();
  // The key and the cached types are read without the lock: they are set once, before any task is
  // scheduled.
  GCtx()->GetIdpManager()->ObtainAndPostAttestationDeviceKeyOnly(
      ctx, participant_, identity_sharing_key_, settings.show_email, settings.show_name,
      cached_types_, /*details=*/nullptr);
}

void IdentityPoster::finishApplySettingsTask(const ContextPtr& ctx, uint32_t generation,
                                             bool success) {
  if (ctx->IsCanceled()) return;
  Lock lock(mutex_);
  // next_ already holds the newer choice, so the outcome of the old one does not matter, even if
  // it succeeded.
  if (generation != generation_) {
    const std::optional<ErrorDesc> refused = scheduleApply(ctx);
    lock.unlock();
    if (refused) reportResult(ctx, refused);
  } else if (success) {
    publishSharingTokenLocked(ctx, lock);
  } else {
    // current_ is left as it was, and the next choice finds the poster idle and schedules its own
    // task.
    next_.reset();
  }
}

// Only the pool's one thread gets here, so tokens reach the board in the order of the choices.
void IdentityPoster::publishSharingTokenLocked(const ContextPtr& ctx, Lock& lock) {
  if (!next_) OV_THROW(kGeneric, kIdentitySharing, "next_ is none");
  // From here on verdicts are compared with this choice, and a new choice schedules its own task.
  current_ = *next_;
  next_.reset();
  client::IdentitySharingToken token;
  *token.mutable_id_visibility() = current_.ToProto();
  lock.unlock();

  // Computed over the visibility inside the token, so that the code matches exactly what is
  // posted.
  token.set_auth_token(
      ToString(IdentityVisibilityAuthToken(identity_sharing_key_, token.id_visibility())));
  GetManager()->PushNewTask<PostISTTask>(ctx, app_, meeting_, participant_,
                                         protoSerializeToBytes(token));
}

void IdentityPoster::CurrentUserIdentityChanged(const ContextPtr& ctx,
                                                const v1::IdentityVisibility& visibility,
                                                const ParticipantInfoUserIdentity& identity,
                                                const std::optional<ErrorDesc>& error) {
  const VisibilitySettings judged{visibility.share_attestation(), visibility.identifier().email(),
                                  visibility.identifier().name()};
  // The lock ends with this statement, before anything is reported. With email and name now
  // shared, a late verdict on email alone differs from current_ and is dropped.
  if (const Lock lock(mutex_); !judged.share_attestation || judged != current_) return;

  if (error) {
    reportResult(ctx, error);
    OV_LOG_INFO(ctx, "Current user identity verification failed: ", error->printf());
  } else if (identity.get_verification_status() == ParticipantVerificationStatus::kVerified) {
    reportResult(ctx, std::nullopt);
  } else {
    // Neither an error nor verified: this is only logged, and the host hears nothing.
    OV_LOG_ERROR(ctx, "Unexpected status: ", identity.get_verification_status());
  }
}

void IdentityPoster::reportResult(const ContextPtr& ctx,
                                  const std::optional<ErrorDesc>& error) const {
  // Stands for success unless an error replaces it; an error also goes to telemetry.
  ErrorOrResult<IdentityAttestationPostResult> result = IdentityAttestationPostResult{};
  if (error) {
    result = *error;
    GetTelemetry()->QueueUnexpectedError(ctx, GCtx()->GetUID().str(), v1::UE_IDP_SETUP, *error);
  }
  GetManager()->PushOrRunNewTask<OnIdentityAttestationPostResultTask>(ctx, app_, meeting_,
                                                                      participant_, result);
}

}  // namespace orvane
