// The test key server, as the real client meets it. The suites that stand on it rely on its
// strictness, which only shows when a request is wrong.

#include "core/hex.h"
#include "net/device_key_request.h"
#include "net/orvaned_messages.h"
#include "sigchain/access_token.h"
#include "testing/chains/user_chain.h"
#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

// Puts Alice in the account "acme", which the tests on the account chain and on administrators'
// tokens rely on. Fetch reads her four chains at once, and RenameRequest makes a link that a test
// can post or spoil.
class KeyServerTest : public ClientFixture {
 protected:
  KeyServerTest() { server_.SetAccount(uid_, "acme"); }

  // As `reader`, who signs with `device`.
  v1::SigchainBatchResult Fetch(const Client& reader, const ChainDevice& device, uint64_t low = 0,
                                v1::SigchainToken::TokenType token = v1::SigchainToken::WAK) {
    // `reader` gives the access token and `device` the key in the context, so the two can be
    // varied apart: a stranger's device can ask with Alice's own token. The chains asked for are
    // Alice's, whoever reads.
    v1::GetSigchainBatchRequest request;
    // Large enough that the server's own page size sets the limit where a test lowers it.
    request.set_page_size(1000);
    v1::UserRequestArg& arg = (*request.mutable_requests())[uid_.str()];
    *arg.mutable_sigchain_token() =
        sigchain_utils::make_sigchain_token(token, reader.Api().GetAccessToken());
    // USER has to stay first, because `low` is set on chains(0) below. The other three are asked
    // for with no lower bound.
    for (const ChainType type :
         {ChainType::USER, ChainType::EMAIL, ChainType::ACCOUNT, ChainType::MEMBERSHIP}) {
      arg.add_chains()->mutable_chain_type()->set_value(static_cast<int64_t>(type));
    }
    arg.mutable_chains(0)->mutable_low()->set_seqno(low);
    return reader.Api().GetSigchainBatch(device.Ctx(), request).results().at(uid_.str());
  }

  // Takes the chain by value, so the rename is written on a copy. The server's chain stays one
  // link shorter, and the request holds just the link that comes next.
  v1::PostDeviceRenameRequest RenameRequest(UserChain chain) {
    chain.Rename(laptop_, "renamed");
    const v1::LinkGeneric& link = *chain.links().rbegin();
    v1::PostDeviceRenameRequest request;
    request.mutable_uid()->set_uid(uid_.str());
    *request.mutable_outer_link() = link.outer();
    // The request carries the inner link as a message, while the generic link holds it as bytes.
    ParseProtoOrThrow(link.inner(), request.mutable_device_rename_link());
    *request.mutable_link_signatures() = link.link_signatures();
    *request.mutable_preimages() = link.preimages();
    return request;
  }

  const ChainDevice laptop_{"laptop"}, phone_{"phone"};
};

TEST_F(KeyServerTest, PagesChainsAndGivesEachDeviceItsOwnBoxes) {
  // The server's email chain and account are there before Alice has any user chain.
  const auto unprovisioned = Fetch(alice_, laptop_).response();
  EXPECT_TRUE(unprovisioned.user_chain().empty());
  EXPECT_EQ(unprovisioned.email_chain_size(), 2);
  EXPECT_EQ(unprovisioned.account_iden().id(), "acme");

  // Root, Add and RotatePUK make three links. With a page size of 2, the first fetch gives links 1
  // and 2 and says there are more; the fetch with `low` 2 starts after that seqno and gives link 3
  // alone.
  UserChain chain = server_.Provision(uid_, laptop_);
  chain.Add(phone_);
  chain.RotatePUK(phone_);
  server_.Import(chain);
  server_.SetPageSize(2);

  const auto first = Fetch(alice_, phone_).response();
  EXPECT_EQ(first.user_chain_size(), 2);
  EXPECT_TRUE(first.more());
  const auto last = Fetch(alice_, phone_, 2).response();
  EXPECT_EQ(last.user_chain_size(), 1);
  EXPECT_FALSE(last.more());
  ASSERT_FALSE(last.puk_seeds().empty());
  for (const v1::UserKeyBox& box : last.puk_seeds()) {
    // Opened with the phone's key alone, so a box made for the laptop would fail here.
    EXPECT_THAT(chain.state().unbox_puk_seed({phone_.key}, box), Succeeds());
  }

  const ChainDevice stranger("stranger");
  // The same unknown device is treated differently by token type: with a WAK it gets an answer
  // without boxes, with a device token an error.
  EXPECT_TRUE(Fetch(alice_, stranger, 2).response().puk_seeds().empty());
  EXPECT_TRUE(Fetch(alice_, stranger, 2, v1::SigchainToken::DEVICE_AUTH_TOKEN).has_error());
}

