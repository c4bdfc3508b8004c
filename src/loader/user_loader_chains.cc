// The operations that read a user's chains past the cache, because there is no User to be had.

#include <gsl/util>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "keys/backup_key.h"
#include "loader/chain_fetch.h"
#include "loader/cross_chain_checks.h"
#include "loader/load_user_context.h"
#include "loader/request_generator.h"
#include "loader/user_cache_entry.h"
#include "loader/user_loader.h"
#include "net/orvaned_client.h"
#include "sigchain/access_token.h"
#include "sigchain/outer_link.h"
#include "user/post_link.h"

namespace orvane {
namespace {

// Fetches and verifies the chains that `arg` asks for, the user's own from its first link. Leaves
// in `recorded` the tails that it recorded, whether it returns or throws (then with the user's
// chain as far as it verified it), and the account's that this device held where the answer for
// the account was refused.
UnverifiedChains loadChains(const ContextPtr& ctx, GlobalContext* gctx, const LoadUserArg& arg,
                            std::vector<RecordedTail>& recorded) {
  const UserID uid = arg.GetUID();
  LoadUserContext load(ctx, gctx, arg, RequestGenerator(gctx, arg, {}), /*task=*/nullptr,
                       /*previous=*/nullptr, /*previous_read_whole=*/std::nullopt,
                       arg.AccountIDHint());
  BatchAccountProcessor accounts(gctx, /*from_scratch=*/false);
  const auto note_recorded = gsl::finally([&] { recorded = load.TakeRecordedTails(accounts); });

  try {
    for (bool more = true; more;) {
      UserRequests requests;
      requests[uid.str()] = load.MakeRequestArg(ctx, accounts).GetResultOrRethrow();
      const auto answer =
          fetchBatch(ctx, gctx, std::move(requests), AccountChains::kOncePerAccount);
      const auto found = answer.results().find(uid.str());
      const bool answered = found != answer.results().end();
      // The account's answer is taken in even where the user's is missing, as a batch does: a
      // fork of it is refused, and leaves the cached user behind what this device held.
      std::unordered_set<std::string> asked;
      std::unordered_set<std::string> counted;
      load.AddAccountsAsked(answered ? &found->second : nullptr, asked, counted);
      bool progress = accounts.ApplyBatchUpdate(ctx, answer.account_results(), asked, counted);
      if (!answered) {
        OV_THROW(kGeneric, kUserLoader, "Server response is missing a response for user ", uid);
      }
      if (const auto error = BatchResultToError(uid, found->second)) RethrowErrorDesc(*error);

      progress |= load.ApplyUpdate(ctx, found->second.response());
      // The next request ends the read on a failed account that the page left it asking for.
      progress |= load.EndsOnFailedAccount(accounts);
      more = found->second.response().more();
      if (more && !progress) ThrowNoProgress(__func__);
    }
    return std::move(load).MoveToUnverifiedChains(ctx, accounts);
  } catch (...) {
    // The user's chain as far as the read verified it stands, as it does where a load fails.
    load.EndWithoutAnswer(ctx, accounts);
    throw;
  }
}

// A root link has to agree with what the address's and the account's chains already record.

std::vector<NormalEmailDetails> RootEmailDetails(const UnverifiedChains& chains) {
  const auto& email = chains.email_chain;
  if (!email || email->GetSeqno() == 0) return {};
  if (email->GetChainIden().empty()) {
    OV_THROW_AS("ProvisionRoot", kInvalidSigchain, kNone,
                "After consuming email chain from server (up to seqno ", email->GetSeqno(),
                "), didn't get email preimage");
  }
  return {NormalEmailDetails(email->GetChainIden(), email->GetSeqno())};
}

v1::AccountMemberDetails RootAccountDetails(const UnverifiedChains& chains) {
  if (!chains.account) return {};
  const std::string account_id = chains.account->GetAccountID();
  if (account_id.empty()) {
    OV_THROW_AS("ProvisionRoot", kInvalidSigchain, kNone,
                "After consuming account chain from server (up to seqno ",
                chains.account->AccountChain().GetSeqno(), "), didn't get account id preimage");
  }
  const auto& membership = chains.membership_state;
  if (membership && !membership->Located()) {
    OV_THROW_AS("ProvisionRoot", kGeneric, kNone, "The membership link sent for account ",
                account_id, " does not add the user: ", membership->not_located);
  }
  if (!membership || membership->account_id != account_id) {
    OV_THROW_AS("ProvisionRoot", kGeneric, kNone, "The server sent an account chain for account ",
                account_id, " but didn't send a membership link");
  }

  v1::AccountMemberDetails details;
  details.mutable_account_id()->set_id(account_id);
  details.mutable_account_member_sigchain_seqno()->set_seqno(membership->membership_link_seqno);
  details.set_addition_index(static_cast<int64_t>(membership->addition_index));
  return details;
}

// Post-quantum keys cannot be put in escrow with an administrator who has only classical ones.
bool EscrowAllowsPQ(const ContextPtr& ctx, GlobalContext* gctx, const UnverifiedChains& chains) {
  if (!chains.account) return true;
  const UserID uid = gctx->GetUID();
  const LoadUserArg arg = LoadUserArg(uid).SetEscrowForceLatest(true).SetSigchainToken(
      sigchain_utils::make_sigchain_token(v1::SigchainToken::WAK,
                                          gctx->GetOVClient()->GetAccessToken()));
  const auto admin = LoadDesignatedEscrowAdmin(ctx, gctx, chains.account->AccountChain(), uid, arg);
  return !admin || admin->puk.IsPQ();
}

void ProvisionRoot(const ContextPtr& ctx, GlobalContext* gctx, const DeviceInfo& device,
                   std::vector<RecordedTail>& recorded) {
  const UserID uid = gctx->GetUID();
  const auto chains =
      loadChains(ctx, gctx, LoadUserArg(uid).SetNeedAllChainsAndPreimages(), recorded);
  if (chains.user_chain->GetSeqno() != 0) {
    OV_THROW(kAlreadyProvisioned, kNone, "Got pre-existing nonempty user chain from server");
  }

  const auto emails = RootEmailDetails(chains);
  const auto account = RootAccountDetails(chains);
  const bool pq = EscrowAllowsPQ(ctx, gctx, chains) && ctx->GetDeviceKey().HasPQ();
  // A root is never taken back, so what it claims of the address and the account is held first to
  // the checks that every load of the user applies to those chains: a chain that the server cut
  // short, or that names another user or cloud, fails the start here rather than every load after.
  const auto confirm = [&](const user_sigchain::State& root) {
    verify_account_membership_cross_chain(chains.membership_state, root);
    root.check_account_sc(chains.account ? &chains.account->AccountChain() : nullptr,
                          /*strict=*/true);
    root.check_email_sc(chains.email_chain ? &*chains.email_chain : nullptr, /*strict=*/true);
  };
  const User newcomer(gctx, std::make_unique<user_sigchain::State>(uid, /*is_self=*/true));
  newcomer.PostRoot(ctx, device, emails, account, pq, confirm);
}

bool maybeProvisionRoot(const ContextPtr& ctx, GlobalContext* gctx, const DeviceInfo& device,
                        std::vector<RecordedTail>& recorded) {
  try {
    ProvisionRoot(ctx, gctx, device, recorded);
    return true;
  } catch (const ClientException& refusal) {
    if (refusal.get_error_code() == ErrorCode::kAlreadyProvisioned) return false;
    throw;
  }
}

// `user` with the seeds that were boxed for the device that has `key`.
User AsSeenBy(const ContextPtr& ctx, const User& user, const DeviceKey& key) {
  const UserPages fetched = GetAllPagesForUser(ctx, user.GCtx(), user.GetUserID(), user.GetSeqno(),
                                               key.PublicSigningKey());
  if (fetched.last_user_seqno != user.GetSeqno()) {
    OV_THROW_AS("ReviewFromBackupKey", kSigchainChangedSinceReview, kNone,
                "seqno of sigchain fetched from backup key doesn't match");
  }
  // Only the boxes are taken from these pages, and each seed must fit the verified chain.
  auto state = user.CloneState();
  for (const auto& page : fetched.pages) {
    try_add_puk_seeds(ctx, user.GCtx(), {key}, *state, page.puk_seeds());
  }
  return User(user.GCtx(), std::move(state));
}

}  // namespace

template <typename Read>
auto UserLoader::readChainsPastTheCache(const ContextPtr& ctx, const UserID& uid, Read read) {
  std::vector<RecordedTail> recorded;
  const auto leave_behind = [&](const TailRefused* refused) {
    if (recorded.empty() && !refused) return;
    const std::shared_ptr<UserCacheEntry> entry = findOrReadEntry(ctx, uid);
    for (const RecordedTail& tail : recorded) entry->MarkBehind(tail);
    if (refused) {
      entry->MarkBehind(
          {.chain = refused->Type(), .iden = refused->Iden(), .hash = refused->Tail()});
    }
  };
  auto result = [&] {
    try {
      return read(recorded);
    } catch (const TailRefused& refused) {
      leave_behind(&refused);
      throw;
    } catch (...) {
      leave_behind(nullptr);
      throw;
    }
  }();
  leave_behind(nullptr);
  return result;
}

account_sigchain::State UserLoader::LoadAccountChain(const ContextPtr& ctx,
                                                     const std::string& account_id,
                                                     const UserID& uid, bool force_latest) {
  LoadUserArg arg = LoadUserArg(uid).SetNeedAccount(true).SetAccountIDHint(account_id);
  if (force_latest) arg.SetForceLatest();

  const UnverifiedChains chains = readChainsPastTheCache(
      ctx, uid,
      [&](std::vector<RecordedTail>& recorded) { return loadChains(ctx, GCtx(), arg, recorded); });
  const std::shared_ptr<const Account>& account = chains.account;
  if (!account) {
    OV_THROW(kGeneric, kProgrammingError,
             "Programmer error: missing account in response for LoadAccountChain");
  }
  if (!account_id.empty() && account->GetAccountID() != account_id) {
    OV_THROW(kGeneric, kUserLoader, "asked for account ", account_id, " but the server sent ",
             account->GetAccountID());
  }
  // A load beside this one may have verified the account further on after this one asked: the
  // caller is served that, and not the older copy that the server's answer continued.
  if (const auto known =
          GCtx()->GetAccountLoader()->GetAccountFromCache(ctx, account->GetAccountID());
      known && known->AccountChain().GetSeqno() > account->AccountChain().GetSeqno() &&
      known->AccountChain().HasSeenLink(account->AccountChain().GetTailHash())) {
    return known->AccountChain();
  }
  account_sigchain::State state = account->AccountChain();
  if (chains.account_checked_at) state.SetCachedAt(*chains.account_checked_at);
  return state;
}

bool UserLoader::MaybeProvisionRootWithRetry(const ContextPtr& ctx, const DeviceInfo& device) {
  bool posted = false;
  sigchain_utils::PostLinkWithRetry(
      GCtx(), ctx, "MaybeProvisionRoot",
      [&](const ContextPtr& attempt) {
        posted = readChainsPastTheCache(
            attempt, GCtx()->GetUID(), [&](std::vector<RecordedTail>& recorded) {
              return maybeProvisionRoot(attempt, GCtx(), device, recorded);
            });
      },
      [](const ContextPtr&) {});
  return posted;
}

bool UserLoader::HoldsSignedHeader(const ContextPtr& ctx, const User& user,
                                   const v1::OuterLink& header) {
  const uint64_t seqno = header.seqno().seqno();
  if (seqno == 0 || seqno > user.GetSeqno()) return false;
  const UserID& uid = user.GetUserID();
  // One page from the link before, of which only the first link is looked at: what the server
  // puts there is the only candidate, so that it chooses no cost.
  const RequestGenerator generator(GCtx(), LoadUserArg(uid), {});
  UserRequests requests;
  requests[uid.str()] = generator.MakeRequestArg({.user = seqno - 1});
  v1::GetSigchainBatchResponse answer =
      fetchBatch(ctx, GCtx(), std::move(requests), AccountChains::kOncePerAccount);
  const auto found = answer.results().find(uid.str());
  if (found == answer.results().end() || BatchResultToError(uid, found->second)) return false;
  const auto& links = found->second.response().user_chain();
  if (links.empty() || !links[0].has_link_signatures()) return false;
  return user.IsAncestor(sigchain_utils::get_link_hash(header, &links[0].link_signatures()));
}

void UserLoader::ReviewFromBackupKey(const ContextPtr& ctx, const User& user,
                                     const std::string& backup_key,
                                     const std::vector<OVDeviceID>& to_revoke) {
  const UserID uid = user.GetUserID();
  const User::Device& device =
      user.FindBackupKeyDevice(BackupKeyData::ParseSigningKID(backup_key, uid, user.GetCloudID()));
  const DeviceKey key =
      BackupKeyData::Parse(backup_key, uid, user.GetCloudID(), user_sigchain::is_pqc_device(device))
          .device_key;

  const User reviewer = AsSeenBy(ctx, user, key);
  const OVDeviceID id = FromProto(device.device_id());
  // A device that is revoked already, by whomever, is done with.
  const std::vector<OVDeviceID> pending = user.WithoutRevoked(to_revoke);
  if (!reviewer.IsStable(id) || to_revoke.empty()) {
    reviewer.PostDeviceApproveFromKey(ctx, id, key, pending);
  } else if (!pending.empty()) {
    reviewer.PostDeviceRevokeFromDevice(ctx, id, key, pending);
  }
}

}  // namespace orvane
