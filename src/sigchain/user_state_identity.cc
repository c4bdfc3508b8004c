// A user's addresses and account. The server states them in unsigned links; the chains of the
// address and of the account have to agree.

#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"
#include "sigchain/user_details.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;
using email_sigchain::EmailIden;

namespace {

// Null on an empty chain.
Repeated<client::LocalSingleEmailDetails>* current_emails(client::UserChainState& state) {
  // The history grows at its end, so the last entry is the current set of addresses. The pointer
  // leads into the state itself, and writes through it change the user's record.
  auto& history = *state.mutable_local_email_details();
  return history.empty() ? nullptr : history.rbegin()->mutable_emails();
}

// Addresses are compared as EmailIden and not as text, so two spellings of one address can match.
// An email whose details are hidden, cleared or set aside matches nothing.
bool has_address(const client::LocalSingleEmailDetails& email, const EmailIden& iden) {
  return email.has_email_details() && EmailIden(email.email_details().email()) == iden;
}

// What keeps `chain` from confirming that `claim` is an address of `user`; nothing if it does.
std::optional<std::string> find_disagreement(const State& user, const v1::EmailDetails& claim,
                                             const email_sigchain::State& chain) {
  // The server spells the address as it likes in either chain, and each spelling verifies; the
  // address is the one that they spell, as it is wherever else addresses are compared.
  if (EmailIden(claim.email()) != chain.GetEmailIden()) {
    return StrCat("email details must match email chain address: ", claim.email(),
                  " != ", chain.GetChainIden());
  }
  // The seqno must be equal, not merely reached: a claim made at email seqno 5 disagrees with a
  // chain that stands at 6.
  if (claim.email_sigchain_seqno().seqno() != chain.GetSeqno()) {
    return StrCat("email details must match email sigchain seqno: ",
                  claim.email_sigchain_seqno().seqno(), " != ", chain.GetSeqno());
  }
  // The address has to name this user as its owner, just as the user names the address. A chain
  // without an owner compares unequal too.
  if (chain.GetOwnerEntity() != GroupMember(UserID(user.GetChainIden()))) {
    return StrCat("email chain user details must match user id: ", user.GetChainIden(),
                  " != ", chain.Record().user().uid());
  }
  // Both chains must also lie in the same cloud, even when address and owner agree.
  if (user.GetCloudID() != chain.GetCloudID()) {
    return StrCat("user cloud id doesn't match email (", cloud_id_to_string(user.GetCloudID()),
                  " != ", cloud_id_to_string(chain.GetCloudID()), ")");
  }
  return std::nullopt;
}

// Builds the message for the case in which one chain names the other and gets no answer. When the
// user's side is the silent one, its details are unset and read as an empty address and seqno 0.
std::string describe_one_sided_claim(const State& user,
                                     const client::LocalSingleEmailDetails& primary,
                                     const email_sigchain::State* chain) {
  const v1::EmailDetails& claim = primary.email_details();
  std::string other_side = "[no email chain]";
  if (chain) {
    const std::optional<GroupMember> owner = chain->GetOwnerEntity();
    other_side = StrCat(" [email_chain seqno:", chain->GetSeqno(),
                        " user_id: ", owner ? owner->printf() : "none", "]");
  }
  return StrCat("Email details must be present iff user details are present, but only ",
                primary.has_email_details() ? "email" : "user",
                " details are present. [user_chain seqno:", user.GetSeqno(),
                " email:", claim.email(), " email_seqno:", claim.email_sigchain_seqno().seqno(),
                "]", other_side);
}

}  // namespace

// The link is unsigned, so the hash of the inner link, the kid rule and the commitments are what
// it is checked by. The state is changed after all of them have passed.
void State::append_email_change(const v1::OuterLink& fetched, const v1::InnerLinkEmailChange& inner,
                                const EmailPreimages& emails, const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_EMAIL_CHANGE;
  const v1::OuterLink outer =
      complete_next_link(*this, fetched, woofSha256(inner), kType, /*fill_seqno=*/false);
  check_inner_link_base_unsigned(inner.base(), kType);
  check_email_details_commitments(outer.seqno(), "user_email_change", inner.email_details(),
                                  emails);

  // No refusal may come after this line, or the chain would have moved on without its addresses.
  // The null stands where a signed link would have more to hand over.
  record_appended_link(*this, outer, nullptr);
  update_email_details(outer.seqno(), time, inner.email_details(), emails);
}

