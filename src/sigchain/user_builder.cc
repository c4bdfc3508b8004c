/*
 * Applies fetched links to a user's chain state, one at a time, and gathers what each claims of an
 * administrator. The generic update verifies the links and hands each one that is new to a
 * callback, which appends it to the state, stores its claim and then tells the observer. Appending
 * picks the inner message by the link's type, parses it into short-lived memory and passes it,
 * with whatever preimages came along, to the state's method for that type. The state is changed in
 * place, so a link that throws ends the update but does not undo earlier ones.
 */
#include "sigchain/user_builder.h"

#include <google/protobuf/arena.h>

#include <array>
#include <cstddef>

#include "sigchain/chain_update.h"
#include "sigchain/link_rules.h"

namespace orvane::user_builder {

using namespace sigchain_utils;

namespace {

// A link's inner message is many small parts. Parsed into an arena, they take a block or two
// between them rather than an allocation each, and go together once the link is applied.
class InnerLinks {
 public:
  InnerLinks() : arena_(options(first_block_)) {}
  // A copied arena would still point into the block of the object it was copied from.
  InnerLinks(const InnerLinks&) = delete;
  InnerLinks& operator=(const InnerLinks&) = delete;

  // Throws, and drops unknown fields, as inner_of does; the message lives as long as this.
  template <typename Inner>
  const Inner& parse(const v1::LinkGeneric& link) {
    // The arena owns the message, so nothing deletes it, and the reference returned dangles once
    // this object is gone.
    auto* inner = google::protobuf::Arena::CreateMessage<Inner>(&arena_);
    ParseProtoOrThrow(link.inner(), inner);
    inner->DropUnknownFields();
    return *inner;
  }

 private:
  // Enough for any but a root link or one with post-quantum parts.
  static constexpr size_t kFirstBlock = 4096;

  static google::protobuf::ArenaOptions options(std::array<char, kFirstBlock>& block) {
    google::protobuf::ArenaOptions options;
    options.initial_block = block.data();
    // A message that outgrows the block is still parsed: the arena then takes further blocks from
    // the heap.
    options.initial_block_size = block.size();
    return options;
  }

