// The account, domain, e-mail and membership chains.

#include <gmock/gmock.h>

#include <functional>

#include "testing/chains/server_links.h"
#include "testing/chains/snapshot.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using Link = v1::LinkGeneric;

constexpr int64_t kTime = 1000;
constexpr uint32_t kCloud = kGovernmentCloudId;

// Matches a refusal without an extended code. Cases that carry one, or another error code, use
// ThrowsError directly.
auto Refused(const std::string& text) {
  return ThrowsError(ErrorCode::kInvalidSigchain, ExtCode::kNone, text);
}

// Works on a copy. The commitments stay in the link, so it still verifies, but its values can't be
// read.
Link Withheld(Link link) {
  link.clear_preimages();
  return link;
}

// For each kind of chain: a root, a link with a hidden value, and a way to falsify that value.
struct Account {
  using Chain = AccountChain;
  using Builder = account_builder::Builder;
  static constexpr auto Root = AccountRootLink;
  // The 2 is the seqno that the account claims for the domain's chain. Domain::Next claims 2 for
  // the account's chain in turn, so chains of two links from ChainOf agree with each other.
  static Link Next(const account_sigchain::State& state, int64_t time) {
    return AccountADNLink(state, "acme.example", 2, time);
  }
  // Changes the revealed value alone; the commitment inside the link still stands for the old one.
  static void Falsify(v1::LinkPreimages& hidden) {
    hidden.mutable_adn_details()->mutable_value()->mutable_adn()->set_adn("evil.example");
  }
};

struct Domain {
  using Chain = ADNChain;
  using Builder = adn_builder::Builder;
  static constexpr auto Root = ADNRootLink;
  static Link Next(const adn_sigchain::State& state, int64_t time) {
    return ADNAccountLink(state, "acme", 2, time);
  }
  static void Falsify(v1::LinkPreimages& hidden) {
    hidden.mutable_account_details()->mutable_value()->mutable_account_id()->set_id("evil");
  }
};

struct Email {
  using Chain = EmailChain;
  using Builder = email_builder::Builder;
  static constexpr auto Root = EmailRootLink;
  static Link Next(const email_sigchain::State& state, int64_t time) {
    return EmailOwnerLink(state, UserID("ada"), time);
  }
  static void Falsify(v1::LinkPreimages& hidden) {
    hidden.mutable_email_entity()->mutable_value()->mutable_user()->set_uid("eve");
  }
};

struct Membership {
  using Chain = MembershipChain;
  using Builder = membership_builder::Builder;
  static constexpr auto Root = MembershipRootLink;
  static Link Next(const membership_sigchain::State& state, int64_t time) {
    return ChangeMembersLink(state, {{"ada"}}, {}, time);
  }
  // Needs a link that adds someone and still shows a preimage, as index 0 has to exist.
  static void Falsify(v1::LinkPreimages& hidden) {
    hidden.mutable_added_users(0)->mutable_value()->mutable_user_id()->set_uid("eve");
  }
};

// Each link is made from the state that the one before left behind, so seqno and previous hash
// follow on. The root is appended whatever `length` is.
template <typename Kind>
typename Kind::Chain ChainOf(const std::string& iden, int length) {
  typename Kind::Chain chain;
  chain.Append(Kind::Root(iden, kCloud, kTime));
  while (chain.links.size() < length) chain.Append(Kind::Next(chain.state, kTime));
  return chain;
}

template <typename Kind>
class UnsignedChainTest : public ::testing::Test {};
using Kinds = ::testing::Types<Account, Domain, Email, Membership>;
TYPED_TEST_SUITE(UnsignedChainTest, Kinds);

TYPED_TEST(UnsignedChainTest, ReachesTheSameTailHoweverTheLinksArrive) {
  auto chain = ChainOf<TypeParam>("first", 2);
  // A link of a type that the reader doesn't know, marked as ignorable, still takes its place in
  // the chain: the link after it has to build on its hash.
  chain.Append(UnknownLink(chain.state, /*ignore_if_unsupported=*/true, kTime));
  chain.Append(TypeParam::Next(chain.state, kTime));
  using State = decltype(chain.state);
  const auto read = [](const FetchedLinks& links) {
    State state;
    for (const Link& link : links) {
      TypeParam::Builder::append_link_internal(state, link);
      // Going through the serialized form after each link shows that a state can be stored at any
      // point without losing what later links need.
      state = State(state.Serialize());
    }
    return state;
  };

  EXPECT_EQ(chain.state.GetChainIden(), "first");
  EXPECT_EQ(chain.state.GetCloudID(), kCloud);
  EXPECT_EQ(Snapshot(read(WithoutOmittableFields(chain.links))), Snapshot(chain.state));
  // Only the tail is compared here, since hidden values can't reach the state; the hash must not
  // depend on whether they were shown.
  EXPECT_EQ(read(WithoutPreimages(chain.links)).GetTailHash().hash(),
            chain.state.GetTailHash().hash());
}

