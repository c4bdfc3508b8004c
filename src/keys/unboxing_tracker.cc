#include "keys/unboxing_tracker.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"

namespace orvane {

UnboxingTracker::SigchainKeyIdentifier UnboxingTracker::SigchainKeyIdentifier::ReceiverOf(
    const GenericBox& box) {
  return {box.GetReceiverEntity(), box.GetReceiverGeneration()};
}

void UnboxingTracker::AddBox(const SigchainKeyEntity& entity, const GenericBox& box) {
  const std::vector<uint32_t> generations = box.GetBoxedGenerations();
  const SigchainKeyIdentifier receiver = SigchainKeyIdentifier::ReceiverOf(box);

  if (!unbox_(box).IsError()) {
    for (const uint32_t generation : generations) markKnownKey({entity, generation});
    return;
  }
  Closed kept{std::make_shared<const GenericBox>(box), {}};
  for (const uint32_t generation : generations) {
    const SigchainKeyIdentifier boxed{entity, generation};
    entries_[boxed];
    kept.holds.push_back(boxed);
  }
  entries_[receiver].closed.push_back(std::move(kept));
}

void UnboxingTracker::Unbox() {
  // Each entry is queued at most once, so only a broken tracker can reach the limit.
  const size_t limit = entries_.size();
  for (size_t processed = 0; !queue_.empty(); ++processed) {
    if (processed == limit) {
      OV_THROW(kGeneric, kSeedBoxContents,
               "Programming error: Key unboxing hit maximum number of iterations (", limit, ").");
    }
    const SigchainKeyIdentifier receiver = std::move(queue_.front());
    queue_.pop_front();
    retryBoxesFor(receiver);
  }
}

void UnboxingTracker::markKnownKey(const SigchainKeyIdentifier& key) {
  if (!std::exchange(entries_[key].known, true)) queue_.push_back(key);
}

// A receiver leaves the queue once, so each of its boxes is tried here at most once, whatever the
// count of keys that the box claims: the server chooses both.
void UnboxingTracker::retryBoxesFor(const SigchainKeyIdentifier& receiver) {
  for (const Closed& closed : entries_.at(receiver).closed) {
    const bool wanted = std::ranges::any_of(
        closed.holds, [&](const SigchainKeyIdentifier& key) { return !entries_.at(key).known; });
    if (!wanted || unbox_(*closed.box).IsError()) continue;
    for (const SigchainKeyIdentifier& key : closed.holds) markKnownKey(key);
  }
}

}  // namespace orvane