  // Must stay declared before the arena, which is handed this block on construction. Members are
  // destroyed in reverse order, so the block also outlasts the arena that uses it.
  alignas(std::max_align_t) std::array<char, kFirstBlock> first_block_;
  google::protobuf::Arena arena_;
};

EASignatureAndTailCheck append_by_type(user_sigchain::State& state, const v1::LinkGeneric& link) {
  // Lives until this function returns, so the state must not keep a reference into a parsed
  // message.
  InnerLinks inners;
  const v1::OuterLink& outer = link.outer();
  const v1::LinkSignatures& signatures = link.link_signatures();
  const v1::UTCTime& time = link.untrusted_ctime();
  const v1::LinkPreimages& hidden = link.preimages();
  // Pointers rather than references, so that a preimage that did not come can be told from one
  // that came empty.
  const auto* name = if_present(hidden.has_device(), hidden.device());
  const auto* account = if_present(hidden.has_account_member(), hidden.account_member());
  const auto* divulged = if_present(hidden.has_divulged_seed_gens(), hidden.divulged_seed_gens());

  // The type in the outer link decides which message the inner bytes are parsed as. Cases that
  // return an empty claim keep the results at one for each link.
  switch (claimed_type(outer)) {
    case LinkType::USER_ROOT:
      state.append_root(outer, inners.parse<v1::InnerLinkUserRoot>(link), signatures, name,
                        hidden.email_details(), account, time);
      return {};
    case LinkType::USER_DEVICE_ADD:
      state.append_device_add(outer, inners.parse<v1::InnerLinkDeviceAdd>(link), signatures, name,
                              time);
      return {};
    case LinkType::USER_DEVICE_APPROVE:
      return state.append_device_approve(outer, inners.parse<v1::InnerLinkDeviceApprove>(link),
                                         signatures, time);
    case LinkType::USER_DEVICE_REVOKE:
      return state.append_device_revoke(outer, inners.parse<v1::InnerLinkDeviceRevoke>(link),
                                        signatures, time);
    case LinkType::USER_DEVICE_ROTATE:
      return state.append_device_rotate(outer, inners.parse<v1::InnerLinkDeviceRotate>(link),
                                        signatures, time);
    case LinkType::USER_PER_USER_KEY_ROTATE:
      return state.append_puk_rotate(outer, inners.parse<v1::InnerLinkPerUserKeyRotate>(link),
                                     signatures, divulged);
    case LinkType::USER_EMAIL_CHANGE:
      state.append_email_change(outer, inners.parse<v1::InnerLinkEmailChange>(link),
                                hidden.email_details(), time);
      return {};
    case LinkType::USER_ACCOUNT_CHANGE:
      state.append_account_change(outer, inners.parse<v1::InnerLinkAccountChange>(link), account,
                                  time);
      return {};
    case LinkType::USER_DEVICE_RENAME:
      state.append_device_rename(outer, inners.parse<v1::InnerLinkDeviceRename>(link), signatures,
                                 name);
      return {};
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      return state.append_device_add_and_approve(
          outer, inners.parse<v1::InnerLinkDeviceAddAndApprove>(link), signatures, name, time);
    case LinkType::USER_SET_LOCKDOWN:
      state.append_set_lockdown(outer, inners.parse<v1::InnerLinkSetLockdown>(link), signatures);
      return {};
    // The inner bytes are left unparsed here, as no message is known for them.
    default:
      append_unsupported_link(state, outer, signatures);
      return {};
  }
}

}  // namespace

// Where a link is refused, the exception discards the claims gathered so far. A caller that needs
// them uses the variant below.
UpdateResult Builder::VerifyAndApplyChainUpdate(const ContextPtr& ctx, const IClock& clock,
                                                user_sigchain::State& state,
                                                const FetchedLinks& links,
                                                ILinkObserver* observer) {
  UpdateResult result;
  VerifyAndApplyChainUpdateInto(ctx, clock, state, links, observer, result);
  return result;
}

void Builder::VerifyAndApplyChainUpdateInto(const ContextPtr& ctx, const IClock& clock,
                                            user_sigchain::State& state, const FetchedLinks& links,
                                            ILinkObserver* observer, UpdateResult& result) {
  // Claims are added after those `result` already holds: with 2 there and 5 links, room is made
  // for 7. That may be more than needed, since repeated links are not applied again.
  result.escrow_admin_checks.reserve(result.escrow_admin_checks.size() + links.size());
  // The record is brought up to date once, however many links approve, unless a watcher reads it
  // whole: as the update ends, or as the caller's own deferral ends where it holds one across
  // several updates.
  const user_sigchain::State::DeferredRecord deferred(state);
  const auto apply = [&](const v1::LinkGeneric& link) {
    // Stored before the observer runs, so that if the observer throws, the claim of the link just
    // applied is still in the result.
    result.escrow_admin_checks.push_back(append_link_internal(state, link));
    if (observer) observer->ObserveLink(ctx, link, state);
  };
  // Assigned only when the whole update succeeds. After an exception the flag keeps its former
  // value, even if some links were applied.
  result.advanced = VerifyAndApplyChainUpdateGeneric(clock, apply, state, links);
}

// The tail time and the lockdown note follow the append, so neither is touched for a link whose
// append throws.
EASignatureAndTailCheck Builder::append_link_internal(user_sigchain::State& state,
                                                      const v1::LinkGeneric& link) {
  EASignatureAndTailCheck claim = append_by_type(state, link);
  record_tail_time(state, link);
  state.note_lockdown_history_current();
  return claim;
}

}  // namespace orvane::user_builder
