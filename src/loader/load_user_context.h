#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "loader/batch_account_processor.h"
#include "loader/chain_fetch.h"
#include "loader/inbox_update.h"
#include "loader/key_material.h"
#include "loader/load_requirements.h"
#include "loader/request_generator.h"
#include "loader/user_cache_entry.h"
#include "sigchain/membership_chain.h"
#include "storage/tail_storage.h"
#include "user/escrow_admin.h"
#include "user/user.h"

namespace orvane {

struct UserUpdateOutcome {
  bool progressed = false;
  // Present once the user's load is over.
  std::optional<UserLoadResult> result = std::nullopt;
  bool modified_self = false;  // A link was posted to the signed-in user's chain.
  // Where no result is present: the user that a load beside this one verified further on, and
  // without all that this load was asked for, from whom the load is to go on once more (Again).
  std::shared_ptr<const User> again_from = nullptr;
};

// A claim of the user's own chain that another of their chains has to confirm: their account (and
// its membership), or their address.
enum class ChainClaim { kAccount, kEmail };

// Chains that were verified one by one and have not been rolled back, but were not compared with
// each other. The user's own may be empty.
struct UnverifiedChains {
  std::unique_ptr<user_sigchain::State> user_chain;
  std::shared_ptr<const Account> account;  // Null if there is none.
  // When the account was checked again, if its chain says an earlier time (see
  // BatchAccountProcessor::CheckedAt).
  std::optional<int64_t> account_checked_at;
  std::optional<email_sigchain::State> email_chain;
  std::optional<user_sigchain::MembershipStateForUser> membership_state;
};

// Carries one user through one load: it says what to fetch next, takes in each page, and after the
// last one makes the User. It works on copies, so a load that fails leaves no trace in any user.
//
// Belongs to the thread that runs the load.
class LoadUserContext : public Contextified, public LabelingLogger {
 public:
  // Continues the chains of `previous`, if there is one. `account_id` is a guess, and may be empty.
  // Without a `task` the load can end only in MoveToUnverifiedChains. `previous_read_whole`: what a
  // recent load that read the own chain of `previous` whole, up to its tail, asked to be revealed;
  // nothing if none did.
  LoadUserContext(const ContextPtr& ctx, GlobalContext* gctx, const LoadUserArg& arg,
                  RequestGenerator generator, std::unique_ptr<UserLoaderTask> task,
                  const User* previous, std::optional<WholeRead> previous_read_whole,
                  std::string account_id);

  // The request for the next page, or the error that the user's account has met. A load that ends
  // on that error calls EndWithoutAnswer.
  ErrorOrResult<v1::UserRequestArg> MakeRequestArg(const ContextPtr& ctx,
                                                   BatchAccountProcessor& accounts);
  // For a load that ends outside ProcessUserUpdates, on its request's error, on a server that
  // stalls it or a batch that fails, or on a read past the cache that throws: what it verified of
  // the user's chain stands, and the cached user is left behind what it noted, as where
  // ProcessUserUpdates ends without a user.
  void EndWithoutAnswer(const ContextPtr& ctx, const BatchAccountProcessor& accounts) {
    endDeferral();
    leaveBehind(ctx, accounts);
  }
  // The answer of a load that ends on its request's error (MakeRequestArg), which the user's
  // account met.
  UserLoadError RequestFailed(const ErrorDesc& error, const BatchAccountProcessor& accounts) const;
  // The request for the escrow administrator that finishing this user is likely to need.
  std::optional<LoadUserArg> GetEAPreloadArg() const;

  // Verifies and applies a page. Returns whether that brought a link that takes a chain further.
  bool ApplyUpdate(const ContextPtr& ctx, const v1::SigchainBatchResponse& page);
  // Adds to `asked` the account that the last request named for this user and, if `answer` names
  // one for them, that one: the accounts whose chains an answer may bring for this user. Adds to
  // `counted` those whose links take this load further: the account that the load set out with
  // and the one that the user's verified chain names. An account that only the server named, on
  // this page or an earlier one, may be one that it made up, to grow from nothing on every page.
  void AddAccountsAsked(const v1::SigchainBatchResult* answer,
                        std::unordered_set<std::string>& asked,
                        std::unordered_set<std::string>& counted) const;
  // Whether the account that this load asks for next has failed: the load ends on that.
  bool EndsOnFailedAccount(const BatchAccountProcessor& accounts) const;

