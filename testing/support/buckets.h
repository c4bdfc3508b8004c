// Keys that an outside party picks to share a bucket. Whoever chooses the keys of a table that
// hashes them as the standard library does can pick them so that its unkeyed hash files every one
// in the first bucket of a table of the size that the table will have, and then each lookup walks
// them all.

#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvane::test {

// A longest bucket this long or longer, among some hundreds of keys in at least as many buckets,
// comes less than once in a million under a hash that nobody can predict.
inline constexpr size_t kLongestBucketByChance = 12;

// How many buckets a table of `Table`'s type has once `count` keys are put in one at a time: the
// standard library grows a table by its size alone, whatever its keys.
template <typename Table, typename Candidate>
size_t BucketsAfter(size_t count, Candidate candidate) {
  std::unordered_set<typename Table::key_type, typename Table::hasher, typename Table::key_equal>
      table;
  for (size_t i = 0; table.size() < count; ++i) table.insert(candidate(i));
  return table.bucket_count();
}

// `count` of the keys `candidate(0)`, `candidate(1)`... that the standard library's unkeyed hash
// files in the first of `buckets`.
template <typename Key, typename Candidate>
std::vector<Key> KeysSharingABucket(size_t count, size_t buckets, Candidate candidate) {
  std::vector<Key> keys;
  for (size_t i = 0; keys.size() < count; ++i) {
    Key key = candidate(i);
    if (std::hash<Key>()(key) % buckets == 0) keys.push_back(std::move(key));
  }
  return keys;
}

// The longest bucket of a table that hashes as `Table` does, sized for `count` keys and holding
// `count` of those that the unkeyed hash files in its first bucket. For tables that only their
// owner reaches, through a type that names how they hash.
template <typename Table, typename Candidate>
size_t LongestBucketOfChosenKeys(size_t count, Candidate candidate);

template <typename Table>
size_t LongestBucket(const Table& table) {
  size_t longest = 0;
  for (size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
    longest = std::max(longest, table.bucket_size(bucket));
  }
  return longest;
}

template <typename Table, typename Candidate>
size_t LongestBucketOfChosenKeys(size_t count, Candidate candidate) {
  using Key = typename Table::key_type;
  std::unordered_set<Key, typename Table::hasher, typename Table::key_equal> table;
  table.reserve(count);
  for (Key& key : KeysSharingABucket<Key>(count, table.bucket_count(), candidate)) {
    table.insert(std::move(key));
  }
  return LongestBucket(table);
}

}  // namespace orvane::test
