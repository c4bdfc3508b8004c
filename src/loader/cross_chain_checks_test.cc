// A key server that lies: with chains that contradict each other, or what it has said before.

#include "db/statement.h"
#include "host/user_database.h"
#include "testing/device/colleagues.h"
#include "testing/keyserver/records.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

// The tests change what the shared server answers and check which error the laptop's next load
// gives. Most of them let the laptop verify the honest chains first, since a rollback shows only
// against something already seen.
class LyingServerTest : public ::testing::Test, public Colleagues {
 protected:
  // Returns a callable rather than loading at once, so that a matcher can run the load and catch
  // what it throws; LoadingBob()() runs it on the spot.
  auto LoadingBob() {
    return [this] {
      laptop.Load(LoadUserArg(bob).SetNeedAllChainsAndPreimages().SetFromScratch(true));
    };
  }

  // `chain` is the chain type as to_string() gives it, such as "USER", so a refusal over some
  // other chain does not match.
  static auto IsRollback(const std::string& chain) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader,
                       "not found on current chain: " + chain);
  }

  // The edit is copied into the server's callback, which runs during later loads, when the
  // reference passed in here may be gone.
  void EditBobsAnswers(const std::function<void(v1::SigchainBatchResponse&)>& edit) {
    server.TamperWithUser(bob, [edit](auto& result) { edit(*result.mutable_response()); });
  }

  // Only the user's one cached row goes; the rest of the database stays. A refusal after this
  // therefore rests on some other record than the cached user.
  void RestartWithoutCached(const UserID& uid) {
    laptop.Restart();
    db::Exec(*laptop.gctx()->GetDBConn(), "DELETE FROM kv_store_cache WHERE key=?",
             "us_" + uid.str());
  }

  // Brings Bob's chain from one link to two, so that cutting it back to link 1 takes away
  // something that the laptop has seen.
  void RotateBobsKey() {
    bob_chain.RotatePUK(bob_desktop);
    server.Import(bob_chain);
  }
};

TEST_F(LyingServerTest, CannotRollBackOrForkAChain) {
  RotateBobsKey();
  server.SetMinManifestVersion("acme", 1);
  // The laptop has to see the honest chains before the lies start, and the snapshot is taken after
  // that, so restoring it brings back just what the laptop verified.
  LoadingBob()();
  const KeyServer::Snapshot honest = server.Save();

  const struct {
    void (KeyServer::*rewrite)(ChainType, const std::string&, uint64_t);
    ChainType type;
    std::string iden;
  } lies[] = {
      {&KeyServer::RollBack, ChainType::USER, "bob"},
      {&KeyServer::Fork, ChainType::USER, "bob"},
      {&KeyServer::RollBack, ChainType::ACCOUNT, "acme"},
      {&KeyServer::Fork, ChainType::ACCOUNT, "acme"},
      {&KeyServer::Fork, ChainType::EMAIL, "bob@example.com"},
  };
  for (const auto& [rewrite, type, iden] : lies) {
    SCOPED_TRACE(iden);
    (server.*rewrite)(type, iden, 1);
    EXPECT_THAT(LoadingBob(), IsRollback(to_string(type)));
    // Asked again after a restart, the refusal must come from what is on disk. It also shows that
    // the first refused answer did not replace that record.
    laptop.Restart();
    EXPECT_THAT(LoadingBob(), IsRollback(to_string(type)));
    // Each lie starts from the honest chains, and the load that follows shows that a refusal
    // leaves nothing behind that would block a truthful answer.
    server.Restore(honest);
    EXPECT_NO_THROW(LoadingBob()());
  }
}

