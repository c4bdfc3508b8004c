#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/worker_thread_pool.h"
#include "host/contextified.h"
#include "orvane/errors.h"
#include "orvane/ids.h"
#include "orvane/participant.h"
#include "proto/orvaned/v1/events.pb.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

// Reports notable events and unexpected failures to the key server.
//
// The Queue operations may be called from any thread and return at once. Events are posted one by
// one, in order, on a background thread. A post that fails is logged and dropped; an event queued
// before Start or after Stop is dropped silently. Only codes and ids are sent, never error texts.
//
// The key server may take its time over a post, so the events behind it are bounded: past
// kMaxWaitingEvents a new one is dropped, with one log line until the queue has room again. The
// client gives up a post after a time limit of its own, and Stop sends none of the waiting events.
class Telemetry : public Contextified, public LabelingLogger {
 public:
  using ErrorKind = orvaned::v1::UnexpectedErrorTyp;

  static constexpr size_t kMaxWaitingEvents = 64;

  // `gctx` already has its logger and its Manager.
  explicit Telemetry(GlobalContext* gctx);

  void Start(const ContextPtr& ctx);
  // Cancels the posts that are still outstanding and waits for them to end.
  void Stop(const ContextPtr& ctx);

  // `self` is the reporter's own id in the meeting.
  void QueueHeartbeatFailure(const ContextPtr& ctx, const MeetingUserID& self,
                             const std::string& meeting_id,
                             const std::vector<HeartbeatFailureServerReason>& reasons);
  void QueueLeaderChange(const ContextPtr& ctx, const MeetingUserID& new_leader,
                         const MeetingUserID& self, const std::string& meeting_id,
                         bool is_breakout_room);
  void QueueLockMeeting(const ContextPtr& ctx, const MeetingUserID& self,
                        const std::string& meeting_id, bool locked);
  void QueueRejectParticipant(const ContextPtr& ctx, const MeetingUserID& self,
                              const MeetingUserID& rejected, const std::string& meeting_id);
  void QueueMKChallengeFailure(const ContextPtr& ctx, const MeetingUserID& self,
                               const std::string& meeting_id);
  // The event names the user of the global context.
  void QueueGuestRetrySuccess(const ContextPtr& ctx, const UserID& uid);
  void QueueDeviceKeyPosterEvent(const ContextPtr& ctx,
                                 const orvaned::v1::DeviceKeyPosterEvent& event);

  // A failure in a meeting. `other_uid` and `other` name whom it concerns, and may be empty.
  void QueueUnexpectedError(const ContextPtr& ctx, const MeetingUserID& self,
                            const UserID& other_uid, const MeetingUserID& other,
                            const std::string& meeting_id, ErrorKind kind,
                            const std::exception_ptr& exception);
  void QueueUnexpectedError(const ContextPtr& ctx, const MeetingUserID& self,
                            const UserID& other_uid, const MeetingUserID& other,
                            const std::string& meeting_id, ErrorKind kind,
                            const orvaned::v1::Exception& exception);
  // A failure outside meetings. `uid` names whom it concerns, and may be empty.
  void QueueUnexpectedError(const ContextPtr& ctx, const std::string& uid, ErrorKind kind,
                            const ErrorDesc& error);
  void QueueUnexpectedError(const ContextPtr& ctx, const std::string& uid, ErrorKind kind,
                            const orvaned::v1::Exception& exception);

 private:
  // Fills in an event on the worker, given the id of the signed-in user.
  using EventWriter = std::function<void(orvaned::v1::PostEventRequest&, const std::string& uid)>;

  void queueUnexpectedError(const ContextPtr& ctx, const orvaned::v1::UnexpectedErrorEvent& event,
                            const orvaned::v1::Exception& summary);
  void queue(const ContextPtr& ctx, const char* event_name, EventWriter write);
  void post(const ContextPtr& ctx, const char* event_name, const EventWriter& write);

  std::mutex mutex_;
  bool started_ = false;
  // Queued and not yet taken up by the worker.
  std::atomic<size_t> waiting_ = 0;
  std::atomic<bool> dropping_ = false;        // The cap has been reached, and said so in the log.
  std::unique_ptr<WorkerThreadPool> worker_;  // Last: its jobs use the other members.
};

}  // namespace orvane
