#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meeting/keying/bucket_hash.h"
#include "orvane/participant.h"

namespace orvane::lpl {

// A participant's name is display text that the host passes on from the board, as long as the
// board likes; the lists keep and write this much of it, cut where a UTF-8 character begins.
inline constexpr size_t kMaxUserNameBytes = 256;
// Of what an entry's ids, name and device key take (ParticipantSet::IdBytes). Ids are matched,
// so they are never cut: a participant whose entry would take more is refused. A list of past
// members holds as many entries of this size as it may keep within its bound on bytes.
inline constexpr size_t kMaxEntryBytes = 2048;
// Of a participant's meeting user id and hardware id together, as the host passes them on,
// leaving room in an entry for the name, the user id and the device key.
inline constexpr size_t kMaxParticipantIdBytes = 1024;

// What an entry's ids and device key take. Too long if, beside a name of the length kept, they
// make the entry larger than kMaxEntryBytes.
inline size_t EntryIdBytes(const ParticipantInfoUser& user) {
  return user.get_uid().size() + user.get_participant().size() +
         user.get_device_public_key_hex().size();
}
inline bool EntryIdsTooLong(const ParticipantInfoUser& user) {
  return EntryIdBytes(user) + kMaxUserNameBytes > kMaxEntryBytes;
}
inline size_t ParticipantIdBytes(const MeetingParticipant& participant) {
  return participant.muid.id.size() + participant.hwid.size();
}

inline void CutUserName(std::string& name) {
  if (name.size() <= kMaxUserNameBytes) return;
  size_t end = kMaxUserNameBytes;
  // Continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
}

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
    return EntryIdBytes(user) + user.get_participant().profile.user_name.size();
  }
  // Of all the entries.
  size_t id_bytes() const { return id_bytes_; }

  // Makes room while the entries other than the newest take more than `max_bytes`. Those beyond
  // kMaxEntryBytes, which no participant that passed intake has, go first, the oldest of them
  // first: as the caller keeps no more entries than `max_bytes` holds of kMaxEntryBytes each, no
  // entry of honest size is pushed out by another's long ids. The newest stays whatever its size.
  void TrimToBytes(size_t max_bytes, bool newest_at_front) {
    while (size() > 1) {
      const ParticipantInfoUser& newest = newest_at_front ? entries_.front() : entries_.back();
      if (id_bytes_ - IdBytes(newest) <= max_bytes) return;
      const auto victim = [&](const auto& oldest, const auto& end) {
        for (auto it = oldest; it != end; ++it) {
          if (IdBytes(*it) > kMaxEntryBytes) return KeyOf(*it);
        }
        return KeyOf(*oldest);
      };
      erase(newest_at_front ? victim(entries_.rbegin(), std::prev(entries_.rend()))
                            : victim(entries_.begin(), std::prev(entries_.end())));
    }
  }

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

  void upsert(Entries::iterator position, const ParticipantInfoUser& given) {
    ParticipantInfoUser user = given;
    if (user.get_participant().profile.user_name.size() > kMaxUserNameBytes) {
      MeetingParticipant participant = user.get_participant();
      CutUserName(participant.profile.user_name);
      user.set_participant(std::move(participant));
    }
    Key key = KeyOf(user);
    const size_t bytes = IdBytes(user);
    if (ParticipantInfoUser* stored = find(key)) {
      id_bytes_ -= IdBytes(*stored);
      *stored = std::move(user);
    } else {
      index_.emplace(std::move(key), entries_.insert(position, std::move(user)));
    }
    id_bytes_ += bytes;
  }

  Entries entries_;
  std::unordered_map<Key, Entries::iterator, Buckets> index_;
  size_t id_bytes_ = 0;
};

using SetByParticipant = ParticipantSet<&ParticipantInfoUser::ToMapKey, MapKeyBuckets>;
using SetByUser = ParticipantSet<&ParticipantInfoUser::get_uid, TextBuckets>;

}  // namespace orvane::lpl
