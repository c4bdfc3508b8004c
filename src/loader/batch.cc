#include "loader/batch.h"

#include <algorithm>
#include <unordered_set>

#include "core/exceptions.h"
#include "loader/load_requirements.h"

namespace orvane {
namespace {

bool AnyFromScratch(const BatchLoadUserArgs& args) {
  return std::ranges::any_of(args, [](const auto& entry) { return entry.second.FromScratch(); });
}

}  // namespace

UserLoader::Batch::Batch(const ContextPtr& ctx, UserLoader& loader, const BatchLoadUserArgs& args)
    : ctx_(ctx), loader_(loader), args_(args) {}

BatchAccountProcessor& UserLoader::Batch::accounts() {
  if (!accounts_) accounts_.emplace(loader_.GCtx(), AnyFromScratch(args_));
  return *accounts_;
}

UserLoader::BatchLoadResult UserLoader::Batch::Run() && {
  result_.answers.reserve(args_.size());
  for (const auto& [uid, arg] : args_) {
    admit(arg);
    if (pending_.size() >= loader_.max_users_per_batch_) fetchPending();
  }
  return finish();
}

UserLoader::BatchLoadResult UserLoader::Batch::Run(std::unique_ptr<UserLoaderTask> task,
                                                   ReloadRequirement reload) && {
  const LoadUserArg& arg = args_.begin()->second;
  try {
    makePending(arg, std::move(task), std::move(reload));
  } catch (...) {
    result_.answers.emplace(arg.GetUID(),
                            ExceptionToErrorDesc("getUserOrContext", std::current_exception()));
  }
  return finish();
}

UserLoader::BatchLoadResult UserLoader::Batch::finish() {
  preloadEscrowAdmin();
  fetchPending();

  if (escrow_admin_) result_.answers.erase(*escrow_admin_);
  return std::move(result_);
}

void UserLoader::Batch::admit(const LoadUserArg& arg) {
  try {
    answerOrMakePending(arg);
  } catch (...) {
    result_.answers.emplace(arg.GetUID(),
                            ExceptionToErrorDesc("getUserOrContext", std::current_exception()));
  }
}

void UserLoader::Batch::answerOrMakePending(const LoadUserArg& arg) {
  auto task = loader_.getUserTask(ctx_, arg);
  ctx_->ThrowOnCanceled();

  const User* cached = task->CachedUser();
  auto reload = computeReloadRequirement(
      ctx_, loader_.GCtx(), loader_, arg, task->CachedResult(), task->CachedUserBehind(),
      cached ? loader_.readWhole(arg.GetUID(), *cached) : std::nullopt);
  if (!reload) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): nothing cached always asks for a load
    result_.answers.emplace(arg.GetUID(), *task->CachedResult());
    return;
  }
  makePending(arg, std::move(task), std::move(*reload));
}

void UserLoader::Batch::makePending(const LoadUserArg& arg, std::unique_ptr<UserLoaderTask> task,
                                    ReloadRequirement reload) {
  if (arg.NoNetwork()) {
    throw CannotLoadUserException(
        "load arg specifies no_network=true but there is no valid cached user");
  }

  const User* cached = task->CachedUser();
  std::string account_id = guessAccountID(arg, cached);
  if (reload.from_scratch || !cached) {
    reading_whole_.insert_or_assign(
        arg.GetUID(), WholeRead{.emails = reload.generator.RequestedChain(ChainType::EMAIL),
                                .account = reload.generator.RequestedChain(ChainType::ACCOUNT)});
  }
  const User* previous = reload.from_scratch ? nullptr : cached;
  std::optional<WholeRead> previous_read_whole =
      previous ? loader_.readWhole(arg.GetUID(), *previous) : std::nullopt;
  pending_.emplace(arg.GetUID(),
                   std::make_unique<LoadUserContext>(
                       ctx_, loader_.GCtx(), arg, std::move(reload.generator), std::move(task),
                       previous, previous_read_whole, std::move(account_id)));
}

