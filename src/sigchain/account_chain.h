// The chain of an account: its domain, identity provider, settings and escrow administrator.
// The server makes its links; they are unsigned.

#pragma once

#include <cstdint>
#include <string>

#include "proto/orvaned/v1/account_links.pb.h"
#include "sigchain/chain_state.h"

namespace orvane {

class IClock;

namespace adn_sigchain {
class State;
}

namespace account_sigchain {

class State final : public sigchain_utils::ChainStateGeneric<client::AccountChainState> {
 public:
  using ChainStateGeneric::ChainStateGeneric;
  State Clone() const { return *this; }

  ChainType GetChainType() const override { return ChainType::ACCOUNT; }
  LinkType GetRootLinkType() const override { return LinkType::ACCOUNT_ROOT; }
  std::string GetChainIden() const override { return state_->account_id().id(); }

  // Each verifies one link and applies it. A null preimage is a value that was withheld: what it
  // stands for becomes unknown, which is not the same as known to be empty.
  void append_root(const v1::OuterLink& fetched, const v1::InnerLinkAccountRoot& inner,
                   const v1::UTCTime& ctime);
  void append_change_adn(const v1::OuterLink& fetched, const v1::InnerLinkChangeADN& inner,
                         const v1::ADNDetailsForAccountChainPreimage* preimage,
                         const v1::UTCTime& ctime);
  void append_change_idp(const v1::OuterLink& fetched, const v1::InnerLinkChangeIDP& inner,
                         const v1::IDPDetailsForAccountChainPreimage* preimage);
  void append_settings(const v1::OuterLink& fetched, const v1::InnerLinkAccountSettings& inner);
  void append_escrow_admin(const v1::OuterLink& fetched,
                           const v1::InnerLinkAccountEscrowAdmin& inner);

  bool has_adn_details() const { return get_adn_details().has_adn_details(); }
  const client::LocalADNDetailsForAccountChain& get_adn_details() const {
    return state_->local_adn_details();
  }
  const std::string& get_adn() const { return get_adn_details().adn_details().adn().adn(); }
  // Whether a link after `seqno` set or hid the domain.
  bool has_new_adn(uint64_t seqno) const {
    return get_adn_details().account_seqno().seqno() > seqno;
  }
  // Forgets the domain, but not which link set it.
  void clear_recent_adn_details();

  bool has_idp_details() const { return state_->has_idp_details(); }
  const v1::IDPDetailsForAccountChain& get_idp_details() const { return state_->idp_details(); }

  // Empty when the account names none.
  const v1::GroupMember& get_escrow_admin() const { return state_->escrow_admin(); }
  int64_t min_manifest_version() const { return state_->settings(); }

  // Throws unless this chain and the domain's chain name each other.
  void check_adn_sc(const adn_sigchain::State& adn) const;

 private:
  void update_adn_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                          const v1::ADNDetailsForAccountChain* details);
};

}  // namespace account_sigchain

namespace account_builder {

struct Builder {
  // Returns whether the state grew. A batch that begins with an unseen root starts it afresh.
  static bool VerifyAndApplyChainUpdate(const IClock& clock, account_sigchain::State& state,
                                        const FetchedLinks& links);
  static void append_link_internal(account_sigchain::State& state, const v1::LinkGeneric& link);
};

}  // namespace account_builder
}  // namespace orvane
