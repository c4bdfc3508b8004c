#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "keys/generic_box.h"
#include "keys/key_entity.h"
#include "orvane/errors.h"

namespace orvane {

// Decides when to try which box, where the key out of one box may open another. It holds no keys
// itself. For one thread.
class UnboxingTracker {
 public:
  struct SigchainKeyIdentifier {
    // The key that opens `box`.
    static SigchainKeyIdentifier ReceiverOf(const GenericBox& box);

    auto operator<=>(const SigchainKeyIdentifier&) const = default;

    SigchainKeyEntity entity;
    // Zero for a device key.
    uint32_t generation;
  };

  // Tries to open one box. An error means "not with the keys known so far", and is dropped.
  using UnboxFunction = std::function<Status(const GenericBox&)>;

  explicit UnboxingTracker(UnboxFunction unbox) : unbox_(std::move(unbox)) {}

  // Tries a box with seeds of `entity` at once, and keeps it for later if it stays closed.
  void AddBox(const SigchainKeyEntity& entity, const GenericBox& box);
  // Retries the kept boxes as their receivers become known, until nothing more opens.
  void Unbox();

 private:
  // A box that stayed closed, with the keys that it claims to hold.
  struct Closed {
    std::shared_ptr<const GenericBox> box;
    std::vector<SigchainKeyIdentifier> holds;
  };
  struct Entry {
    // The closed boxes that this key would open, in the order they came. Every box is kept: one
    // that never opens, sent first, must not stand in for one that would.
    std::vector<Closed> closed;
    bool known = false;
  };

  void markKnownKey(const SigchainKeyIdentifier& key);
  void retryBoxesFor(const SigchainKeyIdentifier& receiver);

  UnboxFunction unbox_;
  std::map<SigchainKeyIdentifier, Entry> entries_;
  // Known keys whose dependents have not been tried. A key enters once.
  std::deque<SigchainKeyIdentifier> queue_;
};

}  // namespace orvane
