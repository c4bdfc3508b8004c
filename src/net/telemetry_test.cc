/*
 * Queues events through the telemetry of the client alice and checks what reaches the test server.
 * Each test waits until enough calls to "event" have arrived, because the posts are made on a
 * background thread, and then inspects the recorded requests, the counts or the log. Together they
 * cover the content and order of events, the codes that stand for errors, a failed post, stopping,
 * and the limit on waiting events.
 */
#include "net/telemetry.h"

#include "crypto/signing.h"
#include "net/performance_instrumenter.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class TelemetryTest : public ClientFixture {
 protected:
  // The count covers the whole test, and so does the result: a later call returns the earlier
  // events again. A shortfall is only recorded as a failure, so callers that index the result
  // assert its size first.
  std::vector<v1::PostEventRequest> AwaitEvents(size_t count) {
    EXPECT_TRUE(server_.WaitForCalls("event", count));
    return server_.Requests<v1::PostEventRequest>("event");
  }

  Telemetry& telemetry_ = *alice_.gctx.GetTelemetry();
  const ContextPtr ctx_ = alice_.Ctx();
  const MeetingUserID self_{{'s'}}, other_{{'o'}};
};

TEST_F(TelemetryTest, PostsEachEventInOrder) {
  // Recorded before anything is queued, so that the first event finds the sample and can carry it.
  alice_.gctx.GetPerfInstrumenter()->GetNetInstrumenter()->AddEvent("tag", 512, true, 40ms);
  ctx_->Cancel();  // The reporter's cancellation is not the event's.
  using enum HeartbeatFailureServerReason;
  telemetry_.QueueHeartbeatFailure(ctx_, self_, "m", {kOther, kLeaderChange});
  telemetry_.QueueLeaderChange(ctx_, other_, self_, "m", true);
  telemetry_.QueueLockMeeting(ctx_, self_, "m", true);
  telemetry_.QueueRejectParticipant(ctx_, self_, other_, "m");
  telemetry_.QueueMKChallengeFailure(ctx_, self_, "m");
  // An id other than alice's, so that the check for "alice" below tells which of the two the event
  // names.
  telemetry_.QueueGuestRetrySuccess(ctx_, UserID("someone else"));
  v1::DeviceKeyPosterEvent poster;
  poster.set_fixed_code(4);
  telemetry_.QueueDeviceKeyPosterEvent(ctx_, poster);

  const auto events = AwaitEvents(7);
  ASSERT_EQ(events.size(), 7u);
  // The wire values keep the order of the arguments, kOther as 3 and then kLeaderChange as 2, and
  // are not sorted.
  EXPECT_THAT(events[0].heartbeat_failure().server_reasons(), ElementsAre(3, 2));
  EXPECT_EQ(events[1].leader_change().new_leader_userid().id(), "o");
  EXPECT_FALSE(events[1].leader_change().has_poster_uid());
  EXPECT_TRUE(events[2].lock_meeting().locked());
  // Despite its name, the field holds the id of the rejected participant and not the meeting "m".
  EXPECT_EQ(events[3].reject_participant().reject_meeting_uuid().uuid(), "o");
  EXPECT_EQ(events[4].mk_challenge_failure().meeting_userid().id(), "s");
  EXPECT_EQ(events[5].guest_retry_success().uid().uid(), "alice");
  EXPECT_EQ(events[6].device_key_poster_event().fixed_code(), 4);

  EXPECT_EQ(events[0].access_token().token(), token_);
  EXPECT_EQ(events[0].net_instrumentation().upload_stats(0).size_total(), 512u);
  // The 512 bytes went out with the first event, so the second has nothing left to report: a
  // sample is sent once.
  EXPECT_TRUE(events[1].net_instrumentation().upload_stats().empty());
}

