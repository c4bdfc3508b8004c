// How far each per-user key generation reaches: the newest device seqno that can read it.

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "proto/client/user_state.pb.h"

namespace orvane::user_sigchain {

// An approval gives every generation that the approver can read the reach of the newest reader, so
// generations that share a reach stay together from then on. Kept as groups of generations, one
// per reach, an approval merges groups instead of visiting every generation, and a generation
// moves between groups only into one at least as large: O(log n) moves each over the chain's life.
//
// The groups are exact at once; the records of the generations are rewritten by `write_to`, for
// the groups that changed since its last call. Never stored.
class PUKReach {
 public:
  using Entries = google::protobuf::RepeatedPtrField<client::PerUserKeyEntry>;

  void init(const Entries& puks);
  // The generation at `index` (its number less one) is new and reaches `reach`.
  void add(uint32_t index, uint64_t reach);
  // Every generation that reaches `approver` or further now reaches `reader` instead.
  void approve(uint64_t approver, uint64_t reader);
  uint64_t reach(uint32_t index) const { return groups_[group_of_.at(index)].reach; }

  bool has_changes() const { return !changed_.empty(); }
  // Writes the reach of each generation whose group changed into its entry.
  void write_to(Entries& puks);

 private:
  struct Group {
    uint64_t reach = 0;
    std::vector<uint32_t> members;
    bool changed = false;
  };

  void join(uint32_t from, uint32_t into);

  std::vector<uint32_t> group_of_;  // by generation index
  std::vector<Group> groups_;       // emptied ones stay
  std::map<uint64_t, uint32_t> group_by_reach_;
  std::vector<uint32_t> changed_;
};

}  // namespace orvane::user_sigchain
