/*
 * Publishes our random challenge as a meeting value, renews it on a timer, reads the challenges of
 * others and checks whether one that is echoed to us is still ours. The first post starts a chain
 * of tasks, in which each renews the challenge if that is due and then schedules the next. Writing
 * and reading build the value's key from the participant in the same way. The mutex guards the
 * kept challenges and the time of the last post, and is not held while a value is written or read.
 */
#include "meeting/keying/key_challenger.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/insecure_rand.h"
#include "core/timed_dispatch.h"
#include "crypto/random.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "meeting/keying/log_failure.h"
#include "meeting/keying/meeting_value_setter.h"
#include "net/telemetry.h"

namespace orvane {
namespace {

using std::chrono::seconds;

constexpr size_t kChallengeSize = 16;
// The previous one is kept for a seed that was boxed just before a renewal.
constexpr size_t kChallengesKept = 2;

constexpr seconds kCheckInterval{30};
constexpr seconds kShortestLife{100};
constexpr uint32_t kMaxJitterSeconds = 60;

// The id is written in hex: the id "bob" with the unique uid 42 gives lpl_mkc_626f62_42.
std::string mvkey(const MeetingParticipant::MapKey& owner) {
  return StrCat("lpl_mkc_", hexEncode(owner.muid.id), "_", owner.unique_uid);
}

}  // namespace

MeetingKeyChallenger::MeetingKeyChallenger(GlobalContext* gctx, IWexaMeetingApp* app,
                                           const MeetingDesc& desc, const MeetingParticipant& me,
                                           IMeetingParticipantCountSource* participant_count,
                                           TimedDispatch* timed_dispatch,
                                           IMeetingValueSetter* value_setter)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyChallenger", desc.printf_short()),
      app_(app),
      desc_(desc),
      me_(me),
      participant_count_(participant_count),
      timed_dispatch_(timed_dispatch),
      value_setter_(value_setter) {}

// The first post throws if it fails, so the timer starts only after a success and the call can be
// repeated. After a success a further call returns at once, or a second chain of timer tasks would
// run beside the first.
void MeetingKeyChallenger::PostInitial(const ContextPtr& ctx) {
  if (HasPostedInitial()) return;
  post(ctx);
  scheduleInterval(ctx);
}

bool MeetingKeyChallenger::HasPostedInitial() const {
  const std::lock_guard lock(mutex_);
  return !challenges_.empty();
}

// Compares whole contents, so an empty or shortened challenge is refused, and so is everything
// before the first post.
void MeetingKeyChallenger::IsChallengeAccepted(const ContextPtr& ctx, ByteView challenge) const {
  {
    const std::lock_guard lock(mutex_);
    if (std::ranges::any_of(challenges_, [&](ByteView ours) { return ours == challenge; })) return;
  }
  OV_LOG_ERROR(ctx, "failed to find challenge, dumping previous");
  GetTelemetry()->QueueMKChallengeFailure(ctx, me_.muid, desc_.meeting_uuid);
  OV_THROW_INTERNAL(kGeneric, kChallengeRejected, "meeting key challenge rejected");
}

MeetingKeyChallenger::Challenges MeetingKeyChallenger::GetMeetingChallenges(
    const ContextPtr& ctx, const std::vector<BulletinBoardItem>& items) const {
  std::vector<MeetingParticipant::MapKey> authors;
  authors.reserve(items.size());
  for (const BulletinBoardItem& item : items) authors.push_back(item.from.ToMapKey());
  return read(ctx, authors, "failed to get meeting challenges: ");
}

MeetingKeyChallenger::Challenges MeetingKeyChallenger::GetMeetingChallenges(
    const ContextPtr& ctx, const MeetingParticipant& participant) const {
  return read(ctx, {participant.ToMapKey()}, "failed to get meeting challenge for participant: ");
}

MeetingKeyChallenger::Challenges MeetingKeyChallenger::read(
    const ContextPtr& ctx, const std::vector<MeetingParticipant::MapKey>& owners,
    std::string_view failure_text) const {
  return LoggingFailure(*this, ctx, "GetMeetingChallenges", failure_text, [&] {
    std::vector<std::string> keys;
    keys.reserve(owners.size());
    for (const auto& owner : owners) keys.push_back(mvkey(owner));
    std::vector<Bytes> values = readValues(ctx, keys);

    Challenges challenges;
    // Values are matched to owners by position alone, so they must come back in the order of the
    // keys. Too few of them make at() throw.
    for (size_t i = 0; i < owners.size(); ++i) challenges[owners[i]] = std::move(values.at(i));
    return challenges;
  });
}

// A value of another version counts as none. It costs its owner the seed, and must not keep
// everybody else from a new key.
std::vector<Bytes> MeetingKeyChallenger::readValues(const ContextPtr& ctx,
                                                    const std::vector<std::string>& keys) const {
  // One value of another version fails the whole batch. Each key is then asked for alone, and the
  // call with a single key ends the recursion by giving an empty value. Three keys thus cost one
  // batch and three single reads. Other exceptions go to the caller.
  try {
    return GetMeetingValuesTask::RunSync(*GetManager(), ctx, app_, desc_, me_, keys);
  } catch (const ProtoMessageVersionException&) {
    if (keys.size() == 1) return {Bytes()};
  }
  std::vector<Bytes> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) values.push_back(readValues(ctx, {key}).front());
  return values;
}

