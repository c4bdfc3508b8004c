/*
 * Works in rounds that compare the participants whom the runner holds as keyed with the senders of
 * key packs on the bulletin board. A round runs in a worker thread context, because reading the
 * board waits for the host. It reports nothing about who is absent: finding somebody is enough to
 * force a rekey. At its end it schedules its own successor.
 */
#include "meeting/lpl/left_list_syncer.h"

#include <unordered_set>

#include "core/timed_dispatch.h"
#include "host/meeting_tasks.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/keying/rekey_controller.h"
#include "meeting/lpl/runner.h"

namespace orvane {
namespace {

constexpr std::chrono::seconds kInterval{10};

// Hashed by the ids that make the map key; equal only if the hardware ids are equal too.
struct ParticipantBuckets {
  size_t operator()(const MeetingParticipant& participant) const {
    return MapKeyBuckets()(participant.ToMapKey());
  }
};

}  // namespace

LeftListSyncer::LeftListSyncer(GlobalContext* gctx, const ContextPtr& ctx, IWexaMeetingApp* app,
                               const MeetingDesc& desc, const MeetingParticipant& me,
                               TimedDispatch* dispatch, lpl::Runner* runner, RekeyController* rekey)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LS",
                     StrCat(desc.printf_short(), ",", me.printf_short(), ")")),
      app_(app),
      meeting_desc_(desc),
      me_(me),
      timed_dispatch_(dispatch),
      lpl_runner_(runner),
      rekey_controller_(rekey) {
  schedule(ctx, kInterval);
}

// Later calls schedule nothing. Should scheduling throw, std::call_once leaves the flag unset and
// the next call tries again.
void LeftListSyncer::OnBulletinBoardPKPsReady(const ContextPtr& ctx) {
  std::call_once(pkps_ready_once_, [&] { schedule(ctx, std::chrono::milliseconds::zero()); });
}

void LeftListSyncer::GetUsersToRekeyAndRemove(const ContextPtr& ctx,
                                              std::vector<BulletinBoardItem>& items,
                                              std::vector<MeetingParticipant>& users) {
  // The list first: whoever is admitted between the two reads must not look absent.
  const std::vector<ParticipantInfoUser> keyed = lpl_runner_->GetKeyedParticipants();
  const std::string type = kPKPItemType;
  items = GetFromBoardTask::RunSync(*GetManager(), ctx, app_, meeting_desc_, me_, {.type = &type});

  // Equality decides here, not the map key. If a keyed participant has hardware id 1 and the board
  // holds only a pack from the same ids with hardware id 2, the lookup fails and the keyed one
  // counts as absent.
  std::unordered_set<MeetingParticipant, ParticipantBuckets> posted;
  for (const BulletinBoardItem& item : items) posted.insert(item.from);
  for (const ParticipantInfoUser& user : keyed) {
    if (!posted.contains(user.get_participant())) users.push_back(user.get_participant());
  }
}

void LeftListSyncer::schedule(const ContextPtr& ctx, std::chrono::milliseconds delay) {
  timed_dispatch_->ScheduleTask(
      Context::NewWorkerThreadContext(ctx), [this](const ContextPtr& task_ctx) { run(task_ctx); },
      delay);
}

void LeftListSyncer::run(const ContextPtr& ctx) {
  try {
    std::vector<BulletinBoardItem> items;
    std::vector<MeetingParticipant> users;
    GetUsersToRekeyAndRemove(ctx, items, users);
    if (!users.empty()) rekey_controller_->ForceRekey(ctx);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "unexpected error during left list loop: ", e.what());
  }
  // Reached after a failed round too, since the catch above swallows the exception. The wait
  // starts when the round ends: one that takes three seconds is followed thirteen seconds after it
  // began.
  schedule(ctx, kInterval);
}

}  // namespace orvane
