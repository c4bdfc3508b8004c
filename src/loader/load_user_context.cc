// Asking for a user's chains and taking in the pages.

#include "loader/load_user_context.h"

#include "core/exceptions.h"
#include "core/user_ids.h"
#include "sigchain/chain_update.h"

namespace orvane {
namespace {

bool Claims(const sigchain_utils::EASignatureAndTailCheck& check) {
  return check.kid || check.tail_hash;
}

// Follows an update of the signed-in user's chain link by link, for the beginning of it whose
// links claim nothing of an administrator, and passes each link on to `next`.
class ClaimWatch final : public user_builder::ILinkObserver {
 public:
  ClaimWatch(user_builder::ILinkObserver* next, const user_sigchain::State& state,
             const std::vector<sigchain_utils::EASignatureAndTailCheck>& claims,
             std::optional<TailStorage::Prefix>& unclaimed)
      : next_(next), claims_(claims), unclaimed_(unclaimed) {
    if (!unclaimed_) {
      seqno_ = state.GetSeqno();
      tail_ = state.GetTailHash();
    }
  }

  // Called once the link is applied and its claim handed over.
  void ObserveLink(const ContextPtr& ctx, const v1::LinkGeneric& link,
                   const user_sigchain::State& state) override {
    if (unclaimed_ || Claims(claims_.back())) {
      Later(state);
    } else {
      seqno_ = state.GetSeqno();
      tail_ = state.GetTailHash();
    }
    if (next_) next_->ObserveLink(ctx, link, state);
  }

  // The last link that `state` applied, whose claim was never handed over, or one that claims
  // something: it and every link after it are left out.
  void Later(const user_sigchain::State& state) {
    if (!unclaimed_) unclaimed_.emplace(TailStorage::Prefix{.seqno = seqno_, .tail = tail_});
    unclaimed_->later.insert(state.GetTailHash().hash());
  }

 private:
  user_builder::ILinkObserver* const next_;
  const std::vector<sigchain_utils::EASignatureAndTailCheck>& claims_;
  std::optional<TailStorage::Prefix>& unclaimed_;
  uint64_t seqno_ = 0;
  v1::LinkHash tail_;
};

}  // namespace

LoadUserContext::LoadUserContext(const ContextPtr& ctx, GlobalContext* gctx, const LoadUserArg& arg,
                                 RequestGenerator generator, std::unique_ptr<UserLoaderTask> task,
                                 const User* previous, std::optional<WholeRead> previous_read_whole,
                                 std::string account_id)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), StrCat("UserLoader::LoadUserContext(", arg.GetUID(), ")")),
      load_arg_(arg),
      uid_(arg.GetUID()),
      request_generator_(std::move(generator)),
      task_(std::move(task)),
      tail_token_(gctx->GetTailStorage()->AcquireToken()),
      previous_(previous),
      previous_read_whole_(previous ? previous_read_whole : std::nullopt),
      user_chain_(previous ? nullptr : std::make_unique<user_sigchain::State>(uid_, isSelf())),
      set_out_account_id_(account_id),
      account_id_(std::move(account_id)),
      inbox_update_(SigchainInboxUpdate::StartInboxUpdateIfSelf(ctx, gctx, uid_)) {
  if (previous) previous_email_chain_ = previous->EmailChain();
}

// A copy of the address's whole chain, so it too is made only for a change.
email_sigchain::State& LoadUserContext::mutableEmailChain() {
  if (!email_chain_) {
    email_chain_ = *previous_email_chain_;
    if (email_checked_at_) email_chain_->SetCachedAt(*email_checked_at_);
  }
  email_checked_at_.reset();
  return *email_chain_;
}

void LoadUserContext::forgetEmailChain() {
  email_chain_.reset();
  previous_email_chain_ = nullptr;
  email_checked_at_.reset();
}

// A copy of the whole chain, so it is made only for a change: links that the server brings, or what
// a load learns beside them.
user_sigchain::State& LoadUserContext::mutableChain() {
  if (!user_chain_) {
    user_chain_ = previous_->CloneState();
    if (checked_at_) user_chain_->SetCachedAt(*checked_at_);
  }
  return *user_chain_;
}

