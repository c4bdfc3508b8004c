#include "sigchain/user_builder.h"

#include "sigchain/chain_update.h"
#include "sigchain/link_rules.h"

namespace orvane::user_builder {

using namespace sigchain_utils;

namespace {

EASignatureAndTailCheck append_by_type(user_sigchain::State& state, const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  const v1::LinkSignatures& signatures = link.link_signatures();
  const v1::UTCTime& time = link.untrusted_ctime();
  const v1::LinkPreimages& hidden = link.preimages();
  const auto* name = if_present(hidden.has_device(), hidden.device());
  const auto* account = if_present(hidden.has_account_member(), hidden.account_member());
  const auto* divulged = if_present(hidden.has_divulged_seed_gens(), hidden.divulged_seed_gens());

  switch (claimed_type(outer)) {
    case LinkType::USER_ROOT:
      state.append_root(outer, inner_of<v1::InnerLinkUserRoot>(link), signatures, name,
                        hidden.email_details(), account, time);
      return {};
    case LinkType::USER_DEVICE_ADD:
      state.append_device_add(outer, inner_of<v1::InnerLinkDeviceAdd>(link), signatures, name,
                              time);
      return {};
    case LinkType::USER_DEVICE_APPROVE:
      return state.append_device_approve(outer, inner_of<v1::InnerLinkDeviceApprove>(link),
                                         signatures, time);
    case LinkType::USER_DEVICE_REVOKE:
      return state.append_device_revoke(outer, inner_of<v1::InnerLinkDeviceRevoke>(link),
                                        signatures, time);
    case LinkType::USER_DEVICE_ROTATE:
      return state.append_device_rotate(outer, inner_of<v1::InnerLinkDeviceRotate>(link),
                                        signatures, time);
    case LinkType::USER_PER_USER_KEY_ROTATE:
      return state.append_puk_rotate(outer, inner_of<v1::InnerLinkPerUserKeyRotate>(link),
                                     signatures, divulged);
    case LinkType::USER_EMAIL_CHANGE:
      state.append_email_change(outer, inner_of<v1::InnerLinkEmailChange>(link),
                                hidden.email_details(), time);
      return {};
    case LinkType::USER_ACCOUNT_CHANGE:
      state.append_account_change(outer, inner_of<v1::InnerLinkAccountChange>(link), account, time);
      return {};
    case LinkType::USER_DEVICE_RENAME:
      state.append_device_rename(outer, inner_of<v1::InnerLinkDeviceRename>(link), signatures,
                                 name);
      return {};
    case LinkType::USER_DEVICE_ADD_AND_APPROVE:
      return state.append_device_add_and_approve(
          outer, inner_of<v1::InnerLinkDeviceAddAndApprove>(link), signatures, name, time);
    case LinkType::USER_SET_LOCKDOWN:
      state.append_set_lockdown(outer, inner_of<v1::InnerLinkSetLockdown>(link), signatures);
      return {};
    default:
      append_unsupported_link(state, outer, signatures);
      return {};
  }
}

}  // namespace

UpdateResult Builder::VerifyAndApplyChainUpdate(const ContextPtr& ctx, const IClock& clock,
                                                user_sigchain::State& state,
                                                const FetchedLinks& links,
                                                ILinkObserver* observer) {
  UpdateResult result;
  // The record is brought up to date once, however many links approve, unless someone watches.
  const user_sigchain::State::DeferredReach deferred(state);
  const auto apply = [&](const v1::LinkGeneric& link) {
    result.escrow_admin_checks.push_back(append_link_internal(state, link));
    if (!observer) return;
    state.Settle();
    observer->ObserveLink(ctx, link, state);
  };
  result.advanced = VerifyAndApplyChainUpdateGeneric(clock, apply, state, links);
  return result;
}

EASignatureAndTailCheck Builder::append_link_internal(user_sigchain::State& state,
                                                      const v1::LinkGeneric& link) {
  EASignatureAndTailCheck claim = append_by_type(state, link);
  record_tail_time(state, link);
  return claim;
}

}  // namespace orvane::user_builder
