/*
 * Starts and ends the joins of one meeting and passes the host's calls on to the JoinedMeeting of
 * the moment. Join publishes a new JoinedMeeting under joined_mutex_ only after it has started;
 * Leave clears joined_ but keeps the object, which can still answer some questions. Calls are
 * passed on through a shared_ptr copied under that mutex and used after its release, so a Leave or
 * a new Join meanwhile cannot destroy the object in use. The crypto object is shared by all joins
 * and emptied between them.
 */
#include "meeting/meeting.h"

#include <gsl/util>

#include "core/exceptions.h"
#include "host/manager.h"
#include "meeting/joined_meeting.h"
#include "net/performance_instrumenter.h"

namespace orvane {
namespace {

[[noreturn]] void ThrowNotJoined() { OV_THROW_INTERNAL(kTransient, kNotJoined, "not joined"); }

}  // namespace

Meeting::Meeting(GlobalContext* gctx, IWexaMeetingApp* app, IMeetingFinder* finder,
                 const MeetingDesc& desc)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "Meeting", desc.printf_short() + ")"),
      app_(app),
      meeting_finder_(finder),
      meeting_desc_(desc),
      meeting_crypto_(std::make_shared<aesgcm::StandaloneE2EEMeetingCrypto>(
          nullptr, encryptKeySchedulerFactory(GetClock()))) {}

// Does the work of Leave for a meeting that is still joined, with a context of its own as no
// caller supplies one. joined_ is set only together with last_join_, so the pointer is not null
// here.
Meeting::~Meeting() {
  if (!joined_) return;
  last_join_->Stop(Context::NewAnyThreadContext(SourceApplication::OV_MEETING));
  meeting_crypto_->ForgetAll();  // The host may hold it still.
  GetPerfInstrumenter()->GetMeetingInstrumenter()->MeetingEnded(meeting_desc_);
}

void Meeting::Join(const ContextPtr& ctx, const MeetingParticipant& me) {
  if (IsJoined()) return;
  // Nobody would make the meeting leave again, or carry its requests.
  if (!ManagerIsUsable(ctx)) throw WexaAppManagerShutdownException("Join");
  OV_LOG_INFO(ctx, "joining meeting: ", meeting_desc_.printf(), " me: ", me.printf());

  // Leave has done this too, but the host may hold the object, and a Join that failed may have
  // left keys in it. A leftover generation 1 would clash with the new join's.
  meeting_crypto_->ForgetAll();
  {
    const std::lock_guard lock(cryptor_mutex_);
    // The host has plain pointers to these cryptors, so they are moved, not destroyed; their
    // addresses stay the same. The map must then be cleared, or a lookup would find the null
    // pointers left behind.
    for (auto& [key, cryptor] : owned_cryptors_) earlier_cryptors_.push_back(std::move(cryptor));
    owned_cryptors_.clear();
  }
  auto join = std::make_shared<JoinedMeeting>(GCtx(), app_, meeting_finder_, meeting_desc_, me,
                                              meeting_crypto_);
  // If Start throws, whatever it had begun is stopped. joined_ stays false and last_join_ still
  // names the join before, if there was one.
  try {
    join->Start(ctx);
  } catch (...) {
    join->Stop(ctx);
    throw;
  }
  SetSuffix(meeting_desc_.printf_short() + "," + me.printf_short());

  const std::lock_guard lock(joined_mutex_);
  // The swap leaves the previous JoinedMeeting in `join`. That was declared before the lock and so
  // is destroyed after it, which keeps its destructor from running under joined_mutex_.
  last_join_.swap(join);
  joined_ = true;
}

void Meeting::Leave(const ContextPtr& ctx) {
  std::unique_lock lock(joined_mutex_);
  // Clearing the flag under the lock lets just one of several callers go on to stop the join. From
  // here on notices are dropped.
  if (!std::exchange(joined_, false)) return;
  const std::shared_ptr<JoinedMeeting> join = last_join_;
  // Stop waits for the meeting's threads, and one that asked for the joined meeting would block on
  // this mutex for good if it were still held.
  lock.unlock();

  // Also if the host's log throws.
  const auto stop = gsl::finally([&] {
    // Stop comes first, since a thread still running could put a key back after ForgetAll.
    join->Stop(ctx);
    meeting_crypto_->ForgetAll();
    GetPerfInstrumenter()->GetMeetingInstrumenter()->MeetingEnded(meeting_desc_);
    SetSuffix(meeting_desc_.printf_short());
  });
  OV_LOG_INFO(ctx, "meeting: ", meeting_desc_.printf());
}

std::shared_ptr<JoinedMeeting> Meeting::ifJoined() const {
  const std::lock_guard lock(joined_mutex_);
  return joined_ ? last_join_ : nullptr;
}

