// A user's addresses and account, and the chains that have to confirm them.

#include <gmock/gmock.h>

#include "sigchain/user_state.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using email_sigchain::EmailIden;
using user_sigchain::State;

constexpr int64_t kTime = 1000;

// `spelt` is how the root reveals the address; its commitment covers the normal form, which is
// what every spelling of it verifies against.
email_sigchain::State AddressOf(const std::string& address,
                                const email_sigchain_maker::Owner& owner,
                                uint32_t cloud = kCommercialCloudId,
                                const std::optional<std::string>& spelt = std::nullopt) {
  // The chain gets exactly two links, the root and then the owner link, so it ends at seqno 2.
  // That is the seqno the fixture's root and the later address change name for their addresses; a
  // third link here would break every agreement test below.
  EmailChain chain;
  v1::LinkGeneric root = EmailRootLink(address, cloud, kTime);
  // The root is already built, so its commitment covers `address`. Only the revealed text is
  // replaced, and the append still has to accept it.
  if (spelt) root.mutable_preimages()->mutable_email_address()->mutable_value()->set_email(*spelt);
  chain.Append(root);
  // The owner link is built from the chain's current state, so it can only be made once the root
  // is appended.
  chain.Append(EmailOwnerLink(chain.state, owner, kTime));
  return chain.state;
}

// An account chain of a single root link. The checks against it here turn on the account id and
// the cloud id.
account_sigchain::State Account(const std::string& id, uint32_t cloud = kCommercialCloudId) {
  AccountChain chain;
  chain.Append(AccountRootLink(id, cloud, kTime));
  return chain.state;
}

// Starts every test from a user chain with one link: one device, two addresses that both name
// email seqno 2, and a membership in "acme". The first address listed is the primary one. The
// `UserChain` is dropped after construction, so later links must be built from `state`, which
// moves forward with every successful append.
class UserIdentityTest : public ::testing::Test {
 protected:
  UserIdentityTest() {
    UserChain chain("ada");
    chain.Root(ChainDevice("laptop"), {{"ada@example.com", 2}, {"second@example.com", 2}},
               AccountMembership("acme", 2, 0));
    state = chain.state();
  }

  // A refused link throws out of this call, which is what the refusal cases catch. A link must be
  // built from the `state` it will be appended to, so build it just before appending unless
  // nothing succeeds in between.
  void Append(const v1::LinkGeneric& link) {
    user_builder::Builder::append_link_internal(state, link);
  }

  State state;
};

TEST_F(UserIdentityTest, AnAddressCountsOnceItIsVerified) {
  const EmailIden primary("ADA@example.com ");
  EXPECT_EQ(state.get_primary_email(), "");
  EXPECT_FALSE(state.is_primary_email_known());
  EXPECT_EQ(state.get_single_email_details(primary, /*include_unverified=*/false), nullptr);
  EXPECT_FALSE(state.set_email_verified(EmailIden("eve@example.com")));

  // Verification applies to one address at a time: the primary address now reads back in its
  // normal form, while the second one stays hidden from a lookup that excludes unverified entries.
  EXPECT_TRUE(state.set_email_verified(primary));
  EXPECT_EQ(state.get_primary_email(), "ada@example.com");
  EXPECT_EQ(state.get_single_email_details(EmailIden("second@example.com"), false), nullptr);

  // Clearing drops the details themselves and not just their verified mark, so even a lookup that
  // includes unverified addresses finds nothing.
  state.clear_recent_email_details();
  EXPECT_EQ(state.get_primary_email(), "");
  EXPECT_EQ(state.get_single_email_details(primary, /*include_unverified=*/true), nullptr);
}

