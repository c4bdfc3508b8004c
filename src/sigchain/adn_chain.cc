/*
 * Applies the server's unsigned links to the state of a domain's chain, and decides whether an
 * account calls for such a chain at all. Builder sends each link through append_link_internal to
 * an append method, which finishes its checks before it records the link and changes a field. The
 * account details kept here are what check_adn_sc on the account's side compares with its own.
 */
#include "sigchain/adn_chain.h"

#include "sigchain/account_chain.h"
#include "sigchain/chain_update.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"

namespace orvane {

using namespace sigchain_utils;

namespace adn_sigchain {
namespace {

// Presence is passed along with each value, so that a missing field can be told from an empty id
// or a seqno of 0.
void check_account_details(const v1::AccountDetailsForADNChain& details) {
  check_chain_reference(__func__, {.id_field = "account_details.account_id",
                                   .seqno_field = "account_details.account_sigchain_seqno",
                                   .has_id = details.has_account_id(),
                                   .id = details.account_id().id(),
                                   .has_seqno = details.has_account_sigchain_seqno(),
                                   .seqno = details.account_sigchain_seqno().seqno()});
}

}  // namespace

// The state has a name before it has a link: GetChainIden() gives the domain while GetSeqno() is
// still 0.
State State::EmptyWithADN(const std::string& adn) {
  State state;
  state.state_->mutable_adn()->set_adn(adn);
  return state;
}

void State::append_root(const v1::OuterLink& fetched, const v1::InnerLinkADNRoot& inner) {
  const v1::OuterLink outer = check_unsigned_link(*this, fetched, inner, LinkType::ADN_ROOT);
  check_root_iden("adn", inner.adn().adn());
  check_root_cloud(inner.has_cloud_id());

  record_appended_link(*this, outer, nullptr);
  *state_->mutable_adn() = inner.adn();
  *mutable_chain_state().mutable_cloud_id() = inner.cloud_id();
}

void State::append_change_account_id(const v1::OuterLink& fetched,
                                     const v1::InnerLinkChangeAccountID& inner,
                                     const v1::AccountDetailsForADNChainPreimage* preimage) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::ADN_ACCOUNT_ID_CHANGE);
  if (preimage) {
    check_commitment(inner.account_details(), *preimage, outer.seqno(), "adn_account_details");
    check_account_details(preimage->value());
  }
  // Required even if the preimage was withheld, as the link would then say nothing about the
  // account.
  if (inner.account_details().value().empty()) {
    refuse(__func__, "expected account_details commitment in account_id link");
  }

  record_appended_link(*this, outer, nullptr);
  client::LocalAccountDetailsForADNChain& local = *state_->mutable_local_account_details();
  *local.mutable_adn_seqno() = outer.seqno();
  // Clearing first makes a withheld account unknown instead of leaving the previous one. If link 2
  // names an account and link 3 hides its own, the seqno kept is 3 and no account details are
  // present.
  local.clear_account_details();
  if (preimage) *local.mutable_account_details() = preimage->value();
}

}  // namespace adn_sigchain

namespace adn_builder {

bool Builder::VerifyAndApplyChainUpdate(const IClock& clock, adn_sigchain::State& state,
                                        const FetchedLinks& links) {
  return VerifyAndApplyRestartableChainUpdate(clock, append_link_internal, state, links);
}

void Builder::append_link_internal(adn_sigchain::State& state, const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  const v1::LinkPreimages& hidden = link.preimages();
  switch (claimed_type(outer)) {
    case LinkType::ADN_ROOT:
      return state.append_root(outer, inner_of<v1::InnerLinkADNRoot>(link));
    case LinkType::ADN_ACCOUNT_ID_CHANGE:
      return state.append_change_account_id(
          outer, inner_of<v1::InnerLinkChangeAccountID>(link),
          if_present(hidden.has_account_details(), hidden.account_details()));
    default:
      return append_unsupported_link(state, outer, link.link_signatures());
  }
}

bool Builder::should_consume_adn_chain(const account_sigchain::State& account,
                                       const FetchedLinks& links) {
  // With the domain unknown there is nothing to hold the links against, so they are left unread
  // and are no error.
  if (!account.has_adn_details()) return false;
  if (account.get_adn().empty() && !links.empty()) {
    throw ClientException(ErrorCode::kGeneric,
                          "ADN is known-empty but server returned an ADN chain",
                          ExtCode::kUnexpectedAdnChain);
  }
  // An empty domain gets this far only if no links came, and gives false.
  return !account.get_adn().empty();
}

}  // namespace adn_builder
}  // namespace orvane
