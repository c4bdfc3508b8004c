#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/condition_variable_any.h"
#include "core/context.h"
#include "meeting/lpl/participant_set.h"

namespace orvane::lpl {

// What other threads may know of a Runner without its lock, which a pass can hold while it waits
// for the main thread. Thread-safe.
class Snapshot {
 public:
  using Participants = std::shared_ptr<const std::vector<ParticipantInfoUser>>;

  void SetKeyed(const SetByParticipant& keyed);
  Participants Keyed() const;  // Never null.

  void SetRotationIsBroadcast(bool is_broadcast) { rotation_is_broadcast_ = is_broadcast; }
  bool RotationIsBroadcast() const { return rotation_is_broadcast_; }

  // A takeover lasts from our being named the leader until we have adopted the list.
  void SetTakingOver(bool taking_over);
  // Throws if `ctx` is cancelled first.
  void AwaitTakeover(const ContextPtr& ctx);
  // Ends every wait, now and later.
  void Shutdown();

 private:
  std::atomic<bool> rotation_is_broadcast_ = false;

  mutable std::mutex mutex_;
  ConditionVariableAny changed_;
  Participants keyed_ = std::make_shared<const std::vector<ParticipantInfoUser>>();
  bool taking_over_ = false;
  bool shutdown_ = false;
};

}  // namespace orvane::lpl