void MeetingKeyChallenger::post(const ContextPtr& ctx) {
  Bytes challenge(kChallengeSize);
  wexabox::random::random_bytes(challenge);
  try {
    value_setter_->SetMeetingValue(ctx, me_, mvkey(me_.ToMapKey()), challenge);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to set challenge: ", e.what());
    // A renewal counts all the same, or the server could keep a challenge alive by refusing writes.
    if (!HasPostedInitial()) {
      // With no earlier challenge there is nothing to fall back on, so the caller must know.
      // Nothing has been recorded yet.
      OV_LOG_ERROR(ctx, "bubbling up error since no challenge has been posted");
      throw;
    }
  }

  const std::lock_guard lock(mutex_);
  // Reached after a failed renewal too. If the writes of B and C fail after A, we keep C and B,
  // and A, which others still read, is refused. The next try waits for a full life again.
  last_post_ = GetClock()->MonotonicTime();
  challenges_.push_front(std::move(challenge));
  if (challenges_.size() > kChallengesKept) challenges_.pop_back();
}

// Every renewal is sent to everybody, so the traffic grows with the square of the meeting's size,
// and so does a challenge's life.
bool MeetingKeyChallenger::isRenewalDue() const {
  const uint64_t n = participant_count_->GetMeetingParticipantCount();
  // One participant adds 1 / 3 = 0 seconds, so a challenge lives for 100 seconds plus jitter; 30
  // add 900 / 3 = 300, which makes 400 plus jitter. The jitter is drawn anew at each check.
  const seconds life = kShortestLife + seconds(n * n / 3 + InsecureRand(kMaxJitterSeconds));
  const std::lock_guard lock(mutex_);
  return std::chrono::duration_cast<seconds>(GetClock()->MonotonicTime() - last_post_) > life;
}

void MeetingKeyChallenger::postWithReschedule(const ContextPtr& ctx) {
  try {
    // Failures are swallowed here, since an exception would skip the scheduling below and end the
    // renewals for good.
    if (isRenewalDue()) post(ctx);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to post: ", e.what());
  }
  scheduleInterval(ctx);
}

void MeetingKeyChallenger::scheduleInterval(const ContextPtr& ctx) {
  timed_dispatch_->ScheduleTask(
      ctx, [this](const ContextPtr& task_ctx) { postWithReschedule(task_ctx); }, kCheckInterval);
}

}  // namespace orvane