TYPED_TEST(UnsignedChainTest, RefusesForgeriesAndStaysUnchanged) {
  auto chain = ChainOf<TypeParam>("first", 2);
  // Starts from a link that would be accepted as the third, so that the edit alone is what gets
  // refused.
  const auto edited = [&](auto edit) {
    Link link = TypeParam::Next(chain.state, kTime);
    edit(link);
    return link;
  };
  Link bodiless = UnknownLink(chain.state, /*ignore_if_unsupported=*/true, kTime);
  bodiless.mutable_outer()->clear_body();

  // All links are built before the first is tried, from a state whose tail is link 2; hence the
  // expected seqno of 3. The second link's body is well formed but not the one that the outer link
  // commits to, and its `prev` names the root and not the tail. A cleared seqno reads as 0. A
  // second root is refused because the state is already filled, and a link without a body hash
  // can't be hashed to become the new tail.
  const std::pair<Link, ::testing::Matcher<std::function<void()>>> forgeries[] = {
      {edited([&](Link& l) { l.set_inner(chain.links[1].inner()); }), Refused("unexpected body")},
      {edited([&](Link& l) { *l.mutable_outer()->mutable_prev() = chain.links[1].outer().prev(); }),
       Refused("unexpected prev")},
      {edited([](Link& l) { l.mutable_outer()->mutable_seqno()->set_seqno(4); }),
       Refused("unexpected seqno: 4 != 3")},
      {edited([](Link& l) { l.mutable_outer()->clear_seqno(); }),
       Refused("unexpected seqno: 0 != 3")},
      {edited([](Link& l) { l.mutable_outer()->mutable_chain_type()->set_value(1); }),
       Refused("unexpected chain type: USER")},
      {edited([](Link& l) { TypeParam::Falsify(*l.mutable_preimages()); }),
       Refused("invalid commitment")},
      {edited([](Link& l) { l.set_inner("\xff\xff"); }), ThrowsError(ErrorCode::kProtobufParse)},
      {TypeParam::Next(chain.state, /*time=*/0), Refused("time cannot be empty in link")},
      {TypeParam::Root("second", kCloud, kTime),
       ThrowsError(ErrorCode::kInvalidSigchain, ExtCode::kChainState, "Refusing to fill")},
      {UnknownLink(chain.state, /*ignore_if_unsupported=*/false, kTime),
       Refused("unsupported link type 99")},
      {bodiless, ThrowsError(ErrorCode::kInvalidSigchain, ExtCode::kChainState,
                             "refusing to hash partial link")},
  };
  const std::string before = Snapshot(chain.state);
  for (const auto& [link, refusal] : forgeries) {
    // The wrapping gives the lambda the type that the table's matchers are declared for.
    EXPECT_THAT(std::function<void()>([&] { chain.Append(link); }), refusal);
    // Checked after each forgery, as the next one fits only a state that is still as it was.
    EXPECT_EQ(Snapshot(chain.state), before);
  }
}

// Tries both ends of the range: 256 bytes pass, 257 and none are refused. A root alone is enough,
// as the name is set there.
TYPED_TEST(UnsignedChainTest, TheRootNamesTheChainInOneTo256Bytes) {
  EXPECT_NO_THROW(ChainOf<TypeParam>(std::string(256, 'x'), 1));
  EXPECT_THAT([] { ChainOf<TypeParam>(std::string(257, 'x'), 1); }, Refused("too long"));
  EXPECT_THAT([] { ChainOf<TypeParam>("", 1); }, Refused("cannot be empty in inital link"));
}

template <typename Kind>
class RestartableChainTest : public ::testing::Test {};
using RestartableKinds = ::testing::Types<Account, Domain, Email>;
TYPED_TEST_SUITE(RestartableChainTest, RestartableKinds);

