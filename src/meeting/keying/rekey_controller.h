#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/participant.h"

namespace orvane {

class TimedDispatch;

class IRekeyer {
 public:
  virtual ~IRekeyer() = default;

  // Moves the meeting to a new generation if we lead it. Called on the timer's pool, and again
  // shortly afterwards if it throws.
  virtual void Rekey(const ContextPtr& ctx) = 0;
};

class IRosterRule {
 public:
  virtual ~IRosterRule() = default;

  // Whether we lead the meeting and its last rotation has been broadcast. Until then nobody else
  // encrypts with that generation, and a newcomer may share it. Called with the controller's mutex
  // held.
  virtual bool ShouldRekeyOnRosterChange() = 0;
};

// Decides when a meeting gets a new key: every five minutes, and earlier when someone comes or
// goes. Only the latest schedule counts.
//
// Thread-safe; must be owned by a shared_ptr. What it borrows must outlive the timer's tasks.
class RekeyController : public Contextified,
                        public LabelingLogger,
                        public std::enable_shared_from_this<RekeyController> {
 public:
  // Every rekey runs under a copy of `ctx`, which must carry the device key.
  RekeyController(const ContextPtr& ctx, GlobalContext* gctx, TimedDispatch* timed_dispatch,
                  const MeetingDesc& desc, IRekeyer* rekeyer, IRosterRule* roster_rule);

  // Starts the period afresh.
  void Setup(const ContextPtr& ctx);

  // Whether the join has made a rekey due at once.
  bool ScheduleRekeyForJoin(const ContextPtr& ctx);
  // Rekeys as soon as the timeout allows.
  void ScheduleRekeyForLeave(const ContextPtr& ctx);
  void ForceRekey(const ContextPtr& ctx);

  // How long after a rekey a change of the roster may wait for the next.
  void SetRekeyTimeout(std::chrono::seconds timeout);

 private:
  void scheduleNextRekeyLocked(const ContextPtr& ctx, UtcTime time);
  bool beginPass(uint64_t schedule);
  void run(const ContextPtr& task_ctx, uint64_t schedule);

  const ContextPtr ctx_;
  TimedDispatch* const timed_dispatch_;
  IRekeyer* const rekeyer_;
  IRosterRule* const roster_rule_;

  std::mutex mutex_;
  UtcTime last_rekey_;
  std::chrono::seconds rekey_timeout_{10};
  UtcTime next_rekey_;
  uint64_t latest_schedule_ = 0;
};

}  // namespace orvane