ErrorOrResult<v1::UserRequestArg> LoadUserContext::MakeRequestArg(const ContextPtr& ctx,
                                                                  BatchAccountProcessor& accounts) {
  if (chain().GetChainIden() != uid_.str()) {
    OV_THROW(kGeneric, kNone, "programmer error: user does not match arg. (user) ",
             chain().GetChainIden(), " != (arg) ", uid_);
  }

  ChainPositions positions{.user = chain().GetSeqno()};
  if (const email_sigchain::State* email = emailChain()) {
    positions.email = {email->GetSeqno(), email->GetChainIden()};
  }
  if (!account_id_.empty() && request_generator_.RequestedChain(ChainType::ACCOUNT)) {
    const auto seqno = accounts.GetLoadedSeqno(ctx, account_id_);
    if (seqno.IsError()) return seqno.GetError();
    positions.account = {seqno.GetResult(), account_id_};
  }
  return request_generator_.MakeRequestArg(positions);
}

std::optional<LoadUserArg> LoadUserContext::GetEAPreloadArg() const {
  if (!isSelf() || IsEscrowAdminUID(uid_)) return std::nullopt;
  if (load_arg_.GetNoMutationDuringLoad() || load_arg_.GetEscrowForceLatest()) return std::nullopt;
  const User* cached = task_->CachedUser();
  if (!cached) return std::nullopt;

  const GroupMember admin = GroupMemberFromProto(cached->AccountChain().get_escrow_admin());
  if (admin.id.empty() || admin.type != GroupMemberType::USER || admin.id == uid_.str()) {
    return std::nullopt;
  }
  return MakeEscrowAdminLoadArg(GCtx(), cached->AccountChain(), load_arg_, {});
}

bool LoadUserContext::ApplyUpdate(const ContextPtr& ctx, const v1::SigchainBatchResponse& page) {
  bool changed = applyUserChain(ctx, page.user_chain());
  if (request_generator_.RequestedChain(ChainType::EMAIL)) changed |= applyEmailChain(page);
  // Naming an account brings no link of it: a server could name another on every page.
  learnAccountID(page);
  if (!page.membership_chain().empty()) locateMembership(page.membership_chain());
  key_material_.Collect(page);
  return changed;
}

bool LoadUserContext::applyUserChain(const ContextPtr& ctx, const FetchedLinks& links) {
  // No new link: all that applying them would do is note the time of the check.
  if (chainUnchanged() && sigchain_utils::StepsOverAll(links, chain().GetSeqno())) {
    checked_at_ = ToUnixNanos(GetClock()->UTCnow());
    return false;
  }
  user_sigchain::State& state = mutableChain();
  if (!deferred_record_) deferred_record_.emplace(state);
  const uint64_t before = state.GetSeqno();
  user_builder::UpdateResult update;
  const auto take_claims = [&] {
    for (auto& check : update.escrow_admin_checks) {
      if (Claims(check)) ea_checks_.push_back(std::move(check));
    }
  };
  user_builder::ILinkObserver* const inbox = inbox_update_ ? &*inbox_update_ : nullptr;
  // Only the signed-in user's claims wait for the administrator's chain.
  std::optional<ClaimWatch> watch;
  if (isSelf()) watch.emplace(inbox, state, update.escrow_admin_checks, unclaimed_);
  try {
    user_builder::Builder::VerifyAndApplyChainUpdateInto(ctx, *GetClock(), state, links,
                                                         watch ? &*watch : inbox, update);
  } catch (...) {
    // The links applied before the refused one keep what they claim of an administrator, as
    // those of a page that passed do. Only a link that was recorded and then failed has no claim
    // to hand over.
    if (state.GetSeqno() - before != update.escrow_admin_checks.size()) {
      claims_cut_short_ = true;
      if (watch) watch->Later(state);
    }
    take_claims();
    user_chain_failed_ = true;
    throw;
  }
  take_claims();
  return update.advanced;
}