// An empty chain, or the word that there is none, passes for a user never seen, and would leave
// mail to them unencrypted. For a user seen before it is a rollback like any other.
TEST_F(LyingServerTest, CannotRollAKnownUserBackToNothing) {
  RotateBobsKey();
  LoadingBob()();
  const KeyServer::Snapshot honest = server.Save();
  // Unlike LoadingBob(), this load is not from scratch, so both ways of asking the server are
  // tried against each lie.
  const auto load = [this] { laptop.Load(LoadUserArg(bob).SetForceLatest()); };

  const std::pair<std::string, std::function<void()>> lies[] = {
      {"an empty chain", [&] { server.RollBack(ChainType::USER, "bob", 0); }},
      {"no chain", [&] { server.FailUser(bob, OrvanedErrorCode::kUserHasNoSigchain); }},
  };
  for (const auto& [lie, tell] : lies) {
    SCOPED_TRACE(lie);
    tell();
    EXPECT_THAT(LoadingBob(), IsRollback("USER"));
    // What was verified before stands.
    EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))->GetSeqno(), 2u);
    RestartWithoutCached(bob);
    EXPECT_THAT(load, IsRollback("USER"));
    // Once the server is honest again, so is the next load, of whatever kind.
    server.Restore(honest);
    // The second lie is told through FailUser and not through the stored chains, so it is lifted
    // separately from restoring them.
    server.ServeUserHonestly(bob);
    EXPECT_NO_THROW(laptop.Load(LoadUserArg(bob)));
    EXPECT_NO_THROW(load());
    EXPECT_NO_THROW(LoadingBob()());
  }

  // The same answers for a user never seen are the truth.
  const UserID carol = Enroll("carol");
  const auto load_carol = [&] { laptop.Load(LoadUserArg(carol).SetFromScratch(true)); };
  EXPECT_THROW(load_carol(), UserHasNoSigchain);
  server.FailUser(carol, OrvanedErrorCode::kUserHasNoSigchain);
  // The server's bare word gives a transient error, whereas an empty chain gives
  // UserHasNoSigchain; neither is a rollback, as there is nothing to compare with.
  EXPECT_THAT(load_carol, ThrowsError(ErrorCode::kTransient, "the user is unavailable, code=35"));
}

TEST_F(LyingServerTest, CannotUnprovisionTheSignedInUsersDeviceByEmptyingTheirChain) {
  server.RollBack(ChainType::USER, "alice", 0);
  RestartWithoutCached(alice);
  // The question has to fail rather than be answered with no, which a caller could take to mean
  // that the device was never provisioned.
  EXPECT_THAT(laptop.actor().CurrentDeviceIsProvisioned(laptop.Ctx(), /*report=*/false),
              FailsWith(ErrorCode::kGeneric, "not found on current chain: USER"));
}

TEST_F(LyingServerTest, CannotTakeAnAddressBackToItsFormerOwnerUnderAnySpelling) {
  const UserID carol = Enroll("carol");
  server.Provision(carol, ChainDevice("Tablet"));
  const KeyServer::Snapshot while_it_was_bobs = server.Save();
  server.SetEmail(carol, "bob@example.com");
  // This load makes the laptop verify the address's chain with Carol as owner. Without it, the
  // older chain restored below would contradict nothing.
  laptop.Load(LoadUserArg(carol).SetNeedAllEmails());

  server.Restore(while_it_was_bobs);
  EXPECT_THAT(LoadingBob(), IsRollback("EMAIL"));

  // The new spelling goes into all three places that carry the address, so that the answer agrees
  // with itself and the rollback is what remains to object to.
  EditBobsAnswers([](auto& answer) {
    const std::string address = "Bob@Example.com";
    answer.mutable_email_iden()->set_email(address);
    auto& in_email_chain = *answer.mutable_email_chain(0)->mutable_preimages();
    in_email_chain.mutable_email_address()->mutable_value()->set_email(address);
    auto& in_user_chain = *answer.mutable_user_chain(0)->mutable_preimages();
    in_user_chain.mutable_email_details(0)->mutable_value()->set_email(address);
  });
  EXPECT_THAT(LoadingBob(), IsRollback("EMAIL"));
}