TEST_F(TelemetryTest, SummarisesErrorsByCodeWhicheverApplicationReports) {
  ctx_->SetSrcApp(SourceApplication::OV_WMAIL);
  // Takes the overload for failures in a meeting; the call below it takes the one for failures
  // outside meetings.
  const auto report = [&](const std::exception_ptr& error) {
    telemetry_.QueueUnexpectedError(ctx_, self_, UserID("bob"), other_, "m", v1::UE_LTM, error);
  };
  telemetry_.QueueUnexpectedError(ctx_, "bob", v1::UE_PUK_UNBOX,
                                  ProtobufParseException().ToErrorDesc());
  try {
    wexabox::signing::DetachedSig::from_string("short");
  } catch (...) {
    // The exception can only be picked up inside the handler. If the short signature were
    // accepted, nothing would be queued here and the wait for three events would fail.
    report(std::current_exception());
  }
  // An exception that carries no code of its own ends up as EX_MISC with both codes 0.
  report(std::make_exception_ptr(std::runtime_error("private text")));

  const auto events = AwaitEvents(3);
  ASSERT_EQ(events.size(), 3u);
  const auto summary = [&](int i) {
    const v1::Exception& error = events[i].unexpected_error_event().exception();
    return std::tuple(error.typ(), error.code(), error.ext_code());
  };
  EXPECT_EQ(summary(0), std::tuple(v1::EX_INTERNAL, 6001, 2));
  EXPECT_EQ(summary(1), std::tuple(v1::EX_CRYPTO, 31, 0));
  EXPECT_EQ(summary(2), std::tuple(v1::EX_MISC, 0, 0));
  EXPECT_EQ(events[0].unexpected_error_event().poster_uid().uid(), "alice");
  EXPECT_EQ(events[0].unexpected_error_event().associated_uid().id(), "bob");
  // This report was given no meeting, yet the field is present; only its presence is checked.
  EXPECT_TRUE(events[0].unexpected_error_event().meeting_uuid().has_uuid());
}

TEST_F(TelemetryTest, DropsAFailedPostAndStopsWhileOneHangs) {
  // The answers are used up in order: the first post is refused, the second never gets a reply.
  server_.FailNext("event", ApiError::BadRequest("no"));
  server_.AnswerNext("event", HttpAnswer::Silence());
  telemetry_.QueueLockMeeting(ctx_, self_, "m", true);
  telemetry_.QueueLockMeeting(ctx_, self_, "m", false);
  // Posts go out one at a time, so the arrival of the second shows that the first has ended and
  // its log line is written.
  AwaitEvents(2);
  EXPECT_TRUE(alice_.app.HasLogged("error posting lock the meeting event: 1: no"));

  // Those that wait behind the hanging post stay here, with the access token.
  telemetry_.QueueLockMeeting(ctx_, self_, "m", true);
  telemetry_.QueueMKChallengeFailure(ctx_, self_, "m");
  telemetry_.Stop(ctx_);
  telemetry_.QueueLockMeeting(ctx_, self_, "m", true);
  telemetry_.Stop(ctx_);
  // The refused post and the hanging one. Neither the two events waiting at Stop nor the one
  // queued after it was sent.
  EXPECT_EQ(alice_.app.web.CountRequests("event"), 2u);
  EXPECT_TRUE(alice_.app.errors.empty());
}

// A key server that holds a post holds up the events behind it, of which only so many wait; the
// post is given up after its time limit, and the host told to abandon it.
TEST_F(TelemetryTest, APostThatIsHeldIsGivenUpAndFewEventsWaitForIt) {
  // 84 events for 64 places, so 20 are dropped.
  constexpr size_t kQueued = Telemetry::kMaxWaitingEvents + 20;
  server_.AnswerNext("event", HttpAnswer::Silence());
  telemetry_.QueueLockMeeting(ctx_, self_, "m", true);
  // The held event must have left the queue before the loop starts, or it would take one of the 64
  // places.
  AwaitEvents(1);
  for (size_t i = 0; i < kQueued; ++i) telemetry_.QueueMKChallengeFailure(ctx_, self_, "m");
  EXPECT_TRUE(alice_.app.HasLogged("dropping events: 64 are waiting to be posted"));

  // The clock may jump only once the time limit is running; a limit that began after the jump
  // would not have expired.
  ASSERT_TRUE(clock_.AwaitWaiter(2min));
  clock_.Advance(61s);
  // The held post and the 64 that waited behind it make 65.
  const auto events = AwaitEvents(1 + Telemetry::kMaxWaitingEvents);
  EXPECT_EQ(events.size(), 1 + Telemetry::kMaxWaitingEvents);
  EXPECT_TRUE(alice_.app.HasLogged("error posting lock the meeting event: "));
  EXPECT_TRUE(alice_.app.HasLogged("in time"));
  EXPECT_EQ(server_.CanceledRequestIDs().size(), 1u);

  // With the queue drained there is room again, so this event arrives as the 66th.
  telemetry_.QueueLockMeeting(ctx_, self_, "m", false);
  EXPECT_EQ(AwaitEvents(2 + Telemetry::kMaxWaitingEvents).size(), 2 + Telemetry::kMaxWaitingEvents);
}

}  // namespace
}  // namespace orvane::test
