// The chain of an e-mail address: which user or group owns it. Its links are unsigned.

#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/text.h"
#include "orvane/identity.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/account_links.pb.h"
#include "sigchain/chain_state.h"

namespace orvane {

class IClock;

namespace email_sigchain {

// Addresses are committed to and compared in this form.
using EmailIden = NormalString;

class State final : public sigchain_utils::ChainStateGeneric<client::EmailChainState> {
 public:
  using ChainStateGeneric::ChainStateGeneric;
  static State EmptyWithEmailAddress(const std::string& address);
  State Clone() const { return *this; }

  ChainType GetChainType() const override { return ChainType::EMAIL; }
  LinkType GetRootLinkType() const override { return LinkType::EMAIL_ROOT; }
  // The address as it was received.
  std::string GetChainIden() const override { return state_->email().email(); }
  EmailIden GetEmailIden() const { return EmailIden(GetChainIden()); }

  // Nothing when the address has no owner, or the owner was withheld.
  std::optional<GroupMember> GetOwnerEntity() const;

  // Each verifies one link and applies it. A null preimage is a value that was withheld.
  void append_root(const v1::OuterLink& fetched, const v1::InnerLinkEmailRoot& inner,
                   const v1::EmailAddressPreimage* preimage);
  void append_change_id(const v1::OuterLink& fetched, const v1::InnerLinkChangeID& inner,
                        const v1::EntityForEmailChainPreimage* preimage);
};

}  // namespace email_sigchain

namespace email_builder {

struct Builder {
  // Returns whether the state grew. A batch that begins with an unseen root starts it afresh,
  // under the address that the chain was held under until the root reveals one.
  static bool VerifyAndApplyChainUpdate(const IClock& clock, email_sigchain::State& state,
                                        const FetchedLinks& links);
  static void append_link_internal(email_sigchain::State& state, const v1::LinkGeneric& link);
};

}  // namespace email_builder

namespace email_sigchain_maker {

using Owner = std::variant<std::monostate, UserID, GroupID>;

struct ChangeIDLinkParts {
  v1::OuterLink outer_link;
  v1::InnerLinkChangeID inner_link;
  v1::EntityForEmailChainPreimage entity_preimage;
};

// The link that hands the address of `state` to `owner`, or to nobody.
ChangeIDLinkParts change_id(const IClock& clock, const email_sigchain::State& state,
                            const Owner& owner);

}  // namespace email_sigchain_maker
}  // namespace orvane