  // Applies the server's answer and, if it was the last, finishes, maintains and stores the user.
  // Every failure becomes the outcome's result.
  UserUpdateOutcome ProcessUserUpdates(const ContextPtr& ctx, const v1::SigchainBatchResult& answer,
                                       BatchAccountProcessor& accounts);

  UnverifiedChains MoveToUnverifiedChains(const ContextPtr& ctx,
                                          BatchAccountProcessor& accounts) &&;

  // The load, once more, from `further`, a user that a load beside this one verified further on
  // than this one's: it takes over the claim on the cache entry. Only for an outcome's again_from.
  std::unique_ptr<LoadUserContext> Again(const ContextPtr& ctx,
                                         std::shared_ptr<const User> further) &&;

  const LoadUserArg& LoadArg() const { return load_arg_; }
  // Once the load has made its user, the user that the cache entry holds: that one, unless the
  // entry kept another. Null before.
  std::shared_ptr<const User> HeldUserOncePublished() const {
    return published_ && task_ ? task_->HeldUser() : nullptr;
  }

  // Once published: the tail of the user's own chain as this load verified it, which the user that
  // the entry holds, and that its caller is handed, may be further on than (a load beside this one
  // verified them there).
  const std::optional<std::string>& PublishedTail() const { return published_tail_; }

  // Where the answer was refused for chains that disagree, once every page was in: the tail of the
  // user's own chain that it verified. Nothing otherwise.
  const std::optional<std::string>& RefusedAtTail() const { return refused_at_tail_; }

  // The tails of the user's chains that this load has recorded, also where it failed afterwards,
  // with the account's that a refused answer showed lacking (noteRefusedAccounts).
  std::vector<RecordedTail> TakeRecordedTails(const BatchAccountProcessor& accounts);

 private:
  bool isSelf() const { return uid_ == GCtx()->GetUID(); }

  // The user's chain as this load has it: the cached user's, until something changes it.
  const user_sigchain::State& chain() const {
    return user_chain_ ? *user_chain_ : previous_->GetStateForCache();
  }
  // The load's own copy, made at the first change.
  user_sigchain::State& mutableChain();
  // The address's chain as this load has it: the cached user's, until something changes it. Null
  // where there is none.
  const email_sigchain::State* emailChain() const {
    return email_chain_ ? &*email_chain_ : previous_email_chain_;
  }
  // The load's own copy of it, made at the first change; there must be a chain.
  email_sigchain::State& mutableEmailChain();
  void forgetEmailChain();
  // Whether the user's chain is the cached one, apart from the time of the check.
  bool chainUnchanged() const { return !user_chain_ && previous_; }
  // Whether the record of the cached user, as stored, says that it was checked not long before
  // `checked_at`.
  bool storedCheckIsRecent(int64_t checked_at) const;
  // Whether the other chains are the ones that the cached user had.
  bool sameOtherChains(const Account* account, const User::EmailChainsPtr& email_chains) const;

  bool applyUserChain(const ContextPtr& ctx, const FetchedLinks& links);
  // Writes what the pages deferred into the chain's record, once no more pages are to come.
  void endDeferral() { deferred_record_.reset(); }
  bool applyEmailChain(const v1::SigchainBatchResponse& page);
  void learnAccountID(const v1::SigchainBatchResponse& page);
  void locateMembership(const FetchedLinks& links);

