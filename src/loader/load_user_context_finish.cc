// The end of a user's load: from chain states to a verified and stored User, or to an error.

#include <algorithm>

#include "core/exceptions.h"
#include "core/version.h"
#include "loader/cache_limits.h"
#include "loader/chain_fetch.h"
#include "loader/cross_chain_checks.h"
#include "loader/load_requirements.h"
#include "loader/load_user_context.h"
#include "orvane/mail_types.h"
#include "sigchain/refusal.h"
#include "storage/sigchain_storage.h"

namespace orvane {
namespace {

// Whether an error tells of the circumstances of one attempt, and nothing about the user's chains.
bool IsCircumstantial(const ErrorDesc& error) {
  const ExceptionType type = error.get_exception_type();
  return type == ExceptionType::ContextCanceledException || type == ExceptionType::CurlError ||
         type == ExceptionType::HTTPResponseException ||
         error.get_error_code() == ErrorCode::kDatabase;
}

bool SaysUserHasNoSigchain(const ErrorDesc& error) {
  const auto info = error.get_info_as<SigchainServerErrorInfo>();
  return info && info->get_api_code() == OrvanedErrorCode::kUserHasNoSigchain;
}

// Whether `other` carries every chain that `user` does beside the user's own: an account's (the
// one that their own chain, further on, names), and each of the same addresses'.
bool CarriesChainsOf(const User& other, const User& user) {
  if (!user.AccountChain().GetChainIden().empty() && other.AccountChain().GetChainIden().empty()) {
    return false;
  }
  return std::ranges::all_of(user.EmailChains(), [&](const email_sigchain::State& mine) {
    return std::ranges::any_of(other.EmailChains(), [&](const email_sigchain::State& theirs) {
      return TailStorage::StoredIden(theirs) == TailStorage::StoredIden(mine);
    });
  });
}

// The chains as the server answered them disagree: the user's with the account's, the membership's
// or the address's. The server alone can bring that about (it withholds a claim from one chain, or
// sends another chain in a chain's place), so it is its answer refused, as a fork is, and not the
// user's failure.
class ChainsDisagree : public ClientException {
 public:
  ChainsDisagree(const ClientException& disagreement, ChainClaim claim)
      : ClientException(disagreement.get_error_code(), disagreement.get_error_msg(),
                        disagreement.get_ext_code()),
        claim_(claim) {}

  // The claim of the user's chain that the other chain contradicts.
  ChainClaim Claim() const { return claim_; }