TYPED_TEST(RestartableChainTest, OnlyAnUnseenRootAtTheHeadOfABatchStartsItAfresh) {
  const auto first = ChainOf<TypeParam>("first", 3);
  const auto second = ChainOf<TypeParam>("second", 2);
  const FakeClock clock;
  auto state = first.state;
  // Applies the links to `state` in place and returns whether that made progress.
  const auto update = [&](const FetchedLinks& links) {
    return TypeParam::Builder::VerifyAndApplyChainUpdate(clock, state, links);
  };

  // The batch begins with a link of the known chain, so the foreign roots behind it start nothing,
  // however often they are repeated.
  FetchedLinks known = WithoutOmittableFields(LinksAfter(first.links, 0, 1));
  for (int i = 0; i < 4; ++i) *known.Add() = second.links[0];
  EXPECT_FALSE(update(known));
  EXPECT_EQ(Snapshot(state), Snapshot(first.state));

  // The new chain is shorter, and progress all the same.
  EXPECT_TRUE(update(WithoutOmittableFields(second.links)));
  // Equal to a state that saw only the second chain: nothing of the first may be left over.
  EXPECT_EQ(Snapshot(state), Snapshot(second.state));
}

TEST(AccountChainTest, TellsWithheldFromEmpty) {
  AccountChain account = ChainOf<Account>("acme", 1);
  // A reference, so each expectation below sees the state as the latest Append left it.
  const auto& state = account.state;
  const FetchedLinks domain_links = ChainOf<Domain>("acme.example", 1).links;
  const auto should_consume = [&](const FetchedLinks& links) {
    return adn_builder::Builder::should_consume_adn_chain(state, links);
  };
  // After the root the details are known and empty. No domain links are then expected: an empty
  // batch isn't consumed, and one with links is an error.
  EXPECT_TRUE(state.has_adn_details() && state.has_idp_details());
  EXPECT_FALSE(should_consume({}));
  EXPECT_THAT([&] { should_consume(domain_links); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kUnexpectedAdnChain));

  account.Append(AccountADNLink(state, "acme.example", 2, kTime));
  account.Append(AccountIDPLink(state, "login.example", kTime));
  account.Append(AccountSettingsLink(state, 23, kTime));
  // One tick later than the links before it, so that the tail time checked below can only come
  // from this link.
  account.Append(
      AccountEscrowAdminLink(state, GroupMemberToProto(GroupMember(UserID("admin"))), kTime + 1));
  EXPECT_EQ(state.get_adn(), "acme.example");
  EXPECT_EQ(state.get_idp_details().idp_domain().domain(), "login.example");
  EXPECT_EQ(state.min_manifest_version(), 23);
  EXPECT_EQ(state.get_escrow_admin().id(), "admin");
  EXPECT_EQ(state.Record().chain_state().tail_time().time(), kTime + 1);
  // Now that a domain is named, its chain is to be consumed even when the batch is empty.
  EXPECT_TRUE(should_consume({}));
  EXPECT_FALSE(state.has_new_adn(2));

  EXPECT_THAT([&] { account.Append(AccountADNLink(state, "acme.example", 0, kTime)); },
              Refused("adn_sigchain_seqno value: 0"));
  EXPECT_THAT([&] { account.Append(AccountADNLink(state, "", 5, kTime)); },
              Refused("with empty adn_details.adn"));
  // Unlike an edit before the link is built, this leaves the commitment to "login.example" in
  // place.
  Link other_idp = AccountIDPLink(state, "login.example", kTime);
  other_idp.mutable_preimages()
      ->mutable_idp_details()
      ->mutable_value()
      ->mutable_idp_domain()
      ->set_domain("evil.example");
  EXPECT_THAT([&] { account.Append(other_idp); }, Refused("invalid commitment for idp_details"));
  // One byte over the limit.
  const GroupMember long_admin(UserID(std::string(257, 'x')));
  EXPECT_THAT(
      [&] { account.Append(AccountEscrowAdminLink(state, GroupMemberToProto(long_admin), kTime)); },
      Refused("id too long"));

  // Withheld details are absent, where those after the root were present and empty. That is why
  // has_new_adn(2) turns true although this link names seqno 2 as well, and why the domain links
  // that threw above are now just not consumed.
  account.Append(Withheld(AccountADNLink(state, "new.example", 2, kTime)));
  account.Append(Withheld(AccountIDPLink(state, "new.example", kTime)));
  EXPECT_FALSE(state.has_adn_details() || state.has_idp_details());
  EXPECT_TRUE(state.has_new_adn(2));
  EXPECT_FALSE(should_consume(domain_links));
}

