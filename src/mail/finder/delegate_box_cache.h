#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "host/contextified.h"
#include "keys/mail/seed.h"
#include "storage/user_loader.h"

namespace orvane::wmail {

// The mail seeds that other users have boxed for the signed-in user, their delegate. They are kept
// until the chain of either user grows.
//
// The mail server names the users whose mail a delegate is asked to open, and the key server can
// answer for any of them with boxes of its own making, which open nothing. So that this does not
// make the cache grow without bound, it keeps at most kMaxEntriesWithoutSeed entries none of whose
// seeds opened, and forgets the oldest of them to keep another.
//
// Thread-safe. No lock is held while the boxes are fetched and opened: two reads of one delegator
// at once may both fetch, and an answer that was on its way when Clear was called is not kept.
class DelegateBoxCache : public Contextified {
 public:
  explicit DelegateBoxCache(GlobalContext* gctx) : Contextified(gctx) {}

  // One seed for each of the delegator's generations, from the first of its boxes that opens and
  // holds the seed that the delegator's chain advertises. It holds an error if there is no box for
  // it, this device can open none of them, or they hold another seed. Nothing if the server holds
  // no box of the delegator's for this user at all: they are not its delegate, and nothing is kept,
  // so that any user named to them costs one fetch and no memory. Throws if the only boxes that
  // this device could open do not decrypt. Blocks, and wants a worker context.
  std::optional<std::vector<EmailSeed>> GetSeeds(const ContextPtr& ctx, const User& delegator,
                                                 const UserPtr& delegatee);

  void Clear();
  size_t Size() const;

  static constexpr size_t kMaxEntriesWithoutSeed = 64;

 private:
  struct DelegateBoxCacheEntry {
    std::vector<EmailSeed> seeds;
    uint64_t delegator_seqno;
    uint64_t delegatee_seqno;
    UtcTime fetched_at;
  };

  static constexpr std::chrono::seconds kEmptyEntryTimeToLive{300};

  static bool opensNothing(const DelegateBoxCacheEntry& entry);
  // Stores the entry under the delegator's id; the caller holds the lock.
  const DelegateBoxCacheEntry& storeLocked(const UserID& delegator, DelegateBoxCacheEntry entry);
  void eraseLocked(std::map<UserID, DelegateBoxCacheEntry>::iterator entry);

  bool isCurrent(const DelegateBoxCacheEntry& entry, const User& delegator,
                 const User& delegatee) const;
  std::optional<DelegateBoxCacheEntry> fetch(const ContextPtr& ctx, const User& delegator,
                                             UserPtr delegatee) const;

  mutable std::mutex mutex_;
  std::map<UserID, DelegateBoxCacheEntry> entries_;
  size_t without_seed_ = 0;  // How many of the entries open nothing.
  uint64_t clears_ = 0;      // How often Clear has been called.
};

}  // namespace orvane::wmail
