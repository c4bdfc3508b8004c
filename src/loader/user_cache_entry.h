// What the loader remembers of one user, and a load's claim on it.

#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/condition_variable_any.h"
#include "proto/orvaned/v1/common.pb.h"
#include "storage/sigchain_storage.h"
#include "storage/user_loader.h"

namespace orvane {

// A tail recorded for a user's chain, and how far along that chain it is.
struct RecordedTail {
  uint64_t seqno = 0;
  v1::LinkHash hash;
  // False for a tail read back from the database beside a user who lacks it: all that is known of
  // its place is that it lies past their chain, and `seqno` is the least that place can be.
  bool exact = true;
};

// The result of a user's last load. One load at a time holds the entry, and only that load may
// replace the result with whatever it ended in; a load beside it may only bring chains further on.
// Thread-safe.
class UserCacheEntry {
 public:
  struct StartRequestResult {
    std::optional<UserLoadResult> cached_result;
    bool started = false;  // The caller holds the entry and must call FinishRequest.
    // The cached user lacks the tail of their chain that a load recorded: it is not theirs as
    // this device last verified it.
    bool behind = false;
  };

  // `recorded_tail` is the tail of the user's chain that was recorded, where `result` may lack it.
  explicit UserCacheEntry(std::optional<UserLoadResult> result,
                          std::optional<RecordedTail> recorded_tail = std::nullopt)
      : result_(std::move(result)), recorded_tail_(std::move(recorded_tail)) {}

  // Takes the entry if it is free, after waiting for that unless `arg` allows a non-exclusive lock.
  // A no-network request only looks. Throws if `ctx` is cancelled.
  StartRequestResult StartRequest(const ContextPtr& ctx, const LoadUserArg& arg);
  // For the holder. A user behind the entry's does not replace it: a load that ran beside the
  // holder verified those chains, and recorded their tails, after the holder had asked. Behind is a
  // shorter chain of the user's own or, where that is as long, a shorter chain of the account or an
  // address than the entry's user has, and none longer.
  void SetResult(std::optional<UserLoadResult> result);
  // For a load beside the holder: its user replaces anything but a user that it is not ahead of (a
  // longer chain of the user's own or, where that is as long, a longer chain of the account or an
  // address, and none shorter).
  void OfferUser(const UserPtr& user);
  // For any load that recorded `tail` for the user's chain but left the entry without a user who
  // has it: until one does, the cached user is behind. Of two such tails the further one counts;
  // a tail whose place is known counts over one read back from the database at the same place.
  void MarkBehind(const RecordedTail& tail);
  void FinishRequest();

 private:
  // Under `mutex_`: whether there is a user, and they lack `recorded_tail_`.
  bool behind();

  mutable std::mutex mutex_;
  ConditionVariableAny released_;
  std::optional<UserLoadResult> result_;
  // Recorded for the user's chain by a load that did not leave its user here; kept until the
  // cached user has it.
  std::optional<RecordedTail> recorded_tail_;
  bool busy_ = false;
  // The loads that wait in StartRequest for the entry to be free.
  int waiting_ = 0;
};

// One load's claim on an entry. A load that did not get to hold the entry works on its own: it
// starts from the cached result, and changes the entry and the database only with chains further on
// than they hold. Were that chain left out, the holder's older answer, or a fork that it refuses,
// would leave the user as they were before a revocation that this device verified.
class UserLoaderTask {
 public:
  // Blocks as StartRequest does. `storing` is held while a user is compared with its stored record
  // and written, and is the same for every task of one loader.
  UserLoaderTask(const ContextPtr& ctx, std::shared_ptr<UserCacheEntry> entry,
                 const LoadUserArg& arg, const SigchainStorage& storage, std::mutex& storing);
  UserLoaderTask(const UserLoaderTask&) = delete;
  UserLoaderTask& operator=(const UserLoaderTask&) = delete;
  ~UserLoaderTask();

  // What the entry held when the load began; nothing for a load from scratch.
  const std::optional<UserLoadResult>& CachedResult() const { return start_.cached_result; }
  // Null unless that was a user.
  const User* CachedUser() const;
  // Whether that user lacks the tail of their chain that a load recorded.
  bool CachedUserBehind() const { return start_.behind; }

  // Unless this is called, the entry stays as it was.
  void SetResult(std::optional<UserLoadResult> result);
  // Stores nothing over a stored user whom the entry would keep over `user`: one further on, nor,
  // for a load beside the holder, one as far on.
  void StoreUser(const ContextPtr& ctx, const User& user) const;
  // Once this load has recorded `tail`, the tail of the user's chain, and ends without leaving its
  // user in the entry.
  void MarkBehind(const RecordedTail& tail) const { entry_->MarkBehind(tail); }

 private:
  const std::shared_ptr<UserCacheEntry> entry_;
  const SigchainStorage& storage_;
  std::mutex& storing_;
  const UserCacheEntry::StartRequestResult start_;
};

}  // namespace orvane
