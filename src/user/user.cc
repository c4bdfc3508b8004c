// A user's making, chain, addresses, account and fingerprint.

#include "user/user.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/exceptions.h"
#include "core/text.h"
#include "proto/email_crypto/mail_entity.pb.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "storage/sigchain_inbox.h"

namespace orvane {
namespace {

using Reason = FingerprintChangedInfo::Reason;

bool isStale(int64_t cached_at, std::chrono::milliseconds freshness, UtcTime now) {
  if (cached_at == 0) return false;
  // Whoever asks for the latest gets it, even after the clock has been set back.
  if (freshness == std::chrono::milliseconds::zero()) return true;
  return std::chrono::floor<std::chrono::milliseconds>(now - FromUnixNanos(cached_at)) >= freshness;
}

const account_sigchain::State& noAccount() {
  static const account_sigchain::State none;
  return none;
}

// Puts the other chains into the record of `state`, where a stored user carries them, the account
// as checked at `account_checked_at` where that is given.
void writeOtherChains(user_sigchain::State& state, const account_sigchain::State& account,
                      std::optional<int64_t> account_checked_at,
                      const std::vector<email_sigchain::State>& email_chains) {
  client::OtherChains& stored = state.MutableOtherChains();
  *stored.mutable_account_chain() = account.Record();
  if (account_checked_at) {
    stored.mutable_account_chain()->mutable_chain_state()->mutable_cached_at()->set_time(
        *account_checked_at);
  }
  stored.clear_email_chains();
  for (const email_sigchain::State& chain : email_chains)
    *stored.add_email_chains() = chain.Record();
}

std::unique_ptr<user_sigchain::State> withOtherChains(
    std::unique_ptr<user_sigchain::State> state, const std::shared_ptr<const Account>& account,
    std::optional<int64_t> account_checked_at,
    const std::vector<email_sigchain::State>& email_chains) {
  writeOtherChains(*state, account ? account->AccountChain() : noAccount(),
                   account ? account_checked_at : std::nullopt, email_chains);
  return state;
}

}  // namespace

User::User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
           const client::LoadUserOutState* out_state)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "User"),
      state_(std::move(state)),
      account_(std::make_shared<const Account>(
          account_sigchain::State(record().other_chains().account_chain()))) {
  for (const client::EmailChainState& chain : record().other_chains().email_chains()) {
    email_chains_.emplace_back(chain);
  }
  if (out_state) out_state_ = *out_state;
}

User::User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
           const std::shared_ptr<const Account>& account,
           std::vector<email_sigchain::State> email_chains,
           std::optional<int64_t> account_checked_at)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "User"),
      state_(withOtherChains(std::move(state), account, account_checked_at, email_chains)),
      account_(account),
      account_checked_at_(account ? account_checked_at : std::nullopt),
      email_chains_(std::move(email_chains)) {
  if (Self() && !KnownAccountID()) {
    throw CannotLoadUserException(
        "trying to load self user but got hidden account membership preimage");
  }
}

User::User(const User& previous, int64_t checked_at, const std::shared_ptr<const Account>& account,
           std::vector<email_sigchain::State> email_chains,
           std::optional<int64_t> account_checked_at)
    : Contextified(previous.GCtx()),
      LabelingLogger(GetLog(), "User"),
      state_(previous.state_),
      checked_at_(checked_at),
      account_(account),
      account_checked_at_(account ? account_checked_at : std::nullopt),
      email_chains_(std::move(email_chains)) {
  if (Self() && !KnownAccountID()) {
    throw CannotLoadUserException(
        "trying to load self user but got hidden account membership preimage");
  }
}

// Nothing of the state changes, so the copy shares it.
User::User(const User& other, const client::LoadUserOutState& out_state)
    : Contextified(other.GCtx()),
      LabelingLogger(GetLog(), "User"),
      state_(other.state_),
      checked_at_(other.checked_at_),
      account_(other.account_),
      account_checked_at_(other.account_checked_at_),
      email_chains_(other.email_chains_),
      out_state_(out_state) {}

std::unique_ptr<user_sigchain::State> User::CloneState() const {
  auto state = std::make_unique<user_sigchain::State>(*state_);
  if (checked_at_) {
    state->SetCachedAt(*checked_at_);
    writeOtherChains(*state, AccountChain(), account_checked_at_, email_chains_);
  }
  return state;
}

void User::SetIDPAttestation(const v1::SignedIDPAttestation& attestation) {
  attestation_ = std::make_shared<const v1::SignedIDPAttestation>(attestation);
}

const v1::LinkHash& User::TailLinkHash() const {
  if (GetSeqno() == 0) OV_THROW(kGeneric, kUserKeys, "Cannot get TailLinkHash, empty chain");
  return state_->GetTailHash();
}

int64_t User::TailTime() const {
  if (GetSeqno() == 0) OV_THROW(kGeneric, kUserKeys, "Cannot get TailTime, empty chain");
  return record().chain_state().tail_time().time();
}

