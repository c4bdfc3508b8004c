/*
 * Tracks the reach of each generation through groups, so that an approval changes one number per
 * group and not one per generation. `group_of_` leads from a generation to its group, and
 * `group_by_reach_` from a reach to the one group that has it. Approvals merge groups and list in
 * `changed_` those whose entries are out of date, which write_to then brings up to date.
 */
#include "sigchain/puk_reach.h"

#include <utility>

#include "core/exceptions.h"

namespace orvane::user_sigchain {

void PUKReach::init(const Entries& puks) {
  *this = PUKReach();
  group_of_.reserve(puks.size());
  for (int i = 0; i < puks.size(); ++i)
    add(static_cast<uint32_t>(i), puks[i].latest_seqno_with_access().seqno());
}

void PUKReach::add(uint32_t index, uint64_t reach) {
  // `group_of_` is indexed by generation, so there can be no gaps or repeats.
  if (index != group_of_.size()) OV_THROW(kGeneric, kNone, "generation out of order: ", index);
  const auto [found, is_new] = group_by_reach_.try_emplace(reach, groups_.size());
  if (is_new) groups_.push_back({.reach = reach});
  groups_[found->second].members.push_back(index);
  group_of_.push_back(found->second);
}

// With groups at 3, 5 and 8, approve(5, 9) merges the last two into one at 9 and leaves 3 alone.
void PUKReach::approve(uint64_t approver, uint64_t reader) {
  const auto first = group_by_reach_.lower_bound(approver);
  std::vector<uint32_t> merged;
  for (auto group = first; group != group_by_reach_.end(); ++group) merged.push_back(group->second);
  // A group already at `reader` but below `approver` lies outside the range; left out, it would be
  // a second group with the same reach.
  if (const auto existing = group_by_reach_.find(reader);
      existing != group_by_reach_.end() && existing->first < approver) {
    merged.push_back(existing->second);
    group_by_reach_.erase(existing);
  }
  group_by_reach_.erase(first, group_by_reach_.end());
  if (merged.empty()) return;

  // The largest group keeps its members in place.
  uint32_t into = merged.front();
  for (const uint32_t group : merged) {
    if (groups_[group].members.size() > groups_[into].members.size()) into = group;
  }
  bool changed = groups_[into].reach != reader;
  for (const uint32_t group : merged) {
    if (group == into) continue;
    changed = changed || groups_[group].reach != reader;
    join(group, into);
  }
  groups_[into].reach = reader;
  group_by_reach_.emplace(reader, into);
  if (changed && !std::exchange(groups_[into].changed, true)) changed_.push_back(into);
}

void PUKReach::join(uint32_t from, uint32_t into) {
  Group& source = groups_[from];
  Group& target = groups_[into];
  for (const uint32_t index : source.members) group_of_[index] = into;
  target.members.insert(target.members.end(), source.members.begin(), source.members.end());
  // A changed group's members are written wherever they end up.
  if (source.changed && !std::exchange(target.changed, true)) changed_.push_back(into);
  source = Group();
}

void PUKReach::write_to(Entries& puks) {
  for (const uint32_t id : changed_) {
    Group& group = groups_[id];
    // A group joined into another may still be listed; join cleared its flag and passed its
    // members on.
    if (!group.changed) continue;
    for (const uint32_t index : group.members)
      puks[static_cast<int>(index)].mutable_latest_seqno_with_access()->set_seqno(group.reach);
    group.changed = false;
  }
  changed_.clear();
}

}  // namespace orvane::user_sigchain
