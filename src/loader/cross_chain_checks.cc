#include "loader/cross_chain_checks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/exceptions.h"
#include "sigchain/link_types.h"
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
  verify_account_membership_cross_chain(membership, user.get_account_member_details());
}

void verify_account_membership_cross_chain(
    const std::optional<user_sigchain::MembershipStateForUser>& membership,
    const client::LocalAccountMemberDetails& local) {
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

namespace {

// The seqno on the administrator's chain of the latest link that the claimed link was made after:
// the tail that it names, or that the escrow device's key was last given under, or the link that
// made the newest generation that either names. None where the administrator's record dates none.
std::optional<uint64_t> madeAfter(const sigchain_utils::EASignatureAndTailCheck& check,
                                  const User& admin) {
  std::optional<uint64_t> latest = admin.GetPUKSeqno(check.after_generation);
  for (const std::optional<v1::LinkHash>* tail : {&check.tail_hash, &check.after_tail}) {
    if (!*tail) continue;
    if (const std::optional<uint64_t> seqno = admin.SeqnoOfLink(**tail)) {
      latest = std::max(latest.value_or(0), *seqno);
    }
  }
  return latest;
}

// Whether lockdown let `cosigner` speak for the administrator at some point where the link may
// have been made: from the latest link that it came after, `after`, or that added the co-signer,
// until the key was retired. A key that the administrator took in only later, and still before it
// was retired, is theirs as much as one that they had taken in already. A record that keeps no
// lockdown history can judge only by lockdown as it is now.
bool lockdownAdmitted(const User& admin, const User::Device& cosigner,
                      std::optional<uint64_t> after, std::optional<uint64_t> retired) {
  const uint64_t from = std::max(after.value_or(0), cosigner.seqno().seqno());
  if (const std::optional<bool> admitted = admin.LockdownAdmittedBetween(cosigner, from, retired)) {
    return *admitted;
  }
  return !admin.IsLockdownEnabled() || admin.IsLockdownApproved(cosigner);
}

}  // namespace

void crossCheckEASignedLinks(const std::vector<sigchain_utils::EASignatureAndTailCheck>& checks,
                             const User& admin) {
  const UserID admin_id = admin.GetUserID();
  for (const auto& check : checks) {
    if (check.escrow_admin.id() != admin_id.str()) continue;
    const std::optional<uint64_t> after = madeAfter(check, admin);
    const User::Device* cosigner = nullptr;
    std::optional<uint64_t> retired;
    if (check.kid) {
      cosigner =
          &admin.find_device_by_signing_kid(*check.kid, user_sigchain::ShouldAllowRevoked::kYes,
                                            user_sigchain::ShouldAllowRotated::kYes);
      // An escrow device's key is held by the administrator of whoever's chain it is on: on the
      // administrator's own chain, that is someone else, who speaks for the administrator no more
      // than the server does.
      if (sigchain_utils::to_device_type(cosigner->device_type()) == DeviceType::ESCROW_DEVICE) {
        OV_THROW(kInvalidSigchain, kEscrowAdminLink,
                 "co-signed by an escrow device on the escrow administrator's chain, whose key "
                 "another holds");
      }
      retired = admin.SigningKeyRetiredAt(*cosigner, *check.kid);
      // Anyone may add a device to the administrator's chain, the server too. In lockdown such a
      // device speaks for the administrator only once one of theirs has approved it, and only as
      // lockdown stood where the link was made: once the administrator has revoked it and left
      // lockdown, what it co-signed before is still nobody's.
      if (!lockdownAdmitted(admin, *cosigner, after, retired)) {
        OV_THROW(kInvalidSigchain, kEscrowAdminLink,
                 "co-signed by a device that the escrow administrator has not approved");
      }
    }
    if (check.tail_hash && !admin.IsAncestor(*check.tail_hash)) {
      OV_THROW(kInvalidSigchain, kEscrowAdminLink, "tail not an ancestor of current ea");
    }
    if (!cosigner || !check.kid) continue;
    // A key that the administrator retired, revoking its device or rotating it away, may still be
    // held by whoever held that device: a link made after that co-signs for nobody. One retired
    // later co-signed while it was the administrator's, and history made so stays good.
    if (retired && after && *retired <= *after) {
      OV_THROW(kInvalidSigchain, kEscrowAdminLink,
               "co-signed by a key that the escrow administrator retired at link ", *retired,
               ", at or before link ", *after, " of theirs, which the link came after");
    }
  }
}

}  // namespace orvane
