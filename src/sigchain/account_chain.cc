/*
 * Applies the server's unsigned links to an account's chain state, and checks that the account and
 * its domain name each other. Builder passes a batch on link by link to append_link_internal,
 * which picks an append method by the type that the link claims. Each append method makes its
 * checks, records the link as the new tail and only then changes the fields that the link is
 * about. A domain or identity provider whose preimage was withheld is left absent, while the root
 * leaves both present but empty.
 */
#include "sigchain/account_chain.h"

#include "sigchain/adn_chain.h"
#include "sigchain/chain_update.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"

namespace orvane {

using namespace sigchain_utils;

namespace account_sigchain {
namespace {

// The domain and its seqno come together or not at all, and a missing seqno reads as 0. A domain
// with seqno 0 is refused, and so is an empty domain with seqno 4. An empty domain with seqno 0
// passes: the account has none.
void check_adn_details(const v1::ADNDetailsForAccountChain& details) {
  const std::string& adn = details.adn().adn();
  const bool has_seqno = details.adn_sigchain_seqno().seqno() != 0;
  if (adn.size() > kMaxIdentifierSize) refuse(__func__, "adn_details.adn too long");
  if (!adn.empty() && !has_seqno)
    refuse(__func__, "unexpected adn_details.adn_sigchain_seqno value: 0");
  if (adn.empty() && has_seqno) {
    refuse(__func__, "got non-zero adn_details.adn_sigchain_seqno with empty adn_details.adn");
  }
}

template <typename Value>
void require_agreement(std::string_view rule, const Value& ours, const Value& theirs) {
  if (ours != theirs) {
    throw ClientException(ErrorCode::kGeneric, StrCat(rule, ": ", ours, " != ", theirs),
                          ExtCode::kChainState);
  }
}

}  // namespace

void State::append_root(const v1::OuterLink& fetched, const v1::InnerLinkAccountRoot& inner,
                        const v1::UTCTime& ctime) {
  const v1::OuterLink outer = check_unsigned_link(*this, fetched, inner, LinkType::ACCOUNT_ROOT);
  check_root_iden("account_id", inner.account_id().id());
  check_root_cloud(inner.has_cloud_id());

  // The state changes from here on, so whatever can refuse the link stands above. The null takes
  // the place of signatures, which these links do not have.
  record_appended_link(*this, outer, nullptr);
  *state_->mutable_account_id() = inner.account_id();
  *mutable_chain_state().mutable_cloud_id() = inner.cloud_id();
  // A new account is known to have neither a domain nor an identity provider.
  update_adn_details(outer.seqno(), ctime, &v1::ADNDetailsForAccountChain::default_instance());
  // The mutable accessor marks the field as present even though it is emptied, so
  // has_idp_details() answers true.
  state_->mutable_idp_details()->Clear();
}

void State::append_change_adn(const v1::OuterLink& fetched, const v1::InnerLinkChangeADN& inner,
                              const v1::ADNDetailsForAccountChainPreimage* preimage,
                              const v1::UTCTime& ctime) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::ACCOUNT_ADN_CHANGE);
  if (preimage) {
    check_commitment(inner.adn_details(), *preimage, outer.seqno(), "adn_details");
    check_adn_details(preimage->value());
  }
  // This holds without a preimage too, when the commitment is all that the link tells about the
  // new domain.
  if (inner.adn_details().value().empty()) {
    refuse(__func__, "expected adn_details commitment in change_adn link");
  }

  record_appended_link(*this, outer, nullptr);
  // Null for a withheld preimage drops the former domain, which would otherwise pass for the
  // current one.
  update_adn_details(outer.seqno(), ctime, preimage ? &preimage->value() : nullptr);
}

void State::append_change_idp(const v1::OuterLink& fetched, const v1::InnerLinkChangeIDP& inner,
                              const v1::IDPDetailsForAccountChainPreimage* preimage) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::ACCOUNT_IDP_CHANGE);
  if (preimage) {
    check_commitment(inner.idp_details(), *preimage, outer.seqno(), "idp_details");
    if (preimage->value().idp_domain().domain().size() > kMaxIdentifierSize) {
      refuse(__func__, "idp_details.idp_domain too long");
    }
  }
  if (inner.idp_details().value().empty()) {
    refuse(__func__, "expected idp_details commitment in change_idp link");
  }

  record_appended_link(*this, outer, nullptr);
  // Without a preimage the field stays absent and has_idp_details() turns false, so the previous
  // provider is not taken for the current one.
  state_->clear_idp_details();
  if (preimage) *state_->mutable_idp_details() = preimage->value();
}

void State::append_settings(const v1::OuterLink& fetched,
                            const v1::InnerLinkAccountSettings& inner) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::ACCOUNT_SETTINGS);

  record_appended_link(*this, outer, nullptr);
  state_->set_settings(inner.settings());
}