std::shared_ptr<JoinedMeeting> Meeting::joined() const {
  auto join = ifJoined();
  if (!join) ThrowNotJoined();
  return join;
}

// For questions that a meeting can answer after it was left; throws only if no join has ever
// succeeded.
std::shared_ptr<JoinedMeeting> Meeting::joinedOrLeft() const {
  const std::lock_guard lock(joined_mutex_);
  if (!last_join_) ThrowNotJoined();
  return last_join_;
}

std::vector<ParticipantInfoUser> Meeting::GetKeyedParticipants() const {
  return joined()->lpl_runner().GetKeyedParticipants();
}

// Only a joined meeting counts what it is sent, and it forgets the counts when it ends.
void Meeting::OnBulletinBoardPost(const ContextPtr& ctx, const BulletinBoardItem& item) {
  const auto join = ifJoined();
  if (!join) return;
  GetPerfInstrumenter()->GetMeetingInstrumenter()->BulletinBoardPost(
      meeting_desc_, item.type, item.from.size() + item.type.size() + item.data.size(),
      /*is_meeting_value=*/false);
  join->OnBulletinBoardPost(ctx, item);
}

void Meeting::OnBulletinBoardItemsReady(const ContextPtr& ctx, const std::string& type) {
  if (const auto join = ifJoined()) join->OnBulletinBoardItemsReady(ctx, type);
}

void Meeting::OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key,
                                    const Bytes& value) {
  const auto join = ifJoined();
  if (!join) return;
  // Handled before it is counted, so a value whose handling throws is not counted.
  // OnBulletinBoardPost counts first.
  join->OnMeetingValueChanged(ctx, key, value);
  const auto instrumenter = GetPerfInstrumenter();
  MeetingInstrumenter& counts = *instrumenter->GetMeetingInstrumenter();
  // The key stands in for the type. A key of 4 bytes with a value of 10 counts as a post of 14
  // bytes here and as a value of 10 below.
  counts.BulletinBoardPost(meeting_desc_, key, key.size() + value.size(),
                           /*is_meeting_value=*/true);
  counts.MeetingValueAdded(meeting_desc_, key, value.size());
}

// Only the counts change; the JoinedMeeting is not told.
void Meeting::OnMeetingValueDeleted(const std::string& key) {
  if (!ifJoined()) return;
  GetPerfInstrumenter()->GetMeetingInstrumenter()->MeetingValueRemoved(meeting_desc_, key);
}

void Meeting::SetLeader(const ContextPtr& ctx, const MeetingParticipant& leader) {
  if (const auto join = ifJoined()) join->SetLeader(ctx, leader);
}

void Meeting::OnParticipantLeft(const ContextPtr& ctx, const MeetingParticipant& participant,
                                const ParticipantLeftReason& reason) {
  if (const auto join = ifJoined()) join->OnParticipantLeft(ctx, participant, reason);
}

void Meeting::OnParticipantProfileUpdate(const ContextPtr& ctx,
                                         const MeetingParticipant& participant) {
  if (const auto join = ifJoined()) join->OnParticipantProfileUpdate(ctx, participant);
}

void Meeting::SyncMeetingLockServerState(const ContextPtr& ctx, bool locked) {
  // Checked before the join is looked up, so a call from the wrong thread is caught even when the
  // meeting is not joined.
  OV_REQUIRE_MAIN_THREAD(ctx);
  if (const auto join = ifJoined()) join->SyncMeetingLockServerState(ctx, locked);
}

void Meeting::SetMeetingLock(const ContextPtr& ctx, bool lock) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  if (const auto join = ifJoined()) join->SetMeetingLock(ctx, lock);
}

void Meeting::SetIdentityAttestationSettings(const ContextPtr& ctx, bool share_attestation,
                                             bool show_email, bool show_name) {
  // Once the meeting has been left the choice could take no effect.
  joined()->identity_poster().SetIdentityAttestationSettings(ctx, share_attestation, show_email,
                                                             show_name);
}

ParticipantInfo Meeting::GetParticipantInfo(const ContextPtr& ctx) {
  return joined()->lpl_runner().GetParticipantInfo(ctx);
}

bool Meeting::IsPQCEnabled() const { return joined()->lpl_runner().IsPQCProtected(); }

std::string Meeting::GetLeaderSecurityCode(const ContextPtr& ctx) const {
  std::unique_lock lock(joined_mutex_);
  const std::shared_ptr<JoinedMeeting> join = last_join_;
  lock.unlock();
  // Also answers after the meeting was left. Before the first join it reports a missing leader,
  // not kNotJoined as joinedOrLeft would.
  if (!join) JoinedMeeting::ThrowNoLeader();
  return join->GetLeaderSecurityCode(ctx);
}

}  // namespace orvane
