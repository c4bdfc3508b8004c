#pragma once

#include <cstdint>
#include <exception>
#include <gsl/pointers>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/contextified.h"
#include "loader/chain_fetch.h"
#include "orvane/errors.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "storage/account_loader.h"
#include "storage/tail_storage.h"

namespace orvane {

// The accounts of one load. Users of the same account share one fetch and one verification of its
// chain. A failure is recorded for its account, where it stays and fails that account's users only.
//
// Belongs to the thread that runs the load.
class BatchAccountProcessor : public Contextified {
 public:
  using AccountResults = google::protobuf::Map<std::string, v1::SigchainBatchAccountResult>;

  // With `from_scratch`, what earlier loads know of an account is ignored.
  BatchAccountProcessor(GlobalContext* gctx, bool from_scratch);

  // The newest link of the account that need not be fetched; 0 for an unknown account.
  ErrorOrResult<uint64_t> GetLoadedSeqno(const ContextPtr& ctx, const std::string& account_id);

  // Applies the results for the accounts of `asked`; one about any other account tells nothing of
  // the users asked about, and is ignored. Returns whether any of `counted` advanced. A failure is
  // progress only where it ends a load, which the load tells by Failed once it has its page.
  bool ApplyBatchUpdate(const ContextPtr& ctx, const AccountResults& results,
                        const std::unordered_set<std::string>& asked,
                        const std::unordered_set<std::string>& counted);

  // Whether an answer for the account failed: a load that asks for it next, or finishes with it,
  // ends on that failure. With `last`, only one that failed in the last ApplyBatchUpdate.
  bool Failed(const std::string& account_id, bool last = false) const;

  // Whether the account failed on links of its chain that its answer brought and that did not
  // verify: not on the server's error answer, nor on an answer refused as a fork.
  bool FailedToVerify(const std::string& account_id) const {
    return Failed(account_id) && unverified_.contains(account_id);
  }

  // Where FailedToVerify holds: the place on the account's chain of the link that did not verify.
  std::optional<uint64_t> FailedAtSeqno(const std::string& account_id) const;

  // Whether this batch has a chain of the account, as the server answered it (well or not) or as
  // known before. A user whose chain names an account without one was answered without it.
  bool Brought(const std::string& account_id) const;

  // The account as it stands after what was fetched. Nothing is recorded or stored: a caller that
  // checks the account against other chains does so first, and then calls StoreAccount.
  ErrorOrResult<std::shared_ptr<const Account>> FinishAccount(const ContextPtr& ctx,
                                                              const std::string& account_id);
  // Throws again the refusal of an answer that forked the account's chain, if FinishAccount's error
  // is that: such an error is the server's answer refused, not a failure of the account's users.
  void RethrowIfRefused(const std::string& account_id) const;
  // Where RethrowIfRefused throws, the chain of the account as this device held it when the refused
  // answer was asked for, which that answer was to continue: a tail recorded here, which a cached
  // user of the account may lack. Null where nothing was held, or nothing refused.
  const account_sigchain::State* RefusedContinuing(const std::string& account_id) const;
  // When an answer that brought no links of the account checked it again, if one did: such an
  // account is the one known before, which is not copied for the time of the check, and its users
  // keep that time beside it.
  std::optional<int64_t> CheckedAt(const std::string& account_id) const;
  // Records the tail of an account that FinishAccount gave, and stores it. Throws if its chain was
  // rolled back or forked, or lacks a tail recorded for it, also where no answer brought links of
  // it. Once is enough for each account.
  void StoreAccount(const ContextPtr& ctx, const std::shared_ptr<const Account>& account);
  // The same check, recording and storing nothing: a rollback or fork of the account's chain is
  // refused as such before the account is weighed against the user's chains.
  void CheckAccountTail(const ContextPtr& ctx, const std::shared_ptr<const Account>& account) const;

 private:
  bool asKnown(const Account& account) const;
  std::shared_ptr<const Account> findUnmodifiedAccount(const ContextPtr& ctx,
                                                       const std::string& account_id);
  ErrorOrResult<std::shared_ptr<Account>>& getAccountToUpdate(const ContextPtr& ctx,
                                                              const std::string& account_id);
  bool applyResult(const ContextPtr& ctx, const std::string& account_id,
                   const v1::SigchainBatchAccountResult& result);
  // For `applied`, the account's chain up to a link that failed: the refusal of the stored tail
  // that it lacks, if it lacks one (`refused`), or the error of a tail that could not be read; null
  // otherwise.
  struct ShortOfTail {
    std::exception_ptr error;
    bool refused = false;
  };
  ShortOfTail refusalShortOfRecordedTail(const ContextPtr& ctx,
                                         const account_sigchain::State& applied) const;

  // An account is in at most one of the two.
  std::unordered_map<std::string, std::shared_ptr<const Account>> unchanged_;
  // Accounts of `unchanged_` that an answer checked again (see CheckedAt), and those of them whose
  // tails StoreAccount has yet to check and record.
  std::unordered_map<std::string, int64_t> checked_at_;
  std::unordered_set<std::string> unrecorded_;
  // Accounts of `unchanged_` whose copy there StoreAccount has held to the stored tails.
  std::unordered_set<std::string> tail_checked_;
  std::unordered_map<std::string, ErrorOrResult<std::shared_ptr<Account>>> to_update_;
  // The errors of `to_update_` that the last ApplyBatchUpdate brought.
  std::unordered_set<std::string> failed_last_;
  // The errors of `to_update_` that links which did not verify caused (FailedToVerify).
  std::unordered_set<std::string> unverified_;
  // For those: the place of the link that did not verify, one past the chain's links applied.
  std::unordered_map<std::string, uint64_t> failed_at_seqno_;
  // The refusals among the errors of `to_update_`, as they were thrown.
  std::unordered_map<std::string, std::exception_ptr> refused_;
  // The accounts as they were known when `to_update_` copied them.
  std::unordered_map<std::string, std::shared_ptr<const Account>> continued_;
  // Accounts of `to_update_` that FinishAccount gave out as they stand, and so are not to change.
  std::unordered_set<std::string> handed_out_;
  // How far this read has taken each account's chain, which the server may start again.
  std::unordered_map<std::string, ChainReach> reach_;
  const std::unique_ptr<TailStorage::Token> tail_token_;
  const bool from_scratch_;
};

}  // namespace orvane