TEST_F(KeyServerTest, OnlyTheEscrowAdminGetsTheEscrowBox) {
  const UserID admin_id("admin");
  Machine machine;
  const Client admin(server_, machine, {admin_id, server_.AddUser({admin_id, "", "acme"})});
  const ChainDevice desk("desk"), escrow("escrow", DeviceType::ESCROW_DEVICE);
  const UserChain admin_chain = server_.Provision(admin_id, desk);
  UserChain chain = server_.Provision(uid_, laptop_);
  // Passing `admin_chain` has the escrow device's key boxed for that user. The chain is the test's
  // own copy, so the server learns of the new links by the import.
  chain.AddAndApprove(laptop_, escrow, {}, &admin_chain);
  server_.Import(chain);

  // Seed boxes and escrow boxes arrive in the same field; the ones with `escrow_ad` are the boxes
  // of escrow device keys.
  const auto escrow_boxes = [](const v1::SigchainBatchResult& result) {
    return std::ranges::count_if(result.response().puk_seeds(), &v1::UserKeyBox::has_escrow_ad);
  };
  EXPECT_EQ(escrow_boxes(Fetch(admin, desk)), 1);
  // The escrow box must come with at least one other box, not in place of the rest.
  EXPECT_GT(Fetch(admin, desk).response().puk_seeds_size(), 1);
  EXPECT_EQ(escrow_boxes(Fetch(alice_, laptop_)), 0);
}

TEST_F(KeyServerTest, AcceptsOnlyASignedLinkThatContinuesTheChain) {
  const auto request = RenameRequest(server_.Provision(uid_, laptop_));
  const auto post = [&](const ContextPtr& ctx, const v1::PostDeviceRenameRequest& link) {
    return alice_.Api().PostDeviceRename(ctx, link);
  };
  auto forged = request;
  // Flipping one bit keeps the signature's length and the message's form, so the refusal has to
  // come from checking the signature itself.
  forged.mutable_link_signatures()->mutable_signatures(0)->mutable_sig()->mutable_sig()->front() ^=
      1;

  // Alice's client has no device key, as PostNewDeviceKey was not called, so her context cannot
  // sign the request. The forged link is tried before the genuine one, while both would still
  // follow the root.
  EXPECT_THAT([&] { post(alice_.Ctx(), request); }, ThrowsError(1, "not signed"));
  EXPECT_TRUE(post(laptop_.Ctx(), forged).has_error());
  EXPECT_FALSE(post(laptop_.Ctx(), request).has_error());
  // The very request that was just accepted no longer continues the chain, and this shows as an
  // exception, not as an error in the answer.
  EXPECT_THAT([&] { post(laptop_.Ctx(), request); },
              ThrowsError<SigchainServerError>(ErrorCode::kTransient));
  // Four posts, one new link: the root and the accepted rename.
  EXPECT_EQ(server_.Seqno(uid_), 2u);
}

