// Looking up the administrator whom an account has designated to hold its users' keys in escrow.

#pragma once

#include <optional>
#include <vector>

#include "core/context.h"
#include "keys/puk_public_half.h"
#include "orvane/identity.h"
#include "sigchain/account_chain.h"
#include "sigchain/link_signatures.h"
#include "storage/user_loader.h"

namespace orvane {

class GlobalContext;

struct EscrowAdminInfo : BasicEscrowAdminInfo {
  PUKPublicHalf puk;  // The administrator's latest.
  UserPtr user;
};

// What links of a user's chain claim about escrow administrators' chains.
using EscrowAdminChecks = std::vector<sigchain_utils::EASignatureAndTailCheck>;

// The request for `admin`, an administrator whom links of a user's chain name, on behalf of the
// load `user_arg`. It asks for the keys and links of that administrator to which `checks` refer.
LoadUserArg MakeNamedEscrowAdminLoadArg(const GlobalContext* gctx, const UserID& admin,
                                        const LoadUserArg& user_arg,
                                        const EscrowAdminChecks& checks);

// The request for the administrator that `account` names, on behalf of the load `user_arg`. It asks
// for the keys and links of that administrator to which `checks` refer.
LoadUserArg MakeEscrowAdminLoadArg(const GlobalContext* gctx,
                                   const account_sigchain::State& account,
                                   const LoadUserArg& user_arg, const EscrowAdminChecks& checks);

// Loads the administrator for `uid`, a member of `account`. There is none if the account names
// nobody, if `uid` is an administrator, or if the one named is outside the account, not in lockdown
// mode or without a device. Throws if the load fails, or the account names anything but a user.
std::optional<EscrowAdminInfo> LoadDesignatedEscrowAdmin(
    const ContextPtr& ctx, const GlobalContext* gctx, const account_sigchain::State& account,
    const UserID& uid, const LoadUserArg& user_arg, const EscrowAdminChecks& checks = {});

}  // namespace orvane