// Follows the chain through links 2 to 4: an address change, a move to "globex", and a move whose
// details are withheld. The `has_new_...` calls ask about changes after the given seqno, so the
// change at link 2 is new for a reader at 1, and the account change at link 4 is new for a reader
// at 3.
TEST_F(UserIdentityTest, TheServerChangesAddressAndAccount) {
  v1::LinkGeneric change = UserEmailChangeLink(state, {{"new@example.com"}}, kTime);
  // The commitment covers the normal form.
  change.mutable_preimages()->mutable_email_details(0)->mutable_value()->set_email(
      "New@Example.com ");
  Append(change);
  // Link 2 touched only the addresses, so the account must not show up as new. The history holds
  // two entries, one from the root and one from this link.
  EXPECT_TRUE(state.has_new_email(1));
  EXPECT_FALSE(state.has_new_account(1));
  EXPECT_EQ(state.get_historical_email_details().size(), 2);
  EXPECT_TRUE(state.set_email_verified(EmailIden("new@example.com")));

  Append(UserAccountChangeLink(state, AccountMembership("globex", 5, 1), kTime));
  EXPECT_EQ(state.get_account_id(), "globex");
  v1::LinkGeneric withheld =
      UserAccountChangeLink(state, AccountMembership("initech", 2, 0), kTime);
  // Removing the preimages after the link is built leaves its commitment in place. The link stays
  // valid, but the account behind it is unknown, so the id must read as empty and not linger as
  // "globex".
  withheld.clear_preimages();
  Append(withheld);
  EXPECT_EQ(state.get_account_id(), "");
  EXPECT_TRUE(state.has_new_account(3));
}

// Every case is built on the same state at seqno 1, so each would become link 2 if it were
// accepted. Since a refused link must leave the state as it was, the next case still fits the
// chain, and the last expectation confirms that the seqno has not moved.
TEST_F(UserIdentityTest, RefusesBadDetails) {
  // The message is taken by value, so the edit changes a copy; the comma expression then returns
  // that copy. The shared `two` and `member` stay intact for the other cases.
  const auto edited = [](auto message, auto edit) { return edit(message), message; };
  const v1::LinkGeneric two =
      UserEmailChangeLink(state, {{"a@example.com"}, {"b@example.com"}}, kTime);
  const v1::AccountMemberDetails member = AccountMembership("acme", 2, 0);
  const auto account_link = [&](const v1::AccountMemberDetails& details) {
    return UserAccountChangeLink(state, details, kTime);
  };

  // When an edit is made matters. Editing a finished link leaves its old commitment behind, which
  // gives the commitment errors. Editing the details before the link is built gives a matching
  // commitment, so only the check of the field itself can refuse it.
  const std::pair<v1::LinkGeneric, const char*> cases[] = {
      {edited(two,
              [](auto& l) { l.mutable_preimages()->mutable_email_details()->SwapElements(0, 1); }),
       "invalid commitment for email_details"},
      {edited(two, [](auto& l) { l.mutable_preimages()->mutable_email_details()->RemoveLast(); }),
       "unexpected commitment count"},
      {UserEmailChangeLink(state, {{"a@example.com"}, {"A@example.com"}}, kTime),
       "duplicated email preimage at index1"},
      {UserEmailChangeLink(state, {{" "}}, kTime), "email empty value"},
      {edited(UserEmailChangeLink(state, {{"a@example.com"}}, kTime),
              [](auto& l) {
                // Trailing spaces do not alter the normal form, so the commitment still matches.
                // The revealed text grows to 13 + 300 = 313 characters, which shows that the
                // length limit applies to the text as it was sent.
                v1::EmailDetails& spelt =
                    *l.mutable_preimages()->mutable_email_details(0)->mutable_value();
                spelt.set_email(spelt.email() + std::string(300, ' '));
              }),
       "email at index 0 is too long"},
      {UserEmailChangeLink(state, {{"a@example.com", 0}}, kTime), "email_sigchain_seqno value: 0"},
      {edited(
           account_link(member),
           [](auto& l) {
             // The commitment was made over index 0, so revealing 1 must fail even though 1 would
             // be a valid index.
             l.mutable_preimages()->mutable_account_member()->mutable_value()->set_addition_index(
                 1);
           }),
       "invalid commitment for account_member_details"},
      {account_link(AccountMembership(std::string(257, 'x'), 2, 0)),
       "account_member_details.account_id too long"},
      {account_link(edited(member, [](auto& m) { m.clear_addition_index(); })),
       "unexpected empty account_member_details.addition_index"},
      {account_link(edited(member, [](auto& m) { m.clear_account_id(); })),
       "with empty account_member_details.account_id"},
  };
  for (const auto& [link, error] : cases) {
    EXPECT_THAT([&] { Append(link); }, ThrowsError(ErrorCode::kInvalidSigchain, error));
  }
  EXPECT_EQ(state.GetSeqno(), 1u);
}

