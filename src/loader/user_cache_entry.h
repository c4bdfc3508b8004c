// What the loader remembers of one user, and a load's claim on it.

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chain_types.h"
#include "core/condition_variable_any.h"
#include "proto/orvaned/v1/common.pb.h"
#include "storage/sigchain_storage.h"
#include "storage/user_loader.h"

namespace orvane {

// A tail recorded for one of a user's chains: their own, their account's or an address's.
struct RecordedTail {
  ChainType chain = ChainType::USER;
  // The account's or the address's chain as the tail storage names it (TailStorage::StoredIden);
  // unused for the user's own chain.
  std::string iden;
  v1::LinkHash hash;
  // Where on that chain the tail lies, if that is known. Of a tail read back from the database,
  // or one that refused a load's answer, all that is known is that it lies past the chain that
  // lacks it.
  std::optional<uint64_t> seqno;
  // A tail of links that a load here verified, but that the database could take neither as stored
  // nor as owed (it could not even be read to check the tail against): only the cache entry holds
  // it, and nothing else refuses an answer that lacks it.
  bool unrecorded = false;
};

// Which of a cached user's chains lack a tail that a load recorded.
struct ChainsBehind {
  bool user = false;
  bool account = false;
  bool email = false;

  bool Any() const { return user || account || email; }
};

// The result of a user's last load. One load at a time holds the entry, and only that load may
// replace the result with whatever it ended in; a load beside it may only bring chains further on,
// which neither an error nor the lack of a user that the holder then ends in takes away where that
// load started after the holder.
// Thread-safe.
class UserCacheEntry {
 public:
  struct StartRequestResult {
    std::optional<UserLoadResult> cached_result;
    bool started = false;  // The caller holds the entry and must call FinishRequest.
    // The chains of the cached user that lack a tail that a load recorded: the user is not as
    // this device last verified them.
    ChainsBehind behind;
    // The user that the entry held as the request started, for a load from scratch too: a holder
    // that ends without a user leaves in place one that a load beside it verified further on.
    std::shared_ptr<const User> held;
    // Where the request may fetch, its place among this entry's: one that started later, holder
    // or not, has a greater number.
    uint64_t request = 0;
  };

  // `recorded_tails` are tails of the user's chains that were recorded, where `result` may lack
  // them. A user in `result` is the one that the database holds.
  explicit UserCacheEntry(std::optional<UserLoadResult> result,
                          std::vector<RecordedTail> recorded_tails = {})
      : result_(std::move(result)),
        lacked_(std::move(recorded_tails)),
        stored_(result_ && !result_->IsError()) {}

  // Takes the entry if it is free, after waiting for that unless `arg` allows a non-exclusive lock.
  // A no-network request only looks. Throws if `ctx` is cancelled.
  StartRequestResult StartRequest(const ContextPtr& ctx, const LoadUserArg& arg);
  // How a user that a load verified stands against the entry's.
  struct Kept {
    // The entry holds that user, or (for a load beside the holder) one with the same chains: it is
    // current.
    bool current = false;
    // Where it is not, the entry's user if that is as far on in every chain: the one to serve in
    // its place. Null where each is further on in a chain of its own: no user that either load
    // verified has everything this device verified.
    std::shared_ptr<const User> further;
    // The user lacks a tail that only the entry holds (RecordedTail::unrecorded): it is from before
    // links that this device verified, and neither that user nor the entry's is current.
    bool lacks_verified = false;
  };