TEST(AccountChainTest, AccountAndDomainMustNameEachOther) {
  // Two links: the second names acme.example and claims seqno 2 for its chain.
  const account_sigchain::State account = ChainOf<Account>("acme", 2).state;
  // Builds a domain chain of two links, which fits the account's claim. `seqno` is what the domain
  // claims in turn for the account's chain.
  const auto domain = [](const std::string& adn, const std::string& account_id, uint64_t seqno,
                         uint32_t cloud) {
    ADNChain chain;
    chain.Append(ADNRootLink(adn, cloud, kTime));
    chain.Append(ADNAccountLink(chain.state, account_id, seqno, kTime));
    return chain.state;
  };
  EXPECT_NO_THROW(account.check_adn_sc(domain("acme.example", "acme", 2, kCloud)));
  // An account that names no domain agrees with an empty domain state.
  EXPECT_NO_THROW(ChainOf<Account>("acme", 1).state.check_adn_sc(
      adn_sigchain::State::EmptyWithADN("acme.example")));

  // Each case breaks one point of agreement: a domain that names no account, another domain name,
  // a domain chain of three links where the account claims 2, another account, a claim of seqno 7
  // for an account link that stands at 2, and another cloud.
  const std::pair<adn_sigchain::State, const char*> cases[] = {
      {ChainOf<Domain>("acme.example", 1).state,
       "but only ADN details on account chain are present"},
      {domain("evil.example", "acme", 2, kCloud), "acme.example != evil.example"},
      {ChainOf<Domain>("acme.example", 3).state, "must match adn chain seqno: 2 != 3"},
      {domain("acme.example", "evil", 2, kCloud), "acme != evil"},
      {domain("acme.example", "acme", 7, kCloud), "account details seqno: 2 != 7"},
      {domain("acme.example", "acme", 2, kCommercialCloudId), "(GOVERNMENT != COMMERCIAL)"},
  };
  for (const auto& [adn, error] : cases) {
    EXPECT_THAT([&] { account.check_adn_sc(adn); }, ThrowsError(ErrorCode::kGeneric, error));
  }
}

TEST(EmailChainTest, FollowsTheOwnerOfANormalisedAddress) {
  // The commitment made here is to the lower-case address and stays the same throughout; `reveal`
  // swaps only the address shown beside it.
  Link root = EmailRootLink("ada@example.com", kCloud, kTime);
  const auto reveal = [&](const std::string& address) {
    root.mutable_preimages()->mutable_email_address()->mutable_value()->set_email(address);
  };
  EmailChain chain;
  reveal("eve@example.com");
  EXPECT_THAT([&] { chain.Append(root); }, Refused("invalid commitment for email"));
  // 315 characters with the padding, refused for their length and not for the commitment.
  reveal("ada@example.com" + std::string(300, ' '));
  EXPECT_THAT([&] { chain.Append(root); }, Refused("email too long"));
  // Passes although its case differs, so the commitment covers the normalised address. The chain
  // keeps the spelling that was revealed, and GetEmailIden the normalised one.
  reveal("Ada@Example.com");
  chain.Append(root);
  EXPECT_EQ(chain.state.GetChainIden(), "Ada@Example.com");
  EXPECT_EQ(chain.state.GetEmailIden().ToString(), "ada@example.com");

  chain.Append(EmailOwnerLink(chain.state, UserID("ada"), kTime));
  EXPECT_EQ(chain.state.GetOwnerEntity(), GroupMember(UserID("ada")));
  chain.Append(EmailOwnerLink(chain.state, GroupID("sales"), kTime));
  EXPECT_EQ(chain.state.GetOwnerEntity(), GroupMember(GroupID("sales")));
  chain.Append(Withheld(EmailOwnerLink(chain.state, UserID("ada"), kTime)));
  // The owner is unknown now; answering with the earlier one, sales, would be wrong.
  EXPECT_EQ(chain.state.GetOwnerEntity(), std::nullopt);
  // The withheld link is the fourth. The record still holds the seqno of the third, the last that
  // revealed an owner.
  EXPECT_EQ(chain.state.Record().entity_seqno().seqno(), 3u);
}

