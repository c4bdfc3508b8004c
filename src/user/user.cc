// A user's making, chain, addresses, account and fingerprint.

#include "user/user.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "core/exceptions.h"
#include "core/text.h"
#include "proto/email_crypto/mail_entity.pb.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "storage/sigchain_inbox.h"

namespace orvane {
namespace {

using Reason = FingerprintChangedInfo::Reason;

// Tells whether a check made at `cached_at` (Unix nanoseconds) is due again. Zero means that no
// check time is noted, and such a chain is not called stale, even when the latest is asked for.
bool isStale(int64_t cached_at, std::chrono::milliseconds freshness, UtcTime now) {
  if (cached_at == 0) return false;
  // Whoever asks for the latest gets it, even after the clock has been set back.
  if (freshness == std::chrono::milliseconds::zero()) return true;
  // A check dated after now was made while the clock ran ahead: how old it is cannot be told, so
  // it is due, or a clock once set ahead would keep every cached user for as long as it was ahead.
  const auto age = std::chrono::floor<std::chrono::milliseconds>(now - FromUnixNanos(cached_at));
  // With a freshness of 1000 ms, an age of 999.9 ms floors to 999 and is still fresh, while 1000
  // is stale. Flooring also turns an age of -0.5 ms into -1, so a check dated slightly ahead is
  // due; truncation would make it 0 and pass it as fresh.
  return age < std::chrono::milliseconds::zero() || age >= freshness;
}

// A static, so that AccountChain can return a reference that stays valid when the user has no
// account object.
const account_sigchain::State& noAccount() {
  static const account_sigchain::State none;
  return none;
}

const std::vector<email_sigchain::State>& noEmailChains() {
  static const std::vector<email_sigchain::State> none;
  return none;
}

template <typename Record>
void noteCheck(Record& record, std::optional<int64_t> checked_at) {
  // Without a later time, the record keeps the check time that it came with.
  if (checked_at) record.mutable_chain_state()->mutable_cached_at()->set_time(*checked_at);
}

// Puts the other chains into the record of `state`, where a stored user carries them, as checked at
// the times of `later` where those are given.
void writeOtherChains(user_sigchain::State& state, const account_sigchain::State& account,
                      const std::vector<email_sigchain::State>& email_chains,
                      const User::LaterChecks& later) {
  client::OtherChains& stored = state.MutableOtherChains();
  *stored.mutable_account_chain() = account.Record();
  noteCheck(*stored.mutable_account_chain(), later.account);
  // The state may be a clone that already carries email chains; adding to them without clearing
  // would list each chain twice.
  stored.clear_email_chains();
  for (const email_sigchain::State& chain : email_chains) {
    client::EmailChainState& record = *stored.add_email_chains();
    record = chain.Record();
    noteCheck(record, later.email);
  }
  // What the chains replaced stays behind on the record's arena until it is compacted.
  state.FinishUpdate();
}

// The times of `later` that apply to the chains that there are.
User::LaterChecks laterChecks(const std::shared_ptr<const Account>& account,
                              const User::EmailChainsPtr& email_chains, User::LaterChecks later) {
  // A time without its chain is dropped, or noteCheck would date an empty account record as if an
  // account chain had been checked.
  if (!account) later.account.reset();
  if (!email_chains || email_chains->empty()) later.email.reset();
  return later;
}

std::unique_ptr<user_sigchain::State> withOtherChains(std::unique_ptr<user_sigchain::State> state,
                                                      const std::shared_ptr<const Account>& account,
                                                      const User::EmailChainsPtr& email_chains,
                                                      const User::LaterChecks& later) {
  writeOtherChains(*state, account ? account->AccountChain() : noAccount(),
                   email_chains ? *email_chains : noEmailChains(), later);
  return state;
}

}  // namespace

// Makes a user from a state whose record already holds the other chains, and unpacks them from
// there. The initializer of account_ calls record(), so state_ has to be initialized before it.
// checked_at_ is not given: the record's own check time holds. `out_state` may be null.
User::User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
           const client::LoadUserOutState* out_state)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "User"),
      state_(std::move(state)),
      account_(std::make_shared<const Account>(
          account_sigchain::State(record().other_chains().account_chain()))) {
  std::vector<email_sigchain::State> email_chains;
  for (const client::EmailChainState& chain : record().other_chains().email_chains()) {
    email_chains.emplace_back(chain);
  }
  email_chains_ =
      std::make_shared<const std::vector<email_sigchain::State>>(std::move(email_chains));
  if (out_state) out_state_ = *out_state;
}

// Makes a user from a new state and separately loaded chains, which are written into the state's
// record so that it can be stored whole.
User::User(GlobalContext* gctx, std::unique_ptr<user_sigchain::State> state,
           const std::shared_ptr<const Account>& account, EmailChainsPtr email_chains,
           LaterChecks later)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "User"),
      account_(account),
      email_chains_(std::move(email_chains)),
      later_(laterChecks(account_, email_chains_, later)) {
  // Set in the body because it needs account_, email_chains_ and the trimmed later_ to be in
  // place.
  state_ = withOtherChains(std::move(state), account_, email_chains_, later_);
  // The own user must know its account ID; another user may be made without it.
  if (Self() && !KnownAccountID()) {
    throw CannotLoadUserException(
        "trying to load self user but got hidden account membership preimage");
  }
}