  // For the holder. A user who is behind the entry's in any chain does not replace it: a load that
  // ran beside the holder verified those chains, and recorded their tails, after the holder had
  // asked. The chains compared are the user's own, and the account's and each address's that both
  // users carry. Where each user is further on in a chain of their own, the entry's stays, and is
  // behind on the chains where the offered one was further on. A user that stays takes in the
  // seeds and escrow device keys of the offered one that its chain keeps
  // (user_sigchain::State::KeepKeysHeldBy), and is the one given back as `further`.
  // `request` is the holder's StartRequestResult::request.
  Kept SetResult(std::optional<UserLoadResult> result, uint64_t request);
  // For the holder that ends with an error, or with no user at all: the entry takes `result` in
  // place of its user only where that user is no further on in any chain than `held`, the one it
  // held as the holder started, or was put here by a load that started before the holder, of
  // `request`. A user that a load started beside the holder verified was asked for later than the
  // holder's answer, and stays; one that an earlier load was answered late was asked for first.
  void SetResultUnlessOvertaken(std::optional<UserLoadResult> result, const User* held,
                                uint64_t request);
  // For a load beside the holder: its user replaces anything but a user that it is not ahead of (a
  // longer chain in some chain that both carry, and none shorter). Where each is further on in a
  // chain of their own, and for the keys of a user that stays, as SetResult.
  // `request` is the load's StartRequestResult::request.
  Kept OfferUser(const UserPtr& user, uint64_t request);
  // How `user` stands against the entry's, as SetResult would weigh it, changing nothing.
  Kept Weigh(const User& user) const;
  // For any load that recorded `tail` for one of the user's chains but left the entry without a
  // user who has it: until one does, the cached user is behind on that chain. Each such tail
  // counts until the cached user has it, however many others they have: of two whose places are
  // known only the further counts, and a tail whose place is not known counts beside every other.
  // A tail of an account or an address that the cached user is not of says nothing of them.
  void MarkBehind(const RecordedTail& tail);
  // The user that the entry holds now, if any.
  std::shared_ptr<const User> HeldUser() const;
  // The users that loads verified and the entry did not keep, as each of the two was further on
  // than the other in a chain of their own, or as the load may not leave its user here, while no
  // user held or kept apart stands for them (is as far on in every chain, and holds the keys of
  // theirs that its chain keeps). They may hold seeds that no other user holds, of generations
  // that the entry's user lacks: a later state of the chain takes them in, where it advertises
  // the same keys for them.
  std::vector<std::shared_ptr<const User>> ApartUsers() const;
  // For a load that may not leave `user` here: keeps them apart (ApartUsers) where they hold keys.
  void KeepApart(const UserPtr& user);
  // The furthest place known of a tail recorded for the chain `iden` of `type` that the cached user
  // lacks (MarkBehind); 0 for none. `iden` is empty for the user's own chain.
  uint64_t RecordedSeqno(ChainType type, const std::string& iden) const;
  // Whether the entry holds `user`, and the database holds them as well: a user that a load put
  // here is not, until that load has written them, and its write may fail (a disk full for a
  // moment). A load that starts from a user not stored writes the user it ends with, whatever
  // it brought.
  bool Stored(const User& user) const;
  // Once the database holds `user`, or a record further on: where the entry still holds `user`,
  // that user is stored.
  void MarkStored(const User& user);
  // Whether the entry's user holds seeds or escrow device keys and is not stored, or the user
  // apart from them does: memory may then be the only place that holds them, and the server need
  // not box them again.
  bool HoldsUnstoredKeys() const;
  // Whether the entry holds a tail that nothing else holds (RecordedTail::unrecorded) and that its
  // user lacks: dropped, it would leave a user from before those links to be read back as current.
  bool HoldsUnrecordedTails() const;
  // Where a write read back a record of the user that holds seeds, escrow device keys or divulged
  // generations which the entry's user lacks and keeps (another process saved them): that user
  // takes them in, as the database already has.
  void KeepKeysOfRecord(const User& record);
  void FinishRequest();

 private:
  // Under `mutex_`: the chains on which there is a user who lacks a tail of `lacked_`. Forgets the
  // tails that the user has, or that are not of their chains.
  ChainsBehind behind();
  // What `offered` is to the user that the entry holds.
  enum class Weighed {
    kReplaces,  // It takes that user's place.
    kAsFar,     // It has the same chains, and leaves that user in place.
    kBehind,    // That user is as far on in every chain and further in some, and stays.
    kApart,     // Each is further on in a chain of its own: that user stays.
  };
  // Under `mutex_`: what a load that offered a user of `weighed` is told.
  Kept keptFor(Weighed weighed) const;
  // Under `mutex_`. Marks the entry behind where each is further on than the other in a chain of
  // their own. `same_replaces`: whether a user with the same chains as the held one replaces it.
  Weighed weigh(const User& offered, bool same_replaces);
  // Under `mutex_`: as MarkBehind.
  void markBehind(const RecordedTail& tail);
  // Under `mutex_`: whether `user` lacks a tail that only the entry holds. Such a user is never the
  // entry's, nor current, whichever load offers them.
  bool lacksUnrecorded(const User& user) const;
  // Under `mutex_`, where the entry's user stays in place of `offered`: that user takes in the
  // seeds and escrow device keys of `offered` that its chain keeps. A load beside this one may have
  // been answered without the boxes that `offered` came out of.
  void keepKeysHeldBy(const User& offered);
  // Under `mutex_`, once `weighed` is what `offered` is to the entry's user: keeps `offered` apart
  // where each is further on in a chain of their own, and otherwise lets the user apart go once
  // the entry's user is as far on as them in every chain and holds the keys they held.
  void settleApart(const UserPtr& offered, Weighed weighed);
  // Under `mutex_`: keeps `user` apart, with the keys of the users apart before that its chain
  // keeps, unless one of those stands for them (and takes in their keys); those that it stands
  // for go.
  void addApart(const UserPtr& user);
  // Under `mutex_`: the entry's user takes in the keys of the user apart that its chain keeps, and
  // the user apart goes once the entry's user is as far on as them in every chain and lacks none.
  void settleApart();