TEST_F(LyingServerTest, CannotMakeADeviceStartItsUsersChainAgain) {
  server.RollBack(ChainType::USER, "alice", 0);
  EXPECT_THAT(
      [&] { laptop.loader().MaybeProvisionRootWithRetry(laptop.Ctx(), laptop.identity().info); },
      IsRollback("USER"));
}

TEST_F(LyingServerTest, GainsNothingFromALockedDatabase) {
  RotateBobsKey();
  const UserPtr cached = laptop.Load(LoadUserArg(bob));
  server.RollBack(ChainType::USER, "bob", 1);
  const auto load = [&] { laptop.Load(LoadUserArg(bob).SetFromScratch(true)); };
  {
    db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
    db::Exec(other, "BEGIN EXCLUSIVE");
    // Without this, the load could sit waiting for the lock before it fails.
    const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
    // A load that cannot consult its records must fail, not carry on as though the user had never
    // been seen.
    EXPECT_THAT(load, ThrowsError(ErrorCode::kDatabase));
    EXPECT_EQ(laptop.Load(LoadUserArg(bob)), cached);
  }
  // The other connection closed with its scope and released the lock, so the same load now reaches
  // the records and sees the rollback.
  EXPECT_THAT(load, IsRollback("USER"));
}

TEST_F(LyingServerTest, CannotMisplaceAUsersMembership) {
  // Bob's chain says that link 3 of the membership chain added him first, for his link 1.
  const auto membership = [](const std::vector<std::vector<Member>>& additions) {
    MembershipChain chain;
    chain.Append(MembershipRootLink("acme", kCommercialCloudId, 1));
    // The root is link 1 and each entry of `additions` makes one more, so two entries put the
    // second at link 3. Only that last link is sent.
    for (const auto& added : additions) chain.Append(ChangeMembersLink(chain.state, added, {}, 1));
    return LinksAfter(chain.links, additions.size());
  };
  const std::pair<FetchedLinks, std::string> lies[] = {
      {{}, "Missing membership chain info for account acme"},
      {membership({{{"alice"}}, {{"bob", 2}}}), "membership chain claims seqno: 2"},
      {membership({{{"bob"}}}), "user chain claims seqno: 3, actual seqno: 2"},
      {membership({{{"alice"}}, {{"eve"}, {"bob"}}}), "user chain claims: 0, actual index: 1"},
  };
  // Each lie passes the checks that come before its own. Adding Bob in link 2, for instance, has
  // the right user seqno, 1, but not the claimed link 3.
  for (const auto& [links, complaint] : lies) {
    EditBobsAnswers([links = links](auto& answer) { *answer.mutable_membership_chain() = links; });
    EXPECT_THAT(LoadingBob(), ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, complaint));
  }

  // The account id is compared before the seqnos and the index, so this mismatch is the one
  // reported.
  EditBobsAnswers([](auto& answer) { answer.mutable_account_iden()->set_id("globex"); });
  EXPECT_THAT(LoadingBob(), ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader,
                                        "user sigchain (acme) does not match"));

  // The loads above verified Bob's chain, which a chain from another root would fork: this asks
  // of a device that has not seen it.
  server.ServeUserHonestly(bob);
  laptop.RestartWithoutDatabase();
  UserChain loner("bob");
  // The account details are present but empty, so the chain itself says that Bob has no account,
  // while the server still sends a membership.
  loner.Root(bob_desktop, {NormalEmailDetails("bob@example.com", 2)}, v1::AccountMemberDetails());
  server.Import(loner);
  EXPECT_THAT(LoadingBob(), ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader,
                                        "not in an account but still got membership chain"));
}

TEST_F(LyingServerTest, CannotGiveAUserAnAddressThatIsAnothers) {
  EmailChain chain;
  chain.Append(EmailRootLink("bob@example.com", kCommercialCloudId, 1));
  // The chain is well formed on its own; only comparing its owner with the user being loaded gives
  // it away.
  chain.Append(EmailOwnerLink(chain.state, UserID("eve"), 1));
  EditBobsAnswers([&](auto& answer) { *answer.mutable_email_chain() = chain.links; });
  EXPECT_THAT(LoadingBob(), ThrowsError(ErrorCode::kGeneric, "must match user id: bob != eve"));
}

