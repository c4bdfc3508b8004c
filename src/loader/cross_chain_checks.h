// Facts that two chains record, compared. Each chain has been verified on its own before.

#pragma once

#include <optional>
#include <vector>

#include "sigchain/membership_chain.h"
#include "sigchain/user_state.h"

namespace orvane {

class User;

// Throws unless the user's chain and the account's membership chain point at each other, or the
// user has no account and there is no membership.
void verify_account_membership_cross_chain(
    const std::optional<user_sigchain::MembershipStateForUser>& membership,
    const user_sigchain::State& user);
// The same for the user chain's account member details as given.
void verify_account_membership_cross_chain(
    const std::optional<user_sigchain::MembershipStateForUser>& membership,
    const client::LocalAccountMemberDetails& local);

// Throws unless `admin` has had every key and every link that the checks attribute to them. Checks
// that name another administrator are passed over.
void crossCheckEASignedLinks(const std::vector<sigchain_utils::EASignatureAndTailCheck>& checks,
                             const User& admin);

}  // namespace orvane