void State::append_escrow_admin(const v1::OuterLink& fetched,
                                const v1::InnerLinkAccountEscrowAdmin& inner) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::ACCOUNT_ESCROW_ADMIN);
  // The administrator is looked up by this id at every load of the account's users.
  if (inner.id().id().size() > kMaxIdentifierSize) refuse(__func__, "id too long");

  record_appended_link(*this, outer, nullptr);
  // The member is read by its id and type alone; whatever else the server put beside them (its
  // trailing bytes, spare or unknown fields) is not kept with the account, which every load of the
  // account's users reads and writes again.
  v1::GroupMember& kept = *state_->mutable_escrow_admin();
  // A field that this link lacks must not survive from the administrator named before. A link with
  // neither id nor type leaves the member empty, which reads as no administrator.
  kept.Clear();
  if (inner.id().has_id()) kept.set_id(inner.id().id());
  if (inner.id().has_type()) kept.mutable_type()->set_value(inner.id().type().value());
}

// Notes which link last set or hid the domain, and when. Null `details` leave the field absent, an
// empty message leaves it present. After a change at seqno 5, has_new_adn(4) is true and
// has_new_adn(5) is false in both cases.
void State::update_adn_details(const v1::Seqno& seqno, const v1::UTCTime& time,
                               const v1::ADNDetailsForAccountChain* details) {
  client::LocalADNDetailsForAccountChain& local = *state_->mutable_local_adn_details();
  *local.mutable_account_seqno() = seqno;
  *local.mutable_time() = time;
  local.clear_adn_details();
  if (details) *local.mutable_adn_details() = *details;
}

void State::clear_recent_adn_details() {
  // The test keeps the mutable accessor from creating an empty record where there is none. The
  // account seqno stays, so has_new_adn() answers as before.
  if (state_->has_local_adn_details()) state_->mutable_local_adn_details()->clear_adn_details();
}

// The chains must point at each other's exact links. If account link 5 names a domain at seqno 2,
// the domain's chain must end at 2, and its account details must name this account and seqno 5.
void State::check_adn_sc(const adn_sigchain::State& adn) const {
  // Absent details read as an empty message, so a withheld domain has no adn here, just as after
  // the root link.
  const v1::ADNDetailsForAccountChain& ours = get_adn_details().adn_details();
  if (ours.has_adn() != adn.get_account_details().has_account_details()) {
    throw ClientException(
        ErrorCode::kGeneric,
        StrCat("ADN details must be present on account chain iff account details are present on "
               "ADN chain, but only ",
               has_adn_details() ? "ADN details on account chain" : "account details on ADN chain",
               " are present."),
        ExtCode::kChainState);
  }
  // Neither chain names the other, so nothing is left to compare, and the cloud ids are not
  // compared either.
  if (!ours.has_adn()) return;

  const v1::AccountDetailsForADNChain& theirs = adn.get_account_details().account_details();
  require_agreement("adn details adn must match adn chain adn", ours.adn().adn(),
                    adn.GetChainIden());
  // The right side is the tail of the domain's chain, so a domain chain already at 3 fails against
  // an account that names 2.
  require_agreement("adn details seqno must match adn chain seqno",
                    ours.adn_sigchain_seqno().seqno(), adn.GetSeqno());
  require_agreement("account id must match adn chain account details", GetChainIden(),
                    theirs.account_id().id());
  require_agreement("account chain change adn seqno must match adn chain account details seqno",
                    get_adn_details().account_seqno().seqno(),
                    theirs.account_sigchain_seqno().seqno());
  if (GetCloudID() != adn.GetCloudID()) {
    OV_THROW(kGeneric, kNone, "account cloud id doesn't match ADN (",
             cloud_id_to_string(GetCloudID()), " != ", cloud_id_to_string(adn.GetCloudID()), ")");
  }
}

}  // namespace account_sigchain

namespace account_builder {

bool Builder::VerifyAndApplyChainUpdate(const IClock& clock, account_sigchain::State& state,
                                        const FetchedLinks& links) {
  return VerifyAndApplyRestartableChainUpdate(clock, append_link_internal, state, links);
}

// The claimed type only selects the branch. Each append method hands the type it expects to
// check_unsigned_link.
void Builder::append_link_internal(account_sigchain::State& state, const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  const v1::LinkPreimages& hidden = link.preimages();
  switch (claimed_type(outer)) {
    case LinkType::ACCOUNT_ROOT:
      state.append_root(outer, inner_of<v1::InnerLinkAccountRoot>(link), link.untrusted_ctime());
      break;
    case LinkType::ACCOUNT_ADN_CHANGE:
      state.append_change_adn(outer, inner_of<v1::InnerLinkChangeADN>(link),
                              if_present(hidden.has_adn_details(), hidden.adn_details()),
                              link.untrusted_ctime());
      break;
    case LinkType::ACCOUNT_IDP_CHANGE:
      state.append_change_idp(outer, inner_of<v1::InnerLinkChangeIDP>(link),
                              if_present(hidden.has_idp_details(), hidden.idp_details()));
      break;
    case LinkType::ACCOUNT_SETTINGS:
      state.append_settings(outer, inner_of<v1::InnerLinkAccountSettings>(link));
      break;
    case LinkType::ACCOUNT_ESCROW_ADMIN:
      state.append_escrow_admin(outer, inner_of<v1::InnerLinkAccountEscrowAdmin>(link));
      break;
    default:
      // A link that may be ignored still takes its place in the chain, but changes none of the
      // account's own fields.
      append_unsupported_link(state, outer, link.link_signatures());
  }
  // The cases break rather than return so that this runs after each accepted link, unsupported
  // ones included. An append that throws skips it.
  record_tail_time(state, link);
}

}  // namespace account_builder
}  // namespace orvane