void State::append_account_change(const v1::OuterLink& fetched,
                                  const v1::InnerLinkAccountChange& inner,
                                  const v1::AccountMemberDetailsPreimage* account,
                                  const v1::UTCTime& time) {
  constexpr LinkType kType = LinkType::USER_ACCOUNT_CHANGE;
  const v1::OuterLink outer =
      complete_next_link(*this, fetched, woofSha256(inner), kType, /*fill_seqno=*/false);
  check_inner_link_base_unsigned(inner.base(), kType);
  // The opened details, when the reader has them, are checked against the commitment before they
  // are stored.
  check_account_member_commitment(outer.seqno(), inner.account_member_details(), account);
  // A commitment is required even if the account is hidden from this reader, since the link would
  // otherwise state nothing.
  if (inner.account_member_details().value().empty()) {
    refuse_user_link(__func__,
                     "expected account_member_details commitment in user_account_change link");
  }

  record_appended_link(*this, outer, nullptr);
  if (account) {
    update_account_member_details(outer.seqno(), time, account->value());
  } else {
    // The old account no longer holds, and the new one is unknown to this reader. Storing the
    // seqno still lets has_new_account report that there was a change.
    clear_account_member_details(outer.seqno());
  }
}

// Adds a set to the history and leaves the earlier ones as they were. The order of the commitments
// is kept, because the first address is the primary one. New addresses start out unverified.
void State::update_email_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                                 const Repeated<v1::Commitment>& commitments,
                                 const EmailPreimages& preimages) {
  client::LocalEmailDetails& set = *state_->add_local_email_details();
  *set.mutable_user_seqno() = seqno;
  *set.mutable_time() = time;
  for (int i = 0; i < commitments.size(); ++i) {
    client::LocalSingleEmailDetails& email = *set.add_emails();
    *email.mutable_email_commitment() = commitments[i];
    // The list of preimages may be shorter than that of the commitments or have gaps. With three
    // commitments and the preimages a and none, the first email gets details and the other two
    // keep their commitment alone.
    if (i < preimages.size() && preimages[i].has_value())
      *email.mutable_email_details() = preimages[i].value();
  }
}

// Throws when the chain has stated no addresses yet, unlike current_emails, which gives null. The
// methods that read through it inherit the throw.
const client::LocalEmailDetails& State::get_email_details() const {
  if (state_->local_email_details().empty()) {
    OV_THROW(kTransient, kUserKeys, "no local email details");
  }
  return *state_->local_email_details().rbegin();
}

// Searches the current set alone. Null means that the address is not listed, is hidden, or is
// unverified while the caller asked for verified ones.
const client::LocalSingleEmailDetails* State::get_single_email_details(
    const EmailIden& iden, bool include_unverified) const {
  for (const client::LocalSingleEmailDetails& email : get_email_details().emails()) {
    if (has_address(email, iden) && (email.verified() || include_unverified)) return &email;
  }
  return nullptr;
}

// An empty string covers two cases, no address at all and a primary one that is not verified.
// is_primary_email_known tells them apart.
std::string State::get_primary_email() const {
  const auto& emails = get_email_details().emails();
  return !emails.empty() && emails[0].verified() ? emails[0].email_details().email() : "";
}

// Having no address counts as known. An empty set gives an empty string and true, an unverified
// primary an empty string and false, a verified one its address and true.
bool State::is_primary_email_known() const {
  const auto& emails = get_email_details().emails();
  return emails.empty() || emails[0].verified();
}

// Strictly later: if the latest set came at link 12, a caller who has seen link 10 gets true and
// one who has seen link 12 gets false.
bool State::has_new_email(uint64_t seqno) const {
  return seqno < get_email_details().user_seqno().seqno();
}

