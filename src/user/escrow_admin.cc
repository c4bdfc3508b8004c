#include "user/escrow_admin.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/user_ids.h"
#include "net/orvaned_client.h"
#include "sigchain/access_token.h"
#include "user/user.h"
#include "user/user_fingerprint.h"

namespace orvane {
namespace {

// An administrator who has not set up a device yet has no device that could hold a key in escrow,
// as one whose devices are all revoked has none: nullopt, for no administrator. Only the server's
// word that the chain does not exist is taken for that. A chain that this device has seen before
// is not taken back by it: the stored tail refuses the answer with another error, which fails the
// lookup as every other failure of the load does.
std::optional<UserPtr> LoadAdminWithChain(const ContextPtr& ctx, const GlobalContext* gctx,
                                          const LoadUserArg& arg) {
  try {
    return gctx->GetUserLoader()->LoadUser(ctx, arg);
  } catch (const SigchainServerError& refusal) {
    if (refusal.get_api_code() != OrvanedErrorCode::kUserHasNoSigchain) throw;
    return std::nullopt;
  }
}

}  // namespace

LoadUserArg MakeNamedEscrowAdminLoadArg(const GlobalContext* gctx, const UserID& admin,
                                        const LoadUserArg& user_arg,
                                        const EscrowAdminChecks& checks) {
  // The load that needs the administrator may be holding cache entries: it must not wait for more.
  LoadUserArg arg = LoadUserArg(admin).SetAllowNonExclusiveLock(true).SetSigchainToken(
      sigchain_utils::make_sigchain_token(v1::SigchainToken::WAK,
                                          gctx->GetOVClient()->GetAccessToken()));
  for (const sigchain_utils::EASignatureAndTailCheck& check : checks) {
    if (check.escrow_admin.id() != admin.str()) continue;
    if (check.kid) {
      arg.AddNeedSigningKID(*check.kid);
      // The generation dates the co-signature, so the chain must reach it, as it must the tail.
      arg.SetNeedKeyGeneration(std::max(arg.NeedKeyGeneration(), check.after_generation));
    }
    if (check.tail_hash) arg.AddNeedTail(*check.tail_hash);
  }
  if (user_arg.GetEscrowForceLatest()) arg.SetForceLatest();
  return arg;
}

LoadUserArg MakeEscrowAdminLoadArg(const GlobalContext* gctx,
                                   const account_sigchain::State& account,
                                   const LoadUserArg& user_arg, const EscrowAdminChecks& checks) {
  LoadUserArg arg =
      MakeNamedEscrowAdminLoadArg(gctx, UserID(account.get_escrow_admin().id()), user_arg, checks);
  arg.SetNeedAccount(true)
      .SetNeedFingerprint(user_arg.NeedFingerprint())
      .AddNeedPQKeyType(v1::PUK_PQ_ENCRYPTION)
      .SetAccountIDHint(account.GetChainIden());
  return arg;
}

std::optional<EscrowAdminInfo> LoadDesignatedEscrowAdmin(
    const ContextPtr& ctx, const GlobalContext* gctx, const account_sigchain::State& account,
    const UserID& uid, const LoadUserArg& user_arg, const EscrowAdminChecks& checks) {
  const GroupMember member = GroupMemberFromProto(account.get_escrow_admin());
  if (member.id.empty()) return std::nullopt;
  if (member.type != GroupMemberType::USER) {
    OV_THROW(kUpgradeRequired, kUserLoader, "Non-user escrow admin not supported");
  }
  if (member.id == uid.str() || IsEscrowAdminUID(uid)) return std::nullopt;

  const LoadUserArg arg = MakeEscrowAdminLoadArg(gctx, account, user_arg, checks);
  const std::optional<UserPtr> loaded = LoadAdminWithChain(ctx, gctx, arg);
  if (!loaded) return std::nullopt;
  const UserPtr& admin = *loaded;
  // An account that the administrator's chain, as the server answered it, keeps hidden is not
  // another account: taken for "no administrator", it would have the user's device revoke the
  // escrow device that the user consented to, or start a chain with keys the administrator cannot
  // hold. The lookup fails, as it does for an administrator's chain that is refused.
  if (!admin->KnownAccountID()) {
    OV_THROW(kGeneric, kUserLoader, "the chain of escrow administrator ", member.id,
             " as the server answered it hides their account");
  }
  if (admin->GetAccountID() != account.GetChainIden()) return std::nullopt;
  const std::optional<uint32_t> lockdown_generation =
      admin->GetEarliestAccessiblePUKInLockdownMode();
  std::optional<PUKPublicHalf> latest = admin->GetLatestPUKPublicHalf(/*allow_stranded=*/false);
  if (!lockdown_generation || !latest) return std::nullopt;

  BasicEscrowAdminInfo info;
  info.id = member.id;
  info.type = member.type;
  info.puk_generation = latest->Generation();
  info.lockdown_generation = *lockdown_generation;
  if (arg.NeedFingerprint()) info.fingerprint = LoadUserSigchainFingerprint(ctx, *admin);
  return EscrowAdminInfo{std::move(info), std::move(*latest), admin};
}

}  // namespace orvane
