#include "meeting/lpl/snapshot.h"

#include "core/exceptions.h"

namespace orvane::lpl {

void Snapshot::SetKeyed(const SetByParticipant& keyed) {
  Participants copy = std::make_shared<const std::vector<ParticipantInfoUser>>(keyed.ToVector());
  const std::lock_guard lock(mutex_);
  keyed_.swap(copy);
}

Snapshot::Participants Snapshot::Keyed() const {
  const std::lock_guard lock(mutex_);
  return keyed_;
}

void Snapshot::SetTakingOver(bool taking_over) {
  const std::lock_guard lock(mutex_);
  taking_over_ = taking_over;
  changed_.notify_all();
}

void Snapshot::AwaitTakeover(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, ctx->GetCanceler(), [this] { return !taking_over_ || shutdown_; })) {
    throw ContextCanceledException();
  }
  if (taking_over_) throw WexaAppMeetingShutdownException("AwaitTakeover");
}

void Snapshot::Shutdown() {
  const std::lock_guard lock(mutex_);
  shutdown_ = true;
  changed_.notify_all();
}

}  // namespace orvane::lpl