// Marks the first match in the current set. False means that the address is not there or that its
// details are not readable; an empty history is an error.
bool State::set_email_verified(const EmailIden& iden) {
  auto* emails = current_emails(*state_);
  if (!emails) OV_THROW(kGeneric, kUserKeys, "local_email_details is empty");
  for (client::LocalSingleEmailDetails& email : *emails) {
    if (has_address(email, iden)) {
      email.set_verified(true);
      return true;
    }
  }
  return false;
}

// Does nothing on an empty history, so it can be called before any address is known.
void State::reset_email_details_verified() {
  if (auto* emails = current_emails(*state_)) {
    for (client::LocalSingleEmailDetails& email : *emails) email.set_verified(false);
  }
}

// Verified goes first, so that no email is left marked as verified without an address;
// get_primary_email relies on this. The commitments stay in place.
void State::clear_recent_email_details() {
  reset_email_details_verified();
  if (auto* emails = current_emails(*state_)) {
    for (client::LocalSingleEmailDetails& email : *emails) email.clear_email_details();
  }
}

// Moves the addresses out of the way until they are confirmed. Lookups and get_primary_email then
// no longer see them, but take_back_recent_email_details can restore them.
void State::set_aside_recent_email_details() {
  reset_email_details_verified();
  if (auto* emails = current_emails(*state_)) {
    for (client::LocalSingleEmailDetails& email : *emails) {
      // Without this, a second call would overwrite the copy kept by the first one with empty
      // details.
      if (!email.has_email_details()) continue;
      *email.mutable_unconfirmed_email_details() = std::move(*email.mutable_email_details());
      // A moved-from message still counts as present, and has_email_details has to turn false.
      email.clear_email_details();
    }
  }
}

// Reads the history directly, because get_email_details would throw where the answer here is
// simply no.
bool State::primary_email_set_aside() const {
  const auto& history = state_->local_email_details();
  if (history.empty()) return false;
  const auto& emails = history.rbegin()->emails();
  return !emails.empty() && !emails[0].has_email_details() &&
         emails[0].has_unconfirmed_email_details();
}

// The addresses come back unverified, since setting them aside dropped that mark.
void State::take_back_recent_email_details() {
  if (auto* emails = current_emails(*state_)) take_back(*emails);
}

void State::take_back(Repeated<client::LocalSingleEmailDetails>& emails) {
  for (client::LocalSingleEmailDetails& email : emails) {
    if (!email.has_unconfirmed_email_details()) continue;
    // Details that have arrived in the meantime win over the copy that was set aside. The copy is
    // dropped in either case.
    if (!email.has_email_details()) {
      *email.mutable_email_details() = std::move(*email.mutable_unconfirmed_email_details());
    }
    email.clear_unconfirmed_email_details();
  }
}

// Keeps the account together with the seqno of the link that stated it, so that it can be restored
// just while that link is still the latest on the account.
void State::set_aside_account_member_details() {
  client::LocalAccountMemberDetails& local = *state_->mutable_local_account_member_details();
  // A second call leaves the copy and its seqno alone.
  if (!local.has_account_member_details()) return;
  *local.mutable_unconfirmed_account_member_details() =
      std::move(*local.mutable_account_member_details());
  *local.mutable_unconfirmed_at() = local.user_seqno();
  local.clear_account_member_details();
}

// A copy set aside at link 9 counts while user_seqno is 9. Once user_seqno has moved to 11, it
// describes an account that has since been replaced.
bool State::account_member_details_set_aside() const {
  const client::LocalAccountMemberDetails& local = state_->local_account_member_details();
  return !local.has_account_member_details() && local.has_unconfirmed_account_member_details() &&
         local.unconfirmed_at().seqno() == local.user_seqno().seqno();
}

void State::take_back_account_member_details() {
  client::LocalAccountMemberDetails& local = *state_->mutable_local_account_member_details();
  if (account_member_details_set_aside()) {
    take_back(local);
    return;
  }
  // The copy is outdated, or there are current details already. It is dropped and the current
  // details stay as they are.
  local.clear_unconfirmed_account_member_details();
  local.clear_unconfirmed_at();
}

