// The chain of an account domain name (ADN): which account the domain belongs to.
// The server makes its links; they are unsigned.

#pragma once

#include <string>

#include "proto/orvaned/v1/account_links.pb.h"
#include "sigchain/chain_state.h"

namespace orvane {

class IClock;

namespace account_sigchain {
class State;
}

namespace adn_sigchain {

class State final : public sigchain_utils::ChainStateGeneric<client::ADNChainState> {
 public:
  using ChainStateGeneric::ChainStateGeneric;
  static State EmptyWithADN(const std::string& adn);
  State Clone() const { return *this; }

  ChainType GetChainType() const override { return ChainType::ADN; }
  LinkType GetRootLinkType() const override { return LinkType::ADN_ROOT; }
  std::string GetChainIden() const override { return state_->adn().adn(); }

  // Each verifies one link and applies it. Without its preimage the account becomes unknown.
  void append_root(const v1::OuterLink& fetched, const v1::InnerLinkADNRoot& inner);
  void append_change_account_id(const v1::OuterLink& fetched,
                                const v1::InnerLinkChangeAccountID& inner,
                                const v1::AccountDetailsForADNChainPreimage* preimage);

  const client::LocalAccountDetailsForADNChain& get_account_details() const {
    return state_->local_account_details();
  }
};

}  // namespace adn_sigchain

namespace adn_builder {

struct Builder {
  // Returns whether the state grew. A batch that begins with an unseen root starts it afresh.
  static bool VerifyAndApplyChainUpdate(const IClock& clock, adn_sigchain::State& state,
                                        const FetchedLinks& links);
  static void append_link_internal(adn_sigchain::State& state, const v1::LinkGeneric& link);

  // Whether `account` is known to have a domain. Throws if it is known to have none and the server
  // sent `links` all the same.
  static bool should_consume_adn_chain(const account_sigchain::State& account,
                                       const FetchedLinks& links);
};

}  // namespace adn_builder
}  // namespace orvane