bool User::IsAncestor(const std::string& link_hash) const {
  v1::LinkHash link;
  link.set_hash(link_hash);
  return IsAncestor(link);
}

const account_sigchain::State& User::AccountChain() const {
  return account_ ? account_->AccountChain() : noAccount();
}

bool User::AnySigchainStale(const LoadUserArg& arg, UtcTime now) const {
  const auto stale = [&](const auto& chain) {
    return isStale(chain.Record().chain_state().cached_at().time(), arg.Freshness(), now);
  };
  return isStale(CachedAt(), arg.Freshness(), now) ||
         (arg.NeedAccountImplied() && isStale(AccountCachedAt(), arg.Freshness(), now)) ||
         (arg.NeedEmailImplied() && std::ranges::any_of(email_chains_, stale));
}

User::MaxDismissed User::GetSigchainInboxMaxSeqnoDismissed(const ContextPtr& ctx) const {
  if (!GCtx()->HasSigchainInbox()) return std::nullopt;
  return GCtx()->GetSigchainInbox()->GetMaxSeqnoDismissed(ctx);
}

bool User::KnownSingleEmail() const {
  const auto& emails = EmailDetails().emails();
  return emails.empty() || emails[0].verified();
}

bool User::HasEmail(const std::string& email) const {
  return state_->get_single_email_details(NormalString(email), /*include_unverified=*/true);
}

const Repeated<client::LocalEmailDetails>& User::HistoricalEmailDetails() const {
  return state_->get_historical_email_details();
}

std::vector<std::string> User::getAllEmails(const std::string& caller,
                                            bool allow_unverified) const {
  std::vector<std::string> addresses;
  for (const client::LocalSingleEmailDetails& email : EmailDetails().emails()) {
    const std::string& address = email.email_details().email();
    if (email.verified()) {
      if (address.empty()) {
        OV_THROW_AS(caller, kGeneric, kUserKeys,
                    "Found an empty email despite verified (self=", Self(), ")");
      }
      addresses.push_back(address);
    } else if (!allow_unverified) {
      OV_THROW_AS(caller, kGeneric, kUserKeys, "User has unverified emails (self=", Self(),
                  address.empty() ? "" : ", email=*****", ")");
    }
  }
  return addresses;
}

const email_sigchain::State* User::EmailChain() const {
  return email_chains_.empty() ? nullptr : &email_chains_.front();
}

const email_sigchain::State* User::EmailChain(const std::string& email) const {
  const auto found =
      std::ranges::find(email_chains_, NormalString(email), &email_sigchain::State::GetEmailIden);
  return found == email_chains_.end() ? nullptr : &*found;
}

email_crypto::EntityID User::ToEmailEntityID() const { return state_->ToEmailEntityID(); }

const client::LocalAccountMemberDetails& User::AccountMemberDetails() const {
  return state_->get_account_member_details();
}

bool User::hasAccountTail(std::string_view caller) const {
  if (!KnownAccountID()) OV_THROW_AS(caller, kGeneric, kUserKeys, "Account ID is not known");
  if (GetAccountID().empty()) return false;
  if (AccountSeqno() == 0) OV_THROW_AS(caller, kGeneric, kUserKeys, "Account chain not loaded.");
  return true;
}

const v1::LinkHash& User::AccountTailLinkHash() const {
  return hasAccountTail(__func__) ? AccountChain().GetTailHash() : v1::LinkHash::default_instance();
}

int64_t User::AccountTailTime() const {
  return hasAccountTail(__func__) ? AccountChain().Record().chain_state().tail_time().time() : 0;
}

const v1::ADNDetailsForAccountChain& User::ADNDetailsForAccountChain() const {
  return AccountChain().get_adn_details().adn_details();
}

const v1::IDPDetailsForAccountChain& User::IDPDetailsForAccount() const {
  return AccountChain().get_idp_details();
}

const std::string& User::Idp() const { return IDPDetailsForAccount().idp_domain().domain(); }

std::string User::GetBaseFingerprint() const {
  return FPUserSigchainTails(
             {{ChainType::USER, TailLinkHash()}, {ChainType::ACCOUNT, AccountTailLinkHash()}})
      .GetRawFingerprint();
}

int64_t User::GetBaseFingerprintTime() const { return std::max(TailTime(), AccountTailTime()); }

Reason User::GetBaseFingerprintReason() const {
  if (TailTime() < AccountTailTime()) return Reason::ACCOUNT_MISC;
  // Up to the rename, link types and reasons have the same numbers.
  const auto last = static_cast<LinkType>(record().chain_state().last_link_type().value());
  if (last < LinkType::USER_ROOT || last > LinkType::USER_DEVICE_RENAME) return Reason::NONE;
  return static_cast<Reason>(last);
}

FingerprintAndCtimeWithReason User::ComputeFingerprint() const {
  return {fingerprint_encode(GetBaseFingerprint()), GetBaseFingerprintTime(),
          GetBaseFingerprintReason()};
}

}  // namespace orvane