  UserPtr FinalizeUser(const ContextPtr& ctx, BatchAccountProcessor& accounts);
  // Also notes when the account was checked again, where its chain says an earlier time.
  std::shared_ptr<const Account> resolveAccount(const ContextPtr& ctx,
                                                BatchAccountProcessor& accounts);
  UserPtr makeUser(const std::shared_ptr<const Account>& account);
  // Takes into the new state the seeds and escrow device keys that the user this load started
  // from, and the one the entry holds now, hold and it would keep.
  void keepHeldKeys();
  // Takes in, for a load that did not look the escrow administrator up, what the latest of those
  // users recorded of them.
  void keepEscrowAdminRecord();
  void checkMinManifestVersion(const Account* account) const;
  void checkTailsFirst(const ContextPtr& ctx, const BatchAccountProcessor& accounts,
                       const std::shared_ptr<const Account>& account) const;
  // What waits aside for a chain that this load asks for, as a read from the root would reveal it:
  // a copy of the claim alone, which the checks weigh before the user's chain is copied for it.
  void noteWhatAwaitsItsChain();
  void takeBackWhatAwaitedItsChain();
  const client::LocalAccountMemberDetails& accountClaim() const;
  const Repeated<client::LocalSingleEmailDetails>& emailClaim() const;
  void performCrossChainChecks(std::shared_ptr<const Account>& account);
  // Whether the user's chain read from its root may state `claim` otherwise than this load has it.
  bool freshReadMayReveal(ChainClaim claim) const;
  // Also notes what they recorded.
  void storeAccount(const ContextPtr& ctx, BatchAccountProcessor& accounts,
                    const std::shared_ptr<const Account>& account);
  void checkAndStoreTails(const ContextPtr& ctx);
  void storeUserTail(const ContextPtr& ctx);
  // For a chain with links that await the administrator's chain: checks the whole chain, and
  // records the tail of the links before them (unclaimed_).
  void storeUnclaimedTail(const ContextPtr& ctx);
  bool awaitsEscrowAdminCheck() const;
  void noteRecorded(const sigchain_utils::IChainState& chain);
  void noteRefusedAccounts(const BatchAccountProcessor& accounts);
  void refuseRollbackToNothing(const ContextPtr& ctx) const;
  // Compares what this load's links claim of administrators with their chains. Also notes any
  // failure of it (failed_beside_chain_).
  void checkClaimsOnAdminChains(const ContextPtr& ctx, const Account* account);
  void loadEscrowAdminForUser(const ContextPtr& ctx, const Account* account);
  void checkCosignaturesOfOtherAdmins(const ContextPtr& ctx);

  UserUpdateOutcome publish(const ContextPtr& ctx, UserPtr user);
  // The user that the load started from: the cached one, or the one it goes on from once more.
  const User* startUser() const { return again_from_ ? again_from_.get() : task_->CachedUser(); }
  // Whether `further` lacks a chain that this load asks for and that its first go brought.
  bool lacksChainAskedFor(const User& further) const;
  bool skippedEscrowAdminChecks(const User& user) const;
  // Whether a failure of this load lies in links that the server added past chains that a recent
  // read from the root verified as the load found them, so that no fault of the cache explains it.
  bool failedPastWholeRead(const ErrorDesc& error) const;
  // That read, while it is still recent; null once it is not, or where there was none.
  const WholeRead* recentWholeRead() const;
  // Whether the link that failed lies on one of the user's chains at or before the place that a
  // user this device verified reached on it, so that it is not the link verified there.
  bool failedAtVerifiedLink(const BatchAccountProcessor& accounts) const;
  // Whether the user's own chain or their address's, as far as this load verified it before a
  // link of it failed, lacks a tail recorded for it (which it then leaves the cached user behind).
  bool failedShortOfRecordedTail(const ContextPtr& ctx, const ErrorDesc& error);
  UserUpdateOutcome endWithoutUser(const ContextPtr& ctx, const BatchAccountProcessor& accounts,
                                   const ErrorDesc& error);
  UserUpdateOutcome endInFailure(const ContextPtr& ctx, const BatchAccountProcessor& accounts,
                                 const ErrorDesc& error);
  UserUpdateOutcome endRefused(const ContextPtr& ctx, const BatchAccountProcessor& accounts,
                               const UserLoadError& error);
  // Every end of a load that published no user passes here.
  void leaveBehind(const ContextPtr& ctx, const BatchAccountProcessor& accounts);
  void leaveBehind() const;
  void recordVerifiedChain(const ContextPtr& ctx);
  void noteUnwrittenTails();
  void leaveBehindTail(const TailRefused& refused);

  // Returns whether it posted a link. Keys are maintained, and the inbox told, only on the word of
  // a `current` user.
  bool postProcessUserLoad(const ContextPtr& ctx, const User& user, bool current);
  // While a consent is awaited, it posts no more than the revocation of an escrow device that was
  // made for an administrator whom the account no longer names.
  bool maintainKeys(const ContextPtr& ctx, const User& user, const User::Device& own_device,
                    bool consent_awaited);

  const LoadUserArg load_arg_;
  const UserID uid_;
  const RequestGenerator request_generator_;
  std::unique_ptr<UserLoaderTask> task_;  // Moves on only to the load's next go (Again).
  // Taken once the cache entry is held, and before anything is fetched.
  const std::unique_ptr<TailStorage::Token> tail_token_;