// The caller must know that a copy exists; without one, this would mark empty details as present.
void State::take_back(client::LocalAccountMemberDetails& local) {
  *local.mutable_account_member_details() =
      std::move(*local.mutable_unconfirmed_account_member_details());
  local.clear_unconfirmed_account_member_details();
  local.clear_unconfirmed_at();
}

void State::update_account_member_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                                          const v1::AccountMemberDetails& details) {
  client::LocalAccountMemberDetails& local = *state_->mutable_local_account_member_details();
  *local.mutable_user_seqno() = seqno;
  *local.mutable_account_member_details() = details;
  *local.mutable_time() = time;
  // A copy set aside from an earlier link must not come back over the account just stated.
  local.clear_unconfirmed_account_member_details();
  local.clear_unconfirmed_at();
}

// With a seqno, the account has changed to one that cannot be read. Without one, the details are
// forgotten but the link that last stated them is still remembered. The stored time is not
// touched.
void State::clear_account_member_details(const std::optional<v1::Seqno>& seqno) {
  client::LocalAccountMemberDetails& local = *state_->mutable_local_account_member_details();
  if (seqno) *local.mutable_user_seqno() = *seqno;
  local.clear_account_member_details();
  local.clear_unconfirmed_account_member_details();
  local.clear_unconfirmed_at();
}

const std::string& State::get_account_id() const {
  return get_account_member_details().account_member_details().account_id().id();
}

// Counts a change whose details were hidden, because the seqno is stored for those too.
bool State::has_new_account(uint64_t seqno) const {
  return seqno < get_account_member_details().user_seqno().seqno();
}

bool State::check_email_sc(const email_sigchain::State* email, bool strict) const {
  return check_email_sc(get_email_details().emails(), email, strict);
}

// True means that both chains name each other and agree. If neither names the other the result is
// false, and strict does not make that an error; strict throws when one side stands alone or when
// the two contradict each other.
bool State::check_email_sc(const Repeated<client::LocalSingleEmailDetails>& emails,
                           const email_sigchain::State* email, bool strict) const {
  if (emails.empty()) return false;
  // A chain that names no address is the server's, and confirms nothing.
  if (email && email->GetChainIden().empty()) email = nullptr;

  // Just the primary address is held against the chain; any others in the set are not looked at.
  const client::LocalSingleEmailDetails& primary = emails[0];
  const bool user_names_address = primary.has_email_details();
  // A chain that has no owner makes no claim and counts like no chain at all.
  const bool address_names_owner = email && email->GetOwnerEntity();
  if (!user_names_address && !address_names_owner) return false;

  // At least one side makes a claim by now, so if not both do, exactly one does.
  const std::optional<std::string> disagreement =
      user_names_address && address_names_owner
          ? find_disagreement(*this, primary.email_details(), *email)
          : describe_one_sided_claim(*this, primary, email);
  if (disagreement && strict) OV_THROW(kGeneric, kNone, *disagreement);
  return !disagreement;
}

bool State::check_account_sc(const account_sigchain::State* account, bool strict) const {
  return check_account_sc(get_account_id(), account, strict);
}

bool State::check_account_sc(const std::string& account_id, const account_sigchain::State* account,
                             bool strict) const {
  // A missing chain stands for an empty id. No account and no chain therefore agree, while an
  // account id without its chain, or a chain without the id, does not.
  if (account_id != (account ? account->GetChainIden() : "")) {
    if (!strict) return false;
    OV_THROW(kGeneric, kNone,
             "account member details account id must match account chain id on loaded chain: ",
             account_id, " != ", account ? account->GetChainIden() : "[no loaded chain]",
             " for user ", GetChainIden(),
             account ? StrCat(", account seqno is ", account->GetSeqno()) : "no account chain ");
  }
  // A different cloud throws whatever strict says, so a caller who passes false must still expect
  // an exception here.
  if (account && GetCloudID() != account->GetCloudID()) {
    OV_THROW(kGeneric, kNone, "user cloud id doesn't match account (",
             cloud_id_to_string(GetCloudID()), " != ", cloud_id_to_string(account->GetCloudID()),
             ")");
  }
  return true;
}

}  // namespace orvane::user_sigchain