TEST(MembershipChainTest, TracksWhoWasAddedWhere) {
  MembershipChain chain = ChainOf<Membership>("acme", 2);
  // Link 3, after the root and the link that added ada. Bob is added and removed by the same link
  // and must end up removed; cy comes with seqno 4 of the user's own chain.
  chain.Append(ChangeMembersLink(chain.state, {{"bob"}, {"cy", 4}}, {{"ada"}, {"bob"}}, kTime));
  // Also removes cy, but hidden, so the record keeps cy and never learns of dee.
  chain.Append(Withheld(ChangeMembersLink(chain.state, {{"dee"}}, {{"cy"}}, kTime)));

  const client::MembershipChainState& record = chain.state.Record();
  // A sum of 3, with cy found in each of the three maps below, means that each holds cy and nobody
  // else.
  EXPECT_EQ(record.users().size() + record.membership_link_seqnos().size() +
                record.membership_link_addition_indices().size(),
            3u);
  EXPECT_EQ(record.users().at("cy").seqno(), 4u);
  EXPECT_EQ(record.membership_link_seqnos().at("cy").seqno(), 3u);
  // Counted from 0 among the users that link 3 adds: bob is 0, cy is 1.
  EXPECT_EQ(record.membership_link_addition_indices().at("cy").index(), 1u);

  // Two users are removed but one preimage is shown. Preimages come for the whole list or not at
  // all; a part of it is refused.
  Link partly_revealed = ChangeMembersLink(chain.state, {}, {{"cy"}, {"dee"}}, kTime);
  partly_revealed.mutable_preimages()->mutable_removed_users()->RemoveLast();
  EXPECT_THAT([&] { chain.Append(partly_revealed); },
              Refused("expected 1 removed_users commitments"));
  EXPECT_THAT([&] { chain.Append(ChangeMembersLink(chain.state, {}, {}, kTime)); },
              Refused("expected added or removed"));
  EXPECT_THAT(
      [&] {
        // User chains count from 1, so a seqno of 0 names no link.
        chain.Append(ChangeMembersLink(chain.state, {{"eve", 0}}, {}, kTime));
      },
      Refused("member.user_sigchain_seqno value: 0"));
}

TEST(MembershipChainTest, LocatesAUserInTheLastLink) {
  MembershipChain chain = ChainOf<Membership>("acme", 2);
  chain.Append(ChangeMembersLink(chain.state, {{"bob"}, {"cy", 4}}, {}, kTime));
  // A reader is shown only its own preimage.
  Link& last = chain.links[2];
  // Drops bob's preimage and leaves cy's as the only one, now at position 0. `last` points into
  // `chain.links`, so it can't be used once that link is deleted below.
  last.mutable_preimages()->mutable_added_users()->DeleteSubrange(0, 1);
  const auto locate = [&](const char* uid) {
    return user_sigchain::locate_user_in_membership_chain("acme", chain.links, UserID(uid));
  };

  // Seqno 4 of cy's own chain, link 3, index 1: the index is that of the matching commitment, not
  // the preimage's position.
  EXPECT_THAT(locate("cy"), ::testing::FieldsAre("acme", 4u, 3u, 1u, ""));
  // Links that verify, but do not add the user, are an answer at odds with the user's chain: that
  // is for the loader to refuse, and not a link that fails.
  EXPECT_THAT(locate("ada").not_located,
              ::testing::HasSubstr("Didn't find preimage matching UID, <ada>"));
  // The preimage that was cy's now reads eve, so the name is found but fits no commitment. That
  // throws, unlike a user who just isn't there.
  Membership::Falsify(*last.mutable_preimages());
  EXPECT_THAT([&] { locate("eve"); }, Refused("Didn't find matching commitment"));
  // The body of link 2 under the outer part of link 3: caught by its hash before the preimages
  // matter.
  last.set_inner(chain.links[1].inner());
  EXPECT_THAT([&] { locate("eve"); }, ThrowsError(ErrorCode::kInvalidSigchain,
                                                  ExtCode::kInvalidChainValue, "unexpected body"));
  // Leaves only the root, which can't add anyone: again an answer of not located and no exception.
  // With no links at all, as below, the call throws.
  chain.links.DeleteSubrange(1, 2);
  EXPECT_THAT(locate("ada").not_located, ::testing::HasSubstr("got: MEMBERSHIP_ROOT"));
  chain.links.Clear();
  EXPECT_THAT([&] { locate("ada"); }, Refused("zero membership links"));
}

}  // namespace
}  // namespace orvane::test
