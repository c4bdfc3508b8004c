#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "loader/batch_account_processor.h"
#include "loader/chain_fetch.h"
#include "loader/load_requirements.h"
#include "loader/load_user_context.h"
#include "loader/user_loader.h"

namespace orvane {

// One batch load. Each user is either answered from the cache or becomes pending; the pending ones
// are fetched together, pass after pass, until each has an answer.
//
// A pending user's cache entry is held. Entries are taken in ascending order of user id, so two
// batches cannot wait for each other; any load outside that order must be non-exclusive. Destroying
// the batch releases them, so that no failure leaves another thread waiting.
class UserLoader::Batch {
 public:
  Batch(const ContextPtr& ctx, UserLoader& loader, const BatchLoadUserArgs& args);

  BatchLoadResult Run() &&;
  // For a batch of one request whose claim on the cache entry `task` is already made, and which
  // the cached result does not answer: goes on from there as Run would.
  BatchLoadResult Run(std::unique_ptr<UserLoaderTask> task, ReloadRequirement reload) &&;

 private:
  void admit(const LoadUserArg& arg);
  void answerOrMakePending(const LoadUserArg& arg);
  void makePending(const LoadUserArg& arg, std::unique_ptr<UserLoaderTask> task,
                   ReloadRequirement reload);
  BatchLoadResult finish();
  std::string guessAccountID(const LoadUserArg& arg, const User* cached);
  void preloadEscrowAdmin();

  void fetchPending();
  UserRequests makeRequests();
  // These return whether the batch got any further.
  bool applyAnswer(const v1::GetSigchainBatchResponse& answer);
  bool applyUserResult(const UserID& uid, const v1::SigchainBatchResult& result);
  // Takes note of a load that read the chain whole, and marks a demand that a chain read whole
  // does not meet as one that a load from scratch would not meet either.
  void weighWholeRead(const UserID& uid, const LoadUserContext& context, UserLoadResult& answer);
  void noteRefusedRead(const UserID& uid, const LoadUserContext& context,
                       const std::optional<WholeRead>& asked, const UserLoadResult& answer);
  void failStuck();

  // Made before the first fetch, so that its tail token is taken before the key server is asked;
  // a batch that the cache answers whole needs none.
  BatchAccountProcessor& accounts();

  const ContextPtr& ctx_;
  UserLoader& loader_;
  const BatchLoadUserArgs& args_;
  std::optional<BatchAccountProcessor> accounts_;
  std::map<UserID, std::unique_ptr<LoadUserContext>> pending_;
  // The pending loads that read the user's own chain whole: from scratch, or with nothing cached.
  std::unordered_map<UserID, WholeRead, IdBuckets> reading_whole_;
  // Fetched along with the signed-in user, though nobody asked for them.
  std::optional<UserID> escrow_admin_;
  BatchLoadResult result_;
};

}  // namespace orvane