  // The cached user, for as long as `task_` holds it, or `again_from_`; null for a load from
  // scratch, the second go's too where it starts afresh (Again).
  const User* const previous_;
  // Of `previous_`: what the recent read of its own chain from the root, up to its tail, asked for.
  const std::optional<WholeRead> previous_read_whole_;
  // For the load's second go, the user it goes on from, which no cache entry need hold by then;
  // where the go starts afresh, the user whose keys it keeps and whose account stands in.
  std::shared_ptr<const User> again_from_;
  // For the load's second go, the user its first go verified: the seeds and escrow device keys
  // that it opened are kept where the chain it goes on with advertises the same keys.
  std::shared_ptr<const User> first_go_;
  // Null once the User has it, and, while `previous_` is not, until something changes the chain.
  std::unique_ptr<user_sigchain::State> user_chain_;
  // Over `user_chain_`, from its first page of links until the load ends: the server sizes the
  // pages, and each would otherwise write what its approvals changed into the whole record. Ends
  // before the chain leaves the load, and before `user_chain_` goes.
  std::optional<user_sigchain::State::DeferredRecord> deferred_record_;
  // When the server last answered that the chain has not moved, while the load has no copy of it.
  std::optional<int64_t> checked_at_;
  bool refreshed_only_ = false;  // The new user shares the cached one's state.
  // The load's own chain of the address, or else the cached user's, with the time of the check
  // where an answer brought no links of it.
  std::optional<email_sigchain::State> email_chain_;
  const email_sigchain::State* previous_email_chain_ = nullptr;
  std::optional<int64_t> email_checked_at_;
  // The account that the load set out with: the caller's hint, the cached user's, or a guess; for
  // a load with none of those, the first account named for the user.
  std::string set_out_account_id_;
  bool set_out_named_by_server_ = false;
  // The account that the next request asks for, as the server last named it.
  std::string account_id_;
  std::optional<int64_t> account_checked_at_;
  std::optional<user_sigchain::MembershipStateForUser> membership_state_;
  // See noteWhatAwaitsItsChain.
  std::optional<client::LocalAccountMemberDetails> claimed_account_;
  std::optional<Repeated<client::LocalSingleEmailDetails>> claimed_emails_;
  KeyMaterial key_material_;
  EscrowAdminChecks ea_checks_;
  bool published_ = false;  // The new user exists, so no later failure is the chains'.
  // A tail recorded for a chain whose link failed could not be read: that link may be a fork of
  // it, so the failure is not remembered as the user's.
  bool tail_unread_ = false;
  std::optional<std::string> published_tail_;  // See PublishedTail.
  // The load failed on what tells nothing of the user's chain as far as this device verified it:
  // looking for the signed-in user's administrator, or comparing a claim of this load's links with
  // an administrator's chain, threw, or the key material beside the chain does not fit it. A load
  // from scratch would meet the same.
  bool failed_beside_chain_ = false;
  std::optional<std::string> refused_at_tail_;  // See RefusedAtTail.
  ChainReach email_reach_;                      // How far this read has taken the address's chain.
  // The tails of the user's, the account's and the address's chains, as this load records them, and
  // the account's as this device held it where its answer was refused (noteRefusedAccounts), with
  // those it could not record, or that a stored tail refused it at, unplaced: a user left in the
  // cache without them is not current.
  std::vector<RecordedTail> recorded_tails_;

  // For the signed-in user only.
  std::optional<SigchainInboxUpdate> inbox_update_;
  bool escrow_admin_loaded_ = false;  // Looked for, whether or not there was one.
  // An update of the user's chain recorded a link and then failed before handing over what that
  // link claims of an escrow administrator. The links applied before a refused one hand theirs
  // over (applyUserChain).
  bool claims_cut_short_ = false;
  // Where the load failed: verifying links of the user's own chain, of their address's, or of
  // their account's.
  bool user_chain_failed_ = false;
  bool email_chain_failed_ = false;
  bool account_chain_failed_ = false;
  // The signed-in user's chain as far as its links claim nothing that awaits a check: up to the
  // link before the first that claims something of an administrator, or before one cut short.
  // Set by the first such link that this load applies.
  std::optional<TailStorage::Prefix> unclaimed_;
  std::optional<EscrowAdminInfo> escrow_admin_;
  client::LoadUserOutState out_state_;
};

}  // namespace orvane