// Makes a user whose own chain was checked again without a change of state. The state is shared
// with `previous` and so must not be written: the new check time and the other chains are kept
// beside it, until CloneState writes them into a copy. Neither the out state nor the attestation
// of `previous` is taken over.
User::User(const User& previous, int64_t checked_at, const std::shared_ptr<const Account>& account,
           EmailChainsPtr email_chains, LaterChecks later)
    : Contextified(previous.GCtx()),
      LabelingLogger(GetLog(), "User"),
      state_(previous.state_),
      checked_at_(checked_at),
      account_(account),
      email_chains_(std::move(email_chains)),
      later_(laterChecks(account_, email_chains_, later)) {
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
      email_chains_(other.email_chains_),
      later_(other.later_),
      out_state_(out_state) {}

// Carries over keys that `earlier` holds and `user` lacks. If none are lacking, the same pointer
// comes back; otherwise a new User is made around a changed clone, and the one passed in stays as
// it was.
std::shared_ptr<const User> User::WithKeysHeldBy(std::shared_ptr<const User> user,
                                                 const User& earlier) {
  if (!user->state_->LacksKeysHeldBy(*earlier.state_)) return user;
  std::unique_ptr<user_sigchain::State> state = user->CloneState();
  state->KeepKeysHeldBy(*earlier.state_);
  // The record now says when the chain was checked, and holds the other chains.
  auto kept = std::make_shared<User>(*user, user->out_state_);
  kept->state_ = std::move(state);
  kept->checked_at_.reset();
  // Copied by hand, as the constructor used above does not take the attestation over.
  kept->attestation_ = user->attestation_;
  return kept;
}

// Gives the caller a state of its own to change or store. When checked_at_ is set, the shared
// record is behind this user, so the newer check time and the other chains are written into the
// copy. When it is unset, the record already has both.
std::unique_ptr<user_sigchain::State> User::CloneState() const {
  auto state = std::make_unique<user_sigchain::State>(*state_);
  if (checked_at_) {
    state->SetCachedAt(*checked_at_);
    writeOtherChains(*state, AccountChain(), EmailChains(), later_);
  }
  return state;
}

void User::SetIDPAttestation(const v1::SignedIDPAttestation& attestation) {
  attestation_ = std::make_shared<const v1::SignedIDPAttestation>(attestation);
}

// An empty chain has no tail, so this throws, and so does GetBaseFingerprint, which builds on it.
const v1::LinkHash& User::TailLinkHash() const {
  if (GetSeqno() == 0) OV_THROW(kGeneric, kUserKeys, "Cannot get TailLinkHash, empty chain");
  return state_->GetTailHash();
}

int64_t User::TailTime() const {
  if (GetSeqno() == 0) OV_THROW(kGeneric, kUserKeys, "Cannot get TailTime, empty chain");
  return record().chain_state().tail_time().time();
}

// False means only that the link could not be confirmed, since a failed lookup is logged and also
// gives false. The loader is asked last, and not at all for a link beyond the tail: with the chain
// at seqno 5, a link at 7 is turned down at once.
bool User::Carries(const ContextPtr& ctx, const SentLink& link) const {
  if (Shows(link)) return true;
  if (link.seqno == 0 || !link.header || link.seqno > GetSeqno() || !GCtx()->HasUserLoader()) {
    return false;
  }
  try {
    return GCtx()->GetUserLoader()->HoldsSignedHeader(ctx, *this, *link.header);
  } catch (...) {
    OV_LOG_ERROR(ctx, "unable to learn whether the chain holds the link at seqno ", link.seqno,
                 ": ", ExceptionToErrorDesc(__func__, std::current_exception()).printf());
    return false;
  }
}

bool User::IsAncestor(const std::string& link_hash) const {
  v1::LinkHash link;
  link.set_hash(link_hash);
  return IsAncestor(link);
}

const account_sigchain::State& User::AccountChain() const {
  return account_ ? account_->AccountChain() : noAccount();
}

const std::vector<email_sigchain::State>& User::EmailChains() const {
  return email_chains_ ? *email_chains_ : noEmailChains();
}

// The account and email chains count only if `arg` implies a need for them. One stale email chain
// is enough, and a user with no email chains is not stale on their account.
bool User::AnySigchainStale(const LoadUserArg& arg, UtcTime now) const {
  const auto stale = [&](const email_sigchain::State& chain) {
    return isStale(EmailCachedAt(chain), arg.Freshness(), now);
  };
  return isStale(CachedAt(), arg.Freshness(), now) ||
         (arg.NeedAccountImplied() && isStale(AccountCachedAt(), arg.Freshness(), now)) ||
         (arg.NeedEmailImplied() && std::ranges::any_of(EmailChains(), stale));
}

// Gives nullopt without an inbox. The seqno of the current device is passed on only if this is the
// own user and that device is active; otherwise 0 is.
User::MaxDismissed User::GetSigchainInboxMaxSeqnoDismissed(const ContextPtr& ctx) const {
  if (!GCtx()->HasSigchainInbox()) return std::nullopt;
  const Device* current = activeCurrentDevice();
  const bool self = current && GetUserID() == GCtx()->GetUID();
  const SigchainInbox::FoundLinks found =
      GCtx()->GetSigchainInbox()->ReadFoundLinks(ctx, self ? current->seqno().seqno() : 0);
  uint64_t dismissed = found.dismissed;
  // A start of the chain that was cut short, or an inbox that lost its record, has yet to bring
  // back the devices found before this device: they are shown as it may leave them, to be reviewed,
  // since what is shown is what the user decides.
  if (self && found.starting) {
    for (const Device& device : GetActiveDevices()) {
      const uint64_t seqno = device.seqno().seqno();
      // Lowers the mark to just below the earliest such device. With this device at seqno 9, a
      // mark of 12 and active devices at 3 and 6, it becomes 2 and stays 2, so both lie above it.
      if (seqno < current->seqno().seqno()) dismissed = std::min(dismissed, seqno - 1);
    }
  }
  return dismissed;
}

// True for a user with no email at all; otherwise the first entry alone decides.
bool User::KnownSingleEmail() const {
  const auto& emails = EmailDetails().emails();
  return emails.empty() || emails[0].verified();
}

bool User::HasEmail(const std::string& email) const {
  return state_->get_single_email_details(NormalString(email), /*include_unverified=*/true);
}

// Looks only at unconfirmed details, so an address that has no such entry gives false even if
// HasEmail finds it.
bool User::HasEmailAwaitingItsChain(const std::string& email) const {
  const NormalString wanted(email);
  return std::ranges::any_of(EmailDetails().emails(), [&](const auto& single) {
    return single.has_unconfirmed_email_details() &&
           NormalString(single.unconfirmed_email_details().email()) == wanted;
  });
}

const Repeated<client::LocalEmailDetails>& User::HistoricalEmailDetails() const {
  return state_->get_historical_email_details();
}

// Returns verified addresses only. With `allow_unverified`, unverified ones are left out of the
// result rather than added; without it, the first one throws. `caller` is the name that the error
// is raised under.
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
      // The message says whether an address is present but masks it, so that it does not reach
      // logs through the error.
      OV_THROW_AS(caller, kGeneric, kUserKeys, "User has unverified emails (self=", Self(),
                  address.empty() ? "" : ", email=*****", ")");
    }
  }
  return addresses;
}

