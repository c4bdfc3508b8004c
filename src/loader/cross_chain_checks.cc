#include "loader/cross_chain_checks.h"

#include <utility>

#include "core/exceptions.h"
#include "user/user.h"

namespace orvane {
namespace {

// Declared not to return, so that what each refusal rules out is known after it.
template <typename... Pieces>
[[noreturn]] void refuse(const Pieces&... pieces) {
  OV_THROW_AS("verify_account_membership_cross_chain", kGeneric, kUserLoader, pieces...);
}

}  // namespace

void verify_account_membership_cross_chain(
    const std::optional<user_sigchain::MembershipStateForUser>& membership,
    const user_sigchain::State& user) {
  const client::LocalAccountMemberDetails& local = user.get_account_member_details();
  const v1::AccountMemberDetails& claim = local.account_member_details();
  const std::string& account_id = claim.account_id().id();

  if (account_id.empty()) {
    if (!membership) return;
    refuse(local.has_account_member_details()
               ? "User sigchain claims the user is not in an account but still got membership "
                 "chain from the server"
               : "unexpected account membership chain when account membership details in user "
                 "chain are not available");
  }
  if (!membership) refuse("Missing membership chain info for account ", account_id);
  if (!membership->Located()) refuse(membership->not_located);
  if (membership->account_id != account_id) {
    refuse("Account ID on user sigchain (", account_id,
           ") does not match the account ID we stored with the membership info (",
           membership->account_id, ")");
  }
  if (membership->user_sigchain_seqno != local.user_seqno().seqno()) {
    refuse("invalid account membership on user chain seqno: membership chain claims seqno: ",
           membership->user_sigchain_seqno,
           ", actual user chain seqno: ", local.user_seqno().seqno());
  }
  if (membership->membership_link_seqno != claim.account_member_sigchain_seqno().seqno()) {
    refuse("invalid membership chain link seqno: user chain claims seqno: ",
           claim.account_member_sigchain_seqno().seqno(),
           ", actual seqno: ", membership->membership_link_seqno);
  }
  if (std::cmp_not_equal(membership->addition_index, claim.addition_index())) {
    refuse("invalid addition index in membership chain link: user chain claims: ",
           claim.addition_index(), ", actual index: ", membership->addition_index);
  }
}

void crossCheckEASignedLinks(const std::vector<sigchain_utils::EASignatureAndTailCheck>& checks,
                             const User& admin) {
  const UserID admin_id = admin.GetUserID();
  for (const auto& check : checks) {
    if (check.escrow_admin.id() != admin_id.str()) continue;
    if (check.kid) {
      const User::Device& cosigner =
          admin.find_device_by_signing_kid(*check.kid, user_sigchain::ShouldAllowRevoked::kYes,
                                           user_sigchain::ShouldAllowRotated::kYes);
      // Anyone may add a device to the administrator's chain, the server too. In lockdown such a
      // device speaks for the administrator only once one of theirs has approved it.
      if (admin.IsLockdownEnabled() && !admin.IsLockdownApproved(cosigner)) {
        OV_THROW(kInvalidSigchain, kEscrowAdminLink,
                 "co-signed by a device that the escrow administrator has not approved");
      }
    }
    if (check.tail_hash && !admin.IsAncestor(*check.tail_hash)) {
      OV_THROW(kInvalidSigchain, kEscrowAdminLink, "tail not an ancestor of current ea");
    }
  }
}

}  // namespace orvane
