// Lookup tables over a user's chain state.

#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/identity.h"
#include "platform/bucket_hash.h"
#include "proto/client/user_state.pb.h"

namespace orvane::user_sigchain {

// The server chooses many of the ids and keys kept here (those of the devices that it adds, say),
// so the tables hash them under a key of the process's own, and nobody can file them in one bucket.
//
// Nothing is ever replaced or removed, so the keys of revoked devices, rotated keys and old
// generations stay known: that is what makes their reuse detectable. Never stored.
//
// Beside the keys it follows which devices are active and the approval class of each, so that what
// a link asks of them costs what the link changes, not what the chain has seen.
class MemoryCache {
 public:
  void init(const client::UserChainState& state);
  // A device that joins the chain.
  void add_device(const client::UserSigchainDeviceEntry& device);
  // New keys of a device already added, its keys before now among its earlier ones.
  void update_device_map(const client::UserSigchainDeviceEntry& device);
  // Once its revocation is recorded in `device`.
  void device_revoked(const client::UserSigchainDeviceEntry& device);
  // Moves every device, revoked ones too, of a class newer than `approved` into it. The smaller
  // classes move into the largest, so a device moves O(log n) times over the chain's life. Returns
  // the names of the classes merged: the seqnos of their first devices.
  std::vector<uint64_t> merge_classes_newer_than(uint64_t approved);
  // The class of the device added at `seqno`, as the links applied so far leave it; what the record
  // holds may lag until `write_classes`.
  uint64_t approval_class(uint64_t seqno) const;
  bool has_unwritten_classes() const { return !changed_classes_.empty(); }
  // Writes the class of each device whose class changed since the last call into its entry, where
  // it differs.
  void write_classes(google::protobuf::Map<uint64_t, client::UserSigchainDeviceEntry>& devices);
  void update_puk_map(const client::PerUserKeyEntry& puk);
  // Once `part` is stored for the generation made at `seqno`, whether fetched or rebuilt from its
  // seed. Parts are never taken out, and a part that grows keeps its hashes.
  void index_pq_part(const orvaned::v1::PerUserKeyPQPart& part, uint64_t seqno);
  // A generation whose seed the state lacks; each one newer than those noted before.
  void note_unseeded(uint32_t generation) { unseeded_.push_back(generation); }
  // Once the state holds the seed of `generation`.
  void note_seeded(uint32_t generation);
  // The oldest generation from `from` on whose seed the state lacks: one look-up, however many
  // generations the server has added, for a question that every load of the signed-in user asks.
  std::optional<uint32_t> first_unseeded(uint32_t from) const;
  // False if `generation` was already passed on.
  bool note_divulged(uint32_t generation) { return divulged_.insert(generation).second; }
  bool is_divulged(uint32_t generation) const { return divulged_.contains(generation); }

  // These give the seqno of the device that has, or once had, the key or id.
  std::optional<uint64_t> find_device_by_signing_kid(const std::string& kid) const;
  std::optional<uint64_t> find_device_by_encryption_kid(const std::string& kid) const;
  std::optional<uint64_t> find_device_by_kid(const std::string& kid) const;
  std::optional<uint64_t> find_device_by_pq_hash(const std::string& hash) const;
  std::optional<uint64_t> find_device_by_id(const std::string& id) const;
  // Where among the earlier keys of the device added at `device` the first that has the encryption
  // key or post-quantum key hash is: so that a key that is handed out, or a box sent, under one of
  // them costs one look-up, however often the device has been rotated.
  std::optional<int> find_earlier_encryption_key(uint64_t device, const std::string& kid) const;
  std::optional<int> find_earlier_pq_key(uint64_t device, const std::string& hash) const;
  // Once the link at `link` has replaced a device key whose signing key is `kid`.
  void signing_key_rotated_away(const std::string& kid, uint64_t link) {
    if (!kid.empty()) signing_key_rotated_at_.remember(kid, link);
  }
  // The seqno of the link that replaced the device key whose signing key is `kid`: none for a key
  // that is current, or one that a record which does not list the links of a device's keys
  // (device_key_to_device) in full cannot date.
  std::optional<uint64_t> signing_key_rotated_at(const std::string& kid) const {
    return signing_key_rotated_at_.find(kid);
  }

  // The seqno of the link that advertised a public key or commitment of a per-user key.
  std::optional<uint64_t> find_puk_by_key(const std::string& identifier) const;
  // The generation that advertised the hash of a post-quantum part.
  std::optional<uint64_t> find_puk_generation_by_pq_part(const std::string& hash) const;
  // The seqno of the first generation whose stored post-quantum part holds the key hash.
  std::optional<uint64_t> find_puk_by_pq_key_hash(const std::string& hash) const;

  // The seqno of the newest escrow device, revoked ones too, that names `admin`.
  std::optional<uint64_t> newest_escrow_device_of(const GroupMember& admin) const;