// A right guess spares fetching an account chain that is already known. Most users whom one meets
// are colleagues.
std::string UserLoader::Batch::guessAccountID(const LoadUserArg& arg, const User* cached) {
  if (!arg.AccountIDHint().empty()) return arg.AccountIDHint();
  if (cached && cached->KnownAccountID()) return cached->GetAccountID();
  // The account that waits aside for its chain is the server's word, and only chooses the fetch.
  if (cached && cached->AccountAwaitsItsChain()) {
    return cached->AccountMemberDetails().unconfirmed_account_member_details().account_id().id();
  }
  return loader_.GetCurrentUserAccountID(ctx_).value_or("");
}

// Finishing the signed-in user loads their administrator. This saves that load its own request.
void UserLoader::Batch::preloadEscrowAdmin() {
  if (pending_.empty()) return;
  const auto self = pending_.find(loader_.GCtx()->GetUID());
  if (self == pending_.end()) return;
  const std::optional<LoadUserArg> arg = self->second->GetEAPreloadArg();
  if (!arg || args_.Contains(arg->GetUID())) return;
  admit(*arg);
  escrow_admin_ = arg->GetUID();
}

// A failure that leaves the batch, of the server, of the caller's cancellation or of a check, ends
// every load still pending as one that got no answer: what they noted, a refused fork of an account
// among it, still leaves the cached user behind.
void UserLoader::Batch::fetchPending() {
  try {
    while (!pending_.empty()) {
      const auto answer =
          fetchBatch(ctx_, loader_.GCtx(), makeRequests(), AccountChains::kOncePerAccount);
      if (!applyAnswer(answer)) failStuck();
    }
  } catch (...) {
    for (const auto& [uid, context] : pending_) context->EndWithoutAnswer(ctx_, accounts());
    pending_.clear();
    throw;
  }
}

UserRequests UserLoader::Batch::makeRequests() {
  UserRequests requests;
  for (auto user = pending_.begin(); user != pending_.end();) {
    auto request = user->second->MakeRequestArg(ctx_, accounts());
    if (request.IsError()) {
      user->second->EndWithoutAnswer(ctx_, accounts());
      result_.answers.insert_or_assign(user->first,
                                       user->second->RequestFailed(request.GetError(), accounts()));
      user = pending_.erase(user);
    } else {
      requests[user->first.str()] = std::move(request).GetResult();
      ++user;
    }
  }
  return requests;
}

bool UserLoader::Batch::applyAnswer(const v1::GetSigchainBatchResponse& answer) {
  const auto& results = answer.results();
  std::unordered_set<std::string> asked;
  std::unordered_set<std::string> counted;
  for (const auto& [uid, context] : pending_) {
    const auto result = results.find(uid.str());
    context->AddAccountsAsked(result == results.end() ? nullptr : &result->second, asked, counted);
  }
  bool progress = accounts().ApplyBatchUpdate(ctx_, answer.account_results(), asked, counted);

  // The administrator goes first, to be in the cache when the signed-in user needs them.
  const auto admin = escrow_admin_ ? results.find(escrow_admin_->str()) : results.end();
  if (escrow_admin_ && admin != results.end()) {
    progress |= applyUserResult(*escrow_admin_, admin->second);
  }
  for (auto entry = results.begin(); entry != results.end(); ++entry) {
    if (entry != admin) progress |= applyUserResult(UserID(entry->first), entry->second);
  }
  // Each load that the page left asking for a failed account ends on it with the next request.
  return progress || std::ranges::any_of(pending_, [&](const auto& pending) {
           return pending.second->EndsOnFailedAccount(accounts());
         });
}