const email_sigchain::State* User::EmailChain() const {
  return EmailChains().empty() ? nullptr : &EmailChains().front();
}

// Both sides are compared as NormalString. The pointer leads into this user's own list of chains,
// so it must not outlive that list; null means no chain for the address.
const email_sigchain::State* User::EmailChain(const std::string& email) const {
  const auto found =
      std::ranges::find(EmailChains(), NormalString(email), &email_sigchain::State::GetEmailIden);
  return found == EmailChains().end() ? nullptr : &*found;
}

email_crypto::EntityID User::ToEmailEntityID() const { return state_->ToEmailEntityID(); }

const client::LocalAccountMemberDetails& User::AccountMemberDetails() const {
  return state_->get_account_member_details();
}

// Separates three cases: an unknown account ID throws, a known but empty one means no account and
// gives false, and a known account whose chain is at seqno 0 throws. The first test must come
// first, or an unknown ID could pass for no account.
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

// Covers the tails of both chains, so a new link on either changes the input. A user without an
// account adds a default, empty account hash.
std::string User::GetBaseFingerprint() const {
  return FPUserSigchainTails(
             {{ChainType::USER, TailLinkHash()}, {ChainType::ACCOUNT, AccountTailLinkHash()}})
      .GetRawFingerprint();
}

// The tails' dates are shown with the fingerprint.
int64_t User::GetBaseFingerprintTime() const {
  return std::max(ShownLinkTime(TailTime()), ShownLinkTime(AccountTailTime()));
}

// Names the chain whose tail is shown as newer. User tail 100 and account tail 200 give
// ACCOUNT_MISC; on a tie the user chain wins and its last link type decides.
Reason User::GetBaseFingerprintReason() const {
  if (ShownLinkTime(TailTime()) < ShownLinkTime(AccountTailTime())) return Reason::ACCOUNT_MISC;
  // Up to the rename, link types and reasons have the same numbers.
  const auto last = static_cast<LinkType>(record().chain_state().last_link_type().value());
  // Only the range in which both enums agree may be cast; a link type outside it would turn into
  // an unrelated reason.
  if (last < LinkType::USER_ROOT || last > LinkType::USER_DEVICE_RENAME) return Reason::NONE;
  return static_cast<Reason>(last);
}

// Throws wherever the tails do: on an empty user chain, an unknown account ID or an account chain
// that is not loaded.
FingerprintAndCtimeWithReason User::ComputeFingerprint() const {
  return {fingerprint_encode(GetBaseFingerprint()), GetBaseFingerprintTime(),
          GetBaseFingerprintReason()};
}

}  // namespace orvane
