#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/meeting_app.h"

namespace orvane {

class RekeyController;
namespace lpl {
class Runner;
}

// Notices departures that the host did not report. Every ten seconds it looks for keyed
// participants whose key pack is gone from the bulletin board, and forces a rekey if there are any.
class LeftListSyncer : public Contextified, public LabelingLogger {
 public:
  // All are borrowed. Stop the timer and its pool before destroying the syncer.
  LeftListSyncer(GlobalContext* gctx, const ContextPtr& ctx, IWexaMeetingApp* app,
                 const MeetingDesc& desc, const MeetingParticipant& me, TimedDispatch* dispatch,
                 lpl::Runner* runner, RekeyController* rekey);

  // The first call starts a round of checks at once. For any thread.
  void OnBulletinBoardPKPsReady(const ContextPtr& ctx);

  // Replaces `items` by the key-pack items of the board, and appends to `users` the keyed
  // participants who have none. Waits for the host.
  void GetUsersToRekeyAndRemove(const ContextPtr& ctx, std::vector<BulletinBoardItem>& items,
                                std::vector<MeetingParticipant>& users);

 private:
  void schedule(const ContextPtr& ctx, std::chrono::milliseconds delay);
  void run(const ContextPtr& ctx);

  IWexaMeetingApp* const app_;
  const MeetingDesc meeting_desc_;
  const MeetingParticipant me_;
  TimedDispatch* const timed_dispatch_;
  lpl::Runner* const lpl_runner_;
  RekeyController* const rekey_controller_;
  std::once_flag pkps_ready_once_;
};

}  // namespace orvane
