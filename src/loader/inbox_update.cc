#include "loader/inbox_update.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "storage/sigchain_inbox.h"

namespace orvane {
namespace {

using user_sigchain::ShouldAllowRevoked;
using user_sigchain::ShouldAllowRotated;

// The user must not be told that something changed without being told to what.
void RequirePreimage(std::string_view subject, const v1::Seqno& revealed_at, uint64_t seqno) {
  if (revealed_at.seqno() == seqno) return;
  throw ClientException(ErrorCode::kInvalidSigchain,
                        StrCat("Cannot notify sigchain inbox about ", subject,
                               " change without preimage: ", revealed_at.seqno(), " != ", seqno));
}

std::optional<v1::LinkHash> CountedRoot(const client::SigchainInbox& inbox) {
  if (!inbox.has_chain_root()) return std::nullopt;
  return inbox.chain_root();
}

std::optional<SigchainInboxUpdate::CountedLink> CountedLinkOf(const client::SigchainInbox& inbox) {
  const uint64_t seqno = inbox.counted_link_seqno().seqno();
  if (!inbox.has_counted_link() || seqno == 0) return std::nullopt;
  return SigchainInboxUpdate::CountedLink{.seqno = seqno, .hash = inbox.counted_link().hash()};
}

}  // namespace

SigchainInboxUpdate::SigchainInboxUpdate(GlobalContext* gctx, const client::SigchainInbox& inbox)
    : Contextified(gctx),
      seen_before_(inbox.max_seqno_seen().seqno()),
      max_seqno_seen_(seen_before_),
      approval_class_(inbox.last_approval_class().seqno()),
      check_found_(inbox.found_unchecked()),
      counted_root_(CountedRoot(inbox)),
      starting_chain_(inbox.starting_chain()),
      counted_link_(CountedLinkOf(inbox)) {}

std::optional<SigchainInboxUpdate> SigchainInboxUpdate::StartInboxUpdateIfSelf(
    const ContextPtr& ctx, GlobalContext* gctx, const UserID& uid) {
  if (!gctx->HasSigchainInbox() || uid != gctx->GetUID()) return std::nullopt;
  // The update reads two numbers of the record, which may hold many items: it is not copied.
  std::optional<SigchainInboxUpdate> update;
  gctx->GetSigchainInbox()->ReadInbox(
      ctx, [&](const client::SigchainInbox& inbox) { update.emplace(gctx, inbox); });
  return update;
}

void SigchainInboxUpdate::ObserveLink(const ContextPtr& ctx, const v1::LinkGeneric& link,
                                      const State& state) {
  const uint64_t seqno = state.GetSeqno();
  if (seqno == 1) observeRoot(state);
  if (afresh_) afresh_->ObserveLink(ctx, link, state);
  if (check_found_) checkFound(link, state);
  if (seqno == max_seqno_seen_ + 1) {
    // What happened before this device was added, or after it was revoked, is no news to it.
    const user_sigchain::DeviceEntry* own = ownDevice(state);
    if (own) collectItems(ctx, link, state);
    own_device_seqno_ = own ? own->seqno().seqno() : 0;
    max_seqno_seen_ = seqno;
    seen_link_ = state.GetTailHash();
  }
  // Last: it may replace all of the above with what was counted afresh.
  if (counted_link_ && seqno == counted_link_->seqno) observeCountedLink(state);
}

void SigchainInboxUpdate::ChainEnded(uint64_t seqno) {
  // A load that went on from a user stored beyond the link had no need to meet it.
  if (!counted_link_ || seqno >= counted_link_->seqno) return;
  const CountedLink counted = *counted_link_;
  counted_link_.reset();
  refute(counted);
}

// Counters of one chain say nothing of another's links: a device that starts the chain again
// after its database was lost, or joins a chain that another device started again, finds links at
// seqnos that the counters of the chain before had passed. Counters that name no chain (saved by
// an earlier build) are taken as before, unless this device set out to start a chain: then what
// it starts or finds is new to it.
void SigchainInboxUpdate::observeRoot(const State& state) {
  root_ = state.GetTailHash();
  const bool another = counted_root_ ? counted_root_->hash() != root_->hash() : starting_chain_;
  if (another) {
    countAfresh();
    return;
  }
  // The same first link proves nothing of the links after it: a chain forked later shares it. The
  // same link at the seqno counted to proves the same chain up to there, but by then the counters
  // have hidden the links before it; so they are counted afresh beside, until it is reached.
  if (counted_link_ && counted_link_->seqno > 1 && max_seqno_seen_ > 0) {
    afresh_ = std::make_shared<SigchainInboxUpdate>(*this);
    afresh_->countAfresh();
  }
}

void SigchainInboxUpdate::countAfresh() {
  counts_afresh_ = true;
  max_seqno_seen_ = 0;
  approval_class_ = 0;
  own_link_seqno_ = 0;
  items_.clear();
  seen_link_.reset();
  counted_link_.reset();
  afresh_.reset();
}

void SigchainInboxUpdate::observeCountedLink(const State& state) {
  if (!counted_link_) return;
  const CountedLink counted = *counted_link_;
  counted_link_.reset();
  if (state.GetTailHash().hash() == counted.hash) {
    afresh_.reset();
    return;
  }
  refute(counted);
}

void SigchainInboxUpdate::refute(const CountedLink& counted) {
  if (afresh_) {
    takeAfresh();
  } else if (root_ && seen_before_ == 0) {
    // Counted from the first link all along: nothing was hidden.
    counts_afresh_ = true;
  }
  refuted_ = counted;
}

void SigchainInboxUpdate::takeAfresh() {
  SigchainInboxUpdate afresh = *afresh_;
  *this = std::move(afresh);
}

// The counters that stand in for a lost record say nothing of the devices that this device found as
// it added itself to a chain: those come before its own link, which dismisses all up to it. Only
// the chain tells, and it must not take the server's word: a device that added itself after others
// has not been seen to review them unless a later link of its own decides on devices. A device
// added by another, or the root, found nothing. Where the load began does not matter: the state at
// this device's link holds every device before it, and a user stored after the record was lost
// (a first load cut short) says nothing of a review.
void SigchainInboxUpdate::checkFound(const v1::LinkGeneric& link, const State& state) {
  const uint64_t seqno = state.GetSeqno();
  const user_sigchain::DeviceEntry* own = ownDevice(state);
  if (!own || own->seqno().seqno() > seqno) return;
  const LinkType type = sigchain_utils::claimed_type(link.outer());
  if (own->seqno().seqno() == seqno) {
    settled_ = true;
    own_add_hash_ = state.GetTailHash();
    found_unreviewed_.clear();
    if (type != LinkType::USER_DEVICE_ADD) return;
    const auto add = ParseProtoOrThrow<v1::InnerLinkDeviceAdd>(link.inner());
    if (add.base().kid().kid() != add.key_bag().signing().kid()) return;
    for (const auto& [key, device] : state.GetDevices()) {
      const uint64_t added = device.seqno().seqno();
      if (device.active() && added < seqno) found_unreviewed_.push_back(added);
    }
    std::ranges::sort(found_unreviewed_);
    return;
  }
  // Past this device's own link, only its decision on devices is news: it settles what the found
  // devices were, also for a load that went on from a user stored beyond that link.
  if (settled_ && found_unreviewed_.empty()) return;
  v1::KID signer;
  switch (type) {
    case LinkType::USER_DEVICE_ADD:
      signer = ParseProtoOrThrow<v1::InnerLinkDeviceAdd>(link.inner()).base().kid();
      break;
    case LinkType::USER_DEVICE_APPROVE:
      signer = ParseProtoOrThrow<v1::InnerLinkDeviceApprove>(link.inner()).base().kid();
      break;
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      signer = ParseProtoOrThrow<v1::InnerLinkDeviceAddAndApprove>(link.inner()).base().kid();
      break;
    case LinkType::USER_DEVICE_REVOKE:
      signer = ParseProtoOrThrow<v1::InnerLinkDeviceRevoke>(link.inner()).base().kid();
      break;
    default:
      return;
  }
  // Any key that this device has had: it may have rotated its key since.
  const user_sigchain::DeviceEntry* by = state.find_device_by_signing_kid_optional(
      signer, ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
  if (by && by->device_id().device_id() == own->device_id().device_id()) {
    found_unreviewed_.clear();
    settled_ = true;
  }
}

void SigchainInboxUpdate::collectItems(const ContextPtr& ctx, const v1::LinkGeneric& link,
                                       const State& state) {
  switch (sigchain_utils::claimed_type(link.outer())) {
    case LinkType::USER_ROOT:
    case LinkType::USER_DEVICE_REVOKE:
    case LinkType::USER_DEVICE_ROTATE:
    case LinkType::USER_PER_USER_KEY_ROTATE:
      addItem(Item::NEW_PUK, state);
      break;
    case LinkType::USER_DEVICE_ADD: {
      const auto inner = observeDeviceLink<v1::InnerLinkDeviceAdd>(ctx, link, state);
      maybeAddDeviceReviewInbox(state, inner.device_id());
      updateApprovalClass(state);
      break;
    }
    case LinkType::USER_DEVICE_APPROVE: {
      const auto inner = observeDeviceLink<v1::InnerLinkDeviceApprove>(ctx, link, state);
      maybeSetDeviceApproveInbox(state, inner.base().kid());
      break;
    }
    case LinkType::USER_DEVICE_ADD_AND_APPROVE: {
      const auto inner = observeDeviceLink<v1::InnerLinkDeviceAddAndApprove>(ctx, link, state);
      noteIfOwnKey(ctx, inner.key_bag().signing(), state);
      maybeAddDeviceReviewInbox(state, inner.device_id());
      maybeSetDeviceApproveInbox(state, inner.base().kid());
      break;
    }
    case LinkType::USER_EMAIL_CHANGE:
      addEmailItem(link, state);
      break;
    case LinkType::USER_ACCOUNT_CHANGE:
      addAccountItem(link, state);
      break;
    default:
      break;
  }
}

// What the links that add or approve devices have in common.
template <typename Inner>
Inner SigchainInboxUpdate::observeDeviceLink(const ContextPtr& ctx, const v1::LinkGeneric& link,
                                             const State& state) {
  auto inner = ParseProtoOrThrow<Inner>(link.inner());
  if (inner.has_puk()) addItem(Item::NEW_PUK, state);
  noteIfOwnKey(ctx, inner.base().kid(), state);
  return inner;
}

// A load may run before the device key is known; no link counts as this device's then.
void SigchainInboxUpdate::noteIfOwnKey(const ContextPtr& ctx, const v1::KID& kid,
                                       const State& state) {
  const DeviceKeyPtr key = ctx->GetDeviceKeyAllowNone();
  if (key && key->PublicSigningKey().to_string() == kid.kid()) own_link_seqno_ = state.GetSeqno();
}

void SigchainInboxUpdate::addEmailItem(const v1::LinkGeneric& link, const State& state) {
  const client::LocalEmailDetails& details = state.get_email_details();
  RequirePreimage("email", details.user_seqno(), state.GetSeqno());
  Item& item = addItem(Item::EMAIL, state);
  item.mutable_email()->set_email(
      details.emails().empty() ? "" : details.emails(0).email_details().email());
  *item.mutable_time() = link.untrusted_ctime();
}

void SigchainInboxUpdate::addAccountItem(const v1::LinkGeneric& link, const State& state) {
  const client::LocalAccountMemberDetails& details = state.get_account_member_details();
  RequirePreimage("account", details.user_seqno(), state.GetSeqno());
  Item& item = addItem(Item::ACCOUNT, state);
  *item.mutable_account() = details.account_member_details().account_id();
  *item.mutable_time() = link.untrusted_ctime();
}

// Every new device wants a review, except an escrow device that joins this device's approval class
// or an older one: that is the routine replacement of one to which the user has consented.
void SigchainInboxUpdate::maybeAddDeviceReviewInbox(const State& state,
                                                    const v1::DeviceID& device) {
  const auto escrow_device = state.GetActiveEscrowDevice();
  const bool is_reviewed_escrow_device =
      escrow_device && escrow_device->device_id().device_id() == device.device_id() &&
      State::has_reviewed(*ownDevice(state), *escrow_device);
  if (!is_reviewed_escrow_device) addItem(Item::REVIEWNEEDED, state);
}

void SigchainInboxUpdate::maybeSetDeviceApproveInbox(const State& state, const v1::KID& approver) {
  if (!updateApprovalClass(state)) return;
  const user_sigchain::DeviceEntry& device =
      state.find_device_by_signing_kid(approver, ShouldAllowRevoked::kYes, ShouldAllowRotated::kNo);
  Item& item = addItem(Item::DEVICE_APPROVED, state);
  *item.mutable_approved_by() = device.device_id();
  item.set_approved_by_backup_key(parse_device_type(device.device_type().value()) ==
                                  DeviceType::BACKUP_KEY);
}

bool SigchainInboxUpdate::updateApprovalClass(const State& state) {
  const uint64_t current = State::approval_class(*ownDevice(state));
  return current < std::exchange(approval_class_, current);
}

const user_sigchain::DeviceEntry* SigchainInboxUpdate::ownDevice(const State& state) const {
  return state.find_device_by_id_optional(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo);
}

SigchainInboxUpdate::Item& SigchainInboxUpdate::addItem(Item::ItemType type, const State& state) {
  Item& item = items_.emplace_back();
  item.mutable_seqno()->set_seqno(state.GetSeqno());
  item.set_type(type);
  return item;
}

}  // namespace orvane