// The user chain and the email chain have to agree on address, seqno, owner and cloud. For each
// mismatch the same call returns false when lenient and throws when strict.
TEST_F(UserIdentityTest, TheChainOfThePrimaryAddressMustAgree) {
  const UserID ada("ada");
  const email_sigchain::State honest = AddressOf("ada@example.com", ada);
  EXPECT_TRUE(state.check_email_sc(&honest, /*strict=*/true));

  // One more owner link takes this chain to seqno 3, while the user chain names 2. Address and
  // owner still match, so only the seqno comparison can fail.
  email_sigchain::State moved_on = honest;
  email_builder::Builder::append_link_internal(moved_on, EmailOwnerLink(moved_on, ada, kTime));
  // An email chain without an owner gives the same error as no chain at all. The group case uses
  // the same id text, "ada", so it passes only if the kind of owner is compared as well as the id.
  const std::pair<std::optional<email_sigchain::State>, const char*> cases[] = {
      {std::nullopt, "only email details are present"},
      {AddressOf("ada@example.com", {}), "only email details are present"},
      {AddressOf("second@example.com", ada), "must match email chain address"},
      {moved_on, "must match email sigchain seqno: 2 != 3"},
      {AddressOf("ada@example.com", UserID("eve")), "must match user id: ada != eve"},
      {AddressOf("ada@example.com", GroupID("ada")), "must match user id"},
      {AddressOf("ada@example.com", ada, kGovernmentCloudId), "(COMMERCIAL != GOVERNMENT)"},
  };
  for (const auto& [chain, error] : cases) {
    const email_sigchain::State* email = chain ? &*chain : nullptr;
    EXPECT_FALSE(state.check_email_sc(email, /*strict=*/false)) << error;
    EXPECT_THAT([&] { state.check_email_sc(email, /*strict=*/true); },
                ThrowsError(ErrorCode::kGeneric, error));
  }

  // With no details left, a missing chain is no conflict: even the strict call returns false
  // without throwing. A chain that still claims this user is a conflict, and the strict call
  // throws.
  state.clear_recent_email_details();
  EXPECT_FALSE(state.check_email_sc(nullptr, /*strict=*/true));
  EXPECT_THAT([&] { state.check_email_sc(&honest, true); },
              ThrowsError(ErrorCode::kGeneric, "only user details are present"));
}

// The server chooses how it spells an address in either chain, and every spelling verifies: two
// spellings of one address are one address, as everywhere else they are.
TEST_F(UserIdentityTest, AnAddressSpeltOtherwiseInEitherChainStillAgrees) {
  const UserID ada("ada");
  const email_sigchain::State spelt_by_the_address =
      AddressOf("ada@example.com", ada, kCommercialCloudId, "Ada@Example.COM");
  EXPECT_TRUE(state.check_email_sc(&spelt_by_the_address, /*strict=*/true));

  // The new address names seqno 2, the length of a chain from `AddressOf`. The spelling is changed
  // after the link is built, so this time it is the user chain that holds the unusual form.
  v1::LinkGeneric change = UserEmailChangeLink(state, {{"new@example.com", 2}}, kTime);
  change.mutable_preimages()->mutable_email_details(0)->mutable_value()->set_email(
      " New@Example.com");
  Append(change);
  const email_sigchain::State plain = AddressOf("new@example.com", ada);
  EXPECT_TRUE(state.check_email_sc(&plain, /*strict=*/true));
  // Another address is another address however it is spelt.
  const email_sigchain::State other =
      AddressOf("old@example.com", ada, kCommercialCloudId, "Old@Example.com");
  EXPECT_THAT([&] { state.check_email_sc(&other, /*strict=*/true); },
              ThrowsError(ErrorCode::kGeneric, "must match email chain address"));
}

