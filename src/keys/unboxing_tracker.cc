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
  const auto kept = std::make_shared<const GenericBox>(box);
  for (const uint32_t generation : generations) {
    const SigchainKeyIdentifier boxed{entity, generation};
    entries_[receiver].dependents.insert(boxed);
    entries_[boxed].boxes[receiver].push_back(kept);
  }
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

void UnboxingTracker::retryBoxesFor(const SigchainKeyIdentifier& receiver) {
  for (const SigchainKeyIdentifier& dependent : entries_.at(receiver).dependents) {
    const Entry& entry = entries_.at(dependent);
    if (entry.known) continue;
    // A receiver leaves the queue once, so each of its boxes is tried here once for each key in it
    // that is still missing.
    const auto opens = [&](const auto& box) { return !unbox_(*box).IsError(); };
    if (std::ranges::any_of(entry.boxes.at(receiver), opens)) markKnownKey(dependent);
  }
}

}  // namespace orvane
