#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meeting/keying/bucket_hash.h"
#include "orvane/participant.h"

namespace orvane::lpl {

// Participants in an order of the owner's choosing, at most one for each value of `kKeyOf`. The
// keys come from others, so `KeyBuckets` must be keyed as those of bucket_hash.h are.
template <auto kKeyOf, typename KeyBuckets>
class ParticipantSet {
 public:
  using Key = std::remove_cvref_t<std::invoke_result_t<decltype(kKeyOf), ParticipantInfoUser>>;
  using Buckets = KeyBuckets;

  ParticipantSet() = default;
  ParticipantSet(const ParticipantSet& other) {
    index_.reserve(other.size());
    for (const ParticipantInfoUser& user : other) UpsertAtEnd(user);
  }
  ParticipantSet(ParticipantSet&& other) noexcept
      : entries_(std::move(other.entries_)),
        index_(std::move(other.index_)),
        id_bytes_(std::exchange(other.id_bytes_, 0)) {
    other.entries_.clear();
    other.index_.clear();
  }
  ParticipantSet& operator=(const ParticipantSet& other) { return *this = ParticipantSet(other); }
  ParticipantSet& operator=(ParticipantSet&& other) noexcept {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    id_bytes_ = std::exchange(other.id_bytes_, 0);
    other.entries_.clear();
    other.index_.clear();
    return *this;
  }

  static Key KeyOf(const ParticipantInfoUser& user) { return std::invoke(kKeyOf, user); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ParticipantInfoUser& front() const { return entries_.front(); }
  std::vector<ParticipantInfoUser> ToVector() const { return {begin(), end()}; }

  // What the ids, name and device key of an entry take: the part of it that whoever names it
  // chooses the length of.
  static size_t IdBytes(const ParticipantInfoUser& user) {
    return user.get_uid().size() + user.get_participant().size() +
           user.get_participant().profile.user_name.size() +
           user.get_device_public_key_hex().size();
  }
  // Of all the entries.
  size_t id_bytes() const { return id_bytes_; }

  bool contains(const Key& key) const { return index_.contains(key); }

  // Null if there is none. A change to the entry must leave its key, ids, name and device key
  // alone.
  const ParticipantInfoUser* find(const Key& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &*found->second;
  }
  ParticipantInfoUser* find(const Key& key) {
    return const_cast<ParticipantInfoUser*>(std::as_const(*this).find(key));
  }

  // An entry of the same key is replaced whole, and keeps its place.
  void UpsertAtEnd(const ParticipantInfoUser& user) { upsert(entries_.end(), user); }
  void UpsertAtFront(const ParticipantInfoUser& user) { upsert(entries_.begin(), user); }

  void erase(const Key& key) {
    if (auto indexed = index_.extract(key)) {
      id_bytes_ -= IdBytes(*indexed.mapped());
      entries_.erase(indexed.mapped());
    }
  }
  // The set must not be empty.
  void EraseFirst() { erase(KeyOf(entries_.front())); }
  void EraseLast() { erase(KeyOf(entries_.back())); }

 private:
  using Entries = std::list<ParticipantInfoUser>;

  void upsert(Entries::iterator position, const ParticipantInfoUser& user) {
    Key key = KeyOf(user);
    if (ParticipantInfoUser* stored = find(key)) {
      id_bytes_ -= IdBytes(*stored);
      *stored = user;
    } else {
      index_.emplace(std::move(key), entries_.insert(position, user));
    }
    id_bytes_ += IdBytes(user);
  }

  Entries entries_;
  std::unordered_map<Key, Entries::iterator, Buckets> index_;
  size_t id_bytes_ = 0;
};

using SetByParticipant = ParticipantSet<&ParticipantInfoUser::ToMapKey, MapKeyBuckets>;
using SetByUser = ParticipantSet<&ParticipantInfoUser::get_uid, TextBuckets>;

}  // namespace orvane::lpl