TEST_F(KeyServerTest, ItsOwnLinksAgreeAcrossChains) {
  server_.Provision(uid_, laptop_);
  server_.AddUser({UserID("bob"), "bob@example.com", "other"});
  // Bob's address moves to Alice. The capital letter shows that addresses are matched after
  // normalizing: Bob is left with none, as the last check expects.
  server_.SetEmail(uid_, "Bob@example.com");
  server_.SetAccount(uid_, "other");
  server_.SetAccountDomain("other", "other.example");
  server_.SetAccountIDP("other", "idp.example");
  server_.SetEscrowAdmin("other", UserID("bob"));
  server_.RevokeDevices(uid_, {laptop_.id});

  const auto answer = Fetch(alice_, laptop_).response();
  const user_sigchain::State user = server_.ChainState(uid_);
  // The email and account states are rebuilt from the served links, then compared with the user
  // state, so a disagreement between the chains shows up here.
  EmailChain email;
  for (const auto& link : answer.email_chain()) email.Append(link);
  AccountChain account;
  for (const auto& link : answer.account_chain()) account.Append(link);
  EXPECT_TRUE(user.check_email_sc(&email.state, /*strict=*/true));
  EXPECT_TRUE(user.check_account_sc(&account.state, /*strict=*/true));
  const auto member =
      user_sigchain::locate_user_in_membership_chain("other", answer.membership_chain(), uid_);
  // The membership link has to name the same place in the user chain that the user chain itself
  // records.
  EXPECT_EQ(member.user_sigchain_seqno, user.get_account_member_details().user_seqno().seqno());
  EXPECT_EQ(server_.User(UserID("bob")).email, "");
}

TEST_F(KeyServerTest, ForksKeepTheLengthAndChangeTheTail) {
  UserChain chain = server_.Provision(uid_, laptop_);
  chain.Add(phone_);
  server_.Import(chain);
  // The loop below needs two links in each chain, the account's included.
  server_.SetMinManifestVersion("acme", 0);
  const auto snapshot = server_.Save();
  const auto honest = Fetch(alice_, laptop_).response();

  server_.Fork(ChainType::USER, uid_.str(), 1);
  server_.Fork(ChainType::EMAIL, "alice@example.com", 1);
  server_.Fork(ChainType::ACCOUNT, "acme", 1);
  const auto forked = Fetch(alice_, laptop_).response();
  for (const auto& [before, after] : {std::pair(honest.user_chain(), forked.user_chain()),
                                      std::pair(honest.email_chain(), forked.email_chain()),
                                      std::pair(honest.account_chain(), forked.account_chain())}) {
    // The size is asserted first because a shorter chain would make the index 1 invalid.
    ASSERT_EQ(after.size(), 2);
    EXPECT_NE(after[1].outer().body().value(), before[1].outer().body().value());
  }

  server_.Restore(snapshot);
  // Compares the whole answers as bytes, so boxes and other fields must come back too, not just
  // the links.
  EXPECT_EQ(Fetch(alice_, laptop_).response().SerializeAsString(), honest.SerializeAsString());
}

TEST_F(KeyServerTest, ATokenActsOnlyForItsUserOrAsTheirAdministrator) {
  alice_.PostNewDeviceKey();
  const std::string device_id = hexEncode(alice_.gctx.GetOVDeviceID().str());
  // Swaps the access token and nothing else: the device, its id and its signing key remain
  // Alice's, so the token alone decides the outcome.
  const auto fetch_with_token_of = [&](const UserSpec& user) {
    alice_.Api().UpdateAccessToken(server_.AddUser(user));
    alice_.Api().GetKeyWrappingKey(alice_.Ctx(), device_id);
  };
  // The colleague shares Alice's account but is no administrator; the outsider is one, but of
  // another account. Both conditions together let the third call through, where an exception would
  // fail the test.
  EXPECT_THROW(fetch_with_token_of({UserID("colleague"), "", "acme"}), HTTPResponseException);
  EXPECT_THROW(fetch_with_token_of({UserID("outsider"), "", "other", true}), HTTPResponseException);
  fetch_with_token_of({UserID("admin"), "", "acme", true});

  // The client still carries the administrator's token from the call above, so this part depends
  // on that order. The new uid registers a device key of its own before it signs the notice.
  const UserID escrow_admin("hv-vuid:1");
  alice_.gctx.setUID(escrow_admin);
  alice_.PostNewDeviceKey();
  alice_.Api().NotifyAccountEscrowAdmin(alice_.Ctx(), escrow_admin);
  EXPECT_EQ(server_.EscrowAdmin("acme"), escrow_admin);
}

}  // namespace
}  // namespace orvane::test
