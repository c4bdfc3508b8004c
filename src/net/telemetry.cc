/*
 * Reports meeting events and unexpected errors to the server in the background. Each kind of event
 * becomes a closure that fills in a request; queue() hands it to the worker unless too many are
 * waiting, and post() runs it there, adds the version and sends the result. Callers do not learn
 * whether an event arrived: one that is dropped, cancelled or fails to post is not tried again.
 * The mutex covers only starting and stopping, while the count of waiting events is atomic, so
 * that several threads can queue at once.
 */
#include "net/telemetry.h"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "core/version.h"
#include "crypto/crypto_exception.h"
#include "host/manager.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/event_post.pb.h"

namespace orvane {
namespace {

// An exception of a foreign type passes through.
v1::Exception serializeException(const std::exception_ptr& exception) {
  v1::Exception summary;
  // An exception_ptr reveals its type only by being rethrown. It must not be null, which
  // std::rethrow_exception does not allow. No branch copies the message text, so the summary holds
  // just the type and the codes.
  try {
    std::rethrow_exception(exception);
  } catch (const InternalError& error) {
    summary.set_typ(v1::EX_INTERNAL);
    summary.set_code(error.get_error_code());
    summary.set_ext_code(static_cast<int32_t>(error.get_ext_code()));
  } catch (const wexabox::CryptoException& error) {
    summary.set_typ(v1::EX_CRYPTO);
    summary.set_code(static_cast<int32_t>(error.code()));
  } catch (const std::exception&) {
    summary.set_typ(v1::EX_MISC);
  }
  return summary;
}

// Most events name their reporter in the same three fields.
template <typename Event>
Event& WithReporter(Event* event, const std::string& uid, const MeetingUserID& self,
                    const std::string& meeting_id) {
  // The event classes share these field names but no base that declares them, hence the template;
  // an event that lacks one of them does not compile. The reference returned lets the caller go on
  // to set the remaining fields.
  event->mutable_uid()->set_uid(uid);
  event->mutable_meeting_userid()->set_id(self.toString());
  event->mutable_meeting_uuid()->set_uuid(meeting_id);
  return *event;
}

// Leaves the poster's uid and the exception unset; queueUnexpectedError() adds both when the job
// runs.
v1::UnexpectedErrorEvent UnexpectedError(const MeetingUserID& self, const UserID& other_uid,
                                         const MeetingUserID& other, const std::string& meeting_id,
                                         Telemetry::ErrorKind kind) {
  v1::UnexpectedErrorEvent event;
  event.mutable_poster_meeting_userid()->set_id(self.toString());
  event.mutable_associated_uid()->set_id(other_uid.str());
  event.mutable_associated_meeting_userid()->set_id(other.toString());
  event.mutable_meeting_uuid()->set_uuid(meeting_id);
  event.set_typ(kind);
  return event;
}

}  // namespace

Telemetry::Telemetry(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "Telemetry"),
      worker_(CreateWorkerThread(GetLog(), GetManager(), WorkerThreadPool::Priority::kBackground)) {
}

void Telemetry::Start(const ContextPtr& ctx) {
  std::lock_guard lock(mutex_);
  worker_->Start(ctx, "telemetry");
  // Set only once the worker has started, so if that throws, Stop() finds nothing to stop.
  started_ = true;
}

void Telemetry::Stop(const ContextPtr&) {
  std::unique_lock lock(mutex_);
  // Lets one call through for each start. A repeated Stop(), or one without a Start(), returns
  // here.
  if (!std::exchange(started_, false)) return;
  // Released before the worker is stopped, so nobody waits for the mutex however long that takes.
  // A second caller may therefore return before the worker has stopped.
  lock.unlock();
  worker_->Stop();
}

void Telemetry::QueueHeartbeatFailure(const ContextPtr& ctx, const MeetingUserID& self,
                                      const std::string& meeting_id,
                                      const std::vector<HeartbeatFailureServerReason>& reasons) {
  // Captured by value here and in the methods below, because the job runs after the caller's
  // arguments may be gone.
  queue(ctx, "heartbeat", [=](v1::PostEventRequest& request, const std::string& uid) {
    auto& event = WithReporter(request.mutable_heartbeat_failure(), uid, self, meeting_id);
    for (const auto reason : reasons) event.add_server_reasons(static_cast<uint32_t>(reason));
  });
}

void Telemetry::QueueLeaderChange(const ContextPtr& ctx, const MeetingUserID& new_leader,
                                  const MeetingUserID& self, const std::string& meeting_id,
                                  bool is_breakout_room) {
  queue(ctx, "leader change", [=](v1::PostEventRequest& request, const std::string&) {
    // This event names its fields differently and takes no uid, so WithReporter() does not fit it.
    v1::LeaderChangeEvent& event = *request.mutable_leader_change();
    event.mutable_new_leader_userid()->set_id(new_leader.toString());
    event.mutable_meeting_uuid()->set_uuid(meeting_id);
    event.mutable_poster_meeting_userid()->set_id(self.toString());
    event.set_is_boroom(is_breakout_room);
  });
}

void Telemetry::QueueLockMeeting(const ContextPtr& ctx, const MeetingUserID& self,
                                 const std::string& meeting_id, bool locked) {
  queue(ctx, "lock the meeting", [=](v1::PostEventRequest& request, const std::string& uid) {
    WithReporter(request.mutable_lock_meeting(), uid, self, meeting_id).set_locked(locked);
  });
}

void Telemetry::QueueRejectParticipant(const ContextPtr& ctx, const MeetingUserID& self,
                                       const MeetingUserID& rejected,
                                       const std::string& meeting_id) {
  queue(ctx, "reject participant", [=](v1::PostEventRequest& request, const std::string& uid) {
    auto& event = WithReporter(request.mutable_reject_participant(), uid, self, meeting_id);
    // Despite its name and type, the field holds the participant.
    event.mutable_reject_meeting_uuid()->set_uuid(rejected.toString());
  });
}

void Telemetry::QueueMKChallengeFailure(const ContextPtr& ctx, const MeetingUserID& self,
                                        const std::string& meeting_id) {
  queue(ctx, "mk challenge failure", [=](v1::PostEventRequest& request, const std::string& uid) {
    WithReporter(request.mutable_mk_challenge_failure(), uid, self, meeting_id);
  });
}

void Telemetry::QueueGuestRetrySuccess(const ContextPtr& ctx, const UserID&) {
  queue(ctx, "guest retry success", [](v1::PostEventRequest& request, const std::string& uid) {
    request.mutable_guest_retry_success()->mutable_uid()->set_uid(uid);
  });
}

void Telemetry::QueueDeviceKeyPosterEvent(const ContextPtr& ctx,
                                          const v1::DeviceKeyPosterEvent& event) {
  // The event arrives complete and is posted as it is, so the uid is not used.
  queue(ctx, "device key poster", [event](v1::PostEventRequest& request, const std::string&) {
    *request.mutable_device_key_poster_event() = event;
  });
}

void Telemetry::QueueUnexpectedError(const ContextPtr& ctx, const MeetingUserID& self,
                                     const UserID& other_uid, const MeetingUserID& other,
                                     const std::string& meeting_id, ErrorKind kind,
                                     const std::exception_ptr& exception) {
  // Summarised here, so that the exception object never reaches the worker: the thread that threw
  // it may still be reading it, and the standard library counts its references unseen by the
  // thread sanitizer.
  QueueUnexpectedError(ctx, self, other_uid, other, meeting_id, kind,
                       serializeException(exception));
}

void Telemetry::QueueUnexpectedError(const ContextPtr& ctx, const MeetingUserID& self,
                                     const UserID& other_uid, const MeetingUserID& other,
                                     const std::string& meeting_id, ErrorKind kind,
                                     const v1::Exception& exception) {
  queueUnexpectedError(ctx, UnexpectedError(self, other_uid, other, meeting_id, kind), exception);
}

void Telemetry::QueueUnexpectedError(const ContextPtr& ctx, const std::string& uid, ErrorKind kind,
                                     const ErrorDesc& error) {
  // The uid given here becomes the associated user, not the poster, and the meeting fields stay
  // empty.
  QueueUnexpectedError(ctx, {}, UserID(uid), {}, "", kind, ErrorDescToException(error));
}

void Telemetry::QueueUnexpectedError(const ContextPtr& ctx, const std::string& uid, ErrorKind kind,
                                     const v1::Exception& exception) {
  QueueUnexpectedError(ctx, {}, UserID(uid), {}, "", kind, exception);
}

void Telemetry::queueUnexpectedError(const ContextPtr& ctx, const v1::UnexpectedErrorEvent& event,
                                     const v1::Exception& summary) {
  queue(ctx, "unexpected error", [=](v1::PostEventRequest& request, const std::string& uid) {
    // The assignment replaces the whole message, so the uid and the summary have to be set after
    // it.
    v1::UnexpectedErrorEvent& posted = *request.mutable_unexpected_error_event() = event;
    posted.mutable_poster_uid()->set_uid(uid);
    *posted.mutable_exception() = summary;
  });
}

// `event_name` is kept as a bare pointer until the job has run, so it must outlive the call; the
// callers here pass string literals.
void Telemetry::queue(const ContextPtr& ctx, const char* event_name, EventWriter write) {
  // fetch_add returns the count from before. With a limit of 100, the event that finds 99 waiting
  // is admitted and the one that finds 100 takes its own addition back. Adding before comparing
  // keeps two threads from both claiming the last place.
  if (waiting_.fetch_add(1) >= kMaxWaitingEvents) {
    --waiting_;
    // Only the first event dropped in a row of losses is logged; the flag silences the rest until
    // `uncount` clears it.
    if (!dropping_.exchange(true)) {
      OV_LOG_ERROR(ctx, "dropping events: ", kMaxWaitingEvents, " are waiting to be posted");
    }
    return;
  }
  // Taken off the count once, by the job or, if the worker refuses it, here.
  const auto counted = std::make_shared<std::atomic<bool>>(true);
  const auto uncount = [this, counted] {
    // The flag is cleared only well below the limit. With a limit of 100 that is when the count
    // falls to 49, so a queue that hovers around 100 does not log again and again.
    if (counted->exchange(false) && --waiting_ < kMaxWaitingEvents / 2) dropping_ = false;
  };
  // The worker admits only the application that started it, but mail, voicemail and escrow report
  // through the service's telemetry too. NONE is always admitted.
  const ContextPtr reporter = ctx->Clone();
  // Set on the clone, so that the caller's context keeps its own source application.
  reporter->SetSrcApp(SourceApplication::NONE);
  const std::future<void> job = worker_->PushTask(
      reporter, [this, event_name, write = std::move(write), uncount](const ContextPtr& job_ctx) {
        // Comes before posting, so an event that is being sent no longer counts as waiting, and a
        // slow request holds one place fewer.
        uncount();
        post(job_ctx, event_name, write);
      });
  // A wait of zero only asks and never blocks. Ready means that the worker refused the job or has
  // already run it; in the second case `uncount` finds its flag cleared and does nothing.
  // Otherwise the job will do the counting itself.
  if (job.wait_for(std::chrono::seconds::zero()) == std::future_status::ready) uncount();
}

void Telemetry::post(const ContextPtr& ctx, const char* event_name, const EventWriter& write) {
  // Stopping cancels the jobs that wait: their events, and the access token, stay here.
  if (ctx->IsCanceled()) return;
  try {
    v1::PostEventRequest request;
    *request.mutable_semver() = g_semversion.Export();
    // The uid is read when the event is posted, not when it was queued.
    write(request, GCtx()->GetUID().str());
    GCtx()->GetOVClient()->PostEvent(ctx, request);
  } catch (const std::exception& error) {
    // Errors end here as a log line, so a failed post does not become an unexpected error event of
    // its own.
    OV_LOG_ERROR(ctx, "error posting ", event_name, " event: ", error.what());
  }
}

}  // namespace orvane
