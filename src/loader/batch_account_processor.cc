#include "loader/batch_account_processor.h"

#include "core/clock.h"
#include "core/exceptions.h"
#include "host/global_context.h"
#include "loader/chain_fetch.h"
#include "sigchain/chain_update.h"
#include "sigchain/refusal.h"

namespace orvane {
namespace {

ErrorDesc ClientError(std::string message) {
  return ClientException(ErrorCode::kGeneric, std::move(message)).ToErrorDesc();
}

}  // namespace

BatchAccountProcessor::BatchAccountProcessor(GlobalContext* gctx, bool from_scratch)
    : Contextified(gctx),
      tail_token_(gctx->GetTailStorage()->AcquireToken()),
      from_scratch_(from_scratch) {}

ErrorOrResult<uint64_t> BatchAccountProcessor::GetLoadedSeqno(const ContextPtr& ctx,
                                                              const std::string& account_id) {
  if (const auto found = to_update_.find(account_id); found != to_update_.end()) {
    if (found->second.IsError()) return found->second.GetError();
    return found->second.GetResult()->AccountChain().GetSeqno();
  }
  const auto account = findUnmodifiedAccount(ctx, account_id);
  if (!account) return uint64_t{0};
  // The answer will continue this very copy, whatever other loads store meanwhile.
  unchanged_.emplace(account_id, account);
  return account->AccountChain().GetSeqno();
}

bool BatchAccountProcessor::ApplyBatchUpdate(const ContextPtr& ctx, const AccountResults& results,
                                             const std::unordered_set<std::string>& asked,
                                             const std::unordered_set<std::string>& counted) {
  bool progress = false;
  failed_last_.clear();
  for (const auto& [account_id, result] : results) {
    if (!asked.contains(account_id)) continue;
    if (!applyResult(ctx, account_id, result)) continue;
    // Links of an account that the server alone named do not take a load any further, and a
    // failure does only once a load ends on it.
    if (Failed(account_id)) {
      failed_last_.insert(account_id);
    } else {
      progress |= counted.contains(account_id);
    }
  }
  return progress;
}

bool BatchAccountProcessor::Failed(const std::string& account_id, bool last) const {
  if (last) return failed_last_.contains(account_id);
  const auto entry = to_update_.find(account_id);
  return entry != to_update_.end() && entry->second.IsError();
}

ErrorOrResult<std::shared_ptr<const Account>> BatchAccountProcessor::FinishAccount(
    const ContextPtr&, const std::string& account_id) {
  const auto updated = to_update_.find(account_id);
  if (updated == to_update_.end()) {
    if (const auto found = unchanged_.find(account_id); found != unchanged_.end()) {
      return found->second;
    }
    return ClientError(StrCat("Account ", account_id, " not loaded"));
  }

  ErrorOrResult<std::shared_ptr<Account>>& entry = updated->second;
  if (!entry.IsError() && entry.GetResult()->AccountChain().GetSeqno() == 0) {
    entry = ClientError(
        StrCat("FinishAndStoreAccount: sigchain for account ", account_id, " is empty."));
  }
  if (entry.IsError()) return entry.GetError();
  // The users of the account share it; a later page that changes it again changes a copy.
  handed_out_.insert(account_id);
  return std::shared_ptr<const Account>(entry.GetResult());
}

bool BatchAccountProcessor::Brought(const std::string& account_id) const {
  if (unchanged_.contains(account_id)) return true;
  const auto updated = to_update_.find(account_id);
  if (updated == to_update_.end()) return false;
  // An answer with no links of a chain that was not known before brings none.
  return updated->second.IsError() || updated->second.GetResult()->AccountChain().GetSeqno() != 0;
}

void BatchAccountProcessor::RethrowIfRefused(const std::string& account_id) const {
  if (const auto found = refused_.find(account_id); found != refused_.end()) {
    std::rethrow_exception(found->second);
  }
}

const account_sigchain::State* BatchAccountProcessor::RefusedContinuing(
    const std::string& account_id) const {
  if (!refused_.contains(account_id)) return nullptr;
  const auto found = continued_.find(account_id);
  return found == continued_.end() ? nullptr : &found->second->AccountChain();
}

std::optional<int64_t> BatchAccountProcessor::CheckedAt(const std::string& account_id) const {
  const auto found = checked_at_.find(account_id);
  if (found == checked_at_.end()) return std::nullopt;
  return found->second;
}

void BatchAccountProcessor::StoreAccount(const ContextPtr& ctx,
                                         const std::shared_ptr<const Account>& account) {
  const std::string account_id = account->GetAccountID();
  const bool as_known = asKnown(*account);
  if (as_known && tail_checked_.contains(account_id)) return;
  // Held to the stored tails all the same, whether the server answered for it or left it out:
  // another process on the database may have recorded a tail that this copy lacks.
  GCtx()->GetTailStorage()->CheckAndStoreTail(ctx, *tail_token_, account->AccountChain());
  tail_checked_.insert(account_id);
  // Nothing of it changed, so there is nothing to store.
  if (as_known) return;
  // Known as stored only once written: another user's load in the batch writes it again otherwise.
  GCtx()->GetAccountLoader()->StoreAccount(ctx, account);
  unrecorded_.erase(account_id);
  to_update_.erase(account_id);
  handed_out_.erase(account_id);
  unchanged_.insert_or_assign(account_id, account);
}

void BatchAccountProcessor::CheckAccountTail(const ContextPtr& ctx,
                                             const std::shared_ptr<const Account>& account) const {
  if (asKnown(*account) && tail_checked_.contains(account->GetAccountID())) return;
  GCtx()->GetTailStorage()->CheckVerifiedTail(ctx, *tail_token_, account->AccountChain());
}

// The account as it was known before the load, which no answer brought links of or checked.
bool BatchAccountProcessor::asKnown(const Account& account) const {
  const std::string account_id = account.GetAccountID();
  const auto found = unchanged_.find(account_id);
  return found != unchanged_.end() && found->second.get() == &account &&
         !unrecorded_.contains(account_id);
}

std::shared_ptr<const Account> BatchAccountProcessor::findUnmodifiedAccount(
    const ContextPtr& ctx, const std::string& account_id) {
  if (const auto found = unchanged_.find(account_id); found != unchanged_.end()) {
    return found->second;
  }
  if (from_scratch_) return nullptr;
  return GCtx()->GetAccountLoader()->GetAccountFromCache(ctx, account_id);
}

// The one copy of the account that a load makes for pages that bring its links.
ErrorOrResult<std::shared_ptr<Account>>& BatchAccountProcessor::getAccountToUpdate(
    const ContextPtr& ctx, const std::string& account_id) {
  if (const auto found = to_update_.find(account_id); found != to_update_.end()) {
    ErrorOrResult<std::shared_ptr<Account>>& entry = found->second;
    if (handed_out_.erase(account_id) != 0 && !entry.IsError()) {
      entry = std::make_shared<Account>(*entry.GetResult());
    }
    return entry;
  }
  const auto known = findUnmodifiedAccount(ctx, account_id);
  unchanged_.erase(account_id);
  checked_at_.erase(account_id);
  unrecorded_.erase(account_id);
  if (known) continued_.insert_or_assign(account_id, known);
  return to_update_
      .emplace(account_id, known ? std::make_shared<Account>(*known) : std::make_shared<Account>())
      .first->second;
}

bool BatchAccountProcessor::applyResult(const ContextPtr& ctx, const std::string& account_id,
                                        const v1::SigchainBatchAccountResult& result) {
  // An answer without new links changes nothing of a known account but the time of the check,
  // which is noted beside it: the account is not copied for that, however many links it holds.
  const FetchedLinks& links = result.response().account_chain();
  if (!result.has_error() && !to_update_.contains(account_id)) {
    if (auto known = findUnmodifiedAccount(ctx, account_id);
        known && known->GetAccountID() == account_id &&
        sigchain_utils::BringsNothingNew(known->AccountChain(), links)) {
      unchanged_.insert_or_assign(account_id, std::move(known));
      checked_at_.insert_or_assign(account_id, ToUnixNanos(GetClock()->UTCnow()));
      unrecorded_.insert(account_id);
      return false;
    }
  }
  ErrorOrResult<std::shared_ptr<Account>>& entry = getAccountToUpdate(ctx, account_id);
  if (entry.IsError()) return false;
  if (result.has_error()) {
    entry = ServerRefusal("account", account_id, result.error());
    return true;
  }
  // Read before the links are applied: a link that fails leaves the chain with those before it.
  const account_sigchain::State* applied = &entry.GetResult()->AccountChain();
  try {
    const account_sigchain::State& state = *applied;
    const uint64_t old_seqno = state.GetSeqno();
    const v1::LinkHash old_tail = state.GetTailHash();
    const bool grew = GCtx()->GetAccountLoader()->LoadAccount(ctx, *entry.GetResult(), links);
    const bool restarted = old_seqno != 0 && !state.HasSeenLink(old_tail);
    const bool progress = reach_[account_id].Advanced(restarted, grew, state.GetSeqno());
    // Its tail would be checked, recorded and stored under the other account's name. Another
    // account's chain in this one's place is the server's answer refused, as a fork is: not the
    // failure of the users whose chains name this account.
    const std::string named = entry.GetResult()->GetAccountID();
    if (!named.empty() && named != account_id) {
      const sigchain_utils::ForkRefused refusal(
          ErrorCode::kGeneric,
          StrCat("the answer for account ", account_id, " is the chain of account ", named),
          ExtCode::kUserLoader);
      refused_.insert_or_assign(account_id, std::make_exception_ptr(refusal));
      entry = refusal.ToErrorDesc();
      return true;
    }
    return progress;
  } catch (const sigchain_utils::ForkRefused&) {
    refused_.insert_or_assign(account_id, std::current_exception());
    entry = ExceptionToErrorDesc(std::current_exception());
    return true;
  } catch (...) {
    if (ShortOfTail short_of = refusalShortOfRecordedTail(ctx, *applied); short_of.error) {
      entry = ExceptionToErrorDesc(short_of.error);
      // A tail that could not be read leaves the failure this attempt's: the link may be a fork
      // of it, and is not remembered as the account's failure.
      if (short_of.refused) refused_.insert_or_assign(account_id, std::move(short_of.error));
      return true;
    }
    failed_at_seqno_.insert_or_assign(account_id, applied->GetSeqno() + 1);
    entry = ExceptionToErrorDesc(std::current_exception());
    unverified_.insert(account_id);
    return true;
  }
}

// The links before the one that failed lack a tail that this device recorded, in this process or
// another on the same database, or a load in this process (a colleague's, while this one ran too)
// recorded the chain further on than they go: the failing link lies at or before that tail, on a
// chain that this device verified with another link there. That is a fork, however the link fails,
// and is refused as a fork that verifies is, by the stored tail. A tail that cannot be read proves
// nothing, and nothing of the link either.
BatchAccountProcessor::ShortOfTail BatchAccountProcessor::refusalShortOfRecordedTail(
    const ContextPtr& ctx, const account_sigchain::State& applied) const {
  try {
    GCtx()->GetTailStorage()->CheckShortOfFailedLink(ctx, *tail_token_, applied);
  } catch (const TailRefused&) {
    return {.error = std::current_exception(), .refused = true};
  } catch (...) {
    return {.error = std::current_exception()};
  }
  return {};
}

std::optional<uint64_t> BatchAccountProcessor::FailedAtSeqno(const std::string& account_id) const {
  if (!FailedToVerify(account_id)) return std::nullopt;
  const auto found = failed_at_seqno_.find(account_id);
  if (found == failed_at_seqno_.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane
