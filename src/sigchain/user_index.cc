/*
 * Answers questions about a user's chain without walking its state: which link brought in a key,
 * hash or id, and which devices are active and in which approval class. init empties the index and
 * builds it from a recorded state; after that the update, note and index methods extend it piece
 * by piece. Revoking a device leaves its keys in the tables, so a lookup also finds keys no longer
 * in use. Merged classes are changed here first, and the device entries show their new class only
 * after write_classes has run.
 */
#include "sigchain/user_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/chain_types.h"
#include "core/exceptions.h"

namespace orvane::user_sigchain {
namespace {

// Two encryption keys, two commitments and four application keys.
constexpr size_t kIdentifiersPerGeneration = 8;

// In the class of each seqno, where no device was added.
constexpr uint32_t kNoClass = UINT32_MAX;

// An empty key means that the field is not set. If it were stored, all devices without a
// post-quantum hash would seem to share one.
template <typename Table, typename Value>
void remember(Table& table, const std::string& key, Value value) {
  if (!key.empty()) table.remember(key, value);
}

// Returns a copy of the value, so the result stays good when the map changes later.
template <typename Map, typename Key>
auto value_in(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// A key of one device: the device's seqno, then the key.
std::string of_device(uint64_t device, const std::string& key) {
  // The device's seqno takes a fixed eight bytes, so no two pairs of device and key give the same
  // string. Its byte order is the machine's own, which does no harm while the result stays in
  // memory.
  std::string joined(sizeof device, '\0');
  std::memcpy(joined.data(), &device, sizeof device);
  return joined += key;
}

}  // namespace

// Returns the slot that holds the key or, if there is none, the free slot where it belongs. There
// must be at least one slot: with none the mask would wrap to the largest number, so callers
// reserve or test for an empty table first.
template <typename Value, size_t kInline>
size_t MemoryCache::KeyTable<Value, kInline>::slot_of(std::string_view key, size_t hash) const {
  // The number of slots is a power of two, so the mask replaces a division. With 16 slots it is
  // 15, and a probe that starts at 15 goes on at 0.
  const size_t mask = slots_.size() - 1;
  const auto bits = static_cast<uint32_t>(hash);
  // Some slot is always free, so the probe ends.
  for (size_t at = bits & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // Slots count entries from 1, and 0 marks a free slot.
    if (slot.entry == 0) return at;
    // The stored hash is compared first, so the key's bytes are read only when the hashes agree.
    if (slot.hash == bits && entries_[slot.entry - 1].view() == key) return at;
  }
}

// Builds a larger slot array over the same entries. The entries stay where they are, and so the
// numbers in the slots remain valid.
template <typename Value, size_t kInline>
void MemoryCache::KeyTable<Value, kInline>::rehash(size_t slots) {
  constexpr size_t kFewest = 16;
  const std::vector<Slot> old = std::exchange(slots_, {});
  // Rounded up to a power of two, as slot_of needs; 18 becomes 32.
  slots_.resize(std::bit_ceil(std::max(slots, kFewest)));
  const size_t mask = slots_.size() - 1;
  // What a slot holds of the hash places it; no key is read or hashed again.
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    size_t at = slot.hash & mask;
    while (slots_[at].entry != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

template <typename Value, size_t kInline>
void MemoryCache::KeyTable<Value, kInline>::reserve(size_t entries) {
  // Keeps at least a quarter of the slots free, which is what ends every probe. With 16 slots the
  // twelfth entry still fits, as 48 is not more than 48; the thirteenth asks for 13 * 4 / 3 + 1 =
  // 18 slots and gets 32.
  if (entries * 4 > slots_.size() * 3) rehash(entries * 4 / 3 + 1);
}

// Adds the key unless it is there, and returns its value and whether it is new. An existing value
// is left alone; the caller decides whether to change it through the pointer.
template <typename Value, size_t kInline>
std::pair<Value*, bool> MemoryCache::KeyTable<Value, kInline>::try_add(std::string_view key,
                                                                       Value value) {
  // Keys too long for an entry live in a map of their own. find makes the same choice, so a key is
  // looked for where it was put.
  if (!fits(key)) {
    const auto [found, added] = long_.try_emplace(std::string(key), value);
    return {&found->second, added};
  }
  // Must come before the slot is looked up, because growing replaces the slots and would leave the
  // reference dangling.
  reserve(entries_.size() + 1);
  const size_t hash = TextBuckets()(key);
  Slot& slot = slots_[slot_of(key, hash)];
  if (slot.entry != 0) return {&entries_[slot.entry - 1].value, false};

  Entry& entry = entries_.emplace_back();
  std::ranges::copy(key, entry.bytes.begin());
  entry.size = static_cast<uint8_t>(key.size());
  entry.value = value;
  // Taken after the entry was added, so the size is its number counted from 1. The hash is cut to
  // 32 bits just as in slot_of, which lets rehash place it again.
  slot = {static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(hash)};
  return {&entry.value, true};
}

// The first value for a key stays; later ones are dropped.
template <typename Value, size_t kInline>
void MemoryCache::KeyTable<Value, kInline>::remember(std::string_view key, Value value) {
  try_add(key, value);
}

// The smallest value wins whatever the order of calls: 9 and then 4 leaves 4, and so does 4 and
// then 9.
template <typename Value, size_t kInline>
void MemoryCache::KeyTable<Value, kInline>::keep_least(std::string_view key, Value value) {
  const auto [held, added] = try_add(key, value);
  if (!added) *held = std::min(*held, value);
}

template <typename Value, size_t kInline>
std::optional<Value> MemoryCache::KeyTable<Value, kInline>::find(std::string_view key) const {
  if (!fits(key)) return value_in(long_, key);
  // A table that never took a short key has no slots, and slot_of may not be called on it.
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[slot_of(key, TextBuckets()(key))];
  if (slot.entry == 0) return std::nullopt;
  return entries_[slot.entry - 1].value;
}

template class MemoryCache::KeyTable<uint64_t, 34>;
// Wide enough for the joined keys of of_device: eight bytes of seqno and a key of 34 make 42.
template class MemoryCache::KeyTable<int, 42>;

void MemoryCache::init(const client::UserChainState& state) {
  *this = MemoryCache();
  // Only a hint that avoids growing step by step. More identifiers than this still fit, as try_add
  // reserves for itself.
  puk_seqno_by_key_.reserve(kIdentifiersPerGeneration * state.puks_size());
  for (const client::PerUserKeyEntry& puk : state.puks()) {
    update_puk_map(puk);
    if (puk.has_pq_part()) index_pq_part(puk.pq_part(), puk.seqno().seqno());
    // A generation whose secret is not in the state is noted, so that first_unseeded can find it.
    if (!state.puk_secrets().contains(puk.generation().value())) {
      note_unseeded(puk.generation().value());
    }
  }
  for (const auto& generation : state.divulged_key_gens().generations())
    note_divulged(generation.value());
  for (const auto& [seqno, device] : state.devices()) {
    // Must come before add_device, which records only the last earlier key. The first position
    // recorded for a key stays, so if a key stood at positions 0 and 2, the later one would
    // otherwise be kept.
    index_earlier_keys(device, 0);
    add_device(device);
    // Replaced keys lead to the same device as its current ones.
    for (const auto& keys : device.previous_keys()) index_device_keys(keys, seqno);
  }
  index_rotations(state);
}

void MemoryCache::index_rotations(const client::UserChainState& state) {
  // By device, oldest first, the links that gave it its keys: the first added it, and each later
  // one replaced the key before it.
  std::vector<std::pair<uint64_t, uint64_t>> introduced;
  introduced.reserve(state.device_key_to_device_size());
  for (const auto& [link, device] : state.device_key_to_device()) {
    introduced.emplace_back(device, link);
  }
  // Sorts by device and then by link, so each device's links stand together, oldest first.
  std::ranges::sort(introduced);
  for (auto first = introduced.begin(); first != introduced.end();) {
    const uint64_t seqno = first->first;
    const auto end = std::find_if(first, introduced.end(),
                                  [&](const auto& entry) { return entry.first != seqno; });
    const auto device = state.devices().find(seqno);
    // A list that does not match the keys dates none of them.
    if (device != state.devices().end() && end - first == device->second.previous_keys_size() + 1) {
      // Each earlier key ended with the link that brought the next. If device 2 has the links 2
      // and 5, its one earlier key was rotated away by link 5.
      for (int i = 0; i < device->second.previous_keys_size(); ++i) {
        signing_key_rotated_away(device->second.previous_keys(i).signing().kid(),
                                 first[i + 1].second);
      }
    }
    first = end;
  }
}

// To be called once per device, since each call adds it to its class's list again. A revoked
// device joins its class too but is not counted as active.
void MemoryCache::add_device(const client::UserSigchainDeviceEntry& device) {
  update_device_map(device);
  const uint64_t seqno = device.seqno().seqno();
  const uint64_t name = device.approved_by().seqno();
  // The index is that of the element pushed next, so the two lines belong together.
  const auto [found, is_new] = class_by_name_.try_emplace(name, classes_.size());
  if (is_new) classes_.push_back({.name = name});
  ApprovalClass& members = classes_[found->second];
  members.devices.push_back(seqno);
  // Seqnos between devices belong to other links, and the gap is filled with kNoClass so that they
  // are not taken for devices.
  if (seqno >= class_of_device_.size()) class_of_device_.resize(seqno + 1, kNoClass);
  class_of_device_[seqno] = found->second;
  if (!device.active()) {
    note_revocation(device);
    return;
  }
  active_devices_.insert(seqno);
  // Only a class's first active device makes the class itself active.
  if (members.active++ == 0) ++active_classes_;
}

void MemoryCache::device_revoked(const client::UserSigchainDeviceEntry& device) {
  // A device that is not active, or was already revoked, ends here, so a second call cannot lower
  // the counts twice.
  if (active_devices_.erase(device.seqno().seqno()) == 0) return;
  note_revocation(device);
  const uint64_t seqno = device.seqno().seqno();
  if (seqno < class_of_device_.size() && class_of_device_[seqno] != kNoClass &&
      --classes_[class_of_device_[seqno]].active == 0)
    --active_classes_;
}

// Joins every class with a name above `approved` into the class of that name and returns the names
// that vanish. With classes 1, 4 and 7 and `approved` 4, class 7 goes into 4, class 1 stays, and 7
// is returned. If nothing is newer, nothing changes.
std::vector<uint64_t> MemoryCache::merge_classes_newer_than(uint64_t approved) {
  const auto first_newer = class_by_name_.upper_bound(approved);
  if (first_newer == class_by_name_.end()) return {};
  std::vector<uint32_t> merged;
  std::vector<uint64_t> names;
  for (auto newer = first_newer; newer != class_by_name_.end(); ++newer) {
    merged.push_back(newer->second);
    names.push_back(newer->first);
  }
  class_by_name_.erase(first_newer, class_by_name_.end());
  const auto existing = class_by_name_.find(approved);
  if (existing != class_by_name_.end()) merged.push_back(existing->second);

  // The largest class keeps its members in place; its name, and so its members' entries, may
  // change all the same.
  uint32_t into = merged.front();
  for (const uint32_t index : merged) {
    if (classes_[index].devices.size() > classes_[into].devices.size()) into = index;
  }
  uint64_t active_before = 0;
  for (const uint32_t index : merged) {
    if (classes_[index].active > 0) ++active_before;
    if (index == into) continue;
    ApprovalClass& from = classes_[index];
    ApprovalClass& target = classes_[into];
    // Only the members of the smaller classes are pointed elsewhere, which keeps repeated merges
    // cheap.
    for (const uint64_t seqno : from.devices) class_of_device_[seqno] = into;
    target.devices.insert(target.devices.end(), from.devices.begin(), from.devices.end());
    target.active += from.active;
    // Emptied but not removed, because the other classes are known by their index. This also
    // lowers its changed mark, so write_classes passes over it.
    from = ApprovalClass();
  }
  ApprovalClass& target = classes_[into];
  target.name = approved;
  if (existing != class_by_name_.end()) {
    existing->second = into;
  } else {
    class_by_name_.emplace(approved, into);
  }
  active_classes_ = active_classes_ - active_before + (target.active > 0 ? 1 : 0);
  // Some class newer than `approved` was merged, and its members now hold another class.
  mark_changed(into);
  return names;
}

void MemoryCache::mark_changed(uint32_t index) {
  // A class that is marked is listed until it is written; one merged into another is written with
  // the class that it joined, which is marked too.
  if (!std::exchange(classes_[index].changed, true)) changed_classes_.push_back(index);
}

// Reads the class from the index and not from the device entry, which may still hold the old name
// after a merge. Throws for a seqno that is no device.
uint64_t MemoryCache::approval_class(uint64_t seqno) const {
  if (seqno >= class_of_device_.size() || class_of_device_[seqno] == kNoClass) {
    OV_THROW(kDeviceNotFound, kNone, "no approval class for device at ", seqno);
  }
  return classes_[class_of_device_[seqno]].name;
}

// Carries merged names over into the device entries. Every member of a changed class must be in
// `devices`, since at() does not add a missing one.
void MemoryCache::write_classes(
    google::protobuf::Map<uint64_t, client::UserSigchainDeviceEntry>& devices) {
  for (const uint32_t index : changed_classes_) {
    ApprovalClass& members = classes_[index];
    if (!members.changed) continue;
    for (const uint64_t seqno : members.devices) {
      client::UserSigchainDeviceEntry& device = devices.at(seqno);
      if (device.approved_by().seqno() != members.name)
        device.mutable_approved_by()->set_seqno(members.name);
    }
    // Lowered so that the next merge lists the class again.
    members.changed = false;
  }
  changed_classes_.clear();
}

// Keeps, by the link that revoked the device, the seqno since which it could read. A revocation
// without a seqno cannot be placed, so only the fact that there is one is kept.
void MemoryCache::note_revocation(const client::UserSigchainDeviceEntry& device) {
  if (!device.has_revoked_seqno()) {
    undated_revocations_ = true;
  } else if (device.has_readable_since()) {
    revocations_.emplace(device.revoked_seqno().seqno(), device.readable_since().seqno());
  }
}

// Tells whether a device could read at `seqno` and was revoked later. For one readable since 3 and
// revoked at 11, the answer is true for 5, but false for 2 and also for 11 itself.
bool MemoryCache::revoked_since_could_read(uint64_t seqno) const {
  for (auto revoked = revocations_.upper_bound(seqno); revoked != revocations_.end(); ++revoked) {
    if (revoked->second <= seqno) return true;
  }
  return false;
}

uint64_t MemoryCache::active_device_count(uint64_t approval_class) const {
  const auto members = class_by_name_.find(approval_class);
  return members == class_by_name_.end() ? 0 : classes_[members->second].active;
}

void MemoryCache::update_device_map(const client::UserSigchainDeviceEntry& device) {
  const uint64_t seqno = device.seqno().seqno();
  max_device_seqno_ = std::max(max_device_seqno_, seqno);
  remember(device_seqno_by_id_, device.device_id().device_id(), seqno);
  // The largest seqno is kept because init meets the devices in no fixed order. A new map entry
  // starts at 0, so a device with seqno 0 would mean nothing there.
  if (device.has_escrow_admin() && seqno != 0) {
    uint64_t& newest =
        escrow_device_by_admin_[GroupMemberFromProto(device.escrow_admin()).ToMapKey()];
    newest = std::max(newest, seqno);
  }
  index_device_keys(device.keys(), seqno);
  // A rotation adds one earlier key.
  index_earlier_keys(device, std::max(0, device.previous_keys_size() - 1));
}

void MemoryCache::index_device_keys(const client::SigchainDevicePublicKeys& keys, uint64_t seqno) {
  remember(device_seqno_by_signing_kid_, keys.signing().kid(), seqno);
  remember(device_seqno_by_encryption_kid_, keys.encryption().kid(), seqno);
  remember(device_seqno_by_pq_hash_, keys.pq_public_key_hash(), seqno);
}

void MemoryCache::index_earlier_keys(const client::UserSigchainDeviceEntry& device, int from) {
  const uint64_t seqno = device.seqno().seqno();
  // Positions only grow, so the first that holds a key keeps it.
  const auto remember_at = [&](PositionTable& table, const std::string& key, int position) {
    // Tested before joining, because the joined string holds the seqno and is never empty.
    if (!key.empty()) table.remember(of_device(seqno, key), position);
  };
  for (int i = from; i < device.previous_keys_size(); ++i) {
    const client::SigchainDevicePublicKeys& keys = device.previous_keys(i);
    remember_at(earlier_encryption_key_at_, keys.encryption().kid(), i);
    remember_at(earlier_pq_key_at_, keys.pq_public_key_hash(), i);
  }
}

// All of a generation's keys and commitments go into one table, so a key is recognised even when
// it returns for another purpose. The annex hash leads to the generation and not to the seqno.
void MemoryCache::update_puk_map(const client::PerUserKeyEntry& puk) {
  const uint64_t seqno = puk.seqno().seqno();
  remember(puk_seqno_by_key_, puk.encryption().kid(), seqno);
  remember(puk_seqno_by_key_, puk.email_encryption().kid(), seqno);
  remember(puk_seqno_by_key_, puk.email_randomization_commitment().value(), seqno);
  remember(puk_seqno_by_key_, puk.randomization_commitment().value(), seqno);
  for (const auto& key : puk.application_encryption())
    remember(puk_seqno_by_key_, key.kid(), seqno);
  remember(puk_generation_by_annex_hash_, puk.pq_part_hash(), puk.generation().value());
}

// Searches by halving, so unseeded_ must stay sorted. A generation that is not listed is ignored.
void MemoryCache::note_seeded(uint32_t generation) {
  const auto found = std::ranges::lower_bound(unseeded_, generation);
  if (found != unseeded_.end() && *found == generation) unseeded_.erase(found);
}

// The first listed generation that is `from` or later: with 2 and 5 listed, 3 gives 5 and 6 gives
// nothing.
std::optional<uint32_t> MemoryCache::first_unseeded(uint32_t from) const {
  const auto found = std::ranges::lower_bound(unseeded_, from);
  if (found == unseeded_.end()) return std::nullopt;
  return *found;
}

void MemoryCache::index_pq_part(const orvaned::v1::PerUserKeyPQPart& part, uint64_t seqno) {
  // A part rebuilt from a seed is not checked against the others, so a hash may be held twice:
  // the earliest holder is the one that counts.
  const auto keep_earliest = [&](const std::string& hash) {
    if (!hash.empty()) puk_seqno_by_pq_key_hash_.keep_least(hash, seqno);
  };
  keep_earliest(part.pq_encryption_hash().hash());
  keep_earliest(part.pq_email_encryption_hash().hash());
  for (const auto& hash : part.pq_application_encryption_hash()) keep_earliest(hash.hash());
}

std::optional<uint64_t> MemoryCache::find_device_by_signing_kid(const std::string& kid) const {
  return device_seqno_by_signing_kid_.find(kid);
}

std::optional<uint64_t> MemoryCache::find_device_by_encryption_kid(const std::string& kid) const {
  return device_seqno_by_encryption_kid_.find(kid);
}

// The signing keys are asked first, and the encryption keys only if none of them matches.
std::optional<uint64_t> MemoryCache::find_device_by_kid(const std::string& kid) const {
  const std::optional<uint64_t> signer = find_device_by_signing_kid(kid);
  return signer ? signer : find_device_by_encryption_kid(kid);
}

std::optional<uint64_t> MemoryCache::find_device_by_pq_hash(const std::string& hash) const {
  return device_seqno_by_pq_hash_.find(hash);
}

std::optional<uint64_t> MemoryCache::find_device_by_id(const std::string& id) const {
  return device_seqno_by_id_.find(id);
}

// Gives the key's position in the device's previous_keys. A key that is still current, or that
// belongs to another device, is not found.
std::optional<int> MemoryCache::find_earlier_encryption_key(uint64_t device,
                                                            const std::string& kid) const {
  return earlier_encryption_key_at_.find(of_device(device, kid));
}

std::optional<int> MemoryCache::find_earlier_pq_key(uint64_t device,
                                                    const std::string& hash) const {
  return earlier_pq_key_at_.find(of_device(device, hash));
}

std::optional<uint64_t> MemoryCache::newest_escrow_device_of(const GroupMember& admin) const {
  return value_in(escrow_device_by_admin_, admin.ToMapKey());
}

std::optional<uint64_t> MemoryCache::find_puk_by_key(const std::string& identifier) const {
  return puk_seqno_by_key_.find(identifier);
}

// Unlike the lookups around it, this one returns a generation and not a seqno.
std::optional<uint64_t> MemoryCache::find_puk_generation_by_pq_part(const std::string& hash) const {
  return puk_generation_by_annex_hash_.find(hash);
}

std::optional<uint64_t> MemoryCache::find_puk_by_pq_key_hash(const std::string& hash) const {
  return puk_seqno_by_pq_key_hash_.find(hash);
}

}  // namespace orvane::user_sigchain