  // Revoked devices count. 0 for an empty chain.
  uint64_t max_device_seqno() const { return max_device_seqno_; }
  // 0 when no device is active.
  uint64_t max_active_device_seqno() const {
    return active_devices_.empty() ? 0 : *active_devices_.rbegin();
  }
  uint64_t active_device_count() const { return active_devices_.size(); }
  // The seqnos of the links that added the devices active now, in order.
  const std::set<uint64_t>& active_devices() const { return active_devices_; }
  uint64_t active_device_count(uint64_t approval_class) const;
  // Classes with at least one active device.
  uint64_t active_class_count() const { return active_classes_; }

  // Whether a device that a link after `seqno` revoked could then read the generation made at
  // `seqno`. Costs a step for each revocation since.
  bool revoked_since_could_read(uint64_t seqno) const;
  // False if a record stored before revocations were dated revoked some device: such revocations
  // count as none above.
  bool revocations_dated() const { return !undated_revocations_; }

 private:
  // Keys and ids have 34 bytes, hashes 32, and a device's key with its seqno 42, but for a rare
  // malformed one: each table holds `kInline` bytes in place, as much as its keys need. Such a key
  // is kept in the table's own storage, which grows in blocks of many,
  // and found through an open table of small slots: a key costs no allocation of its own, and a
  // look-up that finds nothing, as most do, reads the slots alone. A longer key is kept as a
  // string. Both hash under TextBuckets.
  template <typename Value, size_t kInline>
  class KeyTable {
   public:
    void reserve(size_t entries);
    // Keeps the value that a key already has.
    void remember(std::string_view key, Value value);
    // Keeps the smaller value.
    void keep_least(std::string_view key, Value value);
    std::optional<Value> find(std::string_view key) const;

   private:
    struct Entry {
      std::array<char, kInline> bytes;
      uint8_t size;
      Value value;

      std::string_view view() const { return {bytes.data(), size}; }
    };
    // The entry's place in `entries_` counted from 1, 0 for a free slot, and the low bits of the
    // hash of its key: those that choose the slot, and beyond them bits that tell most other keys
    // apart without reading the entry.
    struct Slot {
      uint32_t entry = 0;
      uint32_t hash = 0;
    };
    struct LongBuckets : TextBuckets {
      using is_transparent = void;
    };
    static bool fits(std::string_view key) { return key.size() <= sizeof(Entry::bytes); }
    // The slot that holds `key`, or the free one where it would go.
    size_t slot_of(std::string_view key, size_t hash) const;
    // The value of `key`, which is added with `value` if it is new.
    std::pair<Value*, bool> try_add(std::string_view key, Value value);
    // To at least `slots` slots, which are filled again.
    void rehash(size_t slots);

    // Never shrinks, and holds at most three entries for every four slots.
    std::deque<Entry> entries_;
    std::vector<Slot> slots_;
    std::unordered_map<std::string, Value, LongBuckets, std::equal_to<>> long_;
  };
  using Table = KeyTable<uint64_t, 34>;
  struct ApprovalClass {
    uint64_t name = 0;
    std::vector<uint64_t> devices;  // revoked ones too
    uint64_t active = 0;
    bool changed = false;  // some member's entry may hold another class
  };

  using PositionTable = KeyTable<int, 42>;

  void index_device_keys(const client::SigchainDevicePublicKeys& keys, uint64_t seqno);
  // Dates the earlier keys of every device by the links that gave it its keys.
  void index_rotations(const client::UserChainState& state);
  // The device's earlier keys from position `from` on.
  void index_earlier_keys(const client::UserSigchainDeviceEntry& device, int from);
  void note_revocation(const client::UserSigchainDeviceEntry& device);
  void mark_changed(uint32_t index);

  Table puk_seqno_by_key_;
  uint64_t max_device_seqno_ = 0;
  Table device_seqno_by_signing_kid_;
  Table device_seqno_by_encryption_kid_;
  Table device_seqno_by_id_;
  Table device_seqno_by_pq_hash_;
  Table puk_generation_by_annex_hash_;
  Table puk_seqno_by_pq_key_hash_;
  // By device seqno and key.
  PositionTable earlier_encryption_key_at_;
  PositionTable earlier_pq_key_at_;
  // By signing key, the seqno of the link that rotated that device key away.
  Table signing_key_rotated_at_;
  // The newest escrow device of each administrator that some escrow device names, by the
  // administrator's map key: the user's devices may name any administrator.
  std::unordered_map<std::string, uint64_t, TextBuckets> escrow_device_by_admin_;
  // The generations whose seeds the record lacks, oldest first.
  std::vector<uint32_t> unseeded_;
  // The generations that rotations have passed on, as the record lists them.
  std::unordered_set<uint32_t> divulged_;
  std::set<uint64_t> active_devices_;
  // Merged ones stay, emptied.
  std::vector<ApprovalClass> classes_;
  std::map<uint64_t, uint32_t> class_by_name_;
  // By device seqno: a link's place in the chain, so the seqnos are few and dense.
  std::vector<uint32_t> class_of_device_;
  std::vector<uint32_t> changed_classes_;
  uint64_t active_classes_ = 0;
  // By the seqno of the revoking link, where the generations that the device could read began.
  std::multimap<uint64_t, uint64_t> revocations_;
  bool undated_revocations_ = false;
};

}  // namespace orvane::user_sigchain