bool LoadUserContext::applyEmailChain(const v1::SigchainBatchResponse& page) {
  if (!emailChain() && !page.email_chain().empty()) {
    email_chain_ = email_sigchain::State::EmptyWithEmailAddress(page.email_iden().email());
  }
  const email_sigchain::State* chain = emailChain();
  if (!chain || chain->GetChainIden().empty()) return false;
  // No new link: all that applying them would do is note the time of the check.
  if (!email_chain_ && sigchain_utils::BringsNothingNew(*chain, page.email_chain())) {
    email_checked_at_ = ToUnixNanos(GetClock()->UTCnow());
    return false;
  }
  email_sigchain::State& state = mutableEmailChain();
  const uint64_t old_seqno = state.GetSeqno();
  const v1::LinkHash old_tail = state.GetTailHash();
  bool grew = false;
  try {
    grew =
        email_builder::Builder::VerifyAndApplyChainUpdate(*GetClock(), state, page.email_chain());
  } catch (...) {
    email_chain_failed_ = true;
    throw;
  }
  const bool restarted = old_seqno != 0 && !state.HasSeenLink(old_tail);
  return email_reach_.Advanced(restarted, grew, state.GetSeqno());
}

void LoadUserContext::AddAccountsAsked(const v1::SigchainBatchResult* answer,
                                       std::unordered_set<std::string>& asked,
                                       std::unordered_set<std::string>& counted) const {
  if (!request_generator_.RequestedChain(ChainType::ACCOUNT)) return;
  if (!account_id_.empty()) asked.insert(account_id_);
  // One that the server named, where the load had none, only until the user's chain starts: from
  // then on their chain names their account.
  const bool chain_started = (user_chain_ || previous_) && chain().GetSeqno() != 0;
  if (!set_out_account_id_.empty() && (!set_out_named_by_server_ || !chain_started)) {
    counted.insert(set_out_account_id_);
  }
  if (answer && answer->response().has_account_iden()) {
    asked.insert(answer->response().account_iden().id());
  }
  if (user_chain_ || previous_) {
    if (const std::string& named = chain().get_account_id(); !named.empty()) counted.insert(named);
  }
}

bool LoadUserContext::EndsOnFailedAccount(const BatchAccountProcessor& accounts) const {
  if (!request_generator_.RequestedChain(ChainType::ACCOUNT)) return false;
  // The next request asks for that account; or the user's own chain names it, and the load
  // finishes with it. A failure of the latter from an earlier page counted then.
  if (!account_id_.empty() && accounts.Failed(account_id_)) return true;
  if (!user_chain_ && !previous_) return false;
  const std::string& named = chain().get_account_id();
  return !named.empty() && accounts.Failed(named, /*last=*/true);
}

// The server's word only decides what is fetched. The account that the user ends up with is the one
// that their own chain names.
void LoadUserContext::learnAccountID(const v1::SigchainBatchResponse& page) {
  if (!page.has_account_iden() && chain().GetSeqno() == 0) return;
  account_id_ = page.has_account_iden() ? page.account_iden().id() : chain().get_account_id();
  // A load that set out with no account guesses the first that is named for the user.
  if (set_out_account_id_.empty() && !account_id_.empty()) {
    set_out_account_id_ = account_id_;
    set_out_named_by_server_ = true;
  }
}

// A membership that does not locate the user is noted as such, not thrown: it is an answer at odds
// with the user's chain, which the finish refuses once each chain is held to its stored tail, as it
// does any other disagreement. So is a link that does not hold together (a preimage of the user
// that none of its commitments matches, a body that is not the hash of its inner link, an inner
// link that does not parse): the server makes membership links, unsigned, and such a link tells no
// more of the user than one that adds someone else.
void LoadUserContext::locateMembership(const FetchedLinks& links) {
  if (account_id_.empty()) {
    const bool has_details = chain().get_account_member_details().has_account_member_details();
    membership_state_ = user_sigchain::MembershipStateForUser{
        .not_located =
            StrCat("ApplyUpdate: Unexpected membership chain when we don't know of an account for "
                   "this user (user seqno",
                   chain().GetSeqno(), ", has_account_member_details: ", has_details ? 1 : 0)};
    return;
  }
  try {
    membership_state_ = user_sigchain::locate_user_in_membership_chain(account_id_, links, uid_);
  } catch (const ClientException& odd) {
    membership_state_ = {.account_id = account_id_, .not_located = odd.get_error_msg()};
  } catch (const ProtobufParseException& odd) {
    membership_state_ = {.account_id = account_id_, .not_located = odd.get_error_msg()};
  }
}

}  // namespace orvane