TEST_F(LyingServerTest, CannotSlipAnAddressInBehindAUsersOwn) {
  UserChain greedy("bob");
  greedy.Root(bob_desktop, {NormalEmailDetails("bob@example.com", 2),
                            NormalEmailDetails("alice@example.com", 2)});
  server.Import(greedy);
  const auto load_as = [&](const char* address) {
    return laptop.loader().LoadUserSingle(
        laptop.Ctx(), LoadUserArg(bob).AddRequiredEmail(NormalizedWmailAddress(address)));
  };
  // Bob's own address loads from the same chain, so the failure below is about the other address
  // and not about the chain.
  EXPECT_THAT(load_as("bob@example.com"), Succeeds());
  EXPECT_THAT(load_as("alice@example.com"),
              FailsWith(ErrorCode::kGeneric, "failed to verify user owns email"));
}

TEST_F(LyingServerTest, CannotPassOffAnotherAccountsChain) {
  const auto load_account = [&](const std::string& id) {
    return laptop.loader().LoadAccountChain(laptop.Ctx(), id, bob, /*force_latest=*/true);
  };
  const auto is_other_account =
      ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "asked for account ");
  EXPECT_EQ(load_account("acme").GetChainIden(), "acme");
  // An empty id names no account to compare with, and the user's own is returned.
  EXPECT_EQ(load_account("").GetChainIden(), "acme");
  EXPECT_THAT([&] { load_account("globex"); }, is_other_account);

  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& answer) {
    auto& chain =
        *(*answer.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
    chain.Clear();
    *chain.Add() = AccountRootLink("globex", kCommercialCloudId, 1);
  });
  // Refused as soon as it is verified, before anything is recorded or stored under either name.
  const auto is_others_chain = ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader,
                                           "the answer for account acme is the chain of account "
                                           "globex");
  // Without its database the laptop holds no earlier chain for acme, so the refusal must come from
  // comparing the names, not from a rollback check.
  laptop.RestartWithoutDatabase();
  EXPECT_THAT([&] { load_account("acme"); }, is_others_chain);
  laptop.RestartWithoutDatabase();
  EXPECT_THAT(LoadingBob(), is_others_chain);
}

TEST_F(LyingServerTest, CannotNameAnAccountsDomainOnItsOwnWord) {
  server.SetAccountDomain("acme", "acme.example");
  server.SetAccountIDP("acme", "idp.example");
  const UserPtr user = laptop.LoadLatest();
  EXPECT_EQ(user->Idp(), "idp.example");
  EXPECT_FALSE(user->KnownAdn());

  // Nor by sending the chain again from its root, a signature added to the root, with or without
  // one more link of its own.
  for (const bool one_more : {false, true}) {
    SCOPED_TRACE(one_more);
    if (one_more) server.SetMinManifestVersion("acme", 2);
    // Copied out of the snapshot, which is a temporary that ends with this statement.
    FetchedLinks replay = server.Save()->accounts.at("acme").chain.links;
    replay[0].mutable_link_signatures()->add_signatures()->mutable_sig()->set_sig(
        std::string(64, 'j'));
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [replay](auto& answer) {
      auto& result = (*answer.mutable_account_results())["acme"];
      *result.mutable_response()->mutable_account_chain() = replay;
    });
    EXPECT_FALSE(laptop.LoadLatest()->KnownAdn());
    // Read back without the network after a restart, the user shows that the replayed chain did
    // not get the domain accepted into storage either.
    laptop.Restart();
    EXPECT_FALSE(laptop.Load(LoadUserArg(alice).SetNoNetwork(true))->KnownAdn());
  }
}

}  // namespace
}  // namespace orvane::test