bool UserLoader::Batch::applyUserResult(const UserID& uid, const v1::SigchainBatchResult& result) {
  // An answer about a user who was not asked about, or whose load has ended, tells nothing of those
  // who were: it is ignored, and counts as no progress.
  const auto pending = pending_.find(uid);
  if (pending == pending_.end()) return false;
  UserUpdateOutcome outcome = pending->second->ProcessUserUpdates(ctx_, result, accounts());
  result_.modified_self |= outcome.modified_self;
  if (outcome.again_from) {
    // It stays pending, and asks again from there with the next pass.
    pending->second = std::move(*pending->second).Again(ctx_, std::move(outcome.again_from));
    reading_whole_.erase(uid);
    return true;
  }
  if (!outcome.result) return outcome.progressed;

  weighWholeRead(uid, *pending->second, *outcome.result);
  pending_.erase(uid);
  result_.answers.insert_or_assign(uid, std::move(*outcome.result));
  return true;
}

// What a chain read whole lacks, a chain with the same tail lacks however it is read: a device or
// a key that no link names, or an address that it does not verify. Nor does the server get to
// have the next load read the whole chain again by answering an unchanged one.
void UserLoader::Batch::weighWholeRead(const UserID& uid, const LoadUserContext& context,
                                       UserLoadResult& answer) {
  const auto whole = reading_whole_.find(uid);
  const std::optional<WholeRead> asked =
      whole == reading_whole_.end() ? std::nullopt : std::optional(whole->second);
  if (whole != reading_whole_.end()) reading_whole_.erase(whole);
  const std::shared_ptr<const User> held = context.HeldUserOncePublished();
  if (!held) {
    noteRefusedRead(uid, context, asked, answer);
    return;
  }
  // Only the tail that this load read to counts: the user held, or handed to the caller, may be
  // one that a load beside it verified further on from the cached user, and nothing read that
  // chain whole.
  const std::optional<std::string>& read_to = context.PublishedTail();
  if (asked && read_to) loader_.noteReadWhole(uid, *read_to, *asked);
  // Once the user is made, only the check of the request's demands fails a load so.
  if (!answer.IsError() ||
      answer.GetError().get_exception_type() != ExceptionType::CannotLoadUserException) {
    return;
  }
  if (const auto read = loader_.readWhole(uid, *held); read && read->Covers(context.LoadArg())) {
    UserLoadError unmet = answer.GetError();
    unmet.alike_from_scratch = true;
    answer = std::move(unmet);
  }
}

// An answer refused for chains that disagree came once the user's own chain was verified to its
// tail: what a whole read so refused lacked, a read of the same tail lacks as much, as where the
// user was made, and it is noted as such a read is. Within the note's bound the next load goes on
// from the cached user, and costs what its answer holds rather than the whole chain again; after
// it, a load reads the chain whole again and learns what the server reveals by then.
void UserLoader::Batch::noteRefusedRead(const UserID& uid, const LoadUserContext& context,
                                        const std::optional<WholeRead>& asked,
                                        const UserLoadResult& answer) {
  const std::optional<std::string>& tail = context.RefusedAtTail();
  if (tail && asked && answer.IsError()) loader_.noteReadWhole(uid, *tail, *asked);
}

// A pass that took no load any further would be asked again as it was. Each user still pending
// gets that as their own answer; the others of the batch keep theirs. Nothing of it is cached: the
// server's stalling tells nothing of the user's chains.
void UserLoader::Batch::failStuck() {
  if (pending_.empty()) return;
  std::string users;
  for (const auto& [uid, context] : pending_) users += StrCat(users.empty() ? "" : ", ", uid);
  OV_LOG_AS(loader_, "loadAndStoreUsers", ctx_, kError, "loader is stuck, remaining user(s): {",
            users, "}");
  UserLoadError stuck =
      ClientException(
          ErrorCode::kGeneric,
          StrCat("Appear to be stuck in loop in user loader; did not load any links but ",
                 pending_.size(),
                 " user(s) is not finished. Is the server sending us the right links?"),
          ExtCode::kUserLoader)
          .ToErrorDesc();
  // Nor would a load from scratch fare better: the same server would stall it as well.
  stuck.alike_from_scratch = true;
  for (const auto& [uid, context] : pending_) {
    context->EndWithoutAnswer(ctx_, accounts());
    result_.answers.insert_or_assign(uid, stuck);
  }
  pending_.clear();
}

}  // namespace orvane
