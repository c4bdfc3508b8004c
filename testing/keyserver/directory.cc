// Users, their tokens, addresses and accounts, and the links that the server writes about them.

#include "testing/keyserver/records.h"
#include "testing/support/onlooker.h"

namespace orvane::test {
namespace {

// The only link of a domain's chain that names an account follows its root.
constexpr uint64_t kDomainAssignmentSeqno = 2;

}  // namespace

std::string KeyServer::AddUser(const UserSpec& user) {
  // SetEmail, SetAccount and IssueToken take the lock again while it is held here, so it has to be
  // re-entrant.
  const auto held = lock();
  const auto [added, is_new] = records_->users.try_emplace(user.uid, user.uid);
  if (!is_new) throw std::invalid_argument("the key server has this user already");

  UserSpec& profile = added->second.profile = user;
  // Address and account are blanked in the stored profile, because the setters below return early
  // when nothing changes. Left in place, they would be in the profile without any link in the
  // chains to record them.
  profile.email.clear();
  profile.account_id.clear();
  SetEmail(user.uid, user.email);
  SetAccount(user.uid, user.account_id);
  return IssueToken(user.uid);
}

std::string KeyServer::IssueToken(const UserID& uid) {
  const auto held = lock();
  const std::string token = "access-token-" + std::to_string(++tokens_issued_);
  // The right side is evaluated first, so an unknown user throws out of at() before a token is
  // stored. Earlier tokens of the user stay valid.
  records_->tokens[token] = records_->users.at(uid).profile.uid;
  if (Onlooker* const onlooker = Onlooker::Current()) onlooker->OnAccessTokenIssued(token);
  return token;
}

void KeyServer::RevokeToken(const std::string& token) {
  const auto held = lock();
  // Other tokens of the same user go on working, and revoking an unknown token does nothing.
  records_->tokens.erase(token);
}

void KeyServer::SetEmail(const UserID& uid, const std::string& address) {
  const auto held = lock();
  UserRecord& user = records_->users.at(uid);
  const std::string normalized = Normalized(address);
  if (normalized == user.profile.email) return;
  // The present owner gives the address up before the new one takes it. If it moves from one user
  // to another, its chain gains a link that names nobody and then one that names the new owner.
  // The owner is looked up again because the pointer found is const.
  if (const UserRecord* owner = records_->FindAddressOwner(normalized)) {
    assignAddress(records_->users.at(owner->profile.uid), "");
  }
  assignAddress(user, normalized);
}

void KeyServer::assignAddress(UserRecord& user, const std::string& address) {
  if (!user.profile.email.empty()) {
    EmailChain& former = records_->email_chains.at(user.profile.email);
    former.Append(EmailOwnerLink(former.state, std::monostate(), nextLinkTime()));
    user.former_addresses.insert(user.profile.email);
  }
  if (!address.empty()) {
    EmailChain& chain = records_->email_chains[address];
    // An address keeps its chain when its owner changes, so the root is written only the first
    // time and later owners continue the same chain.
    if (chain.links.empty()) chain.Append(EmailRootLink(address, cloud_id_, nextLinkTime()));
    chain.Append(EmailOwnerLink(chain.state, user.profile.uid, nextLinkTime()));
    // A regained address is no longer a former one; otherwise checkMayRead would go on calling it
    // stale.
    user.former_addresses.erase(address);
  }
  user.profile.email = address;
  // The user's link comes last, so that it is built from the records with the new address in
  // place. A user without a chain has the change recorded only in the address's chain.
  if (user.HasChain()) {
    user.chain.Append(
        UserEmailChangeLink(user.chain.state, AssignedAddresses(*records_, user), nextLinkTime()));
  }
}

void KeyServer::SetAccount(const UserID& uid, const std::string& account_id) {
  const auto held = lock();
  UserRecord& user = records_->users.at(uid);
  if (account_id == user.profile.account_id) return;
  // The user's next link records the change: the root, if they have no chain yet.
  const Member member{uid.str(), user.chain.state.GetSeqno() + 1};

  // The old account is left before the new one is joined, so the user is never a member of two at
  // once.
  if (!user.profile.account_id.empty()) {
    MembershipChain& members = records_->accounts.at(user.profile.account_id).members;
    members.Append(ChangeMembersLink(members.state, {}, {member}, nextLinkTime()));
  }
  // These details stay empty when the user joins no account, and the link at the end then records
  // only the departure.
  v1::AccountMemberDetails details;
  if (!account_id.empty()) {
    auto& [chain, members] = records_->accounts[account_id];
    // An account comes into being when its first member joins, and both of its chains get their
    // roots together.
    if (chain.links.empty()) {
      chain.Append(AccountRootLink(account_id, cloud_id_, nextLinkTime()));
      members.Append(MembershipRootLink(account_id, cloud_id_, nextLinkTime()));
    }
    members.Append(ChangeMembersLink(members.state, {member}, {}, nextLinkTime()));
    // This must be read after the append, as it is the number of the link that added the user.
    // That link adds one member, hence the index 0.
    user.membership_seqno = members.state.GetSeqno();
    details = AccountMembership(account_id, user.membership_seqno, /*addition_index=*/0);
  }
  user.profile.account_id = account_id;
  // Exactly one link may follow the computation of the member above. For a chain at number 7 the
  // member lists say 8, and this link becomes number 8; another append in between would make them
  // disagree.
  if (user.HasChain()) {
    user.chain.Append(UserAccountChangeLink(user.chain.state, details, nextLinkTime()));
  }
}

void KeyServer::RevokeDevices(const UserID& uid, const std::vector<OVDeviceID>& devices) {
  const auto held = lock();
  // The devices are revoked in the chain only. IsKnownDevice also accepts revoked devices, so they
  // can still sign requests.
  auto& chain = records_->users.at(uid).chain;
  chain.Append(ServerRevokeLink(chain.state, devices, nextLinkTime()));
}

void KeyServer::SetAccountDomain(const std::string& account_id, const std::string& adn) {
  const auto held = lock();
  // The account must exist already, which means that SetAccount has put a user in it; at() throws
  // otherwise. The other account setters below need the same.
  AccountChain& chain = records_->accounts.at(account_id).chain;
  // With no domain there is no link to point to, so the number is 0; with one it is 2.
  const uint64_t domain_seqno = adn.empty() ? 0 : kDomainAssignmentSeqno;
  chain.Append(AccountADNLink(chain.state, adn, domain_seqno, nextLinkTime()));
}

void KeyServer::SetAccountIDP(const std::string& account_id, const std::string& idp_domain) {
  const auto held = lock();
  AccountChain& chain = records_->accounts.at(account_id).chain;
  chain.Append(AccountIDPLink(chain.state, idp_domain, nextLinkTime()));
}

void KeyServer::SetMinManifestVersion(const std::string& account_id, int64_t version) {
  const auto held = lock();
  AccountChain& chain = records_->accounts.at(account_id).chain;
  chain.Append(AccountSettingsLink(chain.state, version, nextLinkTime()));
}

void KeyServer::SetEscrowAdmin(const std::string& account_id, const UserID& admin) {
  const auto held = lock();
  AccountChain& chain = records_->accounts.at(account_id).chain;
  const v1::GroupMember member = GroupMemberToProto({admin.str(), GroupMemberType::USER});
  chain.Append(AccountEscrowAdminLink(chain.state, member, nextLinkTime()));
}

UserID KeyServer::RequireToken(const std::string& token) const {
  const auto held = lock();
  const auto owner = records_->tokens.find(token);
  if (owner == records_->tokens.end()) {
    throw ApiError{401, OrvanedErrorCode::kPermissionDenied, "invalid access token"};
  }
  return owner->second;
}

// A token passes for its own user, and for others in the same account if its bearer is an
// administrator or the escrow administrator there. An unknown token fails earlier, with 401 and
// not 403.
void KeyServer::RequireTokenFor(const std::string& token, const UserID& uid) const {
  const auto held = lock();
  const UserSpec& bearer = records_->users.at(RequireToken(token)).profile;
  if (bearer.uid == uid) return;
  const UserRecord* user = records_->FindUser(uid);
  // The test for an empty account matters: without it, two users who both have no account would
  // count as sharing one.
  const bool same_account =
      user && !bearer.account_id.empty() && user->profile.account_id == bearer.account_id;
  // The account is compared first because EscrowAdmin throws for an account that does not exist,
  // such as the empty one.
  if (same_account && (bearer.is_account_admin || EscrowAdmin(bearer.account_id) == bearer.uid)) {
    return;
  }
  throw ApiError::Denied("the access token is another user's");
}

bool KeyServer::IsKnownDevice(const Signer& signer) const {
  const auto held = lock();
  const auto poster = records_->device_key_owners.find(signer.key);
  // A posted key is judged by its last poster alone, and the chain is not consulted. This is also
  // how guests pass, who may have no user record.
  if (poster != records_->device_key_owners.end()) return poster->second == signer.uid;

  const UserRecord* user = records_->FindUser(signer.uid);
  v1::KID kid;
  kid.set_kid(signer.key);
  // Keys that were never posted are sought in the user's chain. Revoked and rotated devices count
  // too, since the question is whose key it is, not whether it is still in use.
  return user &&
         user->chain.state.find_device_by_signing_kid_optional(
             kid, user_sigchain::ShouldAllowRevoked::kYes, user_sigchain::ShouldAllowRotated::kYes);
}

UserSpec KeyServer::User(const UserID& uid) const {
  const auto held = lock();
  // Returns a copy, so the caller's profile does not follow later changes. An unknown user throws
  // std::out_of_range.
  return records_->users.at(uid).profile;
}

user_sigchain::State KeyServer::ChainState(const UserID& uid) const {
  const auto held = lock();
  return records_->users.at(uid).chain.state;
}

UserID KeyServer::EscrowAdmin(const std::string& account_id) const {
  const auto held = lock();
  return UserID(records_->accounts.at(account_id).chain.state.get_escrow_admin().id());
}

}  // namespace orvane::test