 private:
  ChainClaim claim_;
};

template <typename Check>
auto RefuseDisagreement(ChainClaim claim, Check check) {
  try {
    return check();
  } catch (const sigchain_utils::ForkRefused&) {
    throw;
  } catch (const ClientException& disagreement) {
    if (disagreement.get_error_code() != ErrorCode::kGeneric) throw;
    throw ChainsDisagree(disagreement, claim);
  }
}

// How far `user` has the chain `iden` of `type` (as RecordedTail names it); 0 where they have no
// such chain.
uint64_t SeqnoOfChain(const User& user, ChainType type, const std::string& iden) {
  switch (type) {
    case ChainType::USER:
      return user.GetSeqno();
    case ChainType::ACCOUNT:
      return TailStorage::StoredIden(user.AccountChain()) == iden ? user.AccountChain().GetSeqno()
                                                                  : 0;
    case ChainType::EMAIL: {
      uint64_t seqno = 0;
      for (const email_sigchain::State& email : user.EmailChains()) {
        if (TailStorage::StoredIden(email) == iden) seqno = std::max(seqno, email.GetSeqno());
      }
      return seqno;
    }
    default:
      return 0;
  }
}

bool MeetsLoadRequirements(const LoadUserArg& arg, const User& user) {
  try {
    checkLoadRequirements(arg, user);
    return true;
  } catch (const CannotLoadUserException&) {
    return false;
  }
}

// The checks of a load of the signed-in user, and the tail of the administrator's chain that this
// device recorded: another process on the database may have verified that chain further on than
// this one's memory holds. An older look at the administrator would take away the consent that a
// later look asked for again, or keep an escrow device that is no longer theirs, and with it box
// new keys to a device that the administrator has since revoked.
EscrowAdminChecks WithRecordedAdminTail(const ContextPtr& ctx, GlobalContext* gctx,
                                        const account_sigchain::State& account,
                                        EscrowAdminChecks checks) {
  const v1::GroupMember& admin = account.get_escrow_admin();
  if (admin.id().empty()) return checks;
  v1::LinkHash tail;
  if (SigchainStorage(gctx).FetchTail(ctx, ChainType::USER, admin.id(), &tail)) {
    checks.push_back({.tail_hash = std::move(tail), .escrow_admin = admin});
  }
  return checks;
}

}  // namespace

UserUpdateOutcome LoadUserContext::ProcessUserUpdates(const ContextPtr& ctx,
                                                      const v1::SigchainBatchResult& answer,
                                                      BatchAccountProcessor& accounts) {
  try {
    if (const auto refusal = BatchResultToError(uid_, answer)) {
      if (SaysUserHasNoSigchain(*refusal)) refuseRollbackToNothing(ctx);
      return endWithoutUser(ctx, accounts, *refusal);
    }
    const v1::SigchainBatchResponse& page = answer.response();
    const bool changed = ApplyUpdate(ctx, page);
    // The other chains are not worth finishing for a user who has none of their own.
    const bool has_chain = chain().GetSeqno() != 0 || page.more_count() != 0;
    if (page.more() && has_chain) return {.progressed = changed};
    return publish(ctx, FinalizeUser(ctx, accounts));
  } catch (const UserHasNoSigchain& no_sigchain) {
    return endWithoutUser(ctx, accounts, no_sigchain.ToErrorDesc());
  } catch (const TailRefused& refused) {
    leaveBehindTail(refused);
    return endRefused(ctx, accounts, refused.ToErrorDesc());
  } catch (const sigchain_utils::ForkRefused& refused) {
    // A link's header showed it. Where that was the account's, endRefused leaves the cached user
    // behind the tail that its answer was asked from.
    return endRefused(ctx, accounts, refused.ToErrorDesc());
  } catch (const ChainsDisagree& disagreement) {
    // Only the user's chain read again from its root, where the claim rests on a link whose
    // preimage the cached user lacks, may agree; any other load from scratch would meet the same
    // answer again.
    UserLoadError refused(disagreement.ToErrorDesc());
    refused.alike_from_scratch = !freshReadMayReveal(disagreement.Claim());
    // Every page was in: the user's chain was verified to the tail that the answer ends at.
    refused_at_tail_ = chain().GetTailHash().hash();
    return endRefused(ctx, accounts, refused);
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc(std::current_exception());
    if (failedPastWholeRead(error)) {
      // A load from scratch would verify again what was verified from the root a moment ago, and
      // then meet what the server adds past it as this load did; nor is the user's chain as
      // verified at fault, but the answer: it is refused as a fork is, and the next load asks
      // the server again from the cached user. Once the read is no longer recent, a failure here
      // has a load from scratch try once more, which heals a fault of the cache if there is one.
      UserLoadError refused(error);
      refused.alike_from_scratch = true;
      return endRefused(ctx, accounts, refused);
    }
    if (failedAtVerifiedLink(accounts) || failedShortOfRecordedTail(ctx, error)) {
      // A link that does not verify where this device verified another (a read from the root, or
      // a load behind one that ran beside it, or a tail recorded by another process) contradicts
      // what was verified, whichever check caught it: that is a fork, and refused as one. The user
      // verified before stands, and a load from scratch would be answered as this one was.
      UserLoadError refused(error);
      refused.alike_from_scratch = true;
      return endRefused(ctx, accounts, refused);
    }
    return endInFailure(ctx, accounts, error);
  }
}

// What this device verified of a chain reaches as far as the user the entry held as the load began,
// the one it holds now (a load beside this one may have put them there), and the tails recorded
// past them whose places are known. A chain is compared only with the same chain of theirs: the
// same account, the same address.
bool LoadUserContext::failedAtVerifiedLink(const BatchAccountProcessor& accounts) const {
  if (published_ || !task_ || (!user_chain_ && !previous_)) return false;
  const std::shared_ptr<const User> now = task_->HeldUser();
  const auto verified_before = [&](uint64_t failed_at, ChainType type, const std::string& iden) {
    uint64_t reached = task_->RecordedSeqno(type, iden);
    for (const User* verified : {task_->HeldAtStart(), now.get()}) {
      if (verified) reached = std::max(reached, SeqnoOfChain(*verified, type, iden));
    }
    return failed_at <= reached;
  };
  if (user_chain_failed_ && verified_before(chain().GetSeqno() + 1, ChainType::USER, "")) {
    return true;
  }
  if (const email_sigchain::State* email = emailChain(); email_chain_failed_ && email) {
    const std::string iden = TailStorage::StoredIden(*email);
    if (!iden.empty() && verified_before(email->GetSeqno() + 1, ChainType::EMAIL, iden)) {
      return true;
    }
  }
  if (account_chain_failed_) {
    const std::string& id = accountClaim().account_member_details().account_id().id();
    const std::optional<uint64_t> failed_at = accounts.FailedAtSeqno(id);
    if (!id.empty() && failed_at && verified_before(*failed_at, ChainType::ACCOUNT, id)) {
      return true;
    }
  }
  return false;
}

// A tail that this device recorded, in this process or another on the same database, and that the
// chain lacks as far as this load verified it lies past the link that failed, or the chain forked
// before it; so too a chain that a load beside this one recorded further on than the links before
// the one that failed: either way that link is at or before where this device verified the chain.
// The stored tail that the chain lacks is left behind, as a refusal by it leaves it. A tail that
// cannot be read proves nothing, and leaves the failure no longer the user's (tail_unread_). (The
// account's chain is so checked where its links fail.)
bool LoadUserContext::failedShortOfRecordedTail(const ContextPtr& ctx, const ErrorDesc& error) {
  if (published_ || IsCircumstantial(error) || (!user_chain_ && !previous_)) return false;
  TailStorage& tails = *GCtx()->GetTailStorage();
  try {
    if (user_chain_failed_) tails.CheckShortOfFailedLink(ctx, *tail_token_, chain());
    if (const email_sigchain::State* email = emailChain(); email_chain_failed_ && email) {
      tails.CheckShortOfFailedLink(ctx, *tail_token_, *email);
    }
  } catch (const TailRefused& refused) {
    leaveBehindTail(refused);
    return true;
  } catch (...) {
    tail_unread_ = true;
  }
  return false;
}

// The account's chain that the load continues may be further on than the one that the read from
// the root verified, where a load of a colleague brought it on; it too continues a verified chain.
bool LoadUserContext::failedPastWholeRead(const ErrorDesc& error) const {
  const WholeRead* read = recentWholeRead();
  if (!read || published_ || IsCircumstantial(error)) return false;
  return user_chain_failed_ || (email_chain_failed_ && read->emails) ||
         (account_chain_failed_ && read->account);
}

// The read from the root that the load set out from counts as the time of a recent check does,
// until the load fails: a server that holds its answer past that time is not spared the load from
// scratch that a later load would make.
const WholeRead* LoadUserContext::recentWholeRead() const {
  if (!previous_read_whole_ || !previous_read_whole_->RecentAt(CacheTime(*GetClock()))) {
    return nullptr;
  }
  return &*previous_read_whole_;
}

UserLoadError LoadUserContext::RequestFailed(const ErrorDesc& error,
                                             const BatchAccountProcessor& accounts) const {
  UserLoadError answer(error);
  const WholeRead* read = recentWholeRead();
  answer.alike_from_scratch = read && read->account && !account_id_.empty() &&
                              accounts.FailedToVerify(account_id_) && !IsCircumstantial(error);
  return answer;
}

UserUpdateOutcome LoadUserContext::publish(const ContextPtr& ctx, UserPtr user) {
  // From here on the user is sound, and stays cached even if this caller cannot be served.
  const bool may_cache = !skippedEscrowAdminChecks(*user);
  // A user whom the entry does not keep is behind one that a load beside this one verified. A user
  // that may not be kept is weighed against the entry's all the same.
  UserCacheEntry::Kept kept;
  if (may_cache) {
    kept = task_->SetResult(user);
  } else {
    kept = task_->Weigh(*user);
    leaveBehind();
    // The seeds that it opened wait beside the cached user, for a load that may keep its user.
    task_->KeepApart(user);
  }
  published_ = true;
  published_tail_ = user->TailLinkHash().hash();

  // The manifest rule is the account's as the cached user has it: a user behind one that a load
  // beside this one verified would bring back the rule of an account the user has since left.
  if (kept.current && isSelf()) checkMinManifestVersion(user->SharedAccount().get());
  const bool modified_self = postProcessUserLoad(ctx, *user, kept.current);
  if (may_cache && !refreshed_only_) {
    // The user is verified and cached, and the inbox has told of their news: a write that fails
    // now (another process holding the database, a disk full for a moment) fails nothing. It
    // leaves the entry's user unstored, and the next load from them writes them.
    try {
      user = task_->StoreUser(ctx, user);
    } catch (...) {
      OV_LOG_INFO(ctx, "user ", uid_, " is loaded but not yet stored: ",
                  ExceptionToErrorDesc(std::current_exception()).printf());
    }
  } else if (may_cache) {
    task_->MarkStored(*user);
  }
  if (!kept.current) {
    if (kept.lacks_verified) {
      // As for a refused fork, a load from scratch would meet the same answer.
      UserLoadError behind =
          ClientException(ErrorCode::kGeneric,
                          StrCat("the chain of user ", uid_,
                                 " that the server answered lacks links that this device "
                                 "verified and could not record"),
                          ExtCode::kUserLoader)
              .ToErrorDesc();
      behind.alike_from_scratch = true;
      return {.progressed = true, .result = std::move(behind), .modified_self = modified_self};
    }
    // The caller is not served a user from before what this device verified meanwhile: the one
    // the entry keeps is that far on in every chain, or else no user that a load verified is.
    if (!kept.further) {
      // As for a refused fork, a load from scratch would meet the same answer.
      UserLoadError apart =
          ClientException(ErrorCode::kGeneric,
                          StrCat("the chains of user ", uid_,
                                 " that the server answered are each further on than the ones "
                                 "verified beside this load in some chain, and behind in another"),
                          ExtCode::kUserLoader)
              .ToErrorDesc();
      apart.alike_from_scratch = true;
      return {.progressed = true, .result = std::move(apart), .modified_self = modified_self};
    }
    // The entry's user stands in only where it has all that this caller asked for: the chains
    // that this load brought, and what the request requires. Where it lacks any of that, because
    // the load beside this one asked for less or the user's chain has moved on from what this
    // load brought, the load goes on from that user once more, and verifies what it lacks.
    // Whichever way, that user holds the seeds and escrow device keys that this load holds for
    // the keys that its chain advertises too: the entry took them in as it kept its user, and a
    // user only weighed takes them here, for this caller.
    const UserPtr further = User::WithKeysHeldBy(std::move(kept.further), *user);
    if (CarriesChainsOf(*further, *user) && MeetsLoadRequirements(load_arg_, *further)) {
      user = further;
    } else if (!again_from_) {
      first_go_ = user;
      return {.progressed = true, .modified_self = modified_self, .again_from = further};
    } else {
      // A load beside this one went further on again while this one went on: the caller is not
      // served a user from before that. Nor would a load from scratch fare better, as the server
      // would answer it as it answered this one.
      UserLoadError moved =
          ClientException(ErrorCode::kGeneric,
                          StrCat("user ", uid_,
                                 " was verified further on beside this load while it went on from "
                                 "the user verified beside it before"),
                          ExtCode::kUserLoader)
              .ToErrorDesc();
      moved.alike_from_scratch = true;
      return {.progressed = true, .result = std::move(moved), .modified_self = modified_self};
    }
  }
  checkLoadRequirements(load_arg_, *user);
  if (load_arg_.NeedLoadUserState()) user = std::make_shared<const User>(*user, out_state_);
  return {.progressed = true, .result = std::move(user), .modified_self = modified_self};
}

std::unique_ptr<LoadUserContext> LoadUserContext::Again(const ContextPtr& ctx,
                                                        std::shared_ptr<const User> further) && {
  // That user is where the load goes on from, as one that found them cached would, with the
  // account it guessed: an account that only the server named is no guess.
  LoadUserArg arg = load_arg_;
  arg.SetFromScratch(false);
  std::string account_id = arg.AccountIDHint();
  if (account_id.empty()) {
    account_id = further->KnownAccountID()  ? further->GetAccountID()
                 : set_out_named_by_server_ ? ""
                                            : set_out_account_id_;
  }
  // A chain that this load asks for, and that its first go brought, may be one that the load
  // which verified `further` left out: unless that load set aside what the user's own chain says of
  // it, which this go then takes back, only their chain read again from its start tells it. The go
  // then starts afresh, and keeps the keys of `further` and of the first go as a load from scratch
  // keeps the held user's.
  const bool afresh = lacksChainAskedFor(*further);
  auto again = std::make_unique<LoadUserContext>(ctx, GCtx(), arg, request_generator_,
                                                 std::move(task_), afresh ? nullptr : further.get(),
                                                 std::nullopt, std::move(account_id));
  again->again_from_ = std::move(further);
  again->first_go_ = std::move(first_go_);
  return again;
}

bool LoadUserContext::lacksChainAskedFor(const User& further) const {
  const User* brought = first_go_.get();
  if (!brought) return false;
  const bool account = request_generator_.RequestedChain(ChainType::ACCOUNT) &&
                       !brought->AccountChain().GetChainIden().empty() &&
                       further.AccountChain().GetChainIden().empty() &&
                       !further.AccountAwaitsItsChain();
  const bool email = request_generator_.RequestedChain(ChainType::EMAIL) &&
                     !brought->EmailChains().empty() && further.EmailChains().empty() &&
                     !further.PrimaryEmailAwaitsItsChain();
  return account || email;
}

// A link is compared with the administrator's chain only by the load that applies it. Where that
// load may not look the administrator up, the link has to be left for a later one to apply again.
// (Co-signatures are compared all the same, with the chain of the administrator they name.)
bool LoadUserContext::skippedEscrowAdminChecks(const User& user) const {
  if (!isSelf() || escrow_admin_loaded_) return false;
  const std::string& admin = user.AccountChain().get_escrow_admin().id();
  return std::ranges::any_of(ea_checks_,
                             [&](const auto& check) { return check.escrow_admin.id() == admin; });
}

// The server has no user to offer. That is not remembered. Where it says that the user has no chain
// at all, and no tail recorded here refutes it, a load from scratch was asked to disregard the
// cached user, and does not leave them behind. Any other refusal, such as "try again", tells
// nothing of the user's chains: the user verified before stays, for loads that may not fetch as
// much as for the next one that asks the server again from them. Nor, where a recent read from the
// root verified the cached user, would a load from scratch heal anything: the server that refuses
// every request from the cached tail, and answers one from the root, would otherwise have each
// load read the whole chain.
UserUpdateOutcome LoadUserContext::endWithoutUser(const ContextPtr& ctx,
                                                  const BatchAccountProcessor& accounts,
                                                  const ErrorDesc& error) {
  endDeferral();
  leaveBehind(ctx, accounts);
  if (load_arg_.FromScratch() && !published_ && SaysUserHasNoSigchain(error)) {
    task_->SetResult(std::nullopt);
  }
  UserLoadError answer(error);
  answer.alike_from_scratch = !SaysUserHasNoSigchain(error) && recentWholeRead() != nullptr;
  return {.result = std::move(answer)};
}

// Chains that do not verify are remembered, so that they are not fetched again and again (links
// that fail past chains read from the root a moment ago are the answer refused instead: see
// failedPastWholeRead). A failure of the administrator's load, a claim of an administrator that is
// refuted, or key material that the chain does not commit to, is none of this user's chains, which
// had verified by then as far as no link awaits an administrator: the server that stalls that load
// once, sends a chain of theirs that does not verify, forges a link whose claim fails
// (checkClaimsOnAdminChains), or sends a key of its own beside the chain, does not make this user
// fail for as long as a failure is remembered. What the administrator's own chain is found to be,
// that load remembers. Nor does a load that went on from a user verified beside it put its failure
// in the place of that user: as for a refused answer, the user stays, and the next load asks the
// server again.
UserUpdateOutcome LoadUserContext::endInFailure(const ContextPtr& ctx,
                                                const BatchAccountProcessor& accounts,
                                                const ErrorDesc& error) {
  endDeferral();
  OV_LOG_AS(*this, "ProcessUserUpdates", ctx, kError, "Failed to process user: ", uid_, ": ",
            error.printf());
  leaveBehind(ctx, accounts);
  if (!published_ && !again_from_ && !failed_beside_chain_ && !tail_unread_ && !ctx->IsCanceled() &&
      !IsCircumstantial(error)) {
    task_->SetResult(UserLoadError(error, ToUnixNanos(GetClock()->UTCnow())));
  }
  // Nor does loading this user from scratch help them past that: it would verify the same chains,
  // and then meet the same answer beside them, or the administrator's load, as this one did.
  UserLoadError answer(error);
  answer.alike_from_scratch = failed_beside_chain_;
  return {.result = std::move(answer)};
}

// A chain rolled back or forked is the server's answer refused, and tells nothing new of the
// user: the user verified before is kept, and the next load asks the server again.
UserUpdateOutcome LoadUserContext::endRefused(const ContextPtr& ctx,
                                              const BatchAccountProcessor& accounts,
                                              const UserLoadError& error) {
  endDeferral();
  OV_LOG_AS(*this, "ProcessUserUpdates", ctx, kError, "Refused the chains of user: ", uid_, ": ",
            error.printf());
  leaveBehind(ctx, accounts);
  return {.result = error};
}

// Every end of a load that publishes no user passes here, whether the server refused its answer,
// failed it, stalled it or never sent it, or the load failed on its own: what it verified of the
// user's own chain stands (recordVerifiedChain), and the cached user is left behind all that it
// noted, the copy of the account that a refused answer was to continue among it.
void LoadUserContext::leaveBehind(const ContextPtr& ctx, const BatchAccountProcessor& accounts) {
  if (published_) return;
  recordVerifiedChain(ctx);
  noteRefusedAccounts(accounts);
  noteUnwrittenTails();
  leaveBehind();
}

// A tail that passed its check, by this load or another, but could not be written binds every
// check as a recorded one does: the cached user who lacks it is behind it, whichever of their
// chains it is of (the account's or an address's write may be the one that failed).
void LoadUserContext::noteUnwrittenTails() {
  const TailStorage& tails = *GCtx()->GetTailStorage();
  const auto note = [&](ChainType type, const std::string& iden) {
    if (iden.empty()) return;
    if (auto unwritten = tails.Unwritten(type, iden)) {
      recorded_tails_.push_back({.chain = type,
                                 .iden = type == ChainType::USER ? "" : iden,
                                 .hash = std::move(*unwritten)});
    }
  };
  note(ChainType::ACCOUNT, account_id_);
  if (user_chain_ || previous_) {
    note(ChainType::USER, TailStorage::StoredIden(chain()));
    if (const std::string& named = accountClaim().account_member_details().account_id().id();
        named != account_id_) {
      note(ChainType::ACCOUNT, named);
    }
  }
  if (const email_sigchain::State* email = emailChain()) {
    note(ChainType::EMAIL, TailStorage::StoredIden(*email));
  }
}

// The user as this load recorded or checked their tails is not in the cache: the user there,
// whether kept or set as this load ends, is not served as they are now until a load brings those
// tails. A read past the cache has no entry of its own: its caller marks them (TakeRecordedTails).
void LoadUserContext::leaveBehind() const {
  if (published_ || !task_) return;
  for (const RecordedTail& tail : recorded_tails_) task_->MarkBehind(tail);
}

// The user's own chain, as far as this load verified it, continues the cached user's: a later page
// that fails, a refused answer for another of their chains, or a fork further on, does not bring
// back what those links changed (a revoked device). Their tail is recorded as any verified tail
// is, so that no later answer that lacks them is taken, and the user stored without them is not
// served as current once read back; the cached user is left behind them (leaveBehind) until a load
// brings them. Where the stored tail refused this chain, it refuses it here again, and only that
// tail stands.
void LoadUserContext::recordVerifiedChain(const ContextPtr& ctx) {
  if (published_ || (!user_chain_ && !previous_)) return;
  const user_sigchain::State& verified = chain();
  if (verified.GetSeqno() == 0) return;
  // A link co-signed in the escrow administrator's name waits for that chain to confirm it, and
  // a link whose update failed after recording it handed over nothing of what it claims of one:
  // the whole chain is then only checked, and the tail recorded is that of the links before the
  // first of them. Nothing of the links from there on binds a later answer, nor keeps the cached
  // user from being current: a server that refuses them, or forks them, gains nothing by it that
  // it could not gain by never sending them. The links applied before a refused one, on its page
  // or on earlier ones, are recorded as any are: the server sizes the pages.
  const bool awaits = awaitsEscrowAdminCheck() || (isSelf() && claims_cut_short_);
  try {
    if (awaits) {
      storeUnclaimedTail(ctx);
    } else {
      storeUserTail(ctx);
    }
  } catch (const TailRefused& refused) {
    // Not the chain recorded: what stands is that tail.
    leaveBehindTail(refused);
  } catch (...) {
    OV_LOG_AS(*this, "ProcessUserUpdates", ctx, kError, "Could not record the tail of user ", uid_,
              " verified by a load that ended without a user: ",
              ExceptionToErrorDesc(std::current_exception()).printf());
    // The cached user is left behind in memory all the same: behind the whole chain, or only the
    // links before those that await. Where the check could not even read the stored tail, nothing
    // else holds this one, so the entry refuses as current every user without it.
    if (!awaits) {
      recorded_tails_.push_back(
          {.chain = ChainType::USER, .hash = verified.GetTailHash(), .unrecorded = true});
    } else if (unclaimed_ && unclaimed_->seqno != 0) {
      recorded_tails_.push_back({.chain = ChainType::USER,
                                 .hash = unclaimed_->tail,
                                 .seqno = unclaimed_->seqno,
                                 .unrecorded = true});
    }
  }
}

// The stored tail that refused this load's answer, of the user's, the account's or the address's
// chain, may be one that the cached user lacks too, recorded by another process on the same
// database: then that user is not served as current either. Of its place nothing is known.
void LoadUserContext::leaveBehindTail(const TailRefused& refused) {
  if (published_) return;
  recorded_tails_.push_back(
      {.chain = refused.Type(), .iden = refused.Iden(), .hash = refused.Tail()});
}

UserPtr LoadUserContext::FinalizeUser(const ContextPtr& ctx, BatchAccountProcessor& accounts) {
  // Every page is in: the checks and the User read an exact record.
  endDeferral();
  if (chain().GetSeqno() == 0) {
    refuseRollbackToNothing(ctx);
    throw UserHasNoSigchain(uid_);
  }
  noteWhatAwaitsItsChain();

  // An account whose chain the server withheld disagrees with the user's chain, and like the other
  // disagreements is refused only once the chains brought are held to their stored tails: a user's
  // chain that the server started again from a root of its own is refused as that.
  std::shared_ptr<const Account> account;
  std::exception_ptr withheld;
  try {
    account = resolveAccount(ctx, accounts);
  } catch (const ChainsDisagree&) {
    withheld = std::current_exception();
  }
  if (!key_material_.Empty()) {
    // A key or part that the chain does not commit to is the server's word against the chain: a
    // load from scratch would be sent the same, and the chain tells nothing new of the user.
    try {
      key_material_.unboxAndAddPUKs(ctx, GCtx(), *this, chain(),
                                    [this]() -> user_sigchain::State& { return mutableChain(); });
    } catch (...) {
      failed_beside_chain_ = true;
      throw;
    }
  }
  // Nothing of this load is recorded, nor stored, before its chains have been checked against each
  // other. A link co-signed in the escrow administrator's name may be signed by none of the user's
  // own devices (an escrow device's, or one that the server added), so the signed-in user's tail
  // waits for the administrator's chain to confirm it: recorded before, a refused link would be a
  // tail that the user's real chain lacks, and every later load would fail on it. Until then the
  // tail of the links before the first such link is recorded (storeUnclaimedTail). A chain with no
  // such link is recorded before the administrator is looked up, and stands however that load ends.
  checkTailsFirst(ctx, accounts, account);
  if (withheld) std::rethrow_exception(withheld);
  performCrossChainChecks(account);
  if (account && request_generator_.RequestedChain(ChainType::ACCOUNT)) {
    storeAccount(ctx, accounts, account);
  }
  const bool awaited_admin = awaitsEscrowAdminCheck();
  checkAndStoreTails(ctx);
  checkClaimsOnAdminChains(ctx, account.get());
  // Every co-signature that this load brought has been compared with its administrator's chain.
  if (awaited_admin) storeUserTail(ctx);
  return makeUser(account);
}

// Seeds and escrow device keys are kept by every later state of the same chain that advertises
// the same keys for them: a load from scratch, or one that another load beside it overtook, may
// have been answered without the boxes that the held user's came out of, or that this load's
// first go opened, or that loads whose chains the entry did not keep, as they were apart from its
// user's, opened.
void LoadUserContext::keepHeldKeys() {
  const std::shared_ptr<const User> held = task_->HeldUser();
  const auto keep = [&](const User* earlier) {
    if (earlier && chain().LacksKeysHeldBy(earlier->GetStateForCache())) {
      mutableChain().KeepKeysHeldBy(earlier->GetStateForCache());
    }
  };
  for (const User* earlier : {previous_, again_from_.get(), held.get(), first_go_.get()}) {
    keep(earlier);
  }
  for (const auto& apart : task_->ApartUsers()) keep(apart.get());
}

// What the last lookup found of the escrow administrator is no part of the chain, so a read from
// the root starts without it. A load that did not look the administrator up keeps what an earlier
// state of the user recorded: without it, an administrator who left lockdown, or a classical one,
// would pass for one who may have the user's new keys, post-quantum ones too.
void LoadUserContext::keepEscrowAdminRecord() {
  if (!isSelf() || escrow_admin_loaded_ || chain().Record().has_ea()) return;
  const std::shared_ptr<const User> held = task_->HeldUser();
  for (const User* earlier : {held.get(), again_from_.get(), first_go_.get(), previous_}) {
    if (earlier && earlier->GetStateForCache().Record().has_ea()) {
      mutableChain().MutableEscrowAdminState() = earlier->GetStateForCache().Record().ea();
      return;
    }
  }
}

UserPtr LoadUserContext::makeUser(const std::shared_ptr<const Account>& account) {
  keepHeldKeys();
  keepEscrowAdminRecord();
  // The cached user's chain of the address, unchanged, is shared with it.
  User::EmailChainsPtr email_chains;
  const email_sigchain::State* email = emailChain();
  if (email && email->GetOwnerEntity()) {
    if (!email_chain_ && previous_->EmailChains().size() == 1) {
      email_chains = previous_->SharedEmailChains();
      if (!email_checked_at_) email_checked_at_ = previous_->EmailCheckedAt();
    } else {
      std::vector<email_sigchain::State> chains;
      if (email_chain_) {
        chains.push_back(std::move(*email_chain_));
      } else {
        chains.push_back(*email);
      }
      email_chains = std::make_shared<const std::vector<email_sigchain::State>>(std::move(chains));
    }
  }
  const User::LaterChecks later{.account = account_checked_at_, .email = email_checked_at_};
  // A user whose chains are all as they were is the cached one checked again. What its record
  // would change is only the times of the checks: the record is one sealed message, which cannot
  // be written in part, so it is written again for those only once the stored time lags too far.
  if (chainUnchanged() && checked_at_ && storedCheckIsRecent(*checked_at_) &&
      sameOtherChains(account.get(), email_chains)) {
    refreshed_only_ = true;
    return std::make_shared<const User>(*previous_, *checked_at_, account, std::move(email_chains),
                                        later);
  }
  mutableChain();
  return std::make_shared<const User>(GCtx(), std::move(user_chain_), account,
                                      std::move(email_chains), later);
}

// The cached user's record is the one stored, unless its write failed: a user that shares it was
// not stored.
bool LoadUserContext::storedCheckIsRecent(int64_t checked_at) const {
  if (!task_->Stored(*previous_)) return false;
  const int64_t stored = previous_->GetStateForCache().Record().chain_state().cached_at().time();
  const int64_t lag = checked_at - stored;
  return lag >= 0 && lag < std::chrono::nanoseconds(kStoredCheckMaxLag).count();
}

// Chains with the same tails hold the same links, so only the times of their checks can differ.
bool LoadUserContext::sameOtherChains(const Account* account,
                                      const User::EmailChainsPtr& email_chains) const {
  const auto same = [](const sigchain_utils::IChainState& a, const sigchain_utils::IChainState& b) {
    return a.GetChainIden() == b.GetChainIden() && a.GetSeqno() == b.GetSeqno() &&
           a.GetTailHash().hash() == b.GetTailHash().hash();
  };
  const account_sigchain::State none;
  if (!same(account ? account->AccountChain() : none, previous_->AccountChain())) return false;
  const std::vector<email_sigchain::State>& before = previous_->EmailChains();
  if (!email_chains) return before.empty();
  return std::ranges::equal(*email_chains, before, same);
}

// A load that did not ask for the account keeps the one that the cached user had, uncopied.
std::shared_ptr<const Account> LoadUserContext::resolveAccount(const ContextPtr& ctx,
                                                               BatchAccountProcessor& accounts) {
  if (request_generator_.RequestedChain(ChainType::ACCOUNT)) {
    const std::string& id = accountClaim().account_member_details().account_id().id();
    if (id.empty()) return nullptr;
    const bool withheld = !accounts.Brought(id);
    auto account = accounts.FinishAccount(ctx, id);
    if (account.IsError()) {
      accounts.RethrowIfRefused(id);
      account_chain_failed_ = accounts.FailedToVerify(id);
      // The user's chain names an account whose chain the server did not send: the two as it
      // answered them disagree.
      if (withheld) {
        throw ChainsDisagree(
            ClientException(ErrorCode::kGeneric, account.GetError().get_error_msg(),
                            ExtCode::kUserLoader),
            ChainClaim::kAccount);
      }
    }
    account_checked_at_ = accounts.CheckedAt(id);
    return std::move(account).GetResultOrRethrow();
  }
  const User* cached = startUser();
  if (!cached) return nullptr;
  account_checked_at_ = cached->AccountCheckedAt();
  return cached->SharedAccount();
}

// A user in no account is bound by no account's rule, whatever the account they left demanded.
void LoadUserContext::checkMinManifestVersion(const Account* account) const {
  using wmail::ManifestVersionObsolescence;
  if (!account) {
    GCtx()->SetManifestVersionObsolescence(ManifestVersionObsolescence::OKAY, "", 0);
    return;
  }
  const bool obsolete = std::cmp_less(wmail::get_current_manifest_version(),
                                      account->AccountChain().min_manifest_version());
  GCtx()->SetManifestVersionObsolescence(
      obsolete ? ManifestVersionObsolescence::OBSOLETE : ManifestVersionObsolescence::OKAY,
      account->GetAccountID(), account->AccountChain().GetSeqno());
}

// The links that the cached user held are read again from their root as the server first revealed
// them, bound by their commitments: only a preimage that it withheld then, or that the cached user
// dropped for want of the chain that would confirm it, can come out otherwise. A claim that a link
// of this answer makes reads the same from the root, and the next load asks for that link again.
bool LoadUserContext::freshReadMayReveal(ChainClaim claim) const {
  if (!previous_) return false;
  const uint64_t held = previous_->GetSeqno();
  const user_sigchain::State& state = chain();
  if (claim == ChainClaim::kEmail) {
    if (state.Record().local_email_details().empty()) return false;
    const client::LocalEmailDetails& details = state.get_email_details();
    const Repeated<client::LocalSingleEmailDetails>& emails = emailClaim();
    return details.user_seqno().seqno() <= held && !emails.empty() &&
           !emails[0].has_email_details();
  }
  const client::LocalAccountMemberDetails& details = accountClaim();
  const uint64_t made_at = details.user_seqno().seqno();
  // A chain that never named an account has no preimage of one to reveal.
  return made_at != 0 && made_at <= held && !details.has_account_member_details();
}

// What an earlier load set aside for want of the address's chain, or the account's, is checked as
// if this answer had revealed it, where this load brought that chain: a read from the root would
// reveal the same, bound by its commitment. The claim is copied alone: the server may keep every
// such load from confirming it, and the user's chain is copied only for a claim that the checks
// below have confirmed.
void LoadUserContext::noteWhatAwaitsItsChain() {
  if (request_generator_.RequestedChain(ChainType::ACCOUNT) &&
      chain().account_member_details_set_aside()) {
    claimed_account_ = chain().get_account_member_details();
    user_sigchain::State::take_back(*claimed_account_);
  }
  if (request_generator_.RequestedChain(ChainType::EMAIL) && chain().primary_email_set_aside()) {
    claimed_emails_ = chain().get_email_details().emails();
    user_sigchain::State::take_back(*claimed_emails_);
  }
}

void LoadUserContext::takeBackWhatAwaitedItsChain() {
  if (claimed_account_) mutableChain().take_back_account_member_details();
  if (claimed_emails_) mutableChain().take_back_recent_email_details();
  claimed_account_.reset();
  claimed_emails_.reset();
}

const client::LocalAccountMemberDetails& LoadUserContext::accountClaim() const {
  return claimed_account_ ? *claimed_account_ : chain().get_account_member_details();
}

const Repeated<client::LocalSingleEmailDetails>& LoadUserContext::emailClaim() const {
  return claimed_emails_ ? *claimed_emails_ : chain().get_email_details().emails();
}

// A claim that the other chain contradicts refuses the answer. One that cannot be confirmed,
// because that chain was not asked for, is set aside: nothing reads it until that chain comes.
// What waited aside is weighed as the claim that it is, and taken into the user's chain only once
// every check has passed.
void LoadUserContext::performCrossChainChecks(std::shared_ptr<const Account>& account) {
  const bool fetched_account = request_generator_.RequestedChain(ChainType::ACCOUNT);
  const client::LocalAccountMemberDetails& claimed_account = accountClaim();
  if (fetched_account) {
    RefuseDisagreement(ChainClaim::kAccount, [&] {
      verify_account_membership_cross_chain(membership_state_, claimed_account);
    });
  }
  const bool account_agrees = RefuseDisagreement(ChainClaim::kAccount, [&] {
    return chain().check_account_sc(claimed_account.account_member_details().account_id().id(),
                                    account ? &account->AccountChain() : nullptr, fetched_account);
  });

  const bool fetched_email = request_generator_.RequestedChain(ChainType::EMAIL);
  const auto& claimed = emailClaim();
  // A chain that this answer brought, or started again, from a root that reveals an address other
  // than the one the user's chain names is not their address's chain, sent in its place: as a fork
  // of it, that is refused, and the user's chain read from its root would name the same address.
  if (fetched_email && email_chain_ && !email_chain_->GetChainIden().empty() && !claimed.empty() &&
      claimed[0].has_email_details() &&
      email_sigchain::EmailIden(claimed[0].email_details().email()) !=
          email_chain_->GetEmailIden()) {
    throw sigchain_utils::ForkRefused(
        ErrorCode::kGeneric,
        StrCat("the chain sent for the address of user ", uid_,
               " is that of another address: ", email_chain_->GetChainIden()),
        ExtCode::kUserLoader);
  }
  // Without an e-mail chain nothing confirms the claim, so the check is never true then.
  const bool email_confirmed =
      RefuseDisagreement(
          ChainClaim::kEmail,
          [&] { return chain().check_email_sc(claimed, emailChain(), fetched_email); }) &&
      emailChain();

  takeBackWhatAwaitedItsChain();
  if (!account_agrees) {
    mutableChain().set_aside_account_member_details();
    account.reset();
  }
  // The chain is copied only where an address is to be marked, or set aside, that is not already.
  const auto& current = chain().get_email_details().emails();
  if (email_confirmed) {
    const email_sigchain::EmailIden iden = emailChain()->GetEmailIden();
    const auto named = std::ranges::find_if(current, [&](const auto& email) {
      return email.has_email_details() &&
             email_sigchain::EmailIden(email.email_details().email()) == iden;
    });
    if (named == current.end() || !named->verified()) mutableChain().set_email_verified(iden);
  } else {
    forgetEmailChain();
    // Setting aside marks each address as not confirmed, which a record that never said so does
    // not. What this answer revealed waits aside for the address's chain, so the load that asks for
    // the address fetches that chain alone, not this one again from its root.
    if (!std::ranges::all_of(current, [](const auto& email) {
          return email.has_verified() && !email.verified() && !email.has_email_details();
        })) {
      mutableChain().set_aside_recent_email_details();
    }
  }
}

// A user without a chain is one whose chain was never seen here. For any other, an empty chain, or
// the server's word that there is none, is the chain rolled back to nothing, and no more believable
// than one rolled back to its first link: the check of an empty chain against the tail seen last
// fails.
void LoadUserContext::refuseRollbackToNothing(const ContextPtr& ctx) const {
  const user_sigchain::State nothing(uid_, isSelf());
  GCtx()->GetTailStorage()->CheckAndStoreTail(ctx, *tail_token_, nothing);
}

void LoadUserContext::storeAccount(const ContextPtr& ctx, BatchAccountProcessor& accounts,
                                   const std::shared_ptr<const Account>& account) {
  accounts.StoreAccount(ctx, account);
  noteRecorded(account->AccountChain());
}

// The server may fork the address's chain or the account's, or start either again from a root of
// its own, and so may it the user's for a load from scratch; the chains then disagree: that is the
// server's answer refused, as the stored tail shows it, and not the user's failure. So each chain
// that this load brought is held to its tail, recording nothing, before they are checked against
// each other.
void LoadUserContext::checkTailsFirst(const ContextPtr& ctx, const BatchAccountProcessor& accounts,
                                      const std::shared_ptr<const Account>& account) const {
  TailStorage& tails = *GCtx()->GetTailStorage();
  if (user_chain_) tails.CheckTail(ctx, *tail_token_, *user_chain_);
  if (account && request_generator_.RequestedChain(ChainType::ACCOUNT)) {
    accounts.CheckAccountTail(ctx, account);
  }
  if (email_chain_) tails.CheckVerifiedTail(ctx, *tail_token_, *email_chain_);
}

// The user's chain is held to its stored tail all the same while a link of it awaits the
// administrator's chain: a rollback or fork is refused as such, whatever that load would do.
void LoadUserContext::checkAndStoreTails(const ContextPtr& ctx) {
  TailStorage& tails = *GCtx()->GetTailStorage();
  if (const email_sigchain::State* email = emailChain()) {
    tails.CheckAndStoreTail(ctx, *tail_token_, *email);
    noteRecorded(*email);
  }
  if (awaitsEscrowAdminCheck()) {
    storeUnclaimedTail(ctx);
  } else {
    storeUserTail(ctx);
  }
}

void LoadUserContext::storeUnclaimedTail(const ContextPtr& ctx) {
  TailStorage& tails = *GCtx()->GetTailStorage();
  if (!unclaimed_ || unclaimed_->seqno == 0) {
    tails.CheckTail(ctx, *tail_token_, chain());
    return;
  }
  tails.CheckAndStorePrefix(ctx, *tail_token_, chain(), *unclaimed_);
  const bool noted = std::ranges::any_of(recorded_tails_, [&](const RecordedTail& tail) {
    return tail.chain == ChainType::USER && tail.seqno == unclaimed_->seqno &&
           tail.hash.hash() == unclaimed_->tail.hash();
  });
  if (!noted) {
    recorded_tails_.push_back(
        {.chain = ChainType::USER, .hash = unclaimed_->tail, .seqno = unclaimed_->seqno});
  }
}

void LoadUserContext::storeUserTail(const ContextPtr& ctx) {
  GCtx()->GetTailStorage()->CheckAndStoreTail(ctx, *tail_token_, chain());
  noteRecorded(chain());
}

// Whether a link that this load applied claims something of an escrow administrator, which the
// load compares with the administrator's chain only after the tails are checked. Only the
// signed-in user's claims are so compared; a load of anyone else records their tail as it finds it.
bool LoadUserContext::awaitsEscrowAdminCheck() const { return isSelf() && !ea_checks_.empty(); }

// A chain that passed its check has the tail recorded for it, whether this check recorded it or an
// earlier one: a load beside this one may have recorded that tail, or this load's account another
// user's load in the same batch.
void LoadUserContext::noteRecorded(const sigchain_utils::IChainState& state) {
  if (state.GetSeqno() == 0) return;
  const ChainType type = state.GetChainType();
  recorded_tails_.push_back({.chain = type,
                             .iden = type == ChainType::USER ? "" : TailStorage::StoredIden(state),
                             .hash = state.GetTailHash(),
                             .seqno = state.GetSeqno()});
}

// The answer for the account was asked from where this device held its chain, which may be further
// on than the cached user's: the server's fork of it there shows that user to be behind what this
// device recorded, and leaves them so. A user chain or an address's is asked from where the cached
// user stands, so that a fork of either shows nothing of the kind. The account is the one the load
// asked for and the one the user's chain names, where they differ.
void LoadUserContext::noteRefusedAccounts(const BatchAccountProcessor& accounts) {
  const auto note = [&](const std::string& account_id) {
    const account_sigchain::State* held = accounts.RefusedContinuing(account_id);
    if (!held) return;
    const bool noted = std::ranges::any_of(recorded_tails_, [&](const RecordedTail& tail) {
      return tail.chain == ChainType::ACCOUNT && tail.hash.hash() == held->GetTailHash().hash();
    });
    if (!noted) noteRecorded(*held);
  };
  note(account_id_);
  // Once the chain has left the load there is none to ask.
  if (user_chain_ || previous_) {
    const std::string& named = accountClaim().account_member_details().account_id().id();
    if (named != account_id_) note(named);
  }
}

std::vector<RecordedTail> LoadUserContext::TakeRecordedTails(
    const BatchAccountProcessor& accounts) {
  noteRefusedAccounts(accounts);
  return std::move(recorded_tails_);
}

// The links that claim something of an administrator await that administrator's chain, and none of
// them is recorded before it confirms them: a device that the server added may have made them, and
// the server alone may fork or withhold that chain. So whatever ends the load here, the
// administrator's load failing, a claim that their chain refutes, or one made in the name of the
// user themselves, tells nothing of the user's chain as this device verified it, and is not
// remembered as their failure (endInFailure); a load from scratch would meet the same answer.
void LoadUserContext::checkClaimsOnAdminChains(const ContextPtr& ctx, const Account* account) {
  try {
    loadEscrowAdminForUser(ctx, account);
    if (escrow_admin_) crossCheckEASignedLinks(ea_checks_, *escrow_admin_->user);
    checkCosignaturesOfOtherAdmins(ctx);
  } catch (const SigchainServerError& refusal) {
    failed_beside_chain_ = true;
    if (refusal.get_api_code() != OrvanedErrorCode::kUserHasNoSigchain) throw;
    // An administrator whom a co-signature names has no chain to find it on. That is no word of
    // this user's chain, which the caller would take for the user without one.
    OV_THROW(kGeneric, kEscrowAdminLink,
             "a link is co-signed in the name of an escrow administrator who has no chain: ",
             refusal.get_error_msg());
  } catch (...) {
    failed_beside_chain_ = true;
    throw;
  }
}

// An escrow device's link is co-signed in the name of the administrator recorded in its own entry,
// whoever the account names now, and whether or not this load may look the account's administrator
// up: a load without it, one of a user who has left the account, or one whose account names
// another administrator since, would otherwise take the co-signature of a key on nobody's chain.
// So each administrator that a co-signature names, and that the account's administrator checked
// above is not, is loaded for that check alone. So is each that an escrow device's addition names
// with no co-signature, by the tail of the administrator's chain that it claims: a device that the
// server added may have made that claim, as well as one of the user's own.
void LoadUserContext::checkCosignaturesOfOtherAdmins(const ContextPtr& ctx) {
  if (!isSelf()) return;
  const std::string checked = escrow_admin_ ? escrow_admin_->id : std::string();
  std::vector<std::string> named;
  for (const sigchain_utils::EASignatureAndTailCheck& check : ea_checks_) {
    const std::string& id = check.escrow_admin.id();
    if ((check.kid || check.tail_hash) && id != checked &&
        std::ranges::find(named, id) == named.end()) {
      named.push_back(id);
    }
  }
  for (const std::string& id : named) {
    // The user's own chain is the one being verified here: it cannot vouch for itself.
    if (id == uid_.str()) {
      OV_THROW(kInvalidSigchain, kEscrowAdminLink,
               "an escrow device's link is co-signed in the name of the user it belongs to");
    }
    const UserPtr admin = GCtx()->GetUserLoader()->LoadUser(
        ctx, MakeNamedEscrowAdminLoadArg(GCtx(), UserID(id), load_arg_, ea_checks_));
    crossCheckEASignedLinks(ea_checks_, *admin);
  }
}

void LoadUserContext::loadEscrowAdminForUser(const ContextPtr& ctx, const Account* account) {
  if (!isSelf()) return;
  if (load_arg_.GetNoMutationDuringLoad() && !load_arg_.GetEscrowForceLatest()) return;
  // A user whose chain shows them in no account has no administrator: the one recorded for the
  // account they left would hold their post-quantum keys back for good.
  const bool in_no_account = chain().get_account_member_details().has_account_member_details() &&
                             chain().get_account_id().empty();
  if (!account && !in_no_account) {
    OV_LOG_ERROR(ctx, "Account is null!");
    return;
  }

  if (account) {
    escrow_admin_ = LoadDesignatedEscrowAdmin(
        ctx, GCtx(), account->AccountChain(), uid_, load_arg_,
        WithRecordedAdminTail(ctx, GCtx(), account->AccountChain(), ea_checks_));
  }
  escrow_admin_loaded_ = true;

  client::UserEscrowAdminState record;
  if (escrow_admin_) {
    *record.mutable_escrow_admin() = GroupMemberToProto({escrow_admin_->id, escrow_admin_->type});
    record.set_escrow_admin_puk_is_pq(escrow_admin_->puk.IsPQ());
    record.set_escrow_admin_puk_generation(escrow_admin_->puk_generation);
  }
  // The chain is copied only for a record that says something else, or that says nothing yet.
  const client::UserChainState& current = chain().Record();
  if (current.has_ea() && current.ea().SerializeAsString() == record.SerializeAsString()) {
    return;
  }
  mutableChain().MutableEscrowAdminState() = std::move(record);
}

UnverifiedChains LoadUserContext::MoveToUnverifiedChains(const ContextPtr& ctx,
                                                         BatchAccountProcessor& accounts) && {
  endDeferral();
  std::shared_ptr<const Account> account;
  if (!account_id_.empty()) {
    account = accounts.FinishAccount(ctx, account_id_).GetResultOrRethrow();
    storeAccount(ctx, accounts, account);
  }
  checkAndStoreTails(ctx);
  mutableChain();
  return {std::move(user_chain_), std::move(account), accounts.CheckedAt(account_id_),
          std::move(email_chain_), membership_state_};
}

}  // namespace orvane