// What a load could not confirm is set aside: nothing reads it as an address or an account until
// it is taken back, and then it is checked against its chain as if just revealed. A membership set
// aside at an earlier link than the current one (kept by a build that does not know the fields,
// through a later link) is never taken back.
TEST_F(UserIdentityTest, WhatIsSetAsideCountsForNothingUntilTakenBackForItsChain) {
  // The address is verified before it is set aside, so that the test can show the verified mark
  // does not survive the round trip.
  const EmailIden primary("ada@example.com");
  const email_sigchain::State honest = AddressOf("ada@example.com", UserID("ada"));
  const auto acme = Account("acme");
  ASSERT_TRUE(state.set_email_verified(primary));
  state.set_aside_recent_email_details();
  state.set_aside_account_member_details();
  EXPECT_TRUE(state.primary_email_set_aside());
  EXPECT_TRUE(state.account_member_details_set_aside());
  EXPECT_EQ(state.get_primary_email(), "");
  EXPECT_EQ(state.get_single_email_details(primary, /*include_unverified=*/true), nullptr);
  EXPECT_EQ(state.get_account_id(), "");
  // Details set aside count as absent: the checks return false without throwing, even for the
  // account chain that would match.
  EXPECT_FALSE(state.check_email_sc(nullptr, /*strict=*/true));
  EXPECT_FALSE(state.check_account_sc(&acme, /*strict=*/false));

  state.take_back_recent_email_details();
  state.take_back_account_member_details();
  EXPECT_FALSE(state.primary_email_set_aside());
  EXPECT_FALSE(state.account_member_details_set_aside());
  EXPECT_EQ(state.get_primary_email(), "") << "taken back, not confirmed";
  // Both chains are checked strictly, so the details taken back must be complete enough to match
  // again. The second address returns too, found only because unverified entries are included.
  EXPECT_TRUE(state.check_email_sc(&honest, /*strict=*/true));
  EXPECT_TRUE(state.check_account_sc(&acme, /*strict=*/true));
  EXPECT_NE(state.get_single_email_details(EmailIden("second@example.com"), true), nullptr);

  state.set_aside_account_member_details();
  client::UserChainState record = state.Record();
  // Keeps a copy of the membership from link 1 as it was set aside. It is planted further down in
  // a record that has moved on.
  const client::LocalAccountMemberDetails aside = record.local_account_member_details();
  Append(UserAccountChangeLink(state, AccountMembership("globex", 5, 1), kTime));
  EXPECT_FALSE(state.account_member_details_set_aside()) << "a later link replaces it";
  EXPECT_EQ(state.get_account_id(), "globex");

  // A later link whose preimage was withheld, applied by a build that kept the fields it does
  // not know.
  Append(UserAccountChangeLink(state, AccountMembership("initech", 6, 2), kTime));
  // The planted record stands at link 3 but carries the unconfirmed membership of link 1 together
  // with the seqno at which it was set aside. Taking it back would revive "acme" after two later
  // account changes, so the state must ignore it.
  record = state.Record();
  record.mutable_local_account_member_details()->clear_account_member_details();
  *record.mutable_local_account_member_details()->mutable_unconfirmed_account_member_details() =
      aside.unconfirmed_account_member_details();
  *record.mutable_local_account_member_details()->mutable_unconfirmed_at() = aside.unconfirmed_at();
  State kept(record);
  EXPECT_FALSE(kept.account_member_details_set_aside());
  kept.take_back_account_member_details();
  EXPECT_EQ(kept.get_account_id(), "");
}

// A different account id returns false when lenient and throws when strict. A cloud mismatch is
// harsher and throws even in the lenient call.
TEST_F(UserIdentityTest, TheAccountChainMustAgree) {
  const auto acme = Account("acme"), other = Account("globex"),
             abroad = Account("acme", kGovernmentCloudId);
  EXPECT_TRUE(state.check_account_sc(&acme, /*strict=*/true));
  EXPECT_FALSE(state.check_account_sc(&other, /*strict=*/false));
  EXPECT_THAT([&] { state.check_account_sc(&other, true); },
              ThrowsError(ErrorCode::kGeneric, "acme != globex"));
  EXPECT_THAT([&] { state.check_account_sc(nullptr, true); },
              ThrowsError(ErrorCode::kGeneric, "[no loaded chain]"));
  EXPECT_THAT([&] { state.check_account_sc(&abroad, false); },
              ThrowsError(ErrorCode::kGeneric, "cloud id doesn't match"));

  // Without a membership there is nothing for a chain to confirm, so a missing one counts as
  // agreement and returns true. The email check returns false in the matching situation.
  state.clear_account_member_details();
  EXPECT_TRUE(state.check_account_sc(nullptr, /*strict=*/true));
}

}  // namespace
}  // namespace orvane::test