  mutable std::mutex mutex_;
  ConditionVariableAny released_;
  std::optional<UserLoadResult> result_;
  // The requests that may fetch started so far, and the one of the load that put the user of
  // `result_` here (zero for the user that the entry was made with).
  uint64_t requests_ = 0;
  uint64_t result_request_ = 0;
  // Recorded for the user's chains by loads that did not leave their user here; each kept until
  // the cached user has it. Not the server's to grow: each is a tail that this device verified,
  // or one of the stored tails, which only verified chains replace.
  std::vector<RecordedTail> lacked_;
  // Whether the user of `result_` is stored (see Stored).
  bool stored_ = false;
  // See ApartUsers.
  std::vector<std::shared_ptr<const User>> apart_;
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
  // Which chains of that user lack a tail that a load recorded.
  ChainsBehind CachedUserBehind() const { return start_.behind; }
  // The user that the entry held when the load began, for a load from scratch too; null if none.
  const User* HeldAtStart() const { return start_.held.get(); }

  // Unless this is called, the entry stays as it was. Says whether the entry then holds the
  // result's user, or one with the same chains (a user behind the entry's is not current), and
  // otherwise gives the entry's user where that is as far on in every chain.
  UserCacheEntry::Kept SetResult(std::optional<UserLoadResult> result);
  // The user that the entry holds now, which a load beside this one may have put there.
  std::shared_ptr<const User> HeldUser() const { return entry_->HeldUser(); }
  // As UserCacheEntry::ApartUsers.
  std::vector<std::shared_ptr<const User>> ApartUsers() const { return entry_->ApartUsers(); }
  // As UserCacheEntry::KeepApart.
  void KeepApart(const UserPtr& user) const { entry_->KeepApart(user); }
  // As UserCacheEntry::RecordedSeqno.
  uint64_t RecordedSeqno(ChainType type, const std::string& iden) const {
    return entry_->RecordedSeqno(type, iden);
  }
  // How `user` stands against the entry's user, for a load that may not leave `user` there.
  UserCacheEntry::Kept Weigh(const User& user) const { return entry_->Weigh(user); }
  // Stores nothing over a stored user whom the entry would keep over `user`: one further on in any
  // chain, nor, for a load beside the holder, one as far on. Such a record only takes in the seeds
  // and escrow device keys of `user` that it lacks and would keep. What it stores otherwise keeps
  // those of the stored record that `user` lacks and would keep (another process may have saved
  // them). Once the write is done, the entry knows `user` to be stored, if it holds them and the
  // database then holds their keys, and takes in what the stored record held that `user` lacks.
  // A record that stays, behind `user` in their own chain, lacks the seeds of the generations past
  // it: the entry's user is then not stored, and keeps them. Returns `user` as the record it was
  // written beside has it: `user` itself, or one holding also those keys.
  UserPtr StoreUser(const ContextPtr& ctx, const UserPtr& user) const;
  // Whether the entry holds `user`, and the database does too (UserCacheEntry::Stored).
  bool Stored(const User& user) const { return entry_->Stored(user); }
  // For a user that shares the record of the stored one it was made from, which it replaced in
  // the entry: it is as stored as that one.
  void MarkStored(const User& user) const { entry_->MarkStored(user); }
  // Once this load has recorded `tail`, the tail of one of the user's chains, and ends without
  // leaving its user in the entry; once the stored tail `tail` refused its answer; or once the
  // answer for the account, asked from `tail`, the account's as this device held it, was refused.
  void MarkBehind(const RecordedTail& tail) const { entry_->MarkBehind(tail); }

 private:
  // Under `storing_`: as StoreUser, but for the entry. Returns the stored record that it read,
  // where that holds keys which `user` lacks and keeps. `holds_user` tells whether the database
  // then holds every seed and escrow device key of `user` that its chain keeps: a record further on
  // in some chain and behind in the user's own stays, and lacks those of the generations past it.
  std::unique_ptr<User> write(const ContextPtr& ctx, const User& user, bool& holds_user) const;

  const std::shared_ptr<UserCacheEntry> entry_;
  const SigchainStorage& storage_;
  std::mutex& storing_;
  const UserCacheEntry::StartRequestResult start_;
};

}  // namespace orvane
