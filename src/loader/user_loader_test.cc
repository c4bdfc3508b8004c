// Fetching, caching and batching.

#include "loader/user_loader.h"

#include "loader/account_loader.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <gsl/util>
#include <optional>
#include <tuple>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/hex.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "core/worker_thread_pool.h"
#include "db/conn.h"
#include "db/error.h"
#include "db/statement.h"
#include "host/user_database.h"
#include "keys/device_public_keys.h"
#include "loader/cache_limits.h"
#include "loader/chain_fetch.h"
#include "loader/request_generator.h"
#include "loader/user_cache_entry.h"
#include "net/orvaned_client.h"
#include "net/performance_instrumenter.h"
#include "net/telemetry.h"
#include "orvane/mail_types.h"
#include "proto/client/secret_store.pb.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "proto/orvaned/v1/events.pb.h"
#include "sigchain/account_chain.h"
#include "sigchain/email_chain.h"
#include "sigchain/puk_adverts.h"
#include "storage/kv_store.h"
#include "storage/sigchain_storage.h"
#include "storage/tail_storage.h"
#include "testing/chains/server_links.h"
#include "testing/device/colleagues.h"
#include "testing/keyserver/records.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/thread_time.h"
#include "testing/runtime/waiting.h"
#include "testing/support/buckets.h"
#include "user/owed_puk_rotation.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Throws;
using ::testing::UnorderedElementsAre;

class UserLoaderTest : public ::testing::Test, public Colleagues {
 protected:
  UserLoadResult TryLoad(const LoadUserArg& arg) {
    return laptop.loader().LoadUserSingle(laptop.Ctx(), arg);
  }
  auto Requests() const { return server.Requests<v1::GetSigchainBatchRequest>("sigchainBatch"); }
  v1::UserRequestArg LastRequestFor(const UserID& uid) const {
    return Requests().back().requests().at(uid.str());
  }

  // How many requests loading takes.
  // From `start`, the laptop without its database, and Bob's chain on the server longer by `added`
  // links of devices, served four links to a page.
  void StartWithBobsChainLongerBy(const KeyServer::Snapshot& start, int added) {
    server.Restore(start);
    server.SetPageSize(4);
    laptop.RestartWithoutDatabase();
    UserChain chain = bob_chain;
    for (int i = 0; i < added; ++i) {
      chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice(StrCat("device ", i))));
    }
    server.Import(chain);
  }

  // Alice's laptop loads her, with thirty new keys that `phone` made, while the file has no room
  // to spare for her record: the load succeeds, and its user is not stored. There is room again
  // once it returns.
  UserLoadResult LoadNewKeysWithTheDiskFull(TestDevice& phone) {
    phone.Provision();
    laptop.Review();
    laptop.LoadLatest();
    // Enough new keys that their record needs more room than the file has spare.
    for (int rotation = 0; rotation < 30; ++rotation) {
      phone.LoadLatest();
      EXPECT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
    }
    db::Conn& conn = *laptop.gctx()->GetDBConn();
    uint64_t pages = 0;
    db::QueryRow(conn, "PRAGMA page_count").Scan(pages);
    db::Exec(conn, StrCat("PRAGMA max_page_count = ", pages));
    UserLoadResult loaded = TryLoad(LoadUserArg(alice).SetForceLatest());
    db::Exec(conn, "PRAGMA max_page_count = 1073741823");
    return loaded;
  }

  // How often a lacking seed has been reported, once every report that `device` queued before has
  // reached the server: posts go out in order.
  size_t LacksReported(TestDevice& device) {
    const auto posted = [&](v1::UnexpectedErrorTyp kind) {
      return static_cast<size_t>(std::ranges::count_if(
          server.Requests<v1::PostEventRequest>("event"),
          [&](auto& post) { return post.unexpected_error_event().typ() == kind; }));
    };
    const size_t marks = posted(v1::UE_ID_VERIFY) + 1;
    device.gctx()->GetTelemetry()->QueueUnexpectedError(device.Ctx(), "", v1::UE_ID_VERIFY,
                                                        ErrorDesc(ErrorCode::kGeneric, "mark"));
    PumpUntil([&] { return posted(v1::UE_ID_VERIFY) == marks; }, "telemetry");
    return posted(v1::UE_PUK_MISSING);
  }

  // The generations that the loaded user has divulged; none for a failed load.
  static std::vector<uint32_t> Divulged(const UserLoadResult& loaded) {
    std::vector<uint32_t> generations;
    if (loaded.IsError()) return generations;
    for (const auto& generation : loaded.GetResult()->GetDivulgedKeyGenerations().generations())
      generations.push_back(generation.value());
    return generations;
  }

  size_t CostOf(const LoadUserArg& arg) {
    const size_t before = Fetches();
    TryLoad(arg);
    return Fetches() - before;
  }

  void RotateBobsKey() {
    bob_chain.RotatePUK(bob_desktop);
    server.Import(bob_chain);
  }

  // Bob's desktop revokes `phone`, which the laptop has loaded as his, and the laptop verifies the
  // revocation while another process holds its database for a write: neither the tail of Bob's
  // chain nor Bob can be written then. Gives the server as it was before the revocation.
  KeyServer::Snapshot RevokeWhileTheDatabaseIsHeld(const ChainDevice& phone,
                                                   const char* begin = "BEGIN IMMEDIATE") {
    bob_chain.AddAndApprove(bob_desktop, phone);
    server.Import(bob_chain);
    const KeyServer::Snapshot before = server.Save();
    EXPECT_TRUE(TryLoad(LoadUserArg(bob).SetForceLatest())
                    .GetResult()
                    ->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));

    bob_chain.Revoke(bob_desktop, {phone.id});
    server.Import(bob_chain);
    {
      db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
      db::Exec(other, begin);
      const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
      const UserLoadResult held = TryLoad(LoadUserArg(bob).SetForceLatest());
      EXPECT_TRUE(held.IsError() ||
                  !held.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
      db::Exec(other, "ROLLBACK");
    }
    [&] {
      ASSERT_TRUE(laptop.app().HasLogged("Could not record the tail of user bob"))
          << "the load did not verify the revocation";
    }();
    return before;
  }

  // Bob's chain two links longer than `verified`, served a link a page, and every answer for his
  // account that brings no link of it given one that does not verify instead; `forging` runs as
  // each is given.
  void ForgeBobsAccountOnAnEarlyPage(const User& verified, std::function<void()> forging = {}) {
    for (const char* name : {"one", "two"}) {
      bob_chain.Append(SelfAddedDeviceLink(bob_chain.state(), ChainDevice(name)));
    }
    server.Import(bob_chain);
    server.SetPageSize(1);
    v1::LinkGeneric forged =
        AccountSettingsLink(verified.AccountChain(), 9, ToUnixNanos(clock.UTCnow()));
    forged.mutable_inner()->back() ^= 1;
    server.Tamper<v1::GetSigchainBatchResponse>(
        "sigchainBatch", [forged, forging = std::move(forging)](auto& response) {
          auto& links = *(*response.mutable_account_results())["acme"]
                             .mutable_response()
                             ->mutable_account_chain();
          if (!links.empty()) return;
          *links.Add() = forged;
          if (forging) forging();
        });
  }

  // Runs `run` in another process on the laptop's database, which opens it as it then is.
  void AsAnotherProcess(const std::function<void(GlobalContext&)>& run) {
    GlobalContext other;
    other.SetLog(laptop.gctx()->GetLog());
    other.setUID(alice);
    other.setOVDeviceID(laptop.id());
    other.setOVClient(laptop.gctx()->GetOVClient());
    other.setDB(&laptop.keys(), laptop.machine.data_dir.path());
    run(other);
  }

  // Records the tail of `chain` as another process on the laptop's database would.
  void RecordAsAnotherProcess(const sigchain_utils::IChainState& chain) {
    AsAnotherProcess([&](GlobalContext& other) {
      TailStorage tails(&other);
      tails.CheckAndStoreTail(laptop.Ctx(), *tails.AcquireToken(), chain);
    });
  }

  // Another process on the laptop's database verifies Bob two links past the Bob that this one
  // holds, and records his tail; the server answers with the first of those links broken.
  void BreakALinkThatAnotherProcessVerified() {
    const uint64_t held = laptop.Load(LoadUserArg(bob))->GetSeqno();
    // Past the time in which the read of Bob from his root counts as recent.
    clock.Advance(LoadUserArg::kRecent);
    for (const char* name : {"one", "two"}) {
      bob_chain.Append(SelfAddedDeviceLink(bob_chain.state(), ChainDevice(name)));
    }
    server.Import(bob_chain);
    RecordAsAnotherProcess(bob_chain.state());
    server.TamperWithUser(bob, [held](v1::SigchainBatchResult& result) {
      for (auto& link : *result.mutable_response()->mutable_user_chain()) {
        if (link.outer().seqno().seqno() == held + 1) link.mutable_inner()->back() ^= 1;
      }
    });
  }

  // Runs `run` while the laptop's database connection calls `between` once, just before the first
  // statement (its text with the values bound) for which `at` holds: what another process does
  // between two statements of this one. Says whether it was called.
  bool RunWithAnotherProcessBetween(const std::function<bool(std::string_view)>& at,
                                    const std::function<void()>& between,
                                    const std::function<void()>& run) {
    struct Hook {
      const std::function<bool(std::string_view)>& at;
      const std::function<void()>& between;
      bool fired = false;
    } hook{at, between};
    sqlite3* const handle = laptop.gctx()->GetDBConn()->handle();
    sqlite3_trace_v2(
        handle, SQLITE_TRACE_STMT,
        +[](unsigned, void* arg, void* stmt, void*) -> int {
          auto& h = *static_cast<Hook*>(arg);
          if (h.fired) return 0;
          char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
          const bool now = h.at(sql != nullptr ? sql : "");
          sqlite3_free(sql);
          if (now) {
            h.fired = true;
            h.between();
          }
          return 0;
        },
        &hook);
    const auto untraced = gsl::finally([&] { sqlite3_trace_v2(handle, 0, nullptr, nullptr); });
    run();
    return hook.fired;
  }
};

// An address's chain from a root of the server's own, revealing the address or not, and then
// naming each of `owners` in turn.
FetchedLinks EmailChainStartedAgain(const IClock& clock, const std::string& address, bool revealed,
                                    const std::vector<email_sigchain_maker::Owner>& owners) {
  int64_t now = ToUnixNanos(clock.UTCnow());
  email_sigchain::State state = email_sigchain::State::EmptyWithEmailAddress(address);
  FetchedLinks links;
  const auto add = [&](v1::LinkGeneric link) {
    FetchedLinks one;
    *one.Add() = link;
    email_builder::Builder::VerifyAndApplyChainUpdate(clock, state, one);
    *links.Add() = std::move(link);
  };
  v1::LinkGeneric root = EmailRootLink(address, kCommercialCloudId, ++now);
  if (!revealed) root.clear_preimages();
  add(std::move(root));
  for (const auto& owner : owners) add(EmailOwnerLink(state, owner, ++now));
  return links;
}

std::set<uint32_t> Seeds(const UserPtr& user) {
  return user->GetStateForCache().GetPUKWithSeedGenerations();
}

// Keeps the boxes of the seed of `generation` out of an answer about a user.
void DropSeedBoxes(v1::SigchainBatchResponse& answer, uint32_t generation) {
  auto& boxes = *answer.mutable_puk_seeds();
  for (int i = boxes.size() - 1; i >= 0; --i) {
    if (boxes[i].ad().g().value() == generation) boxes.DeleteSubrange(i, 1);
  }
}

// The server keeps back the box of the user's first generation, and refuses every read of their
// chain from its root while `refuse` is set.
void KeepBackTheFirstSeedAndRefuseReadsFromTheRoot(KeyServer& server, const UserID& uid,
                                                   const std::atomic<bool>& refuse) {
  server.TamperWithUser(uid, [&refuse](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), 1);
    const auto& links = result.response().user_chain();
    if (refuse && !links.empty() && links[0].outer().seqno().seqno() == 1) {
      result.Clear();
      result.mutable_error()->set_code(static_cast<int>(OrvanedErrorCode::kSigchainUnavailable));
    }
  });
}

TEST(UserLoaderLifeTest, FollowsAUserInPagesAndRemembersThemAcrossARestart) {
  for (const bool pq : {false, true}) {
    SCOPED_TRACE(pq);
    KeyServer server;
    server.SetPageSize(2);
    const UserID alice("alice");
    server.AddUser({.uid = alice, .email = "alice@example.com", .account_id = "acme"});
    for (int version = 1; version <= 4; ++version) server.SetMinManifestVersion("acme", version);
    TestDevice laptop(server, alice, {.pq = pq});
    TestDevice phone(server, alice, {.name = "Phone", .pq = pq});

    laptop.Provision();
    EXPECT_THAT(Seeds(phone.Provision()), ElementsAre(2));
    laptop.Review();
    ASSERT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}), Succeeds());
    EXPECT_THAT(Seeds(laptop.LoadLatest()), ElementsAre(1, 2, 3));
    EXPECT_THAT(Seeds(phone.LoadLatest()), ElementsAre(1, 2, 3));
    EXPECT_THAT(Seeds(phone.Load(LoadUserArg(alice).SetFromScratch(true))), ElementsAre(1, 2, 3));

    const size_t fetches = server.CallCount("sigchainBatch");
    EXPECT_EQ(phone.Load(LoadUserArg(alice)), phone.Load(LoadUserArg(alice)));
    phone.Restart();
    const UserPtr stored =
        phone.Load(LoadUserArg(alice).SetNeedAllChainsAndPreimages().SetNoNetwork(true));
    EXPECT_EQ(server.CallCount("sigchainBatch"), fetches);
    EXPECT_THAT(Seeds(stored), ElementsAre(1, 2, 3));
    EXPECT_EQ(stored->IsPQC(), pq);
    EXPECT_EQ(stored->GetPrimaryEmail(), "alice@example.com");
    EXPECT_EQ(stored->AccountSeqno(), 5u);
    EXPECT_EQ(phone.loader().GetCurrentUserAccountID(phone.Ctx()), "acme");
  }
}

TEST_F(UserLoaderTest, FetchesOnlyWhenTheCachedUserIsTooOld) {
  const LoadUserArg arg(bob);
  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetNoNetwork(true)),
              FailsWith(ErrorCode::kGeneric, "no_network=true"));
  EXPECT_EQ(CostOf(arg), 1u);

  clock.Advance(47h);
  EXPECT_EQ(CostOf(arg), 0u);
  clock.Advance(1h);
  EXPECT_EQ(CostOf(LoadUserArg(bob).SetStaleOK(true)), 0u);
  EXPECT_EQ(CostOf(arg), 1u);
  EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 1u);
  EXPECT_EQ(CostOf(arg), 0u);
  EXPECT_EQ(CostOf(LoadUserArg(bob).SetForceLatest()), 1u);
}

TEST_F(UserLoaderTest, FetchesForADemandThatTheCachedUserDoesNotMeet) {
  const ChainDevice phone("Phone");
  bob_chain.Add(phone);
  const struct {
    LoadUserArg arg;
    std::string complaint;
  } demands[] = {
      {LoadUserArg(bob).SetNeedKeyGeneration(2), "requirement: 2, latest public PUK gen: 1"},
      {LoadUserArg(bob).AddNeedSigningID(phone.id), hexEncode(phone.id.str()) + " signing device"},
      {LoadUserArg(bob).AddNeedSigningKID(phone.SigningKID()), " signing device not found."},
      {LoadUserArg(bob).AddNeedTail(bob_chain.state().GetTailHash()), "tail not found: "},
  };
  const KeyServer::Snapshot without_phone = server.Save();

  for (const auto& [arg, complaint] : demands) {
    SCOPED_TRACE(complaint);
    server.Restore(without_phone);
    laptop.RestartWithoutDatabase();
    EXPECT_THAT(TryLoad(arg), FailsWith(ErrorCode::kGeneric, complaint));
    // The user is sound, if not what was asked for.
    EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))->GetSeqno(), 1u);

    server.Import(bob_chain);
    EXPECT_EQ(laptop.Load(arg)->GetSeqno(), 2u);
    EXPECT_EQ(CostOf(arg), 0u);
  }

  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetNeedSeedGeneration(1)),
              FailsWith(ErrorCode::kGeneric, "NeedSeedGeneration requirement: 1"));
  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetNeedKeyGeneration(9).SetSoftKeyGenerationFailures(true)),
              Succeeds());
  EXPECT_THAT(TryLoad(LoadUserArg(bob).AddRequiredEmail(NormalizedWmailAddress("eve@example.com"))),
              FailsWith(ErrorCode::kGeneric, "failed to verify user owns email: eve@example.com"));
}

TEST_F(UserLoaderTest, AnAddressThatTheCachedUserListsNeedsNoFetchFromScratch) {
  UserChain two_addresses("bob");
  two_addresses.Root(bob_desktop, {NormalEmailDetails("bob@example.com", 2),
                                   NormalEmailDetails("robert@example.com", 2)});
  server.Import(two_addresses);
  const auto loading = [&](const char* address) {
    return LoadUserArg(bob).AddLoadEmail(NormalizedWmailAddress(address));
  };
  laptop.Load(loading("bob@example.com"));
  EXPECT_EQ(CostOf(loading("bob@example.com")), 0u);
  EXPECT_EQ(CostOf(loading("robert@example.com")), 0u);
  EXPECT_EQ(CostOf(loading("Robert@Example.com")), 0u);
  // The chain was read whole with its addresses asked for: it lacks Eve's as much from scratch.
  EXPECT_EQ(CostOf(loading("eve@example.com")), 0u);
  // Bob as the database kept him may have been read a link at a time, while the server withheld
  // what it now reveals: his chain is read whole for an address he lacks, once.
  laptop.Restart();
  EXPECT_EQ(CostOf(loading("eve@example.com")), 1u);
  EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 0u);
  EXPECT_EQ(CostOf(loading("eve@example.com")), 0u);
  // So is a chain that has grown since it was read whole, once.
  two_addresses.RotatePUK(bob_desktop);
  server.Import(two_addresses);
  EXPECT_EQ(CostOf(LoadUserArg(bob).SetForceLatest()), 1u);
  EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 1u);
  EXPECT_EQ(CostOf(loading("eve@example.com")), 1u);
  EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 0u);
  EXPECT_EQ(CostOf(loading("eve@example.com")), 0u);

  // Only a load checks that the user owns an address, so the cache never answers for one they do
  // not.
  const LoadUserArg requiring =
      LoadUserArg(bob).AddRequiredEmail(NormalizedWmailAddress("robert@example.com"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(TryLoad(requiring), FailsWith(ErrorCode::kGeneric, "failed to verify user owns"));
  }
}

// What a load asks for that the user's verified chain lacks, it lacks as much from scratch: an
// account that the server keeps hidden, an address or a device that a mail names for them. The
// loads that ask for it again cost what they cost for a user with a short chain, not the whole
// chain every time.
TEST_F(UserLoaderTest, WhatTheChainLacksDoesNotMakeEveryLoadFetchTheWholeChain) {
  server.SetPageSize(2);
  const auto hide_account = [](v1::SigchainBatchResult& result) {
    v1::SigchainBatchResponse& answer = *result.mutable_response();
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      link.mutable_preimages()->clear_account_member();
    }
    answer.clear_membership_chain();
  };
  const ChainDevice stranger("Phone");
  const auto requiring = [](const char* address) {
    return [=](const UserID& uid) {
      return LoadUserArg(uid).AddRequiredEmail(NormalizedWmailAddress(address));
    };
  };
  constexpr const char* kSecond = "also@example.com";
  const struct {
    std::string lacked;
    bool hidden_account;
    // The chain's first link lists the user's address and this one after it.
    bool lists_second;
    std::function<LoadUserArg(const UserID&)> arg;
  } loads[] = {
      // As finding a key for mail asks.
      {"a hidden account", true, false,
       [](const UserID& uid) { return LoadUserArg(uid).SetNeedFingerprint(true); }},
      {"an address", false, false, requiring("robert@example.com")},
      {"a device", false, false,
       [&](const UserID& uid) { return LoadUserArg(uid).AddNeedSigningID(stranger.id); }},
      // Honest, but only the first address that a link lists is verified.
      {"an address that the chain lists second", false, true, requiring(kSecond)},
  };
  int users = 0;
  for (const auto& [lacked, hidden_account, lists_second, arg] : loads) {
    SCOPED_TRACE(lacked);
    std::vector<size_t> costs;
    for (const uint64_t links : {4, 40}) {
      const std::string name = StrCat("someone", ++users);
      const UserID someone = Enroll(name);
      const ChainDevice desktop("Desktop");
      UserChain chain = server.Provision(someone, desktop);
      if (lists_second) {
        chain = UserChain(name);
        chain.Root(desktop,
                   {NormalEmailDetails(name + "@example.com", 2), NormalEmailDetails(kSecond, 2)});
      }
      while (chain.state().GetSeqno() < links) chain.RotatePUK(desktop);
      server.Import(chain);
      if (hidden_account) server.TamperWithUser(someone, hide_account);
      // Each is as much of an answer as the chain holds.
      EXPECT_EQ(TryLoad(arg(someone)).IsError(), !hidden_account);
      costs.push_back(CostOf(arg(someone)) + CostOf(arg(someone)));
      EXPECT_EQ(TryLoad(LoadUserArg(arg(someone)).SetNoNetwork(true)).IsError(), !hidden_account);
    }
    EXPECT_EQ(costs[1], costs[0]);
  }
}

// The user's address or account changes, one link of the server's, and a load that does not ask for
// that chain brings it: it cannot confirm the new claim against the chain it holds, which is the
// old address's or account's. The next load that asks for the address or the account should cost
// what that change brings, not a read of the user's whole chain from its root, or the server sets
// the cost of every lookup of the user by changing it once between lookups.
TEST_F(UserLoaderTest, AChangeThatAPlainLoadBroughtDoesNotHaveTheNextLoadReadTheWholeChain) {
  server.SetPageSize(2);
  const struct {
    std::string changed;
    std::function<LoadUserArg(LoadUserArg)> ask;
    std::function<void(const UserID&, int)> change;
    std::function<std::string(const User&)> shown;
  } rows[] = {
      {"address", [](LoadUserArg arg) { return arg.SetNeedAllEmails(); },
       [&](const UserID& uid, int i) {
         server.SetEmail(uid, StrCat(uid.str(), ".", i, "@example.com"));
       },
       [](const User& user) { return user.GetPrimaryEmail(); }},
      {"account", [](LoadUserArg arg) { return arg.SetNeedAccount(true); },
       [&](const UserID& uid, int i) { server.SetAccount(uid, i % 2 ? "globex" : "acme"); },
       [](const User& user) { return user.GetAccountID(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changed);
    std::vector<size_t> costs;
    for (const uint64_t links : {4, 40}) {
      const UserID someone = Enroll(StrCat(row.changed, links));
      const ChainDevice desktop("Desktop");
      UserChain chain = server.Provision(someone, desktop);
      while (chain.state().GetSeqno() < links) chain.RotatePUK(desktop);
      server.Import(chain);
      const LoadUserArg plain = LoadUserArg(someone).SetForceLatest();
      const LoadUserArg asking = row.ask(plain);
      EXPECT_THAT(TryLoad(asking), Succeeds());
      size_t fetches = 0;
      for (int changes = 1; changes <= 3; ++changes) {
        row.change(someone, changes);
        EXPECT_THAT(TryLoad(plain), Succeeds());
        const size_t before = Fetches();
        EXPECT_FALSE(row.shown(*laptop.Load(asking)).empty());
        fetches += Fetches() - before;
      }
      costs.push_back(fetches);
    }
    EXPECT_EQ(costs[1], costs[0]) << "fetches for three lookups, each after a change, beside a "
                                     "chain of 4 links and one of 40";
  }
}

// What a plain load brought and could not confirm waits aside, and nothing shows it: not the user
// that the cache serves, nor the one read back from the database, nor any field that a build which
// does not know it would read as confirmed. The load that brings the address's or the account's
// chain holds the claim to it as a read from the root would: while the server withholds that
// chain, the claim is refused and nothing of it is shown; once it sends the chain, it is shown.
TEST_F(UserLoaderTest, AChangeThatAwaitsItsChainIsShownOnlyOnceThatChainConfirmsIt) {
  const struct {
    std::string changed;
    std::function<LoadUserArg(LoadUserArg)> ask;
    std::function<void(const UserID&)> change;
    std::function<void(v1::SigchainBatchResponse&)> withhold;
    std::function<std::string(const User&)> shown;
    std::function<bool(const User&)> held_as_confirmed;
    std::string confirmed;
  } rows[] = {
      {"address", [](LoadUserArg arg) { return arg.SetNeedAllEmails(); },
       [&](const UserID& uid) { server.SetEmail(uid, StrCat(uid.str(), ".moved@example.com")); },
       [](v1::SigchainBatchResponse& answer) {
         answer.clear_email_chain();
         answer.clear_email_iden();
       },
       [](const User& user) { return user.GetPrimaryEmail(); },
       [](const User& user) {
         return std::ranges::any_of(user.EmailDetails().emails(),
                                    [](const auto& email) { return email.has_email_details(); });
       },
       ".moved@example.com"},
      {"account", [](LoadUserArg arg) { return arg.SetNeedAccount(true); },
       [&](const UserID& uid) { server.SetAccount(uid, "globex"); },
       [](v1::SigchainBatchResponse& answer) {
         answer.clear_account_chain();
         answer.clear_membership_chain();
         answer.clear_account_iden();
       },
       [](const User& user) { return user.GetAccountID(); },
       [](const User& user) { return user.KnownAccountID(); }, "globex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changed);
    const UserID someone = Enroll(StrCat("moving-", row.changed));
    server.Import(server.Provision(someone, ChainDevice("Desktop")));
    const LoadUserArg plain = LoadUserArg(someone).SetForceLatest();
    const LoadUserArg asking = row.ask(plain);
    const LoadUserArg cached_only = row.ask(LoadUserArg(someone)).SetNoNetwork(true);
    ASSERT_THAT(TryLoad(asking), Succeeds());
    row.change(someone);
    ASSERT_THAT(TryLoad(plain), Succeeds());
    const LoadUserArg held_here = LoadUserArg(someone).SetNoNetwork(true);
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "read back from the database" : "cached");
      if (restart) laptop.Restart();
      const UserLoadResult held = TryLoad(held_here);
      ASSERT_THAT(held, Succeeds());
      EXPECT_EQ(row.shown(*held.GetResult()), "");
      EXPECT_FALSE(row.held_as_confirmed(*held.GetResult()));
      const UserLoadResult offline = TryLoad(cached_only);
      EXPECT_TRUE(offline.IsError() || row.shown(*offline.GetResult()).empty());
    }

    server.TamperWithUser(someone, [&](v1::SigchainBatchResult& result) {
      row.withhold(*result.mutable_response());
    });
    EXPECT_TRUE(TryLoad(asking).IsError());
    const UserLoadResult after_refusal = TryLoad(held_here);
    ASSERT_THAT(after_refusal, Succeeds());
    EXPECT_EQ(row.shown(*after_refusal.GetResult()), "");

    // In a batch beside another user, as alone: the user's chain goes on from where it was.
    server.ServeUserHonestly(someone);
    const UserLoadResult confirmed =
        laptop.loader()
            .LoadUserBatch(laptop.Ctx(), {asking, LoadUserArg(bob).SetForceLatest()})
            .at(someone);
    ASSERT_THAT(confirmed, Succeeds());
    EXPECT_THAT(row.shown(*confirmed.GetResult()), ::testing::EndsWith(row.confirmed));
    EXPECT_EQ(LastRequestFor(someone).chains(0).low().seqno(), confirmed.GetResult()->GetSeqno());
  }
}

// The server changes the user's address, or account, and then withholds the chain that would
// confirm it. Each lookup that asks for it fetches once, and is refused: it costs what the answer
// holds, however long the user's chain, as a refresh that brings nothing does. Taking back what
// waited aside used to copy the user's chain first, so that every such lookup cost in proportion
// to it: about 780 allocations beside 20 links, 8,150 beside 400.
TEST_F(UserLoaderTest, ALookupThatTheServerKeepsFromConfirmingAChangeCostsWhatItsAnswerHolds) {
  const struct {
    std::string changed;
    std::function<LoadUserArg(LoadUserArg)> ask;
    std::function<void(const UserID&)> change;
    std::function<void(v1::SigchainBatchResponse&)> withhold;
  } rows[] = {
      {"address", [](LoadUserArg arg) { return arg.SetNeedAllEmails(); },
       [&](const UserID& uid) { server.SetEmail(uid, StrCat(uid.str(), ".moved@example.com")); },
       [](v1::SigchainBatchResponse& answer) {
         answer.clear_email_chain();
         answer.clear_email_iden();
       }},
      {"account", [](LoadUserArg arg) { return arg.SetNeedAccount(true); },
       [&](const UserID& uid) { server.SetAccount(uid, "globex"); },
       [](v1::SigchainBatchResponse& answer) { answer.clear_membership_chain(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changed);
    std::vector<size_t> costs;
    for (const uint64_t links : {20, 400}) {
      const UserID someone = Enroll(StrCat("kept-from-", row.changed, links));
      UserChain chain = server.Provision(someone, ChainDevice("Desktop"));
      while (chain.state().GetSeqno() < links) {
        chain.Append(SelfAddedDeviceLink(chain.state(),
                                         ChainDevice(StrCat("device ", chain.state().GetSeqno()))));
      }
      server.Import(chain);
      const LoadUserArg lookup = row.ask(LoadUserArg(someone));
      ASSERT_THAT(TryLoad(row.ask(LoadUserArg(someone).SetForceLatest())), Succeeds());
      row.change(someone);
      ASSERT_THAT(TryLoad(LoadUserArg(someone).SetForceLatest()), Succeeds());
      server.TamperWithUser(someone, [&](v1::SigchainBatchResult& result) {
        row.withhold(*result.mutable_response());
      });
      EXPECT_TRUE(TryLoad(lookup).IsError());

      constexpr int kLookups = 3;
      const size_t fetches = Fetches();
      const size_t before = ThreadAllocations();
      for (int i = 0; i < kLookups; ++i) EXPECT_TRUE(TryLoad(lookup).IsError());
      costs.push_back((ThreadAllocations() - before) / kLookups);
      EXPECT_EQ(Fetches() - fetches, static_cast<size_t>(kLookups));
    }
    EXPECT_LT(static_cast<double>(costs[1]), 1.5 * static_cast<double>(costs[0]))
        << costs[0] << " allocations a lookup beside 20 links, " << costs[1] << " beside 400";
  }
}

// The server hides Bob's account, or his address, from one load that reads his chain whole, and is
// honest again after it. What it hid once is not lacking for as long as his chain stays as it is:
// once a recent check would be over, a later load learns the account and the address that the
// server reveals again. Within it, the whole read's answer stands for the account, so that a
// server that keeps hiding it does not have every load read the whole chain; the address's chain
// that names Bob, against his cached chain that names nobody, has the load read his chain again.
TEST_F(UserLoaderTest, WhatTheServerHidOnceIsLearnedOnceItIsRevealedAgain) {
  const struct {
    const char* name;
    // Hides it from the user's chain, and leaves out the chain of its own.
    std::function<void(v1::SigchainBatchResponse&)> hide;
    LoadUserArg arg;
    std::function<bool(const User&)> has;
    bool learned_within_recent;
  } rows[] = {
      {"the account",
       [](v1::SigchainBatchResponse& answer) {
         for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
           link.mutable_preimages()->clear_account_member();
         }
         answer.clear_membership_chain();
       },
       LoadUserArg(bob).SetNeedFingerprint(true),
       [](const User& user) { return user.KnownAccountID(); }, false},
      {"the address",
       [](v1::SigchainBatchResponse& answer) {
         for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
           link.mutable_preimages()->clear_email_details();
         }
         answer.clear_email_chain();
       },
       LoadUserArg(bob).AddRequiredEmail(NormalizedWmailAddress("bob@example.com")),
       [](const User& user) { return user.HasEmail("bob@example.com"); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    laptop.RestartWithoutDatabase();
    server.TamperWithUser(
        bob, [&](v1::SigchainBatchResult& result) { row.hide(*result.mutable_response()); });
    const UserLoadResult hidden = TryLoad(row.arg);
    EXPECT_TRUE(hidden.IsError() || !row.has(*hidden.GetResult()));

    server.ServeUserHonestly(bob);
    clock.Advance(1min);
    const UserLoadResult within = TryLoad(row.arg);
    ASSERT_THAT(within, Succeeds());
    EXPECT_EQ(row.has(*within.GetResult()), row.learned_within_recent);

    const auto past_recent = std::chrono::duration_cast<std::chrono::minutes>(LoadUserArg::kRecent);
    for (const std::chrono::minutes later : {past_recent, 9min, 50min, std::chrono::minutes(49h)}) {
      clock.Advance(later);
      const UserLoadResult loaded = TryLoad(row.arg);
      EXPECT_TRUE(!loaded.IsError() && row.has(*loaded.GetResult()))
          << (loaded.IsError() ? loaded.GetError().printf() : "loaded without it");
    }
  }
}

// The laptop has verified that Bob's rotation divulges his first generation. A read of his chain
// from its root, such as a load from scratch, in which the server hides that list again, leaves
// what was verified before as it was: the commitment on the link is the same.
TEST_F(UserLoaderTest, AReadFromTheRootThatHidesADivulgedListKeepsWhatWasVerifiedBefore) {
  bob_chain.RotatePUK(bob_desktop, /*divulge=*/{1});
  server.Import(bob_chain);
  ASSERT_THAT(Divulged(TryLoad(LoadUserArg(bob))), ElementsAre(1u));

  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  const UserLoadResult again = TryLoad(LoadUserArg(bob).SetFromScratch(true));
  EXPECT_TRUE(again.IsError() || Divulged(again) == std::vector<uint32_t>{1});
  EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob).SetNoNetwork(true))), ElementsAre(1u));
}

// Bob's desktop rotates his key and divulges his first generation: mail under it is no longer end
// to end. The server hides which generations the rotation divulges from one load of his chain, and
// is honest again after it. The rotation's commitment says that it divulges some, so what it
// divulges is learned once the server reveals it, as from a device that reads the chain whole.
TEST_F(UserLoaderTest, GenerationsDivulgedUnderAHiddenListAreLearnedOnceItIsRevealed) {
  bob_chain.RotatePUK(bob_desktop, /*divulge=*/{1});
  server.Import(bob_chain);

  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  const UserLoadResult hidden = TryLoad(LoadUserArg(bob));
  EXPECT_TRUE(hidden.IsError() || Divulged(hidden).empty());

  server.ServeUserHonestly(bob);
  const auto past_recent = std::chrono::duration_cast<std::chrono::minutes>(LoadUserArg::kRecent);
  for (const std::chrono::minutes later : {past_recent, 50min, std::chrono::minutes(49h)}) {
    clock.Advance(later);
    EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob))), ElementsAre(1u)) << "after " << later.count();
  }
  laptop.RestartWithoutDatabase();
  EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob))), ElementsAre(1u)) << "read whole";
}

// Bob divulges generation 1, then generation 2 under a list that the server keeps hiding. Bob is
// read whole again at most once per recent window, alone or in a batch, and the list that came is
// kept each time; once the server reveals the other, it is learned, and loads go on from the tail.
TEST_F(UserLoaderTest, AServerThatKeepsADivulgedListHiddenCostsOneWholeReadPerRecentWindow) {
  bob_chain.RotatePUK(bob_desktop, /*divulge=*/{1});
  bob_chain.RotatePUK(bob_desktop, /*divulge=*/{2});
  server.Import(bob_chain);
  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    auto& chain = *result.mutable_response()->mutable_user_chain();
    if (!chain.empty()) chain.rbegin()->mutable_preimages()->clear_divulged_seed_gens();
  });
  const auto load_alone = [&] { return TryLoad(LoadUserArg(bob)); };
  const auto load_in_a_batch = [&] {
    BatchLoadUserArgs batch;
    batch.Add(LoadUserArg(bob));
    return laptop.loader().LoadUserBatch(laptop.Ctx(), batch).at(bob);
  };
  const std::pair<const char*, std::function<UserLoadResult()>> ways[] = {
      {"alone", load_alone}, {"in a batch", load_in_a_batch}};

  EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob))), ElementsAre(1u));
  for (const auto& [way, load] : ways) {
    SCOPED_TRACE(way);
    const size_t earlier = Fetches();
    clock.Advance(1min);
    EXPECT_THAT(Divulged(load()), ElementsAre(1u));
    EXPECT_EQ(Fetches(), earlier) << "within the window of the last whole read";
    clock.Advance(LoadUserArg::kRecent);
    EXPECT_THAT(Divulged(load()), ElementsAre(1u));
    EXPECT_EQ(Fetches(), earlier + 1);
    EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 0u) << "read from the root";
  }

  server.ServeUserHonestly(bob);
  clock.Advance(LoadUserArg::kRecent);
  EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob))), UnorderedElementsAre(1u, 2u));
  EXPECT_EQ(LastRequestFor(bob).chains(0).low().seqno(), 0u);
  clock.Advance(49h);
  const size_t earlier = Fetches();
  EXPECT_THAT(Divulged(TryLoad(LoadUserArg(bob))), UnorderedElementsAre(1u, 2u));
  EXPECT_EQ(Fetches(), earlier + 1);
  EXPECT_NE(LastRequestFor(bob).chains(0).low().seqno(), 0u) << "went on from the tail";
}

// Another process of the laptop verified that Bob's rotation divulges his first generation, and
// stored his record so. The server then hides the list from this process, which had Bob from
// before the rotation: the record that its write reads back says the generation is divulged, and
// so does every answer of this process about the same chain, not only the database.
TEST_F(UserLoaderTest, AGenerationThatAnotherProcessStoredAsDivulgedStaysSoInThisProcess) {
  const auto divulged = [](const UserLoadResult& loaded) {
    std::vector<uint32_t> generations;
    if (loaded.IsError()) return generations;
    for (const auto& generation : loaded.GetResult()->GetDivulgedKeyGenerations().generations())
      generations.push_back(generation.value());
    return generations;
  };
  ASSERT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
  bob_chain.RotatePUK(bob_desktop, /*divulge=*/{1});
  server.Import(bob_chain);
  const UserID carol = Enroll("carol");
  TestDevice elsewhere(server, carol, {.clock = &clock});
  elsewhere.Provision();
  const UserPtr seen = elsewhere.Load(LoadUserArg(bob));
  ASSERT_THAT(seen->GetDivulgedKeyGenerations().generations(), ::testing::SizeIs(1));
  RecordAsAnotherProcess(seen->GetStateForCache());
  AsAnotherProcess([&](GlobalContext& other) {
    SigchainStorage(&other).StoreUser(laptop.Ctx(), bob, *seen->CloneState());
  });

  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  const UserLoadResult loaded = TryLoad(LoadUserArg(bob).SetForceLatest());
  ASSERT_THAT(loaded, Succeeds());
  ASSERT_EQ(loaded.GetResult()->GetSeqno(), seen->GetSeqno());
  EXPECT_THAT(divulged(loaded), ElementsAre(1u));
  EXPECT_THAT(divulged(TryLoad(LoadUserArg(bob).SetNoNetwork(true))), ElementsAre(1u));
  laptop.Restart();
  EXPECT_THAT(divulged(TryLoad(LoadUserArg(bob).SetNoNetwork(true))), ElementsAre(1u));
  server.ServeUserHonestly(bob);
}

TEST_F(UserLoaderTest, LooksAgainForTheKeyOfAUserWithoutDevices) {
  server.RevokeDevices(bob, {bob_desktop.id});
  const LoadUserArg for_key = LoadUserArg(bob).SetNeedKeyGeneration(1);
  EXPECT_THAT(TryLoad(for_key), Succeeds());
  EXPECT_EQ(CostOf(for_key), 1u);
  EXPECT_EQ(CostOf(LoadUserArg(bob)), 0u);
}

TEST_F(UserLoaderTest, DropsClaimsThatItHasNotConfirmedAndFetchesThemWhenAsked) {
  const UserPtr bare = laptop.Load(LoadUserArg(bob));
  EXPECT_FALSE(bare->HasEmail("bob@example.com"));
  EXPECT_FALSE(bare->KnownAccountID());

  // What the first load could not confirm waits for the chains that confirm it: Bob's own chain is
  // not read again from its start, and the account's is known from Alice.
  const UserPtr asked = laptop.Load(LoadUserArg(bob).SetNeedAllChainsAndPreimages());
  EXPECT_EQ(asked->GetPrimaryEmail(), "bob@example.com");
  EXPECT_EQ(asked->AccountChain().GetChainIden(), "acme");
  const v1::UserRequestArg request = LastRequestFor(bob);
  EXPECT_EQ(request.chains(0).low().seqno(), bare->GetSeqno());
  EXPECT_EQ(request.chains(2).iden(), "acme");
  EXPECT_EQ(request.chains(2).low().seqno(), 1u);

  RotateBobsKey();
  const UserPtr later = laptop.Load(LoadUserArg(bob).SetForceLatest());
  EXPECT_EQ(later->GetPrimaryEmail(), "bob@example.com");
  EXPECT_EQ(later->AccountChain().GetChainIden(), "acme");
}

TEST_F(UserLoaderTest, FollowsAUserToAnotherAddressAndOutOfTheirAccount) {
  const LoadUserArg arg = LoadUserArg(bob).SetNeedAllChainsAndPreimages().SetForceLatest();
  laptop.Load(arg);
  server.SetEmail(bob, "robert@example.com");
  server.SetAccount(bob, "globex");
  // The new account's chain comes a link a page, after the last of Bob's: the load follows it to
  // its end, though the account is neither the one it set out with nor one that the server named
  // first.
  for (int version = 1; version <= 4; ++version) server.SetMinManifestVersion("globex", version);
  server.SetPageSize(1);
  const UserPtr moved = laptop.Load(arg);
  EXPECT_EQ(moved->GetPrimaryEmail(), "robert@example.com");
  EXPECT_EQ(moved->AccountChain().GetChainIden(), "globex");
  EXPECT_EQ(moved->AccountSeqno(), server.Seqno(ChainType::ACCOUNT, "globex"));
  server.SetPageSize(1000);

  server.SetAccount(bob, "");
  EXPECT_EQ(CostOf(arg), 1u);
  EXPECT_EQ(laptop.Load(arg)->AccountSeqno(), 0u);
}

TEST_F(UserLoaderTest, FetchesPostQuantumKeysOnDemandAndRefusesOnesThatTheChainDoesNotName) {
  const UserID carol = Enroll("carol");
  server.Provision(carol, ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true));
  const LoadUserArg with_pq = LoadUserArg(carol).AddNeedPQKeyType(v1::PUK_PQ_EMAIL);
  laptop.Load(LoadUserArg(carol));

  server.TamperWithUser(carol, [](auto& r) { r.mutable_response()->clear_puk_pq_parts(); });
  EXPECT_THAT(TryLoad(with_pq),
              FailsWith(ErrorCode::kMissingPostQuantumKey, "missing PQ keys PUK_PQ_EMAIL "));
  server.ServeUserHonestly(carol);
  EXPECT_TRUE(laptop.Load(with_pq)->GetPUKPublicHalf(1)->HasPQParts(v1::PUK_PQ_EMAIL));
  EXPECT_TRUE(LastRequestFor(carol).need_puk_pq_parts());
  // A classical user has none to miss.
  EXPECT_THAT(TryLoad(LoadUserArg(bob).AddNeedPQKeyType(v1::PUK_PQ_EMAIL)), Succeeds());

  server.TamperWithUser(carol, [](auto& result) {
    result.mutable_response()->mutable_pq_keys(0)->mutable_key()->back() ^= 1;
  });
  EXPECT_TRUE(TryLoad(LoadUserArg(carol).SetFromScratch(true)).IsError());
  EXPECT_TRUE(laptop.app().HasLogged("failed to add device PQ public key with hash: "));
}

// A read of Bob from the root whose answer breaks the body of the last link of his own chain, his
// account's or his address's, each a link that this device verified with another body, contradicts
// what it verified: the answer is refused, not remembered as Bob's failure, and the loads after it,
// plain or without network, are served Bob as verified before.
TEST_F(UserLoaderTest,
       ALinkThatFailsWhereThisDeviceVerifiedItsChainIsNotRememberedAsTheUsersFailure) {
  const LoadUserArg arg = LoadUserArg(bob).SetNeedAccount(true).SetNeedAllEmails();
  using Links = google::protobuf::RepeatedPtrField<v1::LinkGeneric>;
  const struct {
    const char* name;
    std::function<Links*(v1::GetSigchainBatchResponse&)> chain;
  } chains[] = {
      {"his own",
       [bob = bob](auto& response) {
         return (*response.mutable_results())[bob.str()].mutable_response()->mutable_user_chain();
       }},
      {"his account's",
       [](auto& response) {
         return (*response.mutable_account_results())["acme"]
             .mutable_response()
             ->mutable_account_chain();
       }},
      {"his address's",
       [bob = bob](auto& response) {
         return (*response.mutable_results())[bob.str()].mutable_response()->mutable_email_chain();
       }},
  };
  for (const auto& broken : chains) {
    SCOPED_TRACE(broken.name);
    laptop.RestartWithoutDatabase();
    const UserPtr verified = laptop.Load(arg);
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
      Links& links = *broken.chain(response);
      if (!links.empty()) links[links.size() - 1].mutable_inner()->back() ^= 1;
    });
    ASSERT_TRUE(TryLoad(LoadUserArg(arg).SetFromScratch(true)).IsError());
    server.Behave("sigchainBatch");
    for (const auto later : {0min, 10min, 60min}) {
      clock.Advance(later);
      for (const LoadUserArg& next : {arg, LoadUserArg(arg).SetNoNetwork(true)}) {
        const UserLoadResult loaded = TryLoad(next);
        ASSERT_THAT(loaded, Succeeds())
            << later.count() << " min, no network: " << next.NoNetwork();
        EXPECT_EQ(loaded.GetResult()->GetSeqno(), verified->GetSeqno());
      }
    }
  }
}

// A load of one user of acme takes its chain three links past the one that the laptop verified
// with the other. A read of that other from the root whose answer breaks the last of those links,
// which this device verified with another body, contradicts what it verified: the answer is
// refused, not remembered as their failure, and the plain loads after it are served them. The
// signed-in user is one of them.
TEST_F(UserLoaderTest, AnAccountLinkThatFailsWhereAColleaguesLoadVerifiedItIsNotTheUsersFailure) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  for (const auto& [read, colleague] : {std::pair{bob, alice}, std::pair{alice, bob}}) {
    SCOPED_TRACE(read.str());
    laptop.RestartWithoutDatabase();
    const UserPtr verified = laptop.Load(with_account(read));
    for (int version = 2; version <= 4; ++version) server.SetMinManifestVersion("acme", version);
    ASSERT_EQ(laptop.Load(with_account(colleague).SetForceLatest())->AccountSeqno(),
              server.Seqno(ChainType::ACCOUNT, "acme"));
    ASSERT_LT(verified->AccountSeqno(), server.Seqno(ChainType::ACCOUNT, "acme"));
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& response) {
      auto& links = *(*response.mutable_account_results())["acme"]
                         .mutable_response()
                         ->mutable_account_chain();
      if (!links.empty()) links[links.size() - 1].mutable_inner()->back() ^= 1;
    });
    ASSERT_TRUE(TryLoad(with_account(read).SetFromScratch(true)).IsError());
    server.Behave("sigchainBatch");
    for (const auto later : {0min, 10min, 60min}) {
      clock.Advance(later);
      const UserLoadResult loaded = TryLoad(with_account(read));
      ASSERT_THAT(loaded, Succeeds()) << later.count() << " min";
      EXPECT_EQ(loaded.GetResult()->GetSeqno(), verified->GetSeqno());
    }
  }
}

// Another process on the laptop's database verifies Bob two links past the Bob that this one
// holds, and records his tail. The server then answers this process with the first of those links
// broken, a link that this device verified with another body: the answer is refused, as a fork of
// it is, and not remembered as Bob's failure, nor is the read from his root made after it.
TEST_F(UserLoaderTest, ALinkThatFailsWhereAnotherProcessVerifiedTheChainIsNotTheUsersFailure) {
  BreakALinkThatAnotherProcessVerified();
  ASSERT_TRUE(TryLoad(LoadUserArg(bob).SetForceLatest()).IsError());
  server.ServeUserHonestly(bob);
  for (const auto later : {0min, 10min, 60min}) {
    clock.Advance(later);
    const UserLoadResult loaded = TryLoad(LoadUserArg(bob));
    ASSERT_THAT(loaded, Succeeds()) << later.count() << " min";
    EXPECT_EQ(loaded.GetResult()->GetSeqno(), bob_chain.state().GetSeqno());
  }
}

// The same while a third process holds the database for itself, so that the tail that the other
// recorded cannot be read as the link fails: what could not be read tells nothing of the link,
// which is not remembered as Bob's failure either.
TEST_F(UserLoaderTest, ALinkThatFailsWhileTheRecordedTailCannotBeReadIsNotTheUsersFailure) {
  BreakALinkThatAnotherProcessVerified();
  {
    db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
    db::Exec(other, "BEGIN EXCLUSIVE");
    const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
    ASSERT_TRUE(TryLoad(LoadUserArg(bob).SetForceLatest()).IsError());
    db::Exec(other, "ROLLBACK");
  }
  server.ServeUserHonestly(bob);
  // The cached Bob is served meanwhile: this process could not read the tail that he lacks.
  for (const auto later : {0min, 10min, 60min}) {
    clock.Advance(later);
    EXPECT_THAT(TryLoad(LoadUserArg(bob)), Succeeds()) << later.count() << " min";
  }
  const UserLoadResult latest = TryLoad(LoadUserArg(bob).SetForceLatest());
  ASSERT_THAT(latest, Succeeds());
  EXPECT_EQ(latest.GetResult()->GetSeqno(), bob_chain.state().GetSeqno());
}

// Bob's desktop revokes his phone, and the laptop's load of Bob that verifies it is cancelled at
// each statement that it makes of the database in turn. Whatever step the cancel meets, no load
// after it, one that may not fetch or a plain one, hands out the phone as active, and the plain
// load passes: the cancel is no failure of Bob's.
TEST_F(UserLoaderTest, ALoadCancelledAtAnyStepLosesNoRevocationAndLeavesNoFailure) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const KeyServer::Snapshot before = server.Save();
  UserChain revoked = bob_chain;
  revoked.Revoke(bob_desktop, {phone.id});
  const auto active = [&](const UserLoadResult& loaded) {
    return !loaded.IsError() &&
           loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo) != nullptr;
  };
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    server.Restore(before);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(active(TryLoad(LoadUserArg(bob))));
    server.Import(revoked);
    int statements = 0;
    const ContextPtr cancelled = laptop.Ctx();
    const bool met = RunWithAnotherProcessBetween(
        [&](std::string_view) { return ++statements == step; }, [&] { cancelled->Cancel(); },
        [&] { laptop.loader().LoadUserSingle(cancelled, LoadUserArg(bob).SetForceLatest()); });
    EXPECT_FALSE(active(TryLoad(LoadUserArg(bob).SetNoNetwork(true))));
    const UserLoadResult plain = TryLoad(LoadUserArg(bob));
    ASSERT_THAT(plain, Succeeds());
    EXPECT_FALSE(active(plain));
    if (!met) break;
  }
}

// The same for acme's chain, which a load of a colleague took further on than the Bob held: the
// read of Bob whose answer breaks the last of those links runs while another process holds the
// database, so that acme's recorded tail cannot be read. That is not remembered as Bob's failure.
TEST_F(UserLoaderTest, AnAccountLinkThatFailsWhileItsRecordedTailCannotBeReadIsNoFailure) {
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true);
  const uint64_t held = laptop.Load(with_account)->GetSeqno();
  for (int version = 2; version <= 4; ++version) server.SetMinManifestVersion("acme", version);
  ASSERT_EQ(laptop.Load(LoadUserArg(alice).SetNeedAccount(true).SetForceLatest())->AccountSeqno(),
            server.Seqno(ChainType::ACCOUNT, "acme"));
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& response) {
    auto& links =
        *(*response.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
    if (!links.empty()) links[links.size() - 1].mutable_inner()->back() ^= 1;
  });
  {
    db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
    db::Exec(other, "BEGIN EXCLUSIVE");
    const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
    ASSERT_TRUE(TryLoad(LoadUserArg(with_account).SetForceLatest()).IsError());
    db::Exec(other, "ROLLBACK");
  }
  server.Behave("sigchainBatch");
  for (const auto later : {0min, 10min, 60min}) {
    clock.Advance(later);
    const UserLoadResult loaded = TryLoad(with_account);
    ASSERT_THAT(loaded, Succeeds()) << later.count() << " min";
    EXPECT_EQ(loaded.GetResult()->GetSeqno(), held);
  }
}

// As AnAccountLinkThatFailsWhereAColleaguesLoadVerifiedItIsNotTheUsersFailure, with the load of the
// colleague run while the read from the root is on its way: the tail of acme that it records is
// newer than the read's start, and the read's answer breaks the last link of acme that the
// colleague's load verified. That too contradicts what this device verified: the answer is
// refused, not remembered as the failure of the user read, and the plain loads after it are
// served them.
TEST_F(UserLoaderTest, AnAccountLinkThatFailsWhereAColleaguesLoadBesideItVerifiedItIsNoFailure) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  for (const auto& [read, colleague] : {std::pair{bob, alice}, std::pair{alice, bob}}) {
    SCOPED_TRACE(read.str());
    laptop.RestartWithoutDatabase();
    const UserPtr verified = laptop.Load(with_account(read));
    for (int version = 2; version <= 4; ++version) server.SetMinManifestVersion("acme", version);
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [read](auto& response) {
      if (!response.results().contains(read.str())) return;
      auto& links = *(*response.mutable_account_results())["acme"]
                         .mutable_response()
                         ->mutable_account_chain();
      if (!links.empty()) links[links.size() - 1].mutable_inner()->back() ^= 1;
    });
    const UserLoadResult refused = Race(
        laptop, "sigchainBatch", [&] { return TryLoad(with_account(read).SetFromScratch(true)); },
        [&] {
          ASSERT_EQ(laptop.Load(with_account(colleague).SetForceLatest())->AccountSeqno(),
                    server.Seqno(ChainType::ACCOUNT, "acme"));
        });
    ASSERT_TRUE(refused.IsError());
    server.Behave("sigchainBatch");
    for (const auto later : {0min, 10min, 60min}) {
      clock.Advance(later);
      const UserLoadResult loaded = TryLoad(with_account(read));
      ASSERT_THAT(loaded, Succeeds()) << later.count() << " min";
      EXPECT_EQ(loaded.GetResult()->GetSeqno(), verified->GetSeqno());
    }
  }
}

// The keys and post-quantum parts that come beside a chain are the server's word, held to what the
// chain commits to. One that the chain does not commit to, sent to a load that reads the chain
// afresh, is the server's answer refused, not remembered as the user's failure: once it sends them
// as they are again, plain loads pass.
TEST_F(UserLoaderTest, KeyMaterialThatTheChainDoesNotCommitToIsNotRememberedAsTheUsersFailure) {
  const UserID carol = Enroll("carol");
  server.Provision(carol, ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true));
  const LoadUserArg plain = LoadUserArg(carol).AddNeedPQKeyType(v1::PUK_PQ_EMAIL);
  ASSERT_THAT(TryLoad(plain), Succeeds());
  const auto forge_device_key = [](v1::SigchainBatchResponse& answer) {
    if (!answer.pq_keys().empty()) answer.mutable_pq_keys(0)->mutable_key()->back() ^= 1;
  };
  const auto forge_part = [](v1::SigchainBatchResponse& answer) {
    if (answer.puk_pq_parts().empty()) return;
    answer.mutable_puk_pq_parts(0)->mutable_pq_email_encryption()->mutable_key()->back() ^= 1;
  };
  const struct {
    const char* name;
    std::function<void(v1::SigchainBatchResponse&)> forge;
  } lies[] = {
      {"a device's key", forge_device_key},
      {"a part of the per-user key", forge_part},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    server.TamperWithUser(
        carol, [&](v1::SigchainBatchResult& result) { lie.forge(*result.mutable_response()); });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest().SetFromScratch(true)).IsError());

    server.ServeUserHonestly(carol);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
  }
}

// A seed box is the word of the device that sent it, which may be one since revoked whose key the
// server holds: the lost phone boxes a post-quantum key that it held again, as if it were
// classical. The tablet, reading its chain afresh, still holds that key as post-quantum, with the
// Kyber768 keys that the chain advertises for it, whether or not its true box came first, and after
// a restart.
TEST_F(UserLoaderTest, ASeedOfAPostQuantumKeyIsHeldAsPostQuantumWhateverItsBoxSays) {
  constexpr uint32_t kGeneration = 1;
  for (const bool true_box_too : {true, false}) {
    SCOPED_TRACE(true_box_too);
    const UserID carol = Enroll(StrCat("carol", true_box_too));
    TestDevice tablet(server, carol, {.name = "Tablet", .pq = true, .clock = &clock});
    UserChain chain = server.Provision(carol, tablet.identity());
    const ChainDevice phone("Phone", DeviceType::PHONE, /*pq=*/true);
    chain.AddAndApprove(tablet.identity(), phone);
    chain.Revoke(tablet.identity(), {phone.id});
    server.Import(chain);
    const PUK key = *chain.state().GetPUKWithSeed(kGeneration);
    ASSERT_TRUE(key.IsPQ());

    const v1::UserKeyBox classical =
        PUK(key.Seed(), kGeneration, /*is_pq=*/false)
            .BoxForDevice(phone.key, SigchainDevicePublicKeys(tablet.identity().key));
    server.TamperWithUser(carol, [&](v1::SigchainBatchResult& result) {
      auto& seeds = *result.mutable_response()->mutable_puk_seeds();
      if (!true_box_too) {
        seeds.erase(std::remove_if(seeds.begin(), seeds.end(),
                                   [](const v1::UserKeyBox& box) {
                                     return box.ad().g().value() == kGeneration;
                                   }),
                    seeds.end());
      }
      *seeds.Add() = classical;
    });
    // Without its true box, the tablet may lack the key instead.
    const auto held_as = [&](const UserPtr& user) -> std::string {
      const std::optional<PUK> held = user->GetPUKWithSeed(kGeneration);
      if (!held) return "none";
      if (!held->IsPQ()) return "classical";
      const bool advertised = held->Kyber768() && held->Kyber768()->public_key.to_string() ==
                                                      key.Kyber768()->public_key.to_string();
      return advertised ? "post-quantum" : "other keys";
    };
    const auto sound = ::testing::AnyOf("post-quantum", true_box_too ? "post-quantum" : "none");
    tablet.RestartWithoutDatabase();
    EXPECT_THAT(held_as(tablet.LoadLatest()), sound);
    server.ServeUserHonestly(carol);
    clock.Advance(1min);
    EXPECT_THAT(held_as(tablet.LoadLatest()), sound);
    tablet.Restart();
    EXPECT_THAT(held_as(tablet.Load(LoadUserArg(carol).SetNoNetwork(true))), sound);
  }
}

// Anyone who holds a device key that the chain names, such as the lost phone, can seal a seed of
// its own choosing to the tablet, and the server places such boxes where it likes among the true
// ones, repeated and reordered. Each box stands or falls by the chain alone: boxes that open first
// with other seeds hide no true seed, which the tablet holds after a restart too.
TEST_F(UserLoaderTest, BoxesOfOtherSeedsPlacedFirstHideNoTrueSeed) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .pq = true, .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  const ChainDevice phone("Phone", DeviceType::PHONE, /*pq=*/true);
  chain.AddAndApprove(tablet.identity(), phone);
  chain.Revoke(tablet.identity(), {phone.id});
  server.Import(chain);
  const uint32_t generations = chain.state().GetNumPUKs();
  ASSERT_GE(generations, 2u);

  server.TamperWithUser(carol, [&](v1::SigchainBatchResult& result) {
    auto& seeds = *result.mutable_response()->mutable_puk_seeds();
    std::vector<v1::UserKeyBox> sent(seeds.begin(), seeds.end());
    seeds.Clear();
    for (uint32_t generation = 1; generation <= generations; ++generation) {
      const PUK other(generation, /*is_pq=*/true);
      for (int copy = 0; copy < 2; ++copy) {
        *seeds.Add() =
            other.BoxForDevice(phone.key, SigchainDevicePublicKeys(tablet.identity().key));
      }
    }
    for (auto box = sent.rbegin(); box != sent.rend(); ++box) {
      *seeds.Add() = *box;
      *seeds.Add() = *box;
    }
  });
  const auto true_seeds = [&](const UserPtr& user) {
    for (uint32_t generation = 1; generation <= generations; ++generation) {
      const std::optional<PUK> held = user->GetPUKWithSeed(generation);
      if (!held || held->X25519().PublicKey() !=
                       chain.state().GetPUKWithSeed(generation)->X25519().PublicKey()) {
        return false;
      }
    }
    return true;
  };
  tablet.RestartWithoutDatabase();
  EXPECT_TRUE(true_seeds(tablet.LoadLatest()));
  tablet.Restart();
  EXPECT_TRUE(true_seeds(tablet.Load(LoadUserArg(carol).SetNoNetwork(true))));
}

// A device that the server adds brings a key that it boxes for nobody, and the server revokes it.
// Nobody can pass that key on, yet the tablet can still review the devices, approve a new device of
// the user's and make a backup key, giving each new device the older keys that it holds.
TEST_F(UserLoaderTest, AKeyThatTheServerBoxedForNobodyDoesNotKeepTheUserFromAddingKeys) {
  const struct {
    std::string name;
    std::function<void(TestDevice&, UserChain&)> act;
  } actions[] = {
      {"approving a new device",
       [&](TestDevice& tablet, UserChain& chain) {
         const ChainDevice phone("Phone", DeviceType::PHONE);
         chain.Add(phone);
         server.Import(chain);
         tablet.LoadLatest();
         EXPECT_NO_THROW(tablet.Review());
         EXPECT_TRUE(tablet.LoadLatest()->IsStable(tablet.id()));
       }},
      {"a review, then a backup key",
       [](TestDevice& tablet, UserChain&) {
         EXPECT_NO_THROW(tablet.Review());
         EXPECT_THAT(tablet.actor().GenerateBackupKey(tablet.Ctx()), Succeeds());
       }},
  };
  for (const auto& action : actions) {
    SCOPED_TRACE(action.name);
    const UserID carol = Enroll(StrCat("carol", action.name.size()));
    TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(carol, tablet.identity());
    const ChainDevice added("Server desktop");
    chain.Append(SelfAddedDeviceLink(chain.state(), added));
    chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
    server.Import(chain);
    ASSERT_EQ(Seeds(tablet.LoadLatest()), std::set<uint32_t>({1}));
    action.act(tablet, chain);
  }
}

// Beside a refresh that brings no link, the server may hand out again the post-quantum keys of the
// user's devices and the post-quantum parts of the user's keys that the state holds already, or
// add to the signed-in user's answer a box that claims to hold an escrow device's key, which is
// refused. None of them adds anything, so the refresh shares the cached state and writes no
// record, as one without them does.
TEST_F(UserLoaderTest, WhatARefreshBringsBesideTheChainThatAddsNothingLeavesTheStateShared) {
  const UserID carol = Enroll("carol");
  const UserChain chain =
      server.Provision(carol, ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true));
  ASSERT_FALSE(chain.device_pq_keys().empty());
  ASSERT_FALSE(chain.pq_parts().empty());
  v1::UserKeyBox escrow_box;
  escrow_box.mutable_escrow_ad()->mutable_v()->set_version(1);
  escrow_box.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(1);
  const struct {
    std::string name;
    UserID uid;
    std::function<void(v1::SigchainBatchResponse&)> add;
  } rows[] = {
      {"device keys", carol,
       [&](auto& answer) {
         for (const auto& key : chain.device_pq_keys()) *answer.add_pq_keys() = key;
       }},
      {"key parts", carol,
       [&](auto& answer) {
         for (const auto& part : chain.pq_parts()) *answer.add_puk_pq_parts() = part;
       }},
      {"escrow box for self", alice, [&](auto& answer) { *answer.add_puk_seeds() = escrow_box; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const LoadUserArg arg =
        LoadUserArg(row.uid).AddNeedPQKeyType(v1::PUK_PQ_EMAIL).SetForceLatest();
    const UserPtr stored = laptop.Load(arg);
    server.TamperWithUser(
        row.uid, [&](v1::SigchainBatchResult& result) { row.add(*result.mutable_response()); });
    clock.Advance(1min);
    const UserPtr checked = laptop.Load(arg);
    server.ServeUserHonestly(row.uid);
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache());
  }
}

TEST_F(UserLoaderTest, ShowsTheAccessTokenOnlyForTheOwnUser) {
  const auto token_sent = [&](const LoadUserArg& arg) {
    TryLoad(LoadUserArg(arg).SetForceLatest());
    const v1::SigchainToken token = LastRequestFor(arg.GetUID()).sigchain_token();
    return std::pair(token.type(), token.token());
  };
  using Token = v1::SigchainToken;
  const LoadUserArg self = LoadUserArg(alice).SetSenderEmailSigchainToken("given");
  EXPECT_EQ(token_sent(self),
            std::pair(Token::WAK, laptop.gctx()->GetOVClient()->GetAccessToken()));
  EXPECT_EQ(token_sent(LoadUserArg(self).SetForceSigchainTokenUse(true)),
            std::pair(Token::EMAIL_SENDER_TOKEN, std::string("given")));
  EXPECT_EQ(token_sent(LoadUserArg(bob)), std::pair(Token::DEVICE_AUTH_TOKEN, std::string()));

  const LoadUserArg guest = LoadUserArg(bob).SetMeetingSigchainToken("seat").SetForceLatest();
  EXPECT_THAT(TryLoad(guest), FailsWith(ErrorCode::kGeneric, "MeetingUserID is empty"));
  TryLoad(LoadUserArg(guest).SetMeetingUserID(MeetingUserID{{1, 2, 3}}));
  EXPECT_FALSE(LastRequestFor(bob).meeting_user_id().id().empty());
}

TEST_F(UserLoaderTest, SendsALargeBatchInChunksAndKeepsFailuresApart) {
  BatchLoadUserArgs batch;
  for (int i = 1000; i < 1450; ++i) {
    const UserID uid(StrCat("user", i));
    batch.Add(LoadUserArg(uid));
    server.AddUser({.uid = uid});
    if (i != 1300) server.Provision(uid, bob_desktop);
  }
  server.FailUser(UserID("user1007"), OrvanedErrorCode::kSigchainAccessDenied);

  const size_t earlier = Fetches();
  const UserLoadResults answers = laptop.loader().LoadUserBatch(laptop.Ctx(), batch);
  std::vector<size_t> sizes;
  for (const auto& request : Requests()) sizes.push_back(request.requests().size());
  EXPECT_THAT(std::span(sizes).subspan(earlier), ElementsAre(200, 200, 50));

  ASSERT_EQ(answers.size(), 450u);
  EXPECT_EQ(std::ranges::count_if(answers, [](auto& a) { return a.second.IsError(); }), 2);
  EXPECT_THAT(answers.at(UserID("user1007")),
              FailsWith(ErrorCode::kGeneric, "Request for user: user1007 failed with error: "));
  EXPECT_EQ(answers.at(UserID("user1300")).GetError().get_exception_type(),
            ExceptionType::UserHasNoSigchain);
}

// The users of a batch are named by whatever asks for them: received mail, a meeting's roster.
// Their sender can pick hundreds of user ids that the standard library's unkeyed hash files in one
// bucket of the answers, and each lookup in those would walk all the others.
TEST_F(UserLoaderTest, UsersChosenToShareABucketDoNot) {
  constexpr size_t kUsers = 300;
  const auto load = [&](const std::vector<UserID>& uids) {
    BatchLoadUserArgs batch;
    for (const UserID& uid : uids) {
      batch.Add(LoadUserArg(uid));
      server.AddUser({.uid = uid});
    }
    return laptop.loader().LoadUserBatch(laptop.Ctx(), batch);
  };
  // The table that the answers come in is as large for any users as it is for these.
  std::vector<UserID> honest;
  honest.reserve(kUsers);
  for (size_t i = 0; i < kUsers; ++i) honest.emplace_back(StrCat("honest", i));
  const size_t buckets = load(honest).bucket_count();

  const UserLoadResults answers = load(KeysSharingABucket<UserID>(
      kUsers, buckets, [](size_t i) { return UserID(StrCat("mallory", i)); }));
  ASSERT_EQ(answers.size(), kUsers);
  ASSERT_EQ(answers.bucket_count(), buckets);
  EXPECT_LT(LongestBucket(answers), kLongestBucketByChance);
  EXPECT_TRUE(answers.begin()->second.IsError());
}

// The caches hold hundreds of users and accounts, whose ids others name.
TEST(LoaderCachesTest, IdsChosenToShareABucketDoNot) {
  EXPECT_LT(LongestBucketOfChosenKeys<UserLoader::Cache>(
                kLoaderCacheCapacity, [](size_t i) { return UserID(StrCat("mallory", i)); }),
            kLongestBucketByChance);
  EXPECT_LT(LongestBucketOfChosenKeys<AccountLoader::Cache>(
                kLoaderCacheCapacity, [](size_t i) { return StrCat("account", i); }),
            kLongestBucketByChance);
}

TEST_F(UserLoaderTest, AnAccountsErrorFailsOnlyItsUsers) {
  const UserID carol = Enroll("carol", "globex");
  server.Provision(carol, bob_desktop);
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& answer) {
    (*answer.mutable_account_results())["globex"].mutable_error()->set_code(26);
  });
  const UserLoadResults answers = laptop.loader().LoadUserBatch(
      laptop.Ctx(),
      {LoadUserArg(bob).SetNeedAccount(true), LoadUserArg(carol).SetNeedAccount(true)});
  EXPECT_THAT(answers.at(bob), Succeeds());
  EXPECT_THAT(answers.at(carol), FailsWith(ErrorCode::kGeneric, "Request for account: globex"));
}

// Under the key of one account of the batch, the server sends a fork of another's chain.
TEST_F(UserLoaderTest, AnAccountsAnswerCannotReplaceAnotherAccountsChain) {
  const UserID carol = Enroll("carol", "globex");
  server.Provision(carol, bob_desktop);
  const auto with_account = [](const UserID& uid) {
    return LoadUserArg(uid).SetNeedAccount(true).SetForceLatest();
  };
  laptop.Load(with_account(bob));
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 7);
  const KeyServer::Snapshot honest = server.Save();
  server.Fork(ChainType::ACCOUNT, "acme", known);
  server.SetMinManifestVersion("acme", 1);
  const FetchedLinks fork = server.Save()->accounts.at("acme").chain.links;
  server.Restore(honest);

  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& answer) {
    auto& globex = (*answer.mutable_account_results())["globex"];
    *globex.mutable_response()->mutable_account_chain() = fork;
  });
  const UserLoadResults answers =
      laptop.loader().LoadUserBatch(laptop.Ctx(), {with_account(bob), with_account(carol)});
  EXPECT_EQ(answers.at(bob).GetResult()->AccountMinManifestVersion(), 7);
  EXPECT_THAT(answers.at(carol), FailsWith(ErrorCode::kGeneric, "the answer for account globex"));

  server.Behave("sigchainBatch");
  EXPECT_EQ(laptop.Load(with_account(alice))->AccountMinManifestVersion(), 7);
  EXPECT_EQ(laptop.Load(with_account(carol))->GetAccountID(), "globex");
  laptop.Restart();
  EXPECT_EQ(laptop.Load(with_account(bob))->AccountMinManifestVersion(), 7);
}

// Beside the users asked for, the server answers about one whom nobody asked for: that answer is
// ignored, and each user asked for is loaded on its own evidence.
TEST_F(UserLoaderTest, AnAnswerAboutAUserNobodyAskedForIsIgnored) {
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& answer) {
    if (answer.results().empty()) return;
    const v1::SigchainBatchResult copy = answer.results().begin()->second;
    (*answer.mutable_results())["mallory"] = copy;
  });
  EXPECT_EQ(laptop.Load(LoadUserArg(bob))->GetSeqno(), 1u);
  BatchLoadUserArgs both;
  both.Add(LoadUserArg(bob).SetForceLatest());
  both.Add(LoadUserArg(alice).SetForceLatest());
  for (const auto& [uid, answer] : laptop.loader().LoadUserBatch(laptop.Ctx(), both)) {
    EXPECT_THAT(answer, Succeeds()) << uid.str();
  }
}

TEST_F(UserLoaderTest, RefusesAServerThatPagesWithoutProgress) {
  server.StallUser(bob);
  const auto load = [&] { laptop.Load(LoadUserArg(bob)); };
  const auto stuck = ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "stuck in loop");

  // Whichever goes second waits for the other's entry, and has to be released.
  laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  HeldJob<void> first(laptop.app().web, [&] { EXPECT_THAT(load, stuck); });
  HeldJob<void> second(laptop.app().web, [&] { EXPECT_THAT(load, stuck); });
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  laptop.app().web.Release();
  first.Get();
  second.Get();

  const auto no_progress = ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "no progress");
  EXPECT_THAT([&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); },
              no_progress);
  EXPECT_THAT(
      [&] {
        GetAllPagesForUser(laptop.Ctx(), laptop.gctx(), bob, server.Seqno(bob), std::nullopt);
      },
      no_progress);

  // Nor is it progress to send the same links again.
  server.TamperWithUser(bob, [&](auto& result) {
    *result.mutable_response()->mutable_user_chain() = bob_chain.links();
    result.mutable_response()->set_more(true);
  });
  EXPECT_THAT(load, stuck);
  server.ServeUserHonestly(bob);
  EXPECT_NO_THROW(load());
}

// Reading Bob's chain page by page, as a review from a backup key does, the server claims on each
// page a link past the one before, which that read never verifies. The read costs the same however
// long the server keeps it up. An honest chain in pages of one link is read whole.
TEST_F(UserLoaderTest, PagesThatClaimLinksPastTheLastCostTheSameHoweverManyTheServerSends) {
  RotateBobsKey();
  const uint64_t verified = server.Seqno(bob);
  ASSERT_GT(verified, 1u);
  const auto read = [&] {
    try {
      return GetAllPagesForUser(laptop.Ctx(), laptop.gctx(), bob, verified, std::nullopt)
          .last_user_seqno;
    } catch (const ClientException&) {
      return uint64_t{0};
    }
  };
  server.SetPageSize(1);
  const size_t start = Fetches();
  EXPECT_EQ(read(), verified);
  EXPECT_EQ(Fetches() - start, verified) << "one request for each page of one link";
  server.SetPageSize(1000);

  std::vector<size_t> costs;
  for (const int pages : {10, 100}) {
    int answered = 0;
    server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
      if (++answered > pages) return;
      v1::SigchainBatchResponse& page = *result.mutable_response();
      page.set_more(true);
      page.mutable_user_chain()->Clear();
      page.add_user_chain()->mutable_outer()->mutable_seqno()->set_seqno(answered + 1);
    });
    const size_t before = Fetches();
    read();
    costs.push_back(Fetches() - before);
    server.ServeUserHonestly(bob);
  }
  EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
}

// The ways of reading Bob's chains that page until the server stops, and what each says of a server
// that never does.
struct PagedRead {
  const char* name;
  std::function<void()> read;
  const char* complaint;
};

std::vector<PagedRead> PagedReads(TestDevice& laptop, const UserID& bob) {
  return {{"a load", [&laptop, bob] { laptop.Load(LoadUserArg(bob).SetForceLatest()); },
           "stuck in loop"},
          {"reading the account",
           [&laptop, bob] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); },
           "no progress"}};
}

// The server pages Bob without end and names another account for him on every page than on the
// one before. Naming an account brings no link: the read is stuck as if nothing had been named, and
// costs the same however long the server keeps it up.
TEST_F(UserLoaderTest, AnAccountNamedAfreshOnEachPageIsNoProgress) {
  laptop.Load(LoadUserArg(bob));
  for (const PagedRead& way : PagedReads(laptop, bob)) {
    SCOPED_TRACE(way.name);
    std::vector<size_t> costs;
    for (const int pages : {10, 100}) {
      int answered = 0;
      server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
        if (++answered > pages) return;
        result.mutable_response()->set_more(true);
        result.mutable_response()->mutable_account_iden()->set_id(answered % 2 ? "other" : "acme");
      });
      const size_t before = Fetches();
      EXPECT_THAT(way.read, ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, way.complaint));
      costs.push_back(Fetches() - before);
      server.ServeUserHonestly(bob);
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
  }
}

// The server pages Bob without end, naming for him on every page an account never named before,
// and sending that account's root beside it. A chain that the read has not met before grows from
// nothing on each page, but Bob's answer goes no further: the read is stuck, and costs the same
// however long the server keeps it up.
TEST_F(UserLoaderTest, AFreshAccountWithItsRootOnEachPageIsNoProgress) {
  laptop.Load(LoadUserArg(bob).SetNeedAccount(true));
  const int64_t now = ToUnixNanos(clock.UTCnow());
  const struct {
    const char* name;
    std::function<void()> read;
    const char* complaint;
  } ways[] = {
      {"a load", [&] { laptop.Load(LoadUserArg(bob).SetNeedAccount(true).SetForceLatest()); },
       "stuck in loop"},
      {"reading the account",
       [&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); }, "no progress"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<size_t> costs;
    for (const int pages : {10, 100}) {
      int answered = 0;
      server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
        if (++answered > pages) return;
        const std::string fresh = StrCat("fresh", answered);
        auto& bobs = *(*response.mutable_results())[bob.str()].mutable_response();
        bobs.set_more(true);
        bobs.mutable_account_iden()->set_id(fresh);
        *(*response.mutable_account_results())[fresh]
             .mutable_response()
             ->mutable_account_chain()
             ->Add() = AccountRootLink(fresh, kCommercialCloudId, now);
      });
      const size_t before = Fetches();
      EXPECT_THAT(way.read, ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, way.complaint));
      costs.push_back(Fetches() - before);
      server.Behave("sigchainBatch");
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
  }
}

// The server pages Bob without end, naming for him on each page an account that it made up, and
// answering on the next page about the account that the request then names: with one more link of
// it, or with a refusal while it names yet another. Bob's answer goes no further than its first
// page, and his chain names no such account: the read is stuck, and costs the same however long
// the server keeps it up.
TEST_F(UserLoaderTest, AnAccountNamedOnOnePageAndAnsweredOnTheNextIsNoProgress) {
  laptop.Load(LoadUserArg(bob).SetNeedAccount(true));
  const int64_t now = ToUnixNanos(clock.UTCnow());
  const struct {
    const char* name;
    std::function<void()> read;
  } ways[] = {
      {"a load", [&] { laptop.Load(LoadUserArg(bob).SetNeedAccount(true).SetForceLatest()); }},
      {"reading the account",
       [&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); }}};
  for (const bool refused : {false, true}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(StrCat(way.name, refused ? ", refused" : ", grown"));
      std::vector<size_t> costs;
      for (const int pages : {10, 100}) {
        const auto made_up = [&](int page) {
          return StrCat("made-up-", pages, "-", refused ? page : 1);
        };
        // A link of his own on the first page takes the read that far.
        RotateBobsKey();
        AccountChain account;
        int answered = 0;
        server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
          if (++answered > pages) return;
          auto& bobs = *(*response.mutable_results())[bob.str()].mutable_response();
          bobs.set_more(true);
          bobs.mutable_account_iden()->set_id(made_up(answered));
          auto& results = *response.mutable_account_results();
          if (refused) {
            if (answered > 1) results[made_up(answered - 1)].mutable_error()->set_code(26);
            return;
          }
          const size_t sent = account.links.size();
          account.Append(answered == 1
                             ? AccountRootLink(made_up(1), kCommercialCloudId, now)
                             : AccountSettingsLink(account.state, answered, now + answered));
          auto& links = *results[made_up(1)].mutable_response()->mutable_account_chain();
          links.Clear();
          *links.Add() = account.links[static_cast<int>(sent)];
        });
        const size_t before = Fetches();
        EXPECT_THROW(way.read(), std::exception);
        costs.push_back(Fetches() - before);
        server.Behave("sigchainBatch");
      }
      EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
    }
  }
}

// The server pages Bob without end, and adds to each answer one about an account that nobody asked
// for. That tells nothing of the users asked about: the read is stuck as without it, and costs the
// same however long the server keeps it up.
TEST_F(UserLoaderTest, AnAnswerAboutAnAccountNobodyAskedForIsNoProgress) {
  laptop.Load(LoadUserArg(bob));
  server.StallUser(bob);
  for (const PagedRead& way : PagedReads(laptop, bob)) {
    SCOPED_TRACE(way.name);
    std::vector<size_t> costs;
    for (const int pages : {10, 100}) {
      int answered = 0;
      server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
        if (++answered > pages) return;
        (*response.mutable_account_results())[StrCat("unasked", answered)]
            .mutable_error()
            ->set_code(1);
      });
      const size_t before = Fetches();
      EXPECT_THAT(way.read, ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, way.complaint));
      costs.push_back(Fetches() - before);
      server.Behave("sigchainBatch");
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
  }
}

// An account's or an address's chain may be started again from another root. The server pages Bob
// without end, and on each page starts one of those chains again, from the one root and the other
// in turn: the chain is where it was two pages before, so the read is stuck, and costs the same
// however long the server keeps it up.
TEST_F(UserLoaderTest, AChainStartedAgainFromTwoRootsInTurnIsNoProgress) {
  UserRequests everything;
  everything[bob.str()] =
      RequestGenerator(laptop.gctx(), LoadUserArg(bob), {.all_chains = true}).MakeRequestArg({});
  const v1::SigchainBatchResponse honest =
      fetchBatch(laptop.Ctx(), laptop.gctx(), std::move(everything), AccountChains::kWithEachUser)
          .results()
          .at(bob.str())
          .response();
  const int64_t now = ToUnixNanos(clock.UTCnow());
  const auto one = [](v1::LinkGeneric link) {
    FetchedLinks links;
    *links.Add() = std::move(link);
    return links;
  };
  using Place = std::function<FetchedLinks*(v1::GetSigchainBatchResponse&)>;
  const struct {
    const char* name;
    std::function<void()> read;
    const char* complaint;
    FetchedLinks first;
    FetchedLinks second;
    Place place;
  } ways[] = {
      {"the account in a load",
       [&] { laptop.Load(LoadUserArg(bob).SetNeedAccount(true).SetForceLatest()); },
       "stuck in loop", honest.account_chain(),
       one(AccountRootLink("acme", kCommercialCloudId, now)),
       [](auto& response) {
         return (*response.mutable_account_results())["acme"]
             .mutable_response()
             ->mutable_account_chain();
       }},
      {"the account in reading it",
       [&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); }, "no progress",
       honest.account_chain(), one(AccountRootLink("acme", kCommercialCloudId, now)),
       [](auto& response) {
         return (*response.mutable_account_results())["acme"]
             .mutable_response()
             ->mutable_account_chain();
       }},
      {"the address in a load",
       [&] { laptop.Load(LoadUserArg(bob).SetNeedAllEmails().SetForceLatest()); }, "stuck in loop",
       honest.email_chain(), one(EmailRootLink("bob@example.com", kCommercialCloudId, now)),
       [bob = bob](auto& response) {
         return (*response.mutable_results())[bob.str()].mutable_response()->mutable_email_chain();
       }}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_FALSE(way.first.empty());
    std::vector<size_t> costs;
    for (const int pages : {10, 100}) {
      laptop.RestartWithoutDatabase();
      laptop.Load(LoadUserArg(bob).SetNeedAccount(true).SetNeedAllEmails());
      int answered = 0;
      server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
        if (++answered > pages) return;
        (*response.mutable_results())[bob.str()].mutable_response()->set_more(true);
        *way.place(response) = answered % 2 ? way.second : way.first;
      });
      const size_t before = Fetches();
      EXPECT_THAT(way.read, ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, way.complaint));
      costs.push_back(Fetches() - before);
      server.Behave("sigchainBatch");
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
  }
}

// The server starts two chains of one read again in turn, each from one of two roots of its own,
// and on the page after each start adds one link of its own to that chain: Bob's account and his
// address, or the accounts of Bob and of Carol in one batch. Every page either starts a chain again
// or grows the other one back to where it was four pages before: the read is stuck, and costs the
// same however long the server keeps it up.
TEST_F(UserLoaderTest, TheAccountAndTheAddressStartedAgainInTurnAreNoProgress) {
  const UserID carol = Enroll("carol", "globex");
  server.Provision(carol, bob_desktop);
  const int64_t now = ToUnixNanos(clock.UTCnow());
  // Two chains of two links each, from different roots.
  const auto two = [&](v1::LinkGeneric root, auto state, const auto& apply) {
    FetchedLinks links;
    *links.Add() = std::move(root);
    apply(state, links);
    *links.Add() = UnknownLink(state, /*ignore_if_unsupported=*/true, now);
    return links;
  };
  const auto apply_account = [&](account_sigchain::State& state, const FetchedLinks& links) {
    account_builder::Builder::VerifyAndApplyChainUpdate(clock, state, links);
  };
  const auto apply_email = [&](email_sigchain::State& state, const FetchedLinks& links) {
    email_builder::Builder::VerifyAndApplyChainUpdate(clock, state, links);
  };
  using Roots = std::array<FetchedLinks, 2>;
  const auto accounts = [&](const std::string& account_id) {
    return Roots{two(AccountRootLink(account_id, kCommercialCloudId, now),
                     account_sigchain::State(), apply_account),
                 two(AccountRootLink(account_id, kCommercialCloudId, now + 1),
                     account_sigchain::State(), apply_account)};
  };
  const Roots emails = {
      two(EmailRootLink("bob@example.com", kCommercialCloudId, now),
          email_sigchain::State::EmptyWithEmailAddress("bob@example.com"), apply_email),
      two(EmailRootLink("bob@example.com", kCommercialCloudId, now + 1),
          email_sigchain::State::EmptyWithEmailAddress("bob@example.com"), apply_email)};
  // On page `n`, a chain that starts again on odd pages, or on even ones.
  const auto on_page = [](const Roots& roots, int n, bool odd) {
    const int shifted = odd ? n : n + 1;
    const FetchedLinks& chain = roots[((shifted + 1) / 2) % 2];
    if (shifted % 2 == 0) return chain;
    FetchedLinks root;
    *root.Add() = chain[0];
    return root;
  };
  const Roots acme = accounts("acme");
  const Roots globex = accounts("globex");
  const auto with_all = [](const UserID& uid) {
    return LoadUserArg(uid).SetNeedAccount(true).SetNeedAllEmails();
  };
  const struct {
    const char* name;
    std::function<void()> read;
    std::function<void(v1::GetSigchainBatchResponse&, int)> tamper;
  } ways[] = {
      {"Bob's account and his address",
       [&] {
         EXPECT_THAT([&] { laptop.Load(with_all(bob).SetForceLatest()); },
                     ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "stuck in loop"));
       },
       [&](auto& response, int n) {
         (*response.mutable_results())[bob.str()].mutable_response()->set_more(true);
         *(*response.mutable_account_results())["acme"]
              .mutable_response()
              ->mutable_account_chain() = on_page(acme, n, true);
         *(*response.mutable_results())[bob.str()].mutable_response()->mutable_email_chain() =
             on_page(emails, n, false);
       }},
      {"the accounts of Bob and of Carol in one batch",
       [&] {
         const UserLoadResults answers = laptop.loader().LoadUserBatch(
             laptop.Ctx(), {LoadUserArg(bob).SetNeedAccount(true).SetForceLatest(),
                            LoadUserArg(carol).SetNeedAccount(true).SetForceLatest()});
         EXPECT_THAT(answers.at(bob), FailsWith(ErrorCode::kGeneric, "stuck in loop"));
       },
       [&](auto& response, int n) {
         for (const UserID& uid : {bob, carol}) {
           (*response.mutable_results())[uid.str()].mutable_response()->set_more(true);
         }
         *(*response.mutable_account_results())["acme"]
              .mutable_response()
              ->mutable_account_chain() = on_page(acme, n, true);
         *(*response.mutable_account_results())["globex"]
              .mutable_response()
              ->mutable_account_chain() = on_page(globex, n, false);
       }}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<size_t> costs;
    for (const int pages : {10, 100}) {
      laptop.RestartWithoutDatabase();
      laptop.Load(with_all(bob));
      laptop.Load(LoadUserArg(carol).SetNeedAccount(true));
      int answered = 0;
      server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
        if (++answered <= pages) way.tamper(response, answered);
      });
      const size_t before = Fetches();
      way.read();
      costs.push_back(Fetches() - before);
      server.Behave("sigchainBatch");
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a read paged 10 times, and 100 times";
  }
}

// A server that pages one user of a batch for ever fails that user alone: the others of the batch,
// whose chains it answered in full, are handed out as they verified.
TEST_F(UserLoaderTest, AUserPagedWithoutProgressFailsAloneInItsBatch) {
  server.StallUser(bob);
  BatchLoadUserArgs both;
  both.Add(LoadUserArg(bob).SetForceLatest());
  both.Add(LoadUserArg(alice).SetForceLatest());
  UserLoadResults answers;
  ASSERT_NO_THROW(answers = laptop.loader().LoadUserBatch(laptop.Ctx(), both));
  EXPECT_THAT(answers.at(alice), Succeeds());
  EXPECT_THAT(answers.at(bob), FailsWith(ErrorCode::kGeneric, "stuck in loop"));
}

TEST_F(UserLoaderTest, RetriesFromScratchOnlyWhereThatCanHelp) {
  const LoadUserArg arg = LoadUserArg(bob).SetForceLatest();
  for (const auto& [code, requests] : {std::pair(16, 1u), {26, 1}, {27, 2}, {35, 1}, {41, 1}}) {
    server.FailUser(bob, static_cast<OrvanedErrorCode>(code));
    EXPECT_EQ(CostOf(arg), requests) << code;
  }

  server.ServeUserHonestly(bob);
  laptop.Load(arg);
  RotateBobsKey();
  server.TamperWithUser(bob, [](auto& result) {
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (links.size() == 1) links[0].mutable_outer()->mutable_prev()->set_hash(std::string(32, 'x'));
  });
  // A link that does not follow the cached tail is a fork for all this device can tell, which the
  // stored tail would refuse from scratch too: none is tried, and the next load asks again.
  EXPECT_EQ(CostOf(arg), 1u);
  server.ServeUserHonestly(bob);
  EXPECT_EQ(laptop.Load(arg)->GetSeqno(), 2u);
}

// Carol's answer fails in a way that a load from scratch may cure, and the server then refuses the
// request of that load. That failure is Carol's alone: Bob's answer, which had come, is still his.
// So is a refused load of the signed-in user again, which shows her the link that her load posted.
TEST_F(UserLoaderTest, AFailedRetryOfOneUserLeavesTheOthersOfTheBatchTheirAnswers) {
  const UserID carol = Enroll("carol");
  server.Provision(carol, ChainDevice("Tablet"));
  server.FailUser(carol, static_cast<OrvanedErrorCode>(27));
  bool refuse_next = true;
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto&) {
    if (std::exchange(refuse_next, false)) laptop.app().web.InjectAnswer(403, "", "sigchainBatch");
  });
  UserLoadResults answers;
  ASSERT_NO_THROW(answers = laptop.loader().LoadUserBatch(
                      laptop.Ctx(), {LoadUserArg(bob).SetForceLatest(), LoadUserArg(carol)}));
  EXPECT_THAT(answers.at(bob), Succeeds());
  EXPECT_TRUE(answers.at(carol).IsError());
  // Alone, Carol is answered as in a batch.
  refuse_next = true;
  EXPECT_TRUE(TryLoad(LoadUserArg(carol)).IsError());

  // The phone's revocation owes Alice a new key, which her next load posts.
  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  phone.Provision();
  laptop.Review();
  server.RevokeDevices(alice, {phone.id()});
  const uint64_t revoked = server.ChainState(alice).GetSeqno();
  refuse_next = true;
  ASSERT_NO_THROW(answers = laptop.loader().LoadUserBatch(
                      laptop.Ctx(), {LoadUserArg(alice).SetForceLatest(), LoadUserArg(bob)}));
  EXPECT_EQ(server.ChainState(alice).GetSeqno(), revoked + 1);
  EXPECT_TRUE(answers.at(alice).IsError());
  EXPECT_THAT(answers.at(bob), Succeeds());
}

// The server refuses Bob's chain in a way that a load from scratch may cure, and then refuses that
// load as well. The user verified before is still the one to serve: a load that may not fetch, and
// a plain one once the server is honest again, are answered from the cache.
TEST_F(UserLoaderTest, AServerRefusalOfALoadFromScratchLeavesTheUserVerifiedBefore) {
  const UserPtr known = laptop.Load(LoadUserArg(bob).SetForceLatest());
  // Within a recent check of that read of Bob from his root, a refusal is not tried again.
  clock.Advance(LoadUserArg::kRecent);
  server.FailUser(bob, OrvanedErrorCode::kSigchainConflict);
  EXPECT_EQ(CostOf(LoadUserArg(bob).SetForceLatest()), 2u);
  server.ServeUserHonestly(bob);

  const UserLoadResult offline = TryLoad(LoadUserArg(bob).SetNoNetwork(true));
  EXPECT_THAT(offline, Succeeds());
  if (!offline.IsError()) EXPECT_EQ(offline.GetResult()->GetSeqno(), known->GetSeqno());
  EXPECT_EQ(CostOf(LoadUserArg(bob)), 0u);
}

// The server answers for the signed-in user's account with an error. Whatever fails of the user's
// account, the server's error answer as much as links that do not verify, is the user's failure: it
// is remembered, and plain loads are answered with it, asking nothing, for as long as their
// freshness allows. A load that asks for the latest asks the server again, and passes once the
// server answers.
TEST_F(UserLoaderTest, AnAccountsErrorIsRememberedAsItsUsersFailureUntilALoadAsksForTheLatest) {
  laptop.LoadLatest();
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& answer) {
    (*answer.mutable_account_results())["acme"].mutable_error()->set_code(
        static_cast<int>(OrvanedErrorCode::kSigchainUnavailable));
  });
  const auto refused = ::testing::HasSubstr("Request for account: acme");
  const UserLoadResult answer = TryLoad(LoadUserArg(alice).SetForceLatest());
  ASSERT_TRUE(answer.IsError());
  EXPECT_THAT(answer.GetError().get_error_msg(), refused);

  server.Behave("sigchainBatch");
  for (const auto later : {1min, 9min, 50min}) {
    clock.Advance(later);
    const size_t before = Fetches();
    const UserLoadResult again = TryLoad(LoadUserArg(alice));
    ASSERT_TRUE(again.IsError());
    EXPECT_THAT(again.GetError().get_error_msg(), refused);
    EXPECT_EQ(Fetches(), before);
  }
  EXPECT_THAT(TryLoad(LoadUserArg(alice).SetForceLatest()), Succeeds());
  EXPECT_THAT(TryLoad(LoadUserArg(alice)), Succeeds());
}

TEST_F(UserLoaderTest, RemembersAChainThatDoesNotVerify) {
  server.CorruptUser(bob);
  EXPECT_EQ(CostOf(LoadUserArg(bob)), 2u);
  server.ServeUserHonestly(bob);

  clock.Advance(1h);
  const size_t fetches = Fetches();
  EXPECT_NE(TryLoad(LoadUserArg(bob)).GetError().failed_at, 0);
  EXPECT_EQ(Fetches(), fetches);
  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetRequireRecent()), Succeeds());
}

TEST_F(UserLoaderTest, SettingTheClockBackDoesNotProlongAFailure) {
  server.CorruptUser(bob);
  ASSERT_TRUE(TryLoad(LoadUserArg(bob)).IsError());
  server.ServeUserHonestly(bob);
  clock.SetUtc(clock.UTCnow() - 1min);
  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetForceLatest()), Succeeds());
}

// The laptop's clock ran ten days ahead when it last checked Bob, and was then set right. Bob has
// revoked his phone since. Once two days have passed by the clock as it now stands, a plain load
// asks the server again and hands out no key of the phone, in memory and after a restart: a check
// dated ahead of the clock is no more recent than one that is due.
TEST_F(UserLoaderTest, SettingTheClockBackDoesNotProlongACachedUser) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const KeyServer::Snapshot with_phone = server.Save();
  UserChain revoked = bob_chain;
  revoked.Revoke(bob_desktop, {phone.id});

  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    server.Restore(with_phone);
    laptop.RestartWithoutDatabase();
    const UtcTime now = clock.UTCnow();
    clock.SetUtc(now + 240h);
    ASSERT_TRUE(laptop.Load(LoadUserArg(bob).SetForceLatest())
                    ->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
    clock.SetUtc(now);
    server.Import(revoked);
    clock.Advance(49h);
    if (restart) laptop.Restart();

    const size_t fetches = Fetches();
    EXPECT_FALSE(
        laptop.Load(LoadUserArg(bob))->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
    EXPECT_EQ(Fetches(), fetches + 1);
  }
}

// A box that does not open is reported. A seed that the device held already stays held, though
// its box no longer opens; one that it never held is missing, and the next honest answer brings it.
TEST_F(UserLoaderTest, ReportsASeedThatTheOwnDeviceShouldHaveButCannotOpen) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  const std::set<uint32_t> held = Seeds(laptop.LoadLatest());
  ASSERT_THAT(held, ElementsAre(1, 2));
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  server.TamperWithUser(alice, [](auto& result) {
    for (v1::UserKeyBox& box : *result.mutable_response()->mutable_puk_seeds()) {
      box.mutable_ciphertext()->mutable_value()->back() ^= 1;
    }
  });
  // The generations held stay held: the first one missing is the phone's rotation.
  EXPECT_THAT(TryLoad(LoadUserArg(alice).SetFromScratch(true)),
              FailsWith(ErrorCode::kTransient, "missing PUK gen=3,"));
  EXPECT_TRUE(laptop.app().HasLogged("Failed to decrypt PUK seed box generation: 3"));
  ASSERT_TRUE(server.WaitForCalls("event", 2));

  server.ServeUserHonestly(alice);
  EXPECT_THAT(Seeds(laptop.Load(LoadUserArg(alice))), ElementsAre(1, 2, 3));
}

// The seeds that the device opened were checked against the chain when they were saved. A load
// from scratch of the same chain, here the one that a generation the server boxed for nobody else
// sets off, may be answered without a single seed box: the seeds held before stay held, in memory
// and in the database, however long the server goes on withholding them.
TEST_F(UserLoaderTest, SeedsTheDeviceHeldOutlastALoadFromScratchThatBringsNone) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const std::set<uint32_t> held = Seeds(laptop.LoadLatest());
  ASSERT_GE(held.size(), 2u);

  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  server.TamperWithUser(alice, [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
  const UserLoadResult lacking = TryLoad(LoadUserArg(alice).SetForceLatest());
  ASSERT_FALSE(lacking.IsError()) << lacking.GetError().printf();
  EXPECT_TRUE(std::ranges::includes(Seeds(lacking.GetResult()), held));

  // Stored too: the first generation missing after a restart is the withheld one.
  laptop.Restart();
  EXPECT_THAT(
      TryLoad(LoadUserArg(alice).SetNoNetwork(true)),
      FailsWith(ErrorCode::kTransient, StrCat("missing PUK gen=", *held.rbegin() + 1, ",")));
}

// A disk that is full for a moment fails the write of the user that a load verified, after the
// cache took them and the inbox told of their news: the load succeeds all the same. The refresh
// that follows, once there is room again, brings nothing new, and still writes them: the record is
// what a restart without network has.
TEST_F(UserLoaderTest, AUserWhoseWriteFailedIsWrittenByTheNextRefresh) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  const UserLoadResult unstored = LoadNewKeysWithTheDiskFull(phone);
  ASSERT_FALSE(unstored.IsError()) << unstored.GetError().printf();
  ASSERT_EQ(Seeds(unstored.GetResult()).size(), 32u);

  const std::set<uint32_t> refreshed = Seeds(laptop.LoadLatest());
  ASSERT_EQ(refreshed.size(), 32u);
  laptop.Restart();
  const UserLoadResult offline = TryLoad(LoadUserArg(alice).SetNoNetwork(true));
  ASSERT_FALSE(offline.IsError()) << offline.GetError().printf();
  EXPECT_EQ(Seeds(offline.GetResult()), refreshed);
}

// Where the write of the user failed, memory alone holds the seeds that the load opened. Neither a
// cache full of other users nor one left idle drops them: once the server stops sending their
// boxes, the user still has every seed this device opened.
TEST_F(UserLoaderTest, AnIdleUserWhoseWriteFailedKeepsTheSeedsItOpened) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  const UserLoadResult unstored = LoadNewKeysWithTheDiskFull(phone);
  ASSERT_FALSE(unstored.IsError()) << unstored.GetError().printf();
  const std::set<uint32_t> opened = Seeds(unstored.GetResult());
  ASSERT_EQ(opened.size(), 32u);

  BatchLoadUserArgs strangers;
  for (size_t i = 0; i < kLoaderCacheCapacity; ++i) {
    strangers.Add(LoadUserArg(UserID(StrCat("stranger", i))).SetNoNetwork(true));
  }
  laptop.loader().LoadUserBatch(laptop.Ctx(), strangers);
  const UserLoadResult offline = TryLoad(LoadUserArg(alice).SetNoNetwork(true));
  ASSERT_FALSE(offline.IsError()) << offline.GetError().printf();
  EXPECT_EQ(Seeds(offline.GetResult()), opened);

  clock.Advance(kLoaderCacheMaxIdle + 1s);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  server.TamperWithUser(alice, [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
  const UserLoadResult later = TryLoad(LoadUserArg(alice).SetForceLatest());
  ASSERT_FALSE(later.IsError()) << later.GetError().printf();
  EXPECT_EQ(Seeds(later.GetResult()), opened);
}

// The same for the account's record: where its write failed, the next load of a user of the
// account writes it, though no answer brings a link of it then.
TEST_F(UserLoaderTest, AnAccountWhoseWriteFailedIsWrittenByTheNextLoad) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  laptop.Load(plain);
  // Enough new links that the account's record needs more room than the file has spare.
  for (int link = 0; link < 100; ++link) {
    server.SetAccountIDP("acme", StrCat("idp", link, ".example.com"));
  }
  db::Conn& conn = *laptop.gctx()->GetDBConn();
  uint64_t pages = 0;
  db::QueryRow(conn, "PRAGMA page_count").Scan(pages);
  db::Exec(conn, StrCat("PRAGMA max_page_count = ", pages));
  ASSERT_THAT(TryLoad(LoadUserArg(plain).SetForceLatest()),
              FailsWith(ErrorCode::kDatabase, "database or disk is full"));
  db::Exec(conn, "PRAGMA max_page_count = 1073741823");

  const uint64_t verified =
      laptop.Load(LoadUserArg(plain).SetForceLatest())->AccountChain().GetSeqno();
  account_sigchain::State stored;
  ASSERT_TRUE(SigchainStorage(laptop.gctx()).FetchAccount(laptop.Ctx(), "acme", &stored));
  EXPECT_EQ(stored.GetSeqno(), verified);
}

// Another process of the device stores the user with a seed that this process was never given. A
// write here of the same chain, for the time of a check, keeps that seed in the database, and this
// process holds it from then on.
TEST_F(UserLoaderTest, ASeedThatAnotherProcessStoredOutlastsThisProcesssWriteOfTheSameChain) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const std::set<uint32_t> held = Seeds(laptop.LoadLatest());
  const uint32_t newest = *held.rbegin();
  // Each run of the other process opens the laptop's database as it then is.
  const auto as_other_process = [&](const std::function<void(SigchainStorage&)>& run) {
    GlobalContext other;
    other.SetLog(laptop.gctx()->GetLog());
    other.setUID(alice);
    other.setOVDeviceID(laptop.id());
    other.setOVClient(laptop.gctx()->GetOVClient());
    other.setDB(&laptop.keys(), laptop.machine.data_dir.path());
    SigchainStorage storage(&other);
    run(storage);
  };
  user_sigchain::State stored_there(alice, /*is_self=*/true);
  as_other_process([&](SigchainStorage& storage) {
    ASSERT_TRUE(storage.FetchUser(laptop.Ctx(), alice, &stored_there));
  });
  ASSERT_TRUE(stored_there.GetPUKWithSeed(newest));

  // This process lacks that seed: the server never gives it the box.
  laptop.RestartWithoutDatabase();
  server.TamperWithUser(alice, [newest](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), newest);
  });
  ASSERT_FALSE(Seeds(laptop.LoadLatest()).contains(newest));
  as_other_process(
      [&](SigchainStorage& storage) { storage.StoreUser(laptop.Ctx(), alice, stored_there); });

  clock.Advance(kStoredCheckMaxLag + 1min);
  EXPECT_TRUE(Seeds(laptop.LoadLatest()).contains(newest))
      << "the seed that the write read back from the database is not served by this process";
  laptop.Restart();
  const UserLoadResult stored = TryLoad(LoadUserArg(alice).SetNoNetwork(true));
  ASSERT_FALSE(stored.IsError()) << stored.GetError().printf();
  EXPECT_TRUE(Seeds(stored.GetResult()).contains(newest));
}

// The same where the other process stores Bob's record with that seed while this one writes the
// same chain: between this write's read of the stored record and its own. The seed is kept as when
// the other process's write came first.
TEST_F(UserLoaderTest, ASeedThatAnotherProcessStoresDuringThisProcesssWriteOutlastsIt) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t newest = *Seeds(laptop.LoadLatest()).rbegin();
  // Each run of the other process opens the laptop's database as it then is.
  const auto as_other_process = [&](const std::function<void(GlobalContext&)>& run) {
    GlobalContext other;
    other.SetLog(laptop.gctx()->GetLog());
    other.setUID(alice);
    other.setOVDeviceID(laptop.id());
    other.setOVClient(laptop.gctx()->GetOVClient());
    other.setDB(&laptop.keys(), laptop.machine.data_dir.path());
    run(other);
  };
  user_sigchain::State stored_there(alice, /*is_self=*/true);
  as_other_process([&](GlobalContext& other) {
    ASSERT_TRUE(SigchainStorage(&other).FetchUser(laptop.Ctx(), alice, &stored_there));
  });
  ASSERT_TRUE(stored_there.GetPUKWithSeed(newest));

  laptop.RestartWithoutDatabase();
  server.TamperWithUser(alice, [newest](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), newest);
  });
  ASSERT_FALSE(Seeds(laptop.LoadLatest()).contains(newest));

  clock.Advance(kStoredCheckMaxLag + 1min);
  const std::string record = StrCat("'us_", alice.str(), "'");
  bool waited = false;
  ASSERT_TRUE(RunWithAnotherProcessBetween(
      [&](std::string_view sql) {
        return sql.starts_with("INSERT") && sql.find(record) != std::string_view::npos;
      },
      [&] {
        // Where this process holds the database then, the other writes once it is free.
        as_other_process([&](GlobalContext& other) {
          sqlite3_busy_timeout(other.GetDBConn()->handle(), 0);
          try {
            SigchainStorage(&other).StoreUser(laptop.Ctx(), alice, stored_there);
          } catch (const db::Error&) {
            waited = true;
          }
        });
      },
      [&] { laptop.LoadLatest(); }));
  if (waited) {
    as_other_process([&](GlobalContext& other) {
      SigchainStorage(&other).StoreUser(laptop.Ctx(), alice, stored_there);
    });
  }
  laptop.Restart();
  const UserLoadResult stored = TryLoad(LoadUserArg(alice).SetNoNetwork(true));
  ASSERT_FALSE(stored.IsError()) << stored.GetError().printf();
  EXPECT_TRUE(Seeds(stored.GetResult()).contains(newest))
      << "the seed that the other process stored is written away";
}

// Another process of the laptop stores Alice's record with her account one link further on than
// this process knows; this one then verifies a new key that her phone made, on an answer that holds
// the account's new link back. Neither user is as far on as the other in every chain, so the
// record stays, and it cannot take in the new key's seed, which its chain lacks. Memory alone
// holds that seed then, as after a write that failed: once the server boxes it no more, the user
// still has every seed that this device opened.
TEST_F(UserLoaderTest, ASeedThatARecordApartCouldNotTakeIsKeptAsUnstored) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  const UserPtr verified = laptop.LoadLatest();
  phone.LoadLatest();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());

  const UserID carol = Enroll("carol", "globex");
  TestDevice elsewhere(server, carol, {.clock = &clock});
  elsewhere.Provision();
  server.SetMinManifestVersion("acme", 7);
  const UserPtr seen = elsewhere.Load(LoadUserArg(bob).SetNeedAccount(true).SetForceLatest());
  ASSERT_GT(seen->AccountChain().GetSeqno(), verified->AccountChain().GetSeqno());
  AsAnotherProcess([&](GlobalContext& other) {
    user_sigchain::State further = verified->GetStateForCache().Clone();
    *further.MutableOtherChains().mutable_account_chain() = seen->AccountChain().Record();
    SigchainStorage(&other).StoreUser(laptop.Ctx(), alice, further);
  });

  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& response) {
    for (auto& [id, account] : *response.mutable_account_results()) {
      account.mutable_response()->clear_account_chain();
    }
  });
  const UserPtr loaded = laptop.LoadLatest();
  server.Behave("sigchainBatch");
  ASSERT_EQ(loaded->AccountChain().GetSeqno(), verified->AccountChain().GetSeqno());
  const std::set<uint32_t> opened = Seeds(loaded);
  const uint32_t newest = *opened.rbegin();
  ASSERT_GT(newest, *Seeds(verified).rbegin());

  clock.Advance(kLoaderCacheMaxIdle + 1s);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  server.TamperWithUser(alice, [newest](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), newest);
  });
  const UserLoadResult later = TryLoad(LoadUserArg(alice).SetForceLatest());
  ASSERT_FALSE(later.IsError()) << later.GetError().printf();
  EXPECT_EQ(Seeds(later.GetResult()), opened)
      << "the seed that the record could not take left memory with the idle entry";
}

// Another process on the laptop's database verifies Bob's account two links further on than the
// laptop holds in memory, and records its tail and its record while this process writes the account
// one link on: between this process's check of the account's tail and its write of the record. The
// record further on stays, whether or not this process holds the database then.
TEST_F(UserLoaderTest, AnAccountThatAnotherProcessStoresDuringThisProcesssWriteOutlastsIt) {
  const auto with_account = LoadUserArg(bob).SetNeedAccount(true).SetForceLatest();
  laptop.Load(with_account);
  const UserID carol = Enroll("carol", "globex");
  TestDevice elsewhere(server, carol, {.clock = &clock});
  elsewhere.Provision();
  server.SetMinManifestVersion("acme", 7);
  const KeyServer::Snapshot one_on = server.Save();
  server.SetMinManifestVersion("acme", 8);
  const UserPtr seen = elsewhere.Load(with_account);
  ASSERT_EQ(seen->AccountMinManifestVersion(), 8);
  server.Restore(one_on);

  const auto store_there = [&](bool wait) {
    AsAnotherProcess([&](GlobalContext& other) {
      if (!wait) sqlite3_busy_timeout(other.GetDBConn()->handle(), 0);
      TailStorage tails(&other);
      tails.CheckAndStoreTail(laptop.Ctx(), *tails.AcquireToken(), seen->AccountChain());
      SigchainStorage(&other).StoreAccount(laptop.Ctx(), "acme", seen->AccountChain());
    });
  };
  bool waited = false;
  ASSERT_TRUE(RunWithAnotherProcessBetween(
      [](std::string_view sql) {
        return sql.starts_with("INSERT") && sql.find("'acc_acme'") != std::string_view::npos;
      },
      [&] {
        try {
          store_there(/*wait=*/false);
        } catch (const db::Error&) {
          waited = true;
        }
      },
      [&] { ASSERT_EQ(laptop.Load(with_account)->AccountMinManifestVersion(), 7); }));
  if (waited) store_there(/*wait=*/true);
  account_sigchain::State stored;
  ASSERT_TRUE(SigchainStorage(laptop.gctx()).FetchAccount(laptop.Ctx(), "acme", &stored));
  EXPECT_EQ(stored.GetSeqno(), seen->AccountChain().GetSeqno())
      << "the account that the other process stored is written over with one behind it";
}

// Another process of the laptop stores an account further on, and this one then verifies the same
// links: its memory keeps what it verified, not the copy that the answer continued. Were it to keep
// the older one, a server that later sends nothing newer, or rolls the account back, would have
// every load of the account's users refused for the tail that both processes recorded.
TEST_F(UserLoaderTest, AnAccountVerifiedAsFarAsAnotherProcessStoredItIsWhatThisOneKeeps) {
  const auto with_account = LoadUserArg(bob).SetNeedAccount(true).SetForceLatest();
  laptop.Load(with_account);
  const KeyServer::Snapshot before = server.Save();
  const UserID carol = Enroll("carol", "globex");
  TestDevice elsewhere(server, carol, {.clock = &clock});
  elsewhere.Provision();
  server.SetMinManifestVersion("acme", 7);
  const UserPtr seen = elsewhere.Load(with_account);
  AsAnotherProcess([&](GlobalContext& other) {
    TailStorage tails(&other);
    tails.CheckAndStoreTail(laptop.Ctx(), *tails.AcquireToken(), seen->AccountChain());
    SigchainStorage(&other).StoreAccount(laptop.Ctx(), "acme", seen->AccountChain());
  });
  ASSERT_EQ(laptop.Load(with_account)->AccountMinManifestVersion(), 7);
  EXPECT_EQ(laptop.gctx()
                ->GetAccountLoader()
                ->GetAccountFromCache(laptop.Ctx(), "acme")
                ->AccountChain()
                .GetSeqno(),
            seen->AccountChain().GetSeqno());

  server.Restore(before);
  const UserLoadResult rolled_back = TryLoad(with_account);
  ASSERT_FALSE(rolled_back.IsError()) << rolled_back.GetError().printf();
  EXPECT_EQ(rolled_back.GetResult()->AccountMinManifestVersion(), 7);
}

// A single request is answered without a batch when the cache will do: each case is loaded as a
// batch of one and alone, from the same state, and must come out the same, counts and all.
TEST_F(UserLoaderTest, ASingleRequestIsAnsweredAsItsBatchOfOneWouldBe) {
  const auto tamper_seeds = [&] {
    server.TamperWithUser(alice, [](auto& result) {
      for (v1::UserKeyBox& box : *result.mutable_response()->mutable_puk_seeds()) {
        box.mutable_ciphertext()->mutable_value()->back() ^= 1;
      }
    });
  };
  const struct {
    std::string name;
    LoadUserArg arg;
    std::function<void()> before_each;
  } cases[] = {
      {"own user, cached", LoadUserArg(alice), [] {}},
      {"own user, latest", LoadUserArg(alice).SetForceLatest(), [] {}},
      {"colleague, cached", LoadUserArg(bob), [] {}},
      {"colleague, stale", LoadUserArg(bob), [&] { clock.Advance(49h); }},
      {"colleague, stale will do", LoadUserArg(bob).SetStaleOK(true), [&] { clock.Advance(49h); }},
      {"colleague, a key not cached", LoadUserArg(bob).SetNeedKeyGeneration(2), [] {}},
      {"stranger, no network", LoadUserArg(UserID("carol")).SetNoNetwork(true), [] {}},
      {"chain that does not verify", LoadUserArg(bob).SetFromScratch(true),
       [&] { server.CorruptUser(bob); }},
      {"its cached failure", LoadUserArg(bob), [&] { server.ServeUserHonestly(bob); }},
      {"own seed that does not open", LoadUserArg(alice).SetFromScratch(true), tamper_seeds},
      {"own user, cached without a seed", LoadUserArg(alice),
       [&] {
         tamper_seeds();
         TryLoad(LoadUserArg(alice).SetFromScratch(true));
         server.ServeUserHonestly(alice);
       }},
  };

  ChainLoaderInstrumenter& counts =
      *laptop.gctx()->GetPerfInstrumenter()->GetChainLoaderInstrumenter();
  // What a load answered, and what it cost.
  const auto outcome = [&](const std::function<UserLoadResult()>& load) {
    const size_t fetches = Fetches();
    const ChainLoaderStat before = counts.GetUserLoaderStatInterval();
    const UserLoadResult answer = load();
    const ChainLoaderStat after = counts.GetUserLoaderStatInterval();
    return StrCat(answer.IsError() ? StrCat("error ", answer.GetError().printf(), " ",
                                            to_string(answer.GetError().get_exception_type()),
                                            " cached ", answer.GetError().failed_at != 0)
                                   : StrCat("seqno ", answer.GetResult()->GetSeqno()),
                  "; fetches ", Fetches() - fetches, ", loads ",
                  after.total_loads - before.total_loads, ", latest ",
                  after.total_force_latest - before.total_force_latest, ", misses ",
                  after.cache_misses - before.cache_misses);
  };
  for (const auto& [name, arg, before_each] : cases) {
    SCOPED_TRACE(name);
    // The first load may find less in the cache than the two that follow it.
    before_each();
    TryLoad(arg);
    before_each();
    const std::string batched = outcome([&] {
      UserLoadResults answers = laptop.loader().LoadUserBatch(laptop.Ctx(), {arg});
      EXPECT_EQ(answers.size(), 1u);
      return answers.at(arg.GetUID());
    });
    before_each();
    EXPECT_EQ(outcome([&] { return TryLoad(arg); }), batched);
  }

  const LoadUserArg nobody{UserID()};
  EXPECT_THROW(TryLoad(nobody), InvalidLoadUserArgException);
  EXPECT_THROW(laptop.loader().LoadUserBatch(laptop.Ctx(), {nobody}), InvalidLoadUserArgException);
}

TEST_F(UserLoaderTest, LoadsTheOwnUserWithoutADeviceKey) {
  laptop.RestartWithoutDatabase();
  TestDevice phone(server, alice, {.name = "Phone"});
  phone.Provision();

  UserLoader bare(laptop.gctx());
  const ContextPtr keyless = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  EXPECT_EQ(bare.LoadUser(keyless, LoadUserArg(alice).SetNoMutationDuringLoad(true))->GetSeqno(),
            2u);
  EXPECT_TRUE(laptop.inbox().HasDeviceReviewUnread(keyless));
}

TEST_F(UserLoaderTest, BoundsTheNestingOfLoads) {
  server.RevokeDevices(alice, {laptop.id()});
  const LoadUserArg arg = LoadUserArg(alice).SetFromScratch(true).SetAllowNonExclusiveLock(true);
  laptop.gctx()->RegisterOnLogoutAndDeprovisionHandler("again", [&](auto&) { laptop.Load(arg); });

  const size_t earlier = Fetches();
  EXPECT_THAT(TryLoad(arg), FailsWith(ErrorCode::kGeneric, "too many recursive user load calls"));
  EXPECT_EQ(Fetches(), earlier + 10);
  EXPECT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
}

TEST_F(UserLoaderTest, IdleUsersLeaveMemoryButNotTheDatabase) {
  const UserPtr first = laptop.Load(LoadUserArg(bob));
  const auto load_after = [&](std::chrono::seconds idle) {
    clock.Advance(idle);
    laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
    return laptop.Load(LoadUserArg(bob).SetNoNetwork(true));
  };
  EXPECT_EQ(load_after(200s), first);
  EXPECT_EQ(load_after(200s), first);
  EXPECT_NE(load_after(301s), first);
}

// Maps in the same order, however their tables grew.
std::string DeterministicBytes(const google::protobuf::MessageLite& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  message.SerializeToCodedStream(&coded);
  coded.Trim();
  return bytes;
}

// What the database would hold of a user, apart from the times of the checks.
auto RecordApartFromTimes(const User& user) {
  const auto state = user.CloneState();
  state->SetCachedAt(0);
  client::OtherChains& others = state->MutableOtherChains();
  others.mutable_account_chain()->mutable_chain_state()->clear_cached_at();
  for (auto& email : *others.mutable_email_chains()) email.mutable_chain_state()->clear_cached_at();
  auto account = user.AccountChain();
  account.SetCachedAt(0);
  std::vector<std::string> emails;
  for (auto email : user.EmailChains()) {
    email.SetCachedAt(0);
    emails.push_back(DeterministicBytes(email.Record()));
  }
  return std::tuple(DeterministicBytes(state->Record()), DeterministicBytes(account.Record()),
                    emails);
}

// The same, apart from whether addresses that the user no longer has were confirmed. The record
// keeps every set of addresses that the chain gave the user, and a load confirms those of the
// current set against the address's chain: a load from scratch marks the last set only, while each
// refresh that brings a new set marks that one and leaves the earlier marks in place. Only the
// current set's marks are read.
auto RecordApartFromTimesAndFormerMarks(const User& user) {
  auto record = RecordApartFromTimes(user);
  client::UserChainState state;
  EXPECT_TRUE(state.ParseFromString(std::get<0>(record)));
  auto& sets = *state.mutable_local_email_details();
  for (int i = 0; i + 1 < sets.size(); ++i) {
    for (auto& email : *sets[i].mutable_emails()) email.clear_verified();
  }
  std::get<0>(record) = DeterministicBytes(state);
  return record;
}

// What a caller reads of the user's address and other chains.
auto AddressAndChains(const User& user) {
  std::vector<std::tuple<std::string, uint64_t, std::string>> chains;
  for (const email_sigchain::State& chain : user.EmailChains()) {
    chains.emplace_back(chain.GetChainIden(), chain.GetSeqno(), chain.GetTailHash().hash());
  }
  return std::tuple(user.GetSeqno(), user.GetPrimaryEmail(), chains, user.AccountSeqno(),
                    user.AccountChain().GetTailHash().hash());
}

// A load that asks the server for what is new, when the answer brings nothing, used to start from
// a copy of the whole cached state (about 2.2 KB for each link), to store the whole record again
// and to copy every link hash into the tail's entry. So asking for the latest of a user on whose
// chain the server has added and revoked devices cost what it had added: tenfold the devices cost
// about tenfold on the loading thread (the server answers on a thread of its own). A refresh costs
// what the answer holds, within about twice, whatever the chain has seen.
TEST_F(UserLoaderTest, AskingForTheLatestCostsWhatTheAnswerHoldsNotWhatTheChainHolds) {
  const auto with_server_devices = [&](const std::string& name, int devices) {
    const UserID uid = Enroll(name);
    UserChain chain = server.Provision(uid, ChainDevice("Desktop"));
    for (int i = 0; i < devices; ++i) {
      const ChainDevice device(StrCat("server ", i));
      chain.Append(SelfAddedDeviceLink(chain.state(), device));
      chain.Append(ServerRevokeLink(chain.state(), {device.id}, 1));
    }
    server.Import(chain);
    EXPECT_THAT(TryLoad(LoadUserArg(uid).SetForceLatest()), Succeeds());
    return uid;
  };
  const auto refresh = [&](const UserID& uid) {
    return [this, uid] { EXPECT_THAT(TryLoad(LoadUserArg(uid).SetForceLatest()), Succeeds()); };
  };
  const UserID few_devices = with_server_devices("few", 300);
  const UserID many_devices = with_server_devices("many", 3000);
  constexpr int kRefreshes = 5;
  const auto [few, many] = QuickestPerCall(kRefreshes, refresh(few_devices), refresh(many_devices));
  EXPECT_LT(many / few, 2) << few * 1e3 << " ms a refresh beside 300 devices, " << many * 1e3
                           << " ms beside 3000";
}

// So does a refresh of the signed-in user, whose every load notes the account's escrow
// administrator and opens the seed boxes that the server sends again beside the chain: it shares
// the cached state and writes no record, as anyone else's does.
TEST_F(UserLoaderTest, ACheckOfTheOwnUserThatBringsNothingSharesTheStateAndWritesNothing) {
  for (const UserID& uid : {bob, alice}) {
    SCOPED_TRACE(uid.str());
    const UserPtr stored = laptop.Load(LoadUserArg(uid).SetForceLatest());
    clock.Advance(1min);
    const UserPtr checked = laptop.Load(LoadUserArg(uid).SetForceLatest());
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache());

    clock.Advance(kLoaderCacheMaxIdle + 1s);
    laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
    EXPECT_EQ(laptop.Load(LoadUserArg(uid).SetNoNetwork(true))->CachedAt(), stored->CachedAt());
  }
}

// The server lengthens the chain as it likes: here it changes the user's address again and again.
// Each change is a link of the server's that the user is asked to review, so it waits in the inbox
// too until the user dismisses it. A load of the own user reads the two numbers that it continues
// from in the inbox's record, uncopied; it used to copy the whole inbox for them, so that
// twentyfold the changes cost about ninefold. A refresh that brings nothing costs what the answer
// holds, whatever the chain and the inbox hold.
TEST_F(UserLoaderTest, RefreshingTheOwnUserCostsWhatTheAnswerHoldsNotWhatTheChainHolds) {
  int changes = 0;
  const auto allocations_per_refresh = [&](int changed) {
    for (; changes < changed; ++changes) {
      server.SetEmail(alice, StrCat("alice.", changes, "@example.com"));
    }
    EXPECT_THAT(TryLoad(LoadUserArg(alice).SetForceLatest()), Succeeds());
    EXPECT_GE(laptop.inbox().GetMessagesSize(laptop.Ctx()), static_cast<size_t>(changed));
    constexpr int kRefreshes = 5;
    const size_t before = ThreadAllocations();
    for (int i = 0; i < kRefreshes; ++i)
      EXPECT_THAT(TryLoad(LoadUserArg(alice).SetForceLatest()), Succeeds());
    return (ThreadAllocations() - before) / kRefreshes;
  };
  const size_t few = allocations_per_refresh(50);
  const size_t many = allocations_per_refresh(1000);
  EXPECT_LT(static_cast<double>(many), 1.5 * static_cast<double>(few))
      << few << " allocations a refresh after 50 changes of address, " << many << " after 1000";
}

// The server sizes the pages of its answers, and may send one link a page. Each page used to be an
// update of its own, which wrote what its approval changed into the record as it ended: the class
// of every member of the class that the approval renamed. Here the server has added devices that
// sign for themselves, each a class of its own, and has each but the last approve: newest first,
// so that each approval takes in the class that the approvals before it made, or oldest first, so
// that the first takes in all the others. A refresh then brings the last thousand approvals one a
// page. Newest first, each page rewrote the class of some 2,000 to 3,000 devices, where oldest
// first rewrote none: about twice the time on the loading thread. A load now writes the record
// once, as its last page is in, and the same links cost the same however the server pages them;
// the user, and the one stored, is the one that a load of the chain in one page makes.
TEST_F(UserLoaderTest, ApprovalsThatTheServerMakesNewestFirstCostTheSameOnePageALink) {
  constexpr int kDevices = 3000;
  constexpr int kPaged = 1000;
  const auto seconds_to_refresh = [&](const std::string& name, bool newest_first) {
    const UserID uid = Enroll(name);
    UserChain chain = server.Provision(uid, ChainDevice("Desktop"));
    std::vector<ChainDevice> added;
    added.reserve(kDevices);
    for (int i = 0; i < kDevices; ++i) {
      chain.Append(SelfAddedDeviceLink(chain.state(), added.emplace_back(StrCat("server ", i))));
    }
    for (int i = 0; i + 1 < kDevices; ++i) {
      if (i + kPaged == kDevices) {
        server.Import(chain);
        server.SetPageSize(100000);
        EXPECT_EQ(laptop.Load(LoadUserArg(uid))->GetSeqno(), chain.state().GetSeqno());
      }
      const ChainDevice& approver = added[newest_first ? kDevices - 2 - i : i];
      v1::InnerLinkDeviceApprove inner;
      *inner.mutable_base()->mutable_kid() = approver.SigningKID();
      chain.Append(SignedLink(chain.state(), LinkType::USER_DEVICE_APPROVE, inner,
                              {{SigType::PREVIOUSLY_VALID, approver.key}}));
    }
    server.Import(chain);

    server.SetPageSize(1);
    const size_t fetches = Fetches();
    const double start = ThreadSeconds();
    const UserPtr paged = laptop.Load(LoadUserArg(uid).SetForceLatest());
    const double seconds = ThreadSeconds() - start;
    EXPECT_EQ(Fetches() - fetches, static_cast<size_t>(kPaged - 1));
    EXPECT_EQ(paged->GetSeqno(), chain.state().GetSeqno());

    laptop.Restart();
    const UserPtr stored = laptop.Load(LoadUserArg(uid).SetNoNetwork(true));
    server.SetPageSize(100000);
    const auto whole = RecordApartFromTimes(*laptop.Load(LoadUserArg(uid).SetFromScratch(true)));
    EXPECT_EQ(RecordApartFromTimes(*paged), whole);
    EXPECT_EQ(RecordApartFromTimes(*stored), whole);
    return seconds;
  };
  const double slow = seconds_to_refresh("newest", /*newest_first=*/true);
  const double quick = seconds_to_refresh("oldest", /*newest_first=*/false);
  EXPECT_LT(slow / quick, 1.5) << slow * 1e3 << " ms newest first, " << quick * 1e3
                               << " ms oldest first, " << kPaged - 1 << " approvals one a page, "
                               << kDevices << " devices";
}

// An answer that sends again links that the chain holds brings nothing either: the update steps
// over them. It used to cost a copy of the whole state all the same, about 25 allocations for each
// device that the server had added: tenfold the devices cost about ninefold.
TEST_F(UserLoaderTest, LinksSentAgainCostWhatTheAnswerHolds) {
  // Every answer ends with the chain's root.
  server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
    *result.mutable_response()->add_user_chain() = bob_chain.links()[0];
  });
  int added = 0;
  const auto allocations_per_refresh = [&](int devices) {
    for (; added < devices; ++added) {
      const ChainDevice device(StrCat("server ", added));
      bob_chain.Append(SelfAddedDeviceLink(bob_chain.state(), device));
      bob_chain.Append(ServerRevokeLink(bob_chain.state(), {device.id}, 1));
    }
    server.Import(bob_chain);
    EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetForceLatest())->GetSeqno(),
              bob_chain.state().GetSeqno());
    constexpr int kRefreshes = 5;
    const size_t start = ThreadAllocations();
    for (int i = 0; i < kRefreshes; ++i)
      EXPECT_THAT(TryLoad(LoadUserArg(bob).SetForceLatest()), Succeeds());
    return static_cast<double>(ThreadAllocations() - start) / kRefreshes;
  };
  const double few = allocations_per_refresh(100);
  // The user is the one that a load from scratch makes.
  EXPECT_EQ(RecordApartFromTimes(*laptop.Load(LoadUserArg(bob).SetForceLatest())),
            RecordApartFromTimes(*laptop.Load(LoadUserArg(bob).SetFromScratch(true))));
  const double many = allocations_per_refresh(1000);
  EXPECT_LT(many / few, 1.5) << few << " allocations a refresh beside 100 devices, " << many
                             << " beside 1000";
}

// The server answers every read that goes on from the cached tail with one link more, whose
// signature does not verify, and a read of the whole chain honestly. A failure to verify may stem
// from the cache, and a load from scratch heals such a fault; but once that load has shown the
// cached chain sound, reading the chain whole again on every later load heals nothing, and costs
// what the server has added to the chain. Such a load reads what the answer holds, and costs no
// more than an honest answer of one link, which copies the state as any load that applies one does.
TEST_F(UserLoaderTest, AnAnswerThatFailsToVerifyAfterTheCachedTailCostsWhatTheAnswerHolds) {
  int added = 0;
  size_t links_sent = 0;
  struct Cost {
    double links;
    double allocations;
    // Of an honest answer that brings one link, at the same length: every load that applies a link
    // copies the chain's state first, so that is the least that a load brought a link can cost.
    double honest_allocations;
  };
  constexpr int kLoads = 5;
  const auto per_load = [&](int devices) {
    SCOPED_TRACE(devices);
    for (; added < devices; ++added) {
      bob_chain.Append(
          SelfAddedDeviceLink(bob_chain.state(), ChainDevice(StrCat("server ", added))));
    }
    server.ServeUserHonestly(bob);
    server.Import(bob_chain);
    EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetForceLatest())->GetSeqno(),
              bob_chain.state().GetSeqno());
    size_t honest = 0;
    for (int i = 0; i < kLoads; ++i, ++added) {
      bob_chain.Append(
          SelfAddedDeviceLink(bob_chain.state(), ChainDevice(StrCat("server ", added))));
      server.Import(bob_chain);
      const size_t start = ThreadAllocations();
      EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetForceLatest())->GetSeqno(),
                bob_chain.state().GetSeqno());
      honest += ThreadAllocations() - start;
    }
    UserChain next = bob_chain;
    next.Append(SelfAddedDeviceLink(next.state(), ChainDevice("forged")));
    v1::LinkGeneric forged = *next.links().rbegin();
    for (auto& signature : *forged.mutable_link_signatures()->mutable_signatures())
      signature.mutable_sig()->mutable_sig()->front() ^= 1;
    const auto whole = static_cast<int>(bob_chain.links().size());
    server.TamperWithUser(bob, [&links_sent, forged, whole](v1::SigchainBatchResult& result) {
      auto& links = *result.mutable_response()->mutable_user_chain();
      if (links.size() < whole) *links.Add() = forged;
      links_sent += static_cast<size_t>(links.size());
    });
    // The first such load may read the chain whole, which heals a fault of the cache if any; where
    // the chain was read whole a moment ago, it fails at once.
    TryLoad(LoadUserArg(bob).SetForceLatest());
    links_sent = 0;
    const size_t start = ThreadAllocations();
    for (int i = 0; i < kLoads; ++i) TryLoad(LoadUserArg(bob).SetForceLatest());
    return Cost{static_cast<double>(links_sent) / kLoads,
                static_cast<double>(ThreadAllocations() - start) / kLoads,
                static_cast<double>(honest) / kLoads};
  };
  const Cost few = per_load(50);
  const Cost many = per_load(500);
  EXPECT_LT(many.links / few.links, 1.5)
      << few.links << " links a load beside 50 devices, " << many.links << " beside 500";
  for (const auto& [devices, cost] : {std::pair{50, few}, std::pair{500, many}}) {
    EXPECT_LT(cost.allocations, cost.honest_allocations)
        << cost.allocations << " allocations a refused load beside " << devices
        << " devices, against " << cost.honest_allocations << " for an honest link";
  }
}

// The server answers every read that goes on from the cached tail of the user's chain, of their
// account's or of their address's with a link more that does not verify, and a read of the whole
// chain honestly. Where the user's chain was read whole a moment ago, with the account or the
// address asked for, the failure is the answer's, in every kind of load: it is neither tried again
// from scratch nor remembered, and the user verified before stands. Once that read is no longer
// recent, one load reads the chains whole again, which heals a fault of the cache if there is one.
TEST_F(UserLoaderTest, AFailurePastChainsReadWholeAMomentAgoIsTheAnswerRefused) {
  enum class Chain { kUser, kAccount, kEmail };
  const auto single = [&](const LoadUserArg& arg) { return TryLoad(arg); };
  const auto batch = [&](const LoadUserArg& arg) {
    return laptop.loader().LoadUserBatch(laptop.Ctx(), {arg}).at(arg.GetUID());
  };
  const struct {
    const char* name;
    Chain chain;
    LoadUserArg arg;
    std::function<UserLoadResult(const LoadUserArg&)> load;
  } loads[] = {
      {"latest", Chain::kUser, LoadUserArg(bob).SetForceLatest(), single},
      {"latest in a batch", Chain::kUser, LoadUserArg(bob).SetForceLatest(), batch},
      {"plain, once stale", Chain::kUser, LoadUserArg(bob).SetFreshness(30s), single},
      {"beside an exclusive load", Chain::kUser,
       LoadUserArg(bob).SetForceLatest().SetAllowNonExclusiveLock(true), single},
      {"the signed-in user", Chain::kUser, LoadUserArg(alice).SetForceLatest(), single},
      {"the account's chain", Chain::kAccount,
       LoadUserArg(bob).SetNeedAccount(true).SetForceLatest(), single},
      {"the account's chain in a batch", Chain::kAccount,
       LoadUserArg(bob).SetNeedAccount(true).SetForceLatest(), batch},
      {"the address's chain", Chain::kEmail, LoadUserArg(bob).SetNeedAllEmails().SetForceLatest(),
       single},
  };
  // A link that continues `chain`, with its body or signature damaged.
  const auto forge = [&](v1::LinkGeneric link) {
    for (auto& signature : *link.mutable_link_signatures()->mutable_signatures())
      signature.mutable_sig()->mutable_sig()->front() ^= 1;
    if (link.link_signatures().signatures().empty()) link.mutable_inner()->back() ^= 1;
    return link;
  };
  for (const auto& [name, chain, arg, load] : loads) {
    SCOPED_TRACE(name);
    const UserID uid = arg.GetUID();
    server.ServeUserHonestly(uid);
    server.Behave("sigchainBatch");
    clock.Advance(49h);
    const UserPtr verified = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
    const int64_t now = ToUnixNanos(clock.UTCnow());
    switch (chain) {
      case Chain::kUser: {
        const v1::LinkGeneric forged = forge(SelfAddedDeviceLink(
            verified->GetStateForCache(), ChainDevice(StrCat("forged ", name))));
        server.TamperWithUser(uid, [forged](v1::SigchainBatchResult& result) {
          auto& links = *result.mutable_response()->mutable_user_chain();
          if (links.empty()) *links.Add() = forged;
        });
        break;
      }
      case Chain::kAccount: {
        const v1::LinkGeneric forged = forge(AccountSettingsLink(verified->AccountChain(), 9, now));
        server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [forged](auto& response) {
          auto& links = *(*response.mutable_account_results())["acme"]
                             .mutable_response()
                             ->mutable_account_chain();
          if (links.empty()) *links.Add() = forged;
        });
        break;
      }
      case Chain::kEmail: {
        const v1::LinkGeneric forged = forge(EmailOwnerLink(
            verified->EmailChains().front(), email_sigchain_maker::Owner(UserID("eve")), now));
        server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [forged, uid](auto& response) {
          auto& links =
              *(*response.mutable_results())[uid.str()].mutable_response()->mutable_email_chain();
          if (links.empty()) *links.Add() = forged;
        });
        break;
      }
    }
    const auto fails_alone = [&] {
      clock.Advance(LoadUserArg::kRecent / 5);
      const size_t before = Fetches();
      const UserLoadResult failed = load(arg);
      EXPECT_EQ(Fetches() - before, 1u);
      ASSERT_TRUE(failed.IsError());
      EXPECT_EQ(failed.GetError().failed_at, 0);
      EXPECT_EQ(failed.GetError().get_error_code(), ErrorCode::kInvalidSigchain);
    };
    fails_alone();
    fails_alone();
    // Not remembered: a load that the cache may answer gets the user verified before.
    EXPECT_EQ(laptop.Load(LoadUserArg(uid).SetStaleOK(true).SetNoNetwork(true))->GetSeqno(),
              verified->GetSeqno());

    clock.Advance(LoadUserArg::kRecent);
    const size_t before = Fetches();
    const UserLoadResult healed = load(arg);
    ASSERT_THAT(healed, Succeeds());
    EXPECT_EQ(healed.GetResult()->GetSeqno(), verified->GetSeqno());
    EXPECT_EQ(Fetches() - before, 2u);
    fails_alone();
  }
  server.ServeUserHonestly(alice);
  server.ServeUserHonestly(bob);
  server.Behave("sigchainBatch");
}

// The same where the account fails on the first page of an answer that the server cuts into
// several: the load ends on it before it asks for the next page.
TEST_F(UserLoaderTest, AnAccountThatFailsOnAnEarlyPageIsTheAnswerRefusedPastAChainReadWhole) {
  const LoadUserArg arg = LoadUserArg(bob).SetNeedAccount(true).SetForceLatest();
  const UserPtr verified = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
  ForgeBobsAccountOnAnEarlyPage(*verified);
  for (int load = 0; load < 2; ++load) {
    const size_t before = Fetches();
    const UserLoadResult failed = TryLoad(arg);
    EXPECT_EQ(Fetches() - before, 1u);
    ASSERT_TRUE(failed.IsError());
    EXPECT_EQ(failed.GetError().get_error_code(), ErrorCode::kInvalidSigchain);
  }
  server.Behave("sigchainBatch");
  EXPECT_EQ(TryLoad(arg).GetResult()->GetSeqno(), bob_chain.state().GetSeqno());
}

// The five minutes within which a failure past a whole read is the answer refused run until the
// failure, not until the load that meets it asked: a server that holds its answer until they are
// over has the load try once more from scratch, as a load that asked after them would.
TEST_F(UserLoaderTest, AFailureHeldPastTheBoundOfAWholeReadIsTriedAgainFromScratch) {
  const LoadUserArg arg = LoadUserArg(bob).SetForceLatest();
  const UserPtr verified = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
  v1::LinkGeneric forged = SelfAddedDeviceLink(verified->GetStateForCache(), ChainDevice("forged"));
  forged.mutable_inner()->back() ^= 1;
  bool held = false;
  server.TamperWithUser(bob, [&, forged](v1::SigchainBatchResult& result) {
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (!links.empty()) return;
    *links.Add() = forged;
    if (!std::exchange(held, true)) clock.Advance(LoadUserArg::kRecent);
  });
  clock.Advance(LoadUserArg::kRecent / 5);
  const size_t before = Fetches();
  const UserLoadResult answer = TryLoad(arg);
  ASSERT_TRUE(held);
  EXPECT_EQ(Fetches() - before, 2u) << "not read again from scratch";
  ASSERT_THAT(answer, Succeeds());
  EXPECT_EQ(answer.GetResult()->GetSeqno(), verified->GetSeqno());
  server.ServeUserHonestly(bob);
}

// So for the account's chain failing on an early page of an answer cut into several, which ends
// the load as its next request is made.
TEST_F(UserLoaderTest, AnAccountsFailureHeldPastTheBoundOfAWholeReadIsTriedAgainFromScratch) {
  const LoadUserArg arg = LoadUserArg(bob).SetNeedAccount(true).SetForceLatest();
  const UserPtr verified = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
  bool held = false;
  ForgeBobsAccountOnAnEarlyPage(*verified, [&] {
    if (!std::exchange(held, true)) clock.Advance(LoadUserArg::kRecent);
  });
  clock.Advance(LoadUserArg::kRecent / 5);
  const UserLoadResult answer = TryLoad(arg);
  ASSERT_TRUE(held);
  ASSERT_TRUE(answer.IsError());
  EXPECT_FALSE(answer.GetError().alike_from_scratch) << "a load from scratch would fare the same";
  server.Behave("sigchainBatch");
}

// So does a refresh of the signed-in user, whose every load opens the seed boxes that the server
// sends beside the chain, and notes the account's escrow administrator in the user's record. Both
// used to copy the whole state, even for seeds already held and a note that the record already
// held: tenfold the devices cost about sevenfold. The tablet adds the devices itself, so that it
// holds every seed.
TEST_F(UserLoaderTest, ARefreshOfTheOwnUserCostsWhatTheAnswerHolds) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  int added = 0;
  const auto allocations_per_refresh = [&](int devices) {
    for (; added < devices; ++added) {
      chain.AddAndApprove(tablet.identity(), ChainDevice(StrCat("device ", added)));
    }
    server.Import(chain);
    EXPECT_EQ(tablet.LoadLatest()->GetSeqno(), chain.state().GetSeqno());
    constexpr int kRefreshes = 5;
    const size_t start = ThreadAllocations();
    for (int i = 0; i < kRefreshes; ++i) tablet.LoadLatest();
    return static_cast<double>(ThreadAllocations() - start) / kRefreshes;
  };
  // Whatever was not copied, the user is the one that a load from scratch makes.
  const auto same_as_from_scratch = [&] {
    EXPECT_EQ(RecordApartFromTimes(*tablet.LoadLatest()),
              RecordApartFromTimes(*tablet.Load(LoadUserArg(carol).SetFromScratch(true))));
  };
  const double few = allocations_per_refresh(30);
  same_as_from_scratch();
  const double many = allocations_per_refresh(300);
  EXPECT_LT(many / few, 1.5) << few << " allocations a refresh beside 30 devices, " << many
                             << " beside 300";
}

// The same holds for the account's chain, which the server may grow as it likes. A user shares the
// account, and a load whose answer brings no links of it notes the time of the check beside it, as
// one that keeps the cached user's account keeps that user's time. Each user used to keep a copy of
// the whole account, and a load made one more, whether it asked for the account or not: tenfold the
// links cost about eightfold. The account's time of the check is the refresh's all the same, for a
// caller and in the record that is stored.
TEST_F(UserLoaderTest, ARefreshCostsWhatTheAnswerHoldsNotWhatTheAccountHolds) {
  const LoadUserArg args[] = {LoadUserArg(bob).SetForceLatest().SetNeedAccount(true),
                              LoadUserArg(bob).SetForceLatest()};
  const auto allocations_per_refresh = [&](int settings) {
    for (int i = 0; i < settings; ++i) server.SetMinManifestVersion("acme", i % 7);
    EXPECT_EQ(laptop.Load(args[0])->AccountSeqno(), server.Seqno(ChainType::ACCOUNT, "acme"));
    std::vector<double> costs;
    for (const LoadUserArg& arg : args) {
      EXPECT_THAT(TryLoad(arg), Succeeds());
      constexpr int kRefreshes = 5;
      const size_t start = ThreadAllocations();
      for (int i = 0; i < kRefreshes; ++i) EXPECT_THAT(TryLoad(arg), Succeeds());
      costs.push_back(static_cast<double>(ThreadAllocations() - start) / kRefreshes);
    }
    return costs;
  };
  const std::vector<double> few = allocations_per_refresh(200);
  const std::vector<double> many = allocations_per_refresh(1800);
  for (size_t i = 0; i < few.size(); ++i) {
    SCOPED_TRACE(args[i].NeedAccount());
    EXPECT_LT(many[i] / few[i], 1.5) << few[i] << " allocations a refresh beside 200 account "
                                     << "links, " << many[i] << " beside 2000";
  }

  const UserPtr before = laptop.Load(args[0]);
  clock.Advance(kStoredCheckMaxLag + 1s);
  const UserPtr checked = laptop.Load(args[0]);
  EXPECT_GT(checked->AccountCachedAt() - before->AccountCachedAt(),
            std::chrono::nanoseconds(kStoredCheckMaxLag).count());
  // A load that does not ask for the account keeps that time.
  clock.Advance(1min);
  EXPECT_EQ(laptop.Load(args[1])->AccountCachedAt(), checked->AccountCachedAt());
  clock.Advance(kLoaderCacheMaxIdle + 1s);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  const UserPtr stored = laptop.Load(LoadUserArg(bob).SetNoNetwork(true));
  EXPECT_EQ(stored->AccountCachedAt(), checked->AccountCachedAt());
  EXPECT_EQ(stored->AccountSeqno(), checked->AccountSeqno());
}

// And for the chain of the user's address, which the server lengthens too: here it gives the
// address to another user and back again and again. A refresh that asks for the address shares its
// chain and notes the time of the check beside it.
TEST_F(UserLoaderTest, ARefreshCostsWhatTheAnswerHoldsNotWhatTheAddressHolds) {
  const LoadUserArg arg = LoadUserArg(bob).SetForceLatest().SetNeedAllEmails();
  int moves = 0;
  const auto allocations_per_refresh = [&](int moved) {
    for (; moves < moved; ++moves) {
      server.SetEmail(alice, "bob@example.com");
      server.SetEmail(bob, "bob@example.com");
    }
    // Each move adds a link that gives the address away and one that gives it back.
    EXPECT_EQ(laptop.Load(arg)->EmailChain()->GetSeqno(), 2u + 4u * moved);
    constexpr int kRefreshes = 5;
    const size_t start = ThreadAllocations();
    for (int i = 0; i < kRefreshes; ++i) EXPECT_THAT(TryLoad(arg), Succeeds());
    return static_cast<double>(ThreadAllocations() - start) / kRefreshes;
  };
  const double few = allocations_per_refresh(100);
  const double many = allocations_per_refresh(1000);
  EXPECT_LT(many / few, 1.5) << few << " allocations a refresh beside 400 links of the address, "
                             << many << " beside 4000";

  // The address's time of the check is the refresh's, for a caller and in the record stored.
  const auto checked_at = [](const User& user) {
    return user.EmailCachedAt(user.EmailChains().at(0));
  };
  const UserPtr before = laptop.Load(arg);
  clock.Advance(kStoredCheckMaxLag + 1s);
  const UserPtr checked = laptop.Load(arg);
  EXPECT_GT(checked_at(*checked) - checked_at(*before),
            std::chrono::nanoseconds(kStoredCheckMaxLag).count());
  clock.Advance(kLoaderCacheMaxIdle + 1s);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  const UserPtr stored = laptop.Load(LoadUserArg(bob).SetNeedAllEmails().SetNoNetwork(true));
  EXPECT_EQ(checked_at(*stored), checked_at(*checked));

  // Both are the user that a load from scratch makes, apart from the marks of former addresses.
  const UserPtr fresh = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
  for (const UserPtr& user : {checked, stored}) {
    EXPECT_EQ(AddressAndChains(*user), AddressAndChains(*fresh));
    EXPECT_EQ(RecordApartFromTimesAndFormerMarks(*user),
              RecordApartFromTimesAndFormerMarks(*fresh));
  }
}

// An answer that sends again a link that the account's chain, or the address's, already holds
// brings nothing either, as one that sends again a link of the user's own chain brings nothing: the
// update steps over it. The server grows either chain as it likes, and here ends every answer for
// it with its root.
TEST_F(UserLoaderTest, LinksOfTheAccountOrTheAddressSentAgainCostWhatTheAnswerHolds) {
  const std::vector<v1::LinkGeneric> roots{
      server.Save()->accounts.at("acme").chain.links.at(0),
      server.Save()->email_chains.at("bob@example.com").links.at(0)};
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&roots](auto& answer) {
    auto& results = *answer.mutable_account_results();
    if (const auto acme = results.find("acme"); acme != results.end()) {
      *acme->second.mutable_response()->add_account_chain() = roots[0];
    }
  });
  server.TamperWithUser(bob, [&roots](v1::SigchainBatchResult& result) {
    if (result.response().has_email_iden()) {
      *result.mutable_response()->add_email_chain() = roots[1];
    }
  });
  const struct {
    std::string chain;
    LoadUserArg arg;
    std::function<void()> lengthen;
  } rows[] = {
      {"account", LoadUserArg(bob).SetForceLatest().SetNeedAccount(true),
       [&] { server.SetMinManifestVersion("acme", 1); }},
      {"address", LoadUserArg(bob).SetForceLatest().SetNeedAllEmails(),
       [&] {
         server.SetEmail(alice, "bob@example.com");
         server.SetEmail(bob, "bob@example.com");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chain);
    int lengthened = 0;
    const auto allocations_per_refresh = [&](int links) {
      for (; lengthened < links; ++lengthened) row.lengthen();
      EXPECT_THAT(TryLoad(row.arg), Succeeds());
      constexpr int kRefreshes = 5;
      const size_t start = ThreadAllocations();
      for (int i = 0; i < kRefreshes; ++i) EXPECT_THAT(TryLoad(row.arg), Succeeds());
      return static_cast<double>(ThreadAllocations() - start) / kRefreshes;
    };
    const double few = allocations_per_refresh(100);
    const double many = allocations_per_refresh(1000);
    EXPECT_LT(many / few, 1.5) << few << " allocations a refresh after 100 changes of the "
                               << row.chain << ", " << many << " after 1000";
  }
}

// So after few moves too, refresh after refresh, and once it is read back from the database. The
// load from scratch runs on another device, so that it writes nothing of the laptop's.
// Every spelling of an address verifies against its normal form, so the server may pad the spelling
// with spaces. What the device keeps of it is written again with every later change of the user and
// sent back in every request for the address's chain: eight MiB of padding once made each later
// load of one new link take half a second, against some 7 ms. It is held to the limit of an
// address, whichever chain spells it.
TEST_F(UserLoaderTest, WhatIsKeptOfAnAddressDoesNotGrowWithHowTheServerPadsItsSpelling) {
  const auto pad_user_chain = [](v1::SigchainBatchResponse& answer, const std::string& pad) {
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      for (v1::EmailDetailsPreimage& email : *link.mutable_preimages()->mutable_email_details()) {
        email.mutable_value()->set_email(email.value().email() + pad);
      }
    }
  };
  const auto pad_address_chain = [](v1::SigchainBatchResponse& answer, const std::string& pad) {
    for (v1::LinkGeneric& link : *answer.mutable_email_chain()) {
      if (!link.preimages().has_email_address()) continue;
      v1::EmailAddress& address =
          *link.mutable_preimages()->mutable_email_address()->mutable_value();
      address.set_email(pad + address.email());
    }
  };
  const LoadUserArg arg = LoadUserArg(bob).SetForceLatest().SetNeedAllEmails();
  for (const auto& pad_answer : {+pad_user_chain, +pad_address_chain}) {
    const auto kept = [&](size_t padding) -> size_t {
      laptop.RestartWithoutDatabase();
      server.TamperWithUser(bob, [&, pad = std::string(padding, ' ')](auto& result) {
        pad_answer(*result.mutable_response(), pad);
      });
      const UserLoadResult loaded = TryLoad(arg);
      if (loaded.IsError()) return 0;
      size_t bytes = loaded.GetResult()->GetStateForCache().Record().ByteSizeLong();
      for (const email_sigchain::State& chain : loaded.GetResult()->EmailChains()) {
        bytes += chain.Record().ByteSizeLong();
      }
      return bytes;
    };
    const size_t within = kept(100);
    ASSERT_GT(within, 0u) << "a spelling within the limit is taken";
    EXPECT_LT(kept(size_t{8} << 20), within + 1024) << "8 MiB of spaces are kept";
  }
}

// A field that this build does not know is left out of what a link's signature and commitments
// cover, so the server may add one of any size to the name of a device that Bob's own device
// committed to. What the device keeps of Bob does not grow with it.
TEST_F(UserLoaderTest, WhatIsKeptOfADeviceNameDoesNotGrowWithFieldsTheServerAddsToIt) {
  const auto kept = [&](size_t padding) -> size_t {
    laptop.RestartWithoutDatabase();
    // Field 100, length-delimited: no build knows it.
    std::string unknown = "\xa2\x06";
    for (size_t left = padding;; left >>= 7) {
      if (left < 0x80) {
        unknown.push_back(static_cast<char>(left));
        break;
      }
      unknown.push_back(static_cast<char>((left & 0x7f) | 0x80));
    }
    unknown.append(padding, 'x');
    server.TamperWithUser(bob, [unknown](v1::SigchainBatchResult& result) {
      for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
        if (!link.preimages().has_device()) continue;
        v1::DeviceName& name = *link.mutable_preimages()->mutable_device()->mutable_value();
        const std::string padded = name.SerializeAsString() + unknown;
        if (!name.ParseFromString(padded)) ADD_FAILURE() << "the padded name does not parse";
      }
    });
    const UserLoadResult loaded = TryLoad(LoadUserArg(bob).SetForceLatest());
    if (loaded.IsError()) return 0;
    return loaded.GetResult()->GetStateForCache().Record().ByteSizeLong();
  };
  const size_t few = kept(16);
  ASSERT_GT(few, 0u) << "the chain with a field unknown here is refused";
  const size_t many = kept(size_t{8} << 20);
  EXPECT_LT(many, few + 1024) << few << " bytes kept of Bob for 16 bytes of padding, " << many
                              << " for 8 MiB";
}

// The same holds inside a link's inner message, which reaches the device as bytes, for the user's
// chain and the account's: the server pads the id of each of Alice's devices, or of her account,
// and the links verify as they did.
TEST_F(UserLoaderTest, WhatIsKeptOfALinksInnerValuesDoesNotGrowWithFieldsTheServerAddsToThem) {
  // `message` with field 100, `size` bytes long, added: no build knows it.
  const auto padded = [](const auto& message, size_t size) {
    std::string unknown = "\xa2\x06";
    for (size_t left = size;; left >>= 7) {
      if (left < 0x80) {
        unknown.push_back(static_cast<char>(left));
        break;
      }
      unknown.push_back(static_cast<char>((left & 0x7f) | 0x80));
    }
    unknown.append(size, 'x');
    auto copy = message;
    if (!copy.ParseFromString(message.SerializeAsString() + unknown)) ADD_FAILURE();
    return copy;
  };
  // Each link of `links` whose inner message is an `Inner`, with `edit` applied to it.
  const auto edit_inner = []<typename Inner>(FetchedLinks& links,
                                             std::initializer_list<LinkType> types,
                                             const std::function<void(Inner&)>& edit) {
    for (v1::LinkGeneric& link : links) {
      if (std::ranges::count(types, sigchain_utils::claimed_type(link.outer())) == 0) continue;
      Inner inner;
      if (!inner.ParseFromString(link.inner())) ADD_FAILURE() << "an inner link does not parse";
      edit(inner);
      link.set_inner(inner.SerializeAsString());
    }
  };
  const std::function<void(v1::GetSigchainBatchResponse&, size_t)> pad_device_ids =
      [=](v1::GetSigchainBatchResponse& answer, size_t size) {
        for (auto& [uid, result] : *answer.mutable_results()) {
          auto& links = *result.mutable_response()->mutable_user_chain();
          edit_inner(links, {LinkType::USER_ROOT}, std::function([&](v1::InnerLinkUserRoot& inner) {
                       *inner.mutable_device_id() = padded(inner.device_id(), size);
                     }));
          edit_inner(links, {LinkType::USER_DEVICE_ADD},
                     std::function([&](v1::InnerLinkDeviceAdd& inner) {
                       *inner.mutable_device_id() = padded(inner.device_id(), size);
                     }));
        }
      };
  const std::function<void(v1::GetSigchainBatchResponse&, size_t)> pad_account_id =
      [=](v1::GetSigchainBatchResponse& answer, size_t size) {
        const auto pad = std::function([&](v1::InnerLinkAccountRoot& inner) {
          *inner.mutable_account_id() = padded(inner.account_id(), size);
        });
        for (auto& [uid, result] : *answer.mutable_results()) {
          edit_inner(*result.mutable_response()->mutable_account_chain(), {LinkType::ACCOUNT_ROOT},
                     pad);
        }
        for (auto& [id, result] : *answer.mutable_account_results()) {
          edit_inner(*result.mutable_response()->mutable_account_chain(), {LinkType::ACCOUNT_ROOT},
                     pad);
        }
      };
  for (const auto* pad_answer : {&pad_device_ids, &pad_account_id}) {
    const auto kept = [&](size_t padding) -> size_t {
      laptop.RestartWithoutDatabase();
      server.Tamper<v1::GetSigchainBatchResponse>(
          "sigchainBatch", [pad = *pad_answer, padding](auto& answer) { pad(answer, padding); });
      const UserLoadResult loaded = TryLoad(LoadUserArg(alice).SetForceLatest());
      if (loaded.IsError()) return 0;
      return loaded.GetResult()->GetStateForCache().Record().ByteSizeLong() +
             loaded.GetResult()->AccountChain().Record().ByteSizeLong();
    };
    const size_t few = kept(16);
    ASSERT_GT(few, 0u) << "the chains with a field unknown here are refused";
    const size_t many = kept(size_t{1} << 20);
    EXPECT_LT(many, few + 1024) << few << " bytes kept of Alice for 16 bytes of padding, " << many
                                << " for 1 MiB";
  }
}

TEST_F(UserLoaderTest, ARefreshAfterTheAddressMovedIsTheUserThatALoadFromScratchMakes) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  const LoadUserArg arg = LoadUserArg(bob).SetForceLatest().SetNeedAllEmails().SetNeedAccount(true);
  EXPECT_GT(laptop.Load(arg)->AccountSeqno(), 0u);
  int moves = 0;
  std::shared_ptr<const User> fresh;
  for (const int moved : {1, 2, 10}) {
    SCOPED_TRACE(moved);
    for (; moves < moved; ++moves) {
      server.SetEmail(alice, "bob@example.com");
      server.SetEmail(bob, "bob@example.com");
    }
    clock.Advance(1s);
    const UserPtr refreshed = laptop.Load(arg);
    fresh = phone.Load(LoadUserArg(arg).SetFromScratch(true));
    EXPECT_EQ(refreshed->EmailChain()->GetSeqno(), 2u + 4u * moved);
    EXPECT_EQ(AddressAndChains(*refreshed), AddressAndChains(*fresh));
    EXPECT_EQ(RecordApartFromTimesAndFormerMarks(*refreshed),
              RecordApartFromTimesAndFormerMarks(*fresh));
  }
  clock.Advance(kLoaderCacheMaxIdle + 1s);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  const UserPtr stored =
      laptop.Load(LoadUserArg(bob).SetNeedAllEmails().SetNeedAccount(true).SetNoNetwork(true));
  EXPECT_EQ(AddressAndChains(*stored), AddressAndChains(*fresh));
  EXPECT_EQ(RecordApartFromTimesAndFormerMarks(*stored),
            RecordApartFromTimesAndFormerMarks(*fresh));
}

// The server may add devices to the signed-in user's chain that bring per-user keys of their own,
// boxed for nobody here. A seed that a load from scratch could not find either is one that the
// server never boxed for this device: a refresh asks the server once, and does not load the whole
// chain again for it.
TEST_F(UserLoaderTest, ASeedThatTheServerNeverBoxedIsNotFetchedFromScratchAgain) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  int added = 0;
  const auto allocations_per_refresh = [&](int devices) {
    for (; added < devices; ++added) {
      chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice(StrCat("server ", added))));
    }
    server.Import(chain);
    EXPECT_EQ(tablet.LoadLatest()->GetSeqno(), chain.state().GetSeqno());
    constexpr int kRefreshes = 5;
    const size_t fetches = server.CallCount("sigchainBatch");
    const size_t start = ThreadAllocations();
    for (int i = 0; i < kRefreshes; ++i) tablet.LoadLatest();
    const double allocations = static_cast<double>(ThreadAllocations() - start) / kRefreshes;
    EXPECT_EQ(server.CallCount("sigchainBatch") - fetches, static_cast<size_t>(kRefreshes));
    return allocations;
  };
  const double few = allocations_per_refresh(30);
  const double many = allocations_per_refresh(300);
  EXPECT_LT(many / few, 1.5) << few << " allocations a refresh beside 30 devices, " << many
                             << " beside 300";
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1));

  // Once the chain grows, a seed that is lacking is looked for from scratch again, once.
  chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("one more")));
  server.Import(chain);
  const size_t before = Fetches();
  EXPECT_EQ(tablet.LoadLatest()->GetSeqno(), chain.state().GetSeqno());
  EXPECT_EQ(Fetches() - before, 2u);
  tablet.LoadLatest();
  EXPECT_EQ(Fetches() - before, 3u);
}

// In lockdown, a device that has added itself is kept out of every key made until a device that
// lockdown admits approves it, and that device hands it the history then. Until then it lacks
// those keys by the rules, not for want of a box: its loads neither read the chain from the root
// for them, nor report them as missing, nor fail for them without network.
TEST_F(UserLoaderTest, ADeviceThatLockdownKeepsOutLacksNoKeyThatItIsNotOwed) {
  const UserID carol = Enroll("carol");
  const ChainDevice desktop("Desktop");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, desktop);
  const ChainDevice backup("ABCD", DeviceType::BACKUP_KEY), phone("Phone");
  chain.AddAndApprove(desktop, backup);
  chain.AddAndApprove(desktop, phone);
  chain.SetLockdown(desktop, true);
  chain.Add(tablet.identity());
  // Another client's revocation, made before the tablet was approved, with a new key that lockdown
  // boxes for the admitted devices alone: this client's makers wait for the review first.
  v1::InnerLinkDeviceRevoke revoke;
  *revoke.mutable_base()->mutable_kid() = desktop.SigningKID();
  *revoke.add_to_revoke() = ToProto(phone.id);
  sigchain_utils::set_puk_adverts(
      revoke.mutable_puk(),
      UserKeyAdvertisements(PUK(chain.state().GetNextPUKGeneration(), /*is_pq=*/false)));
  chain.Append(SignedLink(chain.state(), LinkType::USER_DEVICE_REVOKE, revoke,
                          {{SigType::PREVIOUSLY_VALID, desktop.key}}));
  server.Import(chain);
  const UserPtr first = tablet.LoadLatest();
  ASSERT_EQ(first->GetSeqno(), chain.state().GetSeqno());
  ASSERT_TRUE(first->IsLockdownEnabled());
  ASSERT_FALSE(
      first->IsLockdownApproved(*first->FindDeviceEntryByID(tablet.id(), ShouldAllowRevoked::kNo)));

  // The server grows the chain with a device of its own, which lockdown keeps out too.
  chain.Add(ChainDevice("server's"));
  server.Import(chain);
  const size_t before = Fetches();
  EXPECT_EQ(tablet.LoadLatest()->GetSeqno(), chain.state().GetSeqno());
  EXPECT_EQ(Fetches() - before, 1u) << "the chain was read again from its root";
  EXPECT_EQ(LacksReported(tablet), 0u);
  tablet.Restart();
  EXPECT_THAT(tablet.loader().LoadUserSingle(tablet.Ctx(), LoadUserArg(carol).SetNoNetwork(true)),
              Succeeds());
}

// The same tablet, once a device that lockdown admits approves it, is owed every key of the class
// that it joins, those made before it came too: the server that keeps back the box of one leaves
// it lacking a key that it is owed, which its load reports, as for any device.
TEST_F(UserLoaderTest, ADeviceThatLockdownTookInLacksTheKeyWhoseBoxTheServerKeepsBack) {
  const UserID carol = Enroll("carol");
  const ChainDevice desktop("Desktop");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, desktop);
  chain.RotatePUK(desktop);
  chain.SetLockdown(desktop, true);
  chain.Add(tablet.identity());
  const uint32_t made_before = chain.state().GetNumPUKs();
  server.Import(chain);
  ASSERT_EQ(tablet.LoadLatest()->GetSeqno(), chain.state().GetSeqno());
  ASSERT_EQ(LacksReported(tablet), 0u);

  chain.Approve(desktop);
  server.Import(chain);
  server.TamperWithUser(carol, [made_before](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    for (int i = boxes.size() - 1; i >= 0; --i) {
      if (boxes[i].ad().g().value() == made_before) boxes.DeleteSubrange(i, 1);
    }
  });
  const UserPtr approved = tablet.LoadLatest();
  ASSERT_TRUE(approved->IsLockdownApproved(
      *approved->FindDeviceEntryByID(tablet.id(), ShouldAllowRevoked::kNo)));
  EXPECT_FALSE(approved->HasAccessiblePUKs());
  EXPECT_EQ(LacksReported(tablet), 1u);
}

// The server forks a chain that this device verified, the user's or the account's, and grows the
// fork: a load meets it in the header of the first link past the tail it knows. That is the
// server's answer refused, as a stored tail refuses one, and no failure of Bob's: once the server
// is honest again, plain loads pass at once.
TEST_F(UserLoaderTest, AForkMetInALinksHeaderIsNotRememberedAsTheUsersFailure) {
  const KeyServer::Snapshot start = server.Save();
  // Bob's chain, which the test grows; or Alice's account, whose loads ask for it.
  for (const bool account : {false, true}) {
    SCOPED_TRACE(account);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    const LoadUserArg plain(account ? alice : bob);
    UserChain chain = bob_chain;
    const auto grow = [&](int version) {
      chain.RotatePUK(bob_desktop);
      server.Import(chain);
      server.SetMinManifestVersion("acme", version);
    };
    grow(7);
    laptop.Load(plain);
    grow(8);
    const KeyServer::Snapshot honest = server.Save();

    const ChainType forked = account ? ChainType::ACCOUNT : ChainType::USER;
    const std::string iden = account ? "acme" : bob.str();
    server.Fork(forked, iden, server.Seqno(forked, iden) - 2);
    // Refused where the fork begins, with no load from scratch after it.
    EXPECT_THAT(TryLoad(LoadUserArg(plain).SetForceLatest()),
                FailsWith(ErrorCode::kInvalidSigchain, "unexpected prev"));

    server.Restore(honest);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
    const UserPtr latest = laptop.Load(LoadUserArg(plain).SetForceLatest());
    EXPECT_EQ(latest->GetSeqno(), server.Seqno(latest->GetUserID()));
    if (account) EXPECT_EQ(latest->AccountMinManifestVersion(), 8);
  }
}

// The server starts Bob's address's chain again from a root of its own: a fork that the stored tail
// of the address shows, however the new chain goes on. Or it sends in its place a chain from a root
// that reveals another address. It is refused, not remembered as Bob's failure, and once the server
// is honest again plain loads of Bob and his address pass.
TEST_F(UserLoaderTest, AnAddressStartedAgainFromAnotherRootIsNotRememberedAsTheUsersFailure) {
  const std::string address = "bob@example.com";
  const auto started_again = [&](bool revealed,
                                 const std::vector<email_sigchain_maker::Owner>& owners) {
    return EmailChainStartedAgain(clock, address, revealed, owners);
  };
  const auto of_another = [&](const std::vector<email_sigchain_maker::Owner>& owners) {
    return EmailChainStartedAgain(clock, "mallory@example.com", /*revealed=*/true, owners);
  };
  const struct {
    const char* name;
    FetchedLinks chain;
  } forks[] = {
      {"as long, naming Bob", started_again(true, {bob})},
      {"a link longer, naming Bob", started_again(true, {bob, bob})},
      {"naming nobody", started_again(true, {std::monostate()})},
      {"without revealing the address", started_again(false, {bob})},
      {"of another address, naming Bob", of_another({bob})},
      {"of another address, a link longer, naming Bob", of_another({bob, bob})},
      {"of another address, naming nobody", of_another({std::monostate()})},
  };
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  for (const auto& fork : forks) {
    SCOPED_TRACE(fork.name);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(laptop.Load(plain)->HasEmail(address));

    server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
      *result.mutable_response()->mutable_email_chain() = fork.chain;
    });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    server.ServeUserHonestly(bob);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
    EXPECT_TRUE(laptop.Load(LoadUserArg(plain).SetForceLatest())->HasEmail(address));
  }
}

// While the server serves Bob's address's chain started again, or a chain of another address in
// its place, a load that meets it costs what the answer holds, however long Bob's own chain.
TEST_F(UserLoaderTest, ALoadThatMeetsAnAddressStartedAgainCostsWhatTheAnswerHolds) {
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  for (const char* address : {"bob@example.com", "mallory@example.com"}) {
    SCOPED_TRACE(address);
    const FetchedLinks fork = EmailChainStartedAgain(clock, address, /*revealed=*/true, {bob, bob});
    std::vector<size_t> costs;
    for (const int added : {4, 40}) {
      server.Restore(start);
      server.SetPageSize(4);
      laptop.RestartWithoutDatabase();
      UserChain chain = bob_chain;
      for (int i = 0; i < added; ++i) {
        chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice(StrCat("device ", i))));
      }
      server.Import(chain);
      laptop.Load(plain);
      server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
        *result.mutable_response()->mutable_email_chain() = fork;
      });

      const size_t before = Fetches();
      for (int load = 0; load < 3; ++load) {
        clock.Advance(49h);
        EXPECT_TRUE(TryLoad(plain).IsError());
      }
      costs.push_back(Fetches() - before);
      server.ServeUserHonestly(bob);
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for three loads beside 4 and 40 links";
  }
}

// The server adds to Bob's chain a link of its own that names his address at a link that his
// address's chain has not reached: chains at odds, as it answers them. While it does, a load of
// Bob costs what the answer holds, however long his own chain.
TEST_F(UserLoaderTest, ALoadThatMeetsChainsAtOddsCostsWhatTheAnswerHolds) {
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  std::vector<size_t> costs;
  for (const int added : {4, 40}) {
    server.Restore(start);
    server.SetPageSize(4);
    laptop.RestartWithoutDatabase();
    UserChain chain = bob_chain;
    for (int i = 0; i < added; ++i) {
      chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice(StrCat("device ", i))));
    }
    server.Import(chain);
    ASSERT_TRUE(laptop.Load(plain)->HasEmail("bob@example.com"));
    chain.Append(UserEmailChangeLink(chain.state(), {{"bob@example.com", 7}}, /*time=*/1));
    server.Import(chain);

    const size_t before = Fetches();
    for (int load = 0; load < 3; ++load) {
      clock.Advance(49h);
      EXPECT_THAT(TryLoad(plain),
                  FailsWith(ErrorCode::kGeneric, "email details must match email sigchain seqno"));
    }
    costs.push_back(Fetches() - before);
  }
  EXPECT_EQ(costs[0], costs[1]) << "requests for three loads beside 4 and 40 links";
}

// The server withholds a chain that Bob's names: the chain of the account that it moves him to, or
// his account's membership chain. That is its answer refused, not Bob's failure: while it lasts a
// load of Bob costs what the answer holds, however long his own chain, and once the server sends
// the chain again the next load passes.
TEST_F(UserLoaderTest, AChainThatTheServerWithholdsCostsWhatTheAnswerHolds) {
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  const struct {
    const char* name;
    std::string account;
    std::function<void(v1::GetSigchainBatchResponse&)> withhold;
    const char* refusal;
  } rows[] = {
      {"the account's chain", "globex",
       [](v1::GetSigchainBatchResponse& answer) {
         answer.mutable_account_results()->erase("globex");
       },
       "Account globex not loaded"},
      {"the membership chain", "acme",
       [&](v1::GetSigchainBatchResponse& answer) {
         (*answer.mutable_results())[bob.str()].mutable_response()->clear_membership_chain();
       },
       "Missing membership chain info for account acme"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<size_t> costs;
    for (const int added : {4, 40}) {
      SCOPED_TRACE(added);
      StartWithBobsChainLongerBy(start, added);
      ASSERT_EQ(laptop.Load(plain)->GetAccountID(), "acme");
      server.SetAccount(bob, row.account);
      server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", row.withhold);

      const size_t before = Fetches();
      for (int load = 0; load < 3; ++load) {
        clock.Advance(49h);
        EXPECT_THAT(TryLoad(plain), FailsWith(ErrorCode::kGeneric, row.refusal));
      }
      costs.push_back(Fetches() - before);

      server.Behave("sigchainBatch");
      clock.Advance(1min);
      const UserLoadResult loaded = TryLoad(plain);
      ASSERT_THAT(loaded, Succeeds());
      EXPECT_EQ(loaded.GetResult()->GetAccountID(), row.account);
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for three loads beside 4 and 40 links";
  }
}

// The server refuses, with an error that it may take back, every request for Bob that goes on from
// the cached Bob, and answers a read from his root honestly. As where it forges those answers, a
// load within a recent check of a read of his whole chain (five minutes) is not tried again from
// scratch: the refusal tells nothing of the cached Bob, whom that read verified. Each such load
// costs what its answer holds, however long his chain; a later one reads it whole once more.
TEST_F(UserLoaderTest, ARefusalOfEveryRequestFromTheCachedUserCostsAWholeReadOnlyOnceInAWhile) {
  const KeyServer::Snapshot start = server.Save();
  std::vector<size_t> costs;
  for (const int added : {8, 80}) {
    SCOPED_TRACE(added);
    StartWithBobsChainLongerBy(start, added);
    ASSERT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
    // Every page of a read from the root brings links; an answer to a request from the cached
    // tail has none to bring.
    server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
      if (!result.response().user_chain().empty()) return;
      result.Clear();
      result.mutable_error()->set_code(static_cast<int>(OrvanedErrorCode::kSigchainConflict));
    });
    const size_t before = Fetches();
    for (int load = 0; load < 3; ++load) {
      clock.Advance(1min);
      TryLoad(LoadUserArg(bob).SetForceLatest());
    }
    costs.push_back(Fetches() - before);
    EXPECT_THAT(TryLoad(LoadUserArg(bob).SetNoNetwork(true)), Succeeds());

    clock.Advance(5min);
    const size_t later = Fetches();
    ASSERT_THAT(TryLoad(LoadUserArg(bob).SetForceLatest()), Succeeds());
    EXPECT_GT(Fetches() - later, 1u) << "a load past the recent check reads the chain whole";
    server.ServeUserHonestly(bob);
  }
  EXPECT_EQ(costs[0], costs[1]) << "requests for three loads beside 8 and 80 links";
}

// Bob was last loaded without his account, whose preimage only his chain read from its root
// reveals. The server then withholds his account's membership chain from the loads that ask for
// it. One such read refused, the loads that follow within the bound of a recent check go on from
// the cached Bob, as after a read that found no account: none hands out an account unconfirmed,
// and each costs what the answer holds, however long his chain. After the bound, a load reads it
// whole again and learns what the server sends by then.
TEST_F(UserLoaderTest, AWithheldMembershipChainCostsWhatTheAnswerHoldsAfterAPlainLoad) {
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true);
  std::vector<size_t> costs;
  for (const int added : {4, 40}) {
    SCOPED_TRACE(added);
    StartWithBobsChainLongerBy(start, added);
    ASSERT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
    server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
      result.mutable_response()->clear_membership_chain();
    });
    EXPECT_TRUE(TryLoad(with_account).IsError());
    const size_t before = Fetches();
    for (int load = 0; load < 3; ++load) {
      clock.Advance(1min);
      const UserLoadResult loaded = TryLoad(with_account);
      EXPECT_TRUE(loaded.IsError() || !loaded.GetResult()->KnownAccountID());
    }
    costs.push_back(Fetches() - before);

    server.ServeUserHonestly(bob);
    clock.Advance(5min);
    const UserLoadResult loaded = TryLoad(with_account);
    ASSERT_THAT(loaded, Succeeds());
    EXPECT_EQ(loaded.GetResult()->GetAccountID(), "acme");
  }
  EXPECT_EQ(costs[0], costs[1]) << "requests for three loads beside 4 and 40 links";
}

// Bob revokes his lost phone, and the server answers his chain, which shows it, beside chains that
// it refuses: a link of its own after the revocation names his address at a link that his
// address's chain has not reached, or his address's chain is started again from a root of its
// own. The load is refused, but the revocation that it verified, signed by Bob, is not lost: no
// later load hands out the phone as his.
TEST_F(UserLoaderTest, ARevocationVerifiedBesideChainsAtOddsIsNotLost) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  const FetchedLinks started_again =
      EmailChainStartedAgain(clock, "bob@example.com", /*revealed=*/true, {bob, bob});
  for (const bool fork : {false, true}) {
    SCOPED_TRACE(fork ? "address's chain started again" : "address named at a later link");
    server.Restore(start);
    server.ServeUserHonestly(bob);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(laptop.Load(plain)->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));

    UserChain chain = bob_chain;
    chain.Revoke(bob_desktop, {phone.id});
    if (fork) {
      server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
        *result.mutable_response()->mutable_email_chain() = started_again;
      });
    } else {
      chain.Append(UserEmailChangeLink(chain.state(), {{"bob@example.com", 7}}, /*time=*/1));
    }
    server.Import(chain);
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    for (const LoadUserArg& later : {plain, LoadUserArg(bob)}) {
      const UserLoadResult loaded = TryLoad(later);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as Bob's";
    }
  }
}

// Bob has a phone. His desktop revokes it, and the server sends that beside an answer that this
// device refuses: his address's chain started again from a root of its own (a stored tail refuses
// it), a link of its own after the revocation that names his address at a link that his address's
// chain has not reached (chains that disagree), or a link after the revocation that does not follow
// it (a fork that its header shows). A forced load verifies the revocation and is refused.
class RefusedRevocationTest : public UserLoaderTest {
 protected:
  enum class Beside { kAddressStartedAgain, kChainsAtOdds, kForkAfterIt };
  static constexpr Beside kRefusals[] = {Beside::kAddressStartedAgain, Beside::kChainsAtOdds,
                                         Beside::kForkAfterIt};
  static const char* Name(Beside beside) {
    switch (beside) {
      case Beside::kAddressStartedAgain:
        return "beside his address's chain started again";
      case Beside::kChainsAtOdds:
        return "beside a link naming his address at a link not reached";
      case Beside::kForkAfterIt:
        return "followed by a link that forks";
    }
    return "";
  }

  RefusedRevocationTest() {
    bob_chain.AddAndApprove(bob_desktop, phone);
    server.Import(bob_chain);
    before = server.Save();
  }

  // From a laptop that holds Bob afresh, with the phone.
  void RefuseTheRevocation(Beside beside) {
    server.Restore(before);
    server.ServeUserHonestly(bob);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(laptop.Load(plain)->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
    revoked = bob_chain;
    revoked.Revoke(bob_desktop, {phone.id});
    switch (beside) {
      case Beside::kAddressStartedAgain:
        server.TamperWithUser(bob, [this](v1::SigchainBatchResult& result) {
          *result.mutable_response()->mutable_email_chain() = started_again;
        });
        break;
      case Beside::kChainsAtOdds:
        revoked.Append(UserEmailChangeLink(revoked.state(), {{"bob@example.com", 7}}, /*time=*/1));
        break;
      case Beside::kForkAfterIt:
        revoked.Append(SelfAddedDeviceLink(revoked.state(), ChainDevice("After")));
        server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
          auto& links = *result.mutable_response()->mutable_user_chain();
          if (links.size() > 1) {
            links.rbegin()->mutable_outer()->mutable_prev()->set_hash(std::string(32, 'x'));
          }
        });
        break;
    }
    server.Import(revoked);
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());
  }

  void ExpectNoLoadHandsOutThePhone(const std::vector<LoadUserArg>& loads) {
    for (const LoadUserArg& load : loads) {
      const UserLoadResult loaded = TryLoad(load);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as Bob's";
    }
  }

  const ChainDevice phone{"Phone"};
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  const FetchedLinks started_again =
      EmailChainStartedAgain(clock, "bob@example.com", /*revealed=*/true, {bob, bob});
  KeyServer::Snapshot before;
  // Bob's chain as the last refused answer held it.
  UserChain revoked = bob_chain;
};

// Once Bob's entry has left memory, idle, pushed out by other users or at a restart, the database
// holds Bob as he was before the revocation. Read back from there, he is still not served as
// current.
TEST_F(RefusedRevocationTest, StandsOnceTheUserLeavesMemory) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways_out = {
      {"idle",
       [&] {
         clock.Advance(kLoaderCacheMaxIdle + 1s);
         laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
       }},
      {"pushed out by others",
       [&] {
         BatchLoadUserArgs others;
         for (size_t i = 0; i < kLoaderCacheCapacity; ++i) {
           others.Add(LoadUserArg(UserID(StrCat("other", i))).SetNoNetwork(true));
         }
         laptop.loader().LoadUserBatch(laptop.Ctx(), others);
       }},
      {"restart", [&] { laptop.Restart(); }},
  };
  for (const Beside beside : kRefusals) {
    for (const auto& [way, leave_memory] : ways_out) {
      SCOPED_TRACE(StrCat(Name(beside), ", then ", way));
      RefuseTheRevocation(beside);
      leave_memory();
      ExpectNoLoadHandsOutThePhone({plain, LoadUserArg(bob), LoadUserArg(bob).SetNoNetwork(true)});
    }
  }
}

// The server then serves, honestly otherwise, a chain without the revocation: rolled back to before
// it, or forked there with links of its own (a device that it adds, and revokes). None of them is
// the chain that this device verified. Once it serves Bob's chain as it is, he loads without the
// phone.
TEST_F(RefusedRevocationTest, IsNotUndoneByAChainWithoutIt) {
  for (const Beside beside : kRefusals) {
    for (const int server_links : {0, 1, 2}) {
      SCOPED_TRACE(StrCat(Name(beside), ", then ", server_links,
                          " links of the server's in place of the revocation"));
      RefuseTheRevocation(beside);
      server.Restore(before);
      server.ServeUserHonestly(bob);
      UserChain other = bob_chain;
      const ChainDevice added("Server's");
      if (server_links >= 1) other.Append(SelfAddedDeviceLink(other.state(), added));
      if (server_links >= 2) other.Append(ServerRevokeLink(other.state(), {added.id}, 1));
      server.Import(other);
      ExpectNoLoadHandsOutThePhone({LoadUserArg(plain).SetForceLatest(), plain, LoadUserArg(bob)});
    }
  }
  server.ServeUserHonestly(bob);
  server.Import(revoked);
  const UserPtr loaded = laptop.Load(LoadUserArg(plain).SetForceLatest());
  EXPECT_FALSE(loaded->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
}

// A read of Bob's account's chain takes his own chain from its root too. Where that read verifies
// the revocation and then meets a link that does not follow it, the revocation stands as it does
// beside a refused load of Bob: once the server withholds it, no load hands out the phone.
TEST_F(RefusedRevocationTest, StandsWhenAReadOfTheAccountMeetsAForkAfterIt) {
  server.Restore(before);
  server.ServeUserHonestly(bob);
  laptop.RestartWithoutDatabase();
  ASSERT_TRUE(laptop.Load(plain)->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
  revoked = bob_chain;
  revoked.Revoke(bob_desktop, {phone.id});
  revoked.Append(SelfAddedDeviceLink(revoked.state(), ChainDevice("After")));
  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (links.size() > 1)
      links.rbegin()->mutable_outer()->mutable_prev()->set_hash(std::string(32, 'x'));
  });
  server.Import(revoked);
  EXPECT_ANY_THROW(laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true));

  server.Restore(before);
  server.ServeUserHonestly(bob);
  ExpectNoLoadHandsOutThePhone({LoadUserArg(plain).SetForceLatest(), plain, LoadUserArg(bob)});
}

// A forced load of Bob, one link to a page, verifies the revocation on its first page, and the
// server then fails the rest of his chain: it stalls, answers an error, or sends a link whose
// signature does not verify. Once the server withholds the revocation, no load hands out the phone.
TEST_F(RefusedRevocationTest, StandsWhenTheNextPageFails) {
  const std::pair<const char*, std::function<void(v1::SigchainBatchResult&)>> later_pages[] = {
      {"stalled",
       [](v1::SigchainBatchResult& result) {
         result.Clear();
         result.mutable_response()->set_more(true);
         result.mutable_response()->set_more_count(1);
       }},
      {"an error",
       [](v1::SigchainBatchResult& result) {
         result.Clear();
         result.mutable_error()->set_code(static_cast<int>(OrvanedErrorCode::kSigchainUnavailable));
       }},
      {"a bad signature",
       [](v1::SigchainBatchResult& result) {
         for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
           for (auto& signature : *link.mutable_link_signatures()->mutable_signatures()) {
             signature.mutable_sig()->mutable_sig()->front() ^= 1;
           }
         }
       }},
  };
  for (const auto& [name, later_page] : later_pages) {
    SCOPED_TRACE(name);
    server.Restore(before);
    server.ServeUserHonestly(bob);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(laptop.Load(plain)->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
    UserChain chain = bob_chain;
    chain.Revoke(bob_desktop, {phone.id});
    chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("After")));
    server.Import(chain);
    server.SetPageSize(1);
    int pages = 0;
    server.TamperWithUser(bob, [&pages, &later_page](v1::SigchainBatchResult& result) {
      if (++pages > 1) later_page(result);
    });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());
    ASSERT_GT(pages, 1) << "the revocation came on a page of its own";

    server.Restore(before);
    server.ServeUserHonestly(bob);
    clock.Advance(49h);
    ExpectNoLoadHandsOutThePhone({LoadUserArg(plain).SetForceLatest(), plain, LoadUserArg(bob)});
  }
}

// The signed-in user's desk revokes her phone, and a tablet joins after it. A load of her own
// chain verifies the revocation and then meets the tablet's link with a signature that does not
// verify: a forced load, one link to a page or the two links on one page, a batch load, or a read
// of her account's chain, which takes her chain from its root. After a restart the server serves
// her chain as it stood before the revocation: the phone is not handed out as one of her devices.
TEST_F(UserLoaderTest, AnOwnRevocationStandsWhenTheNextPageFails) {
  enum class Meeting { kLoad, kOnePage, kBatch, kAccountRead };
  const std::pair<Meeting, const char*> meetings[] = {
      {Meeting::kLoad, "a forced load, one link to a page"},
      {Meeting::kOnePage, "a forced load, both links on one page"},
      {Meeting::kBatch, "a batch load, one link to a page"},
      {Meeting::kAccountRead, "a read of her account, one link to a page"},
  };
  int n = 0;
  for (const auto& [meeting, name] : meetings) {
    SCOPED_TRACE(name);
    const UserID own = Enroll(StrCat("own", n++));
    TestDevice self(server, own, {.clock = &clock});
    TestDevice phone(server, own, {.name = "Phone", .clock = &clock});
    TestDevice desk(server, own, {.name = "Desk", .clock = &clock});
    self.Provision();
    phone.Provision();
    desk.Provision();
    self.Review();
    ASSERT_TRUE(self.LoadLatest()->FindDeviceEntryByID(phone.id(), ShouldAllowRevoked::kNo));
    const KeyServer::Snapshot before = server.Save();
    desk.Review({phone.id()});
    const uint64_t revocation = server.ChainState(own).GetSeqno();
    TestDevice tablet(server, own, {.name = "Tablet", .clock = &clock});
    tablet.Provision();

    server.SetPageSize(meeting == Meeting::kOnePage ? 1000 : 1);
    int spoilt = 0;
    server.TamperWithUser(own, [&spoilt, revocation](v1::SigchainBatchResult& result) {
      auto& links = *result.mutable_response()->mutable_user_chain();
      if (links.empty()) return;
      uint64_t position = links[0].outer().seqno().seqno();
      for (v1::LinkGeneric& link : links) {
        if (position++ <= revocation) continue;
        for (auto& signature : *link.mutable_link_signatures()->mutable_signatures()) {
          signature.mutable_sig()->mutable_sig()->front() ^= 1;
        }
        ++spoilt;
      }
    });
    const LoadUserArg latest = LoadUserArg(own).SetForceLatest();
    switch (meeting) {
      case Meeting::kLoad:
      case Meeting::kOnePage:
        EXPECT_TRUE(self.loader().LoadUserSingle(self.Ctx(), latest).IsError());
        break;
      case Meeting::kBatch: {
        const UserLoadResults results = self.loader().LoadUserBatch(self.Ctx(), {latest});
        ASSERT_TRUE(results.contains(own));
        EXPECT_TRUE(results.at(own).IsError());
        break;
      }
      case Meeting::kAccountRead:
        EXPECT_ANY_THROW(self.loader().LoadAccountChain(self.Ctx(), "acme", own, true));
        break;
    }
    ASSERT_GT(spoilt, 0) << "the tablet's link was sent";

    self.Restart();
    server.Restore(before);
    server.ServeUserHonestly(own);
    server.SetPageSize(1000);
    clock.Advance(49h);
    for (const LoadUserArg& load : {latest, LoadUserArg(own)}) {
      const UserLoadResult loaded = self.loader().LoadUserSingle(self.Ctx(), load);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id(), ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as hers";
    }
  }
}

// As above, but the laptop then forgets the entry it held for Bob (the library starts again, or
// the entry leaves memory for being idle), or the server answers the next loads with his chain as
// it stood before the revocation. The revocation that the refused load verified, signed by Bob,
// is not lost: no later load, with or without network, hands out the phone as his.
TEST_F(UserLoaderTest, ARevocationVerifiedBesideChainsAtOddsIsNotLostLater) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const KeyServer::Snapshot start = server.Save();
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  const struct {
    std::string how;
    std::function<void()> forget;
  } ways[] = {
      {"a restart", [&] { laptop.Restart(); }},
      {"the entry left idle",
       [&] {
         clock.Advance(kLoaderCacheMaxIdle + 1s);
         laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
       }},
      {"the revocation withheld", [&] { server.Restore(start); }},
  };
  for (const auto& [how, forget] : ways) {
    SCOPED_TRACE(how);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    ASSERT_TRUE(laptop.Load(plain)->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));

    UserChain chain = bob_chain;
    chain.Revoke(bob_desktop, {phone.id});
    chain.Append(UserEmailChangeLink(chain.state(), {{"bob@example.com", 7}}, /*time=*/1));
    server.Import(chain);
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    forget();
    for (const LoadUserArg& later : {plain, LoadUserArg(bob), LoadUserArg(bob).SetStaleOK(true),
                                     LoadUserArg(bob).SetNoNetwork(true)}) {
      const UserLoadResult loaded = TryLoad(later);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as Bob's; without network: " << later.NoNetwork();
    }
  }
}

// Bob's desktop revokes his phone, and the laptop verifies the revocation while another process
// holds the database for a write: the tail of Bob's chain cannot be written then, nor can Bob. Once
// the database is free, the server answers with his chain as it stood before the revocation. The
// revocation that this device verified is not lost for want of a write: no load hands out the
// phone as Bob's.
TEST_F(UserLoaderTest, ARevocationVerifiedWhileTheDatabaseWasHeldIsNotLost) {
  const ChainDevice phone("Phone");
  const KeyServer::Snapshot before = RevokeWhileTheDatabaseIsHeld(phone);
  if (HasFatalFailure()) return;

  server.Restore(before);
  for (const LoadUserArg& later :
       {LoadUserArg(bob).SetForceLatest(), LoadUserArg(bob), LoadUserArg(bob).SetNoNetwork(true)}) {
    const UserLoadResult loaded = TryLoad(later);
    EXPECT_TRUE(loaded.IsError() ||
                !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
        << "the revoked phone is handed out as Bob's; force latest: "
        << (later.Freshness() == std::chrono::milliseconds::zero());
  }
}

// As above, but Bob's entry leaves memory for being idle while the tail is still unwritten, and the
// laptop reads him back from the database, which holds him from before the revocation. No load,
// with or without network, hands out the phone; the next check writes the tail, which then holds
// after a restart too.
TEST_F(UserLoaderTest, ARevocationVerifiedWhileTheDatabaseWasHeldOutlivesBobsEntry) {
  const ChainDevice phone("Phone");
  const KeyServer::Snapshot before = RevokeWhileTheDatabaseIsHeld(phone);
  if (HasFatalFailure()) return;

  server.Restore(before);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "the entry left idle");
    if (restart) {
      laptop.Restart();
    } else {
      clock.Advance(kLoaderCacheMaxIdle + 1s);
      laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
    }
    for (const LoadUserArg& later :
         {LoadUserArg(bob).SetNoNetwork(true), LoadUserArg(bob).SetStaleOK(true), LoadUserArg(bob),
          LoadUserArg(bob).SetForceLatest()}) {
      const UserLoadResult loaded = TryLoad(later);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as Bob's; without network: " << later.NoNetwork();
    }
  }
}

// As above, but the other process holds the database for an exclusive write, so that the laptop
// cannot even read the tail that it would check the revocation against. The server answers with
// Bob's chain as it stood before: no load hands out the phone, while Bob is in memory nor once his
// entry has been idle. Once the server shows the revocation again, plain loads pass.
TEST_F(UserLoaderTest, ARevocationVerifiedWhileTheDatabaseCouldNotBeReadIsNotLost) {
  const ChainDevice phone("Phone");
  const KeyServer::Snapshot before = RevokeWhileTheDatabaseIsHeld(phone, "BEGIN EXCLUSIVE");
  if (HasFatalFailure()) return;
  const KeyServer::Snapshot revoked = server.Save();

  server.Restore(before);
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "the entry left idle" : "in memory");
    if (idle) {
      clock.Advance(kLoaderCacheMaxIdle + 1s);
      laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
    }
    for (const LoadUserArg& later : {LoadUserArg(bob).SetNoNetwork(true), LoadUserArg(bob),
                                     LoadUserArg(bob).SetForceLatest()}) {
      const UserLoadResult loaded = TryLoad(later);
      EXPECT_TRUE(loaded.IsError() ||
                  !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as Bob's; without network: " << later.NoNetwork();
    }
  }
  server.Restore(revoked);
  const UserLoadResult plain = TryLoad(LoadUserArg(bob));
  ASSERT_THAT(plain, Succeeds());
  EXPECT_FALSE(plain.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
}

// The same for the account's chain: a change of it that the laptop verified while another process
// held the database, and could not record, is not undone by the server rolling the account back;
// nor where that process held it for an exclusive write, so that not even the account's tail could
// be read, in memory or once Bob's entry has been idle.
TEST_F(UserLoaderTest, AnAccountChangeVerifiedWhileTheDatabaseWasHeldIsNotUndone) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  const KeyServer::Snapshot start = server.Save();
  for (const char* begin : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE"}) {
    SCOPED_TRACE(begin);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    const uint64_t before =
        laptop.Load(LoadUserArg(plain).SetForceLatest())->AccountChain().GetSeqno();
    server.SetMinManifestVersion("acme", 7);
    {
      db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
      db::Exec(other, begin);
      const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
      ASSERT_THAT(TryLoad(LoadUserArg(plain).SetForceLatest()), FailsWith(ErrorCode::kDatabase));
      db::Exec(other, "ROLLBACK");
    }

    server.RollBack(ChainType::ACCOUNT, "acme", before);
    for (const bool idle : {false, true}) {
      SCOPED_TRACE(idle ? "the entry left idle" : "in memory");
      if (idle) {
        clock.Advance(kLoaderCacheMaxIdle + 1s);
        laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
      }
      for (const LoadUserArg& later :
           {LoadUserArg(plain).SetNoNetwork(true), plain, LoadUserArg(plain).SetForceLatest()}) {
        const UserLoadResult loaded = TryLoad(later);
        EXPECT_TRUE(loaded.IsError() || loaded.GetResult()->AccountChain().GetSeqno() > before)
            << "the account's change is undone; without network: " << later.NoNetwork();
      }
    }
  }
}

// The same beside a refused fork of Bob's account: his answer brings the revocation of his phone,
// and the account's chain forked before a change that a load of Alice verified. Once the server
// answers honestly for the account, but withholds the revocation, no load hands out the phone.
TEST_F(UserLoaderTest, ARevocationVerifiedBesideARefusedAccountForkIsNotLostLater) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true);
  ASSERT_TRUE(laptop.Load(LoadUserArg(with_account).SetForceLatest())
                  ->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 7);
  laptop.Load(LoadUserArg(alice).SetNeedAccount(true).SetForceLatest());
  const KeyServer::Snapshot before_revocation = server.Save();

  UserChain chain = bob_chain;
  chain.Revoke(bob_desktop, {phone.id});
  server.Import(chain);
  server.Fork(ChainType::ACCOUNT, "acme", known);
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(TryLoad(LoadUserArg(with_account).SetForceLatest()),
              FailsWith(ErrorCode::kInvalidSigchain, "unexpected prev"));

  server.Restore(before_revocation);
  for (const LoadUserArg& later :
       {with_account, LoadUserArg(bob), LoadUserArg(bob).SetStaleOK(true),
        LoadUserArg(bob).SetNoNetwork(true)}) {
    const UserLoadResult loaded = TryLoad(later);
    EXPECT_TRUE(loaded.IsError() ||
                !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
        << "the revoked phone is handed out as Bob's; without network: " << later.NoNetwork();
  }
}

// A load that reads Bob's chain from its root, to learn his account, meets the server's own fork
// of his chain beside a fork of his account that is refused first. What that load read of his
// chain was never held to his stored tail: it marks nothing that the cached Bob lacks. Once the
// server is honest again, Bob is loaded once and then served from the cache, without network too.
TEST_F(UserLoaderTest, AForkOfTheUsersChainBesideARefusedAccountForkLeavesNothingBehind) {
  RotateBobsKey();
  RotateBobsKey();
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true);
  laptop.Load(LoadUserArg(bob));
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 7);
  laptop.Load(LoadUserArg(alice).SetNeedAccount(true).SetForceLatest());
  const KeyServer::Snapshot honest = server.Save();
  server.Fork(ChainType::ACCOUNT, "acme", known);
  server.SetMinManifestVersion("acme", 1);
  server.Fork(ChainType::USER, bob.str(), 1);
  EXPECT_THAT(TryLoad(with_account), FailsWith(ErrorCode::kInvalidSigchain, "unexpected prev"));

  server.Restore(honest);
  ASSERT_THAT(TryLoad(with_account), Succeeds());
  EXPECT_EQ(CostOf(with_account), 0u);
  EXPECT_EQ(CostOf(LoadUserArg(bob)), 0u);
  EXPECT_THAT(TryLoad(LoadUserArg(bob).SetNoNetwork(true)), Succeeds());
}

// The server hides Bob's address in his own chain, and sends his address's chain that names him:
// chains that disagree, as the server answered them. That is its answer refused, not Bob's
// failure: once the server is honest again, plain loads pass at once.
TEST_F(UserLoaderTest, AnAddressHiddenFromTheUsersChainIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  ASSERT_TRUE(laptop.Load(plain)->HasEmail("bob@example.com"));
  laptop.RestartWithoutDatabase();
  server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_email_details();
    }
  });
  EXPECT_TRUE(TryLoad(plain).IsError());

  server.ServeUserHonestly(bob);
  for (const auto later : {1min, 9min, 50min}) {
    clock.Advance(later);
    EXPECT_THAT(TryLoad(plain), Succeeds());
  }
}

// The same for the user's own chain, which a load from scratch takes from its root: Bob's chain
// started again from a root of the server's, claiming his address by a link that his address's
// chain does not name, is a fork that his stored tail shows.
TEST_F(UserLoaderTest, AUserStartedAgainFromAnotherRootIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAllEmails();
  ASSERT_TRUE(laptop.Load(plain)->HasEmail("bob@example.com"));
  UserChain forged(bob.str());
  forged.Root(ChainDevice("Forged"), {NormalEmailDetails("bob@example.com", 1)});
  server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
    *result.mutable_response()->mutable_user_chain() = forged.links();
  });
  EXPECT_THAT(TryLoad(LoadUserArg(plain).SetFromScratch(true)),
              FailsWith(ErrorCode::kGeneric, "Stored tail"));

  server.ServeUserHonestly(bob);
  for (const auto later : {1min, 9min, 50min}) {
    clock.Advance(later);
    EXPECT_THAT(TryLoad(plain), Succeeds());
  }
}

// The same for the account: its chain started again from a root of the server's, in this cloud or
// in another, is a fork that the account's stored tail shows.
TEST_F(UserLoaderTest, AnAccountStartedAgainFromAnotherRootIsNotRememberedAsTheUsersFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  for (const uint32_t cloud : {kCommercialCloudId, kGovernmentCloudId}) {
    SCOPED_TRACE(cloud);
    laptop.RestartWithoutDatabase();
    ASSERT_EQ(laptop.Load(plain)->AccountChain().GetChainIden(), "acme");

    FetchedLinks fork;
    *fork.Add() = AccountRootLink("acme", cloud, ToUnixNanos(clock.UTCnow()));
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
      *(*response.mutable_account_results())["acme"].mutable_response()->mutable_account_chain() =
          fork;
    });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    server.Behave("sigchainBatch");
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
  }
}

// Bob has left his account. The server sends with his chain a membership link of the account he
// was in, naming that account for him or not: his chain and the membership are at odds, which is
// the server's answer refused, not remembered as his failure. Once the server is honest again,
// plain loads of him pass.
TEST_F(UserLoaderTest, AMembershipOfAUserInNoAccountIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  FetchedLinks membership;
  server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
    if (!result.response().membership_chain().empty()) {
      membership = result.response().membership_chain();
    }
  });
  laptop.Load(LoadUserArg(plain).SetForceLatest());
  ASSERT_FALSE(membership.empty());
  server.ServeUserHonestly(bob);
  server.SetAccount(bob, "");
  ASSERT_EQ(laptop.Load(LoadUserArg(plain).SetForceLatest())->AccountSeqno(), 0u);

  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "the account named" : "no account named");
    server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
      *result.mutable_response()->mutable_membership_chain() = membership;
      if (named) result.mutable_response()->mutable_account_iden()->set_id("acme");
    });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    server.ServeUserHonestly(bob);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
  }
}

// The same for Bob in his account, read from his root: the server hides which account his links
// name and does not name one, but sends his membership link.
TEST_F(UserLoaderTest, AMembershipOfAUserWhoseAccountIsHiddenIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  laptop.RestartWithoutDatabase();
  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    v1::SigchainBatchResponse& answer = *result.mutable_response();
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      link.mutable_preimages()->clear_account_member();
    }
    answer.clear_account_iden();
  });
  EXPECT_TRUE(TryLoad(plain).IsError());

  server.ServeUserHonestly(bob);
  for (const auto later : {1min, 9min, 50min}) {
    clock.Advance(later);
    EXPECT_THAT(TryLoad(plain), Succeeds());
  }
}

// The server sends Bob's chain with the membership link that added Alice to their account, or
// with no link of the account's membership chain that adds anyone: neither bears out the
// membership that his chain claims. That is the server's answer refused, not remembered as his
// failure.
TEST_F(UserLoaderTest, AMembershipLinkThatDoesNotAddTheUserIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  FetchedLinks alices;
  server.TamperWithUser(alice, [&](v1::SigchainBatchResult& result) {
    if (!result.response().membership_chain().empty()) {
      alices = result.response().membership_chain();
    }
  });
  laptop.Load(LoadUserArg(alice).SetNeedAccount(true).SetForceLatest());
  ASSERT_FALSE(alices.empty());
  server.ServeUserHonestly(alice);
  ASSERT_EQ(laptop.Load(plain)->AccountChain().GetChainIden(), "acme");

  struct Lie {
    const char* name;
    std::function<void(FetchedLinks&)> edit;
  };
  const std::vector<Lie> lies = {
      {"Alice's link", [&](FetchedLinks& links) { links = alices; }},
      {"a link without the preimages",
       [](FetchedLinks& links) {
         for (v1::LinkGeneric& link : links) link.clear_preimages();
       }},
      // The link's signature is not checked here, so neither of these tells more of Bob than the
      // two above: each is an answer that the server alone made.
      {"a preimage of Bob's that no commitment of the link matches",
       [&](FetchedLinks& links) {
         for (v1::LinkGeneric& link : links) {
           for (auto& added : *link.mutable_preimages()->mutable_added_users()) {
             if (added.value().user_id().uid() != bob.str()) continue;
             added.mutable_entropy()->mutable_value()->front() ^= 1;
           }
         }
       }},
      {"a link whose body is not the hash of its inner link",
       [](FetchedLinks& links) {
         for (v1::LinkGeneric& link : links) {
           link.mutable_outer()->mutable_body()->mutable_value()->front() ^= 1;
         }
       }},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.name);
    server.TamperWithUser(bob, [&](v1::SigchainBatchResult& result) {
      if (!result.response().membership_chain().empty()) {
        lie.edit(*result.mutable_response()->mutable_membership_chain());
      }
    });
    EXPECT_TRUE(TryLoad(LoadUserArg(plain).SetForceLatest()).IsError());

    server.ServeUserHonestly(bob);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
  }
}
// To a device that holds no chain of Bob's account, the server sends another account's chain in
// its place. That chain and Bob's are at odds: the server's answer refused, not remembered as his
// failure, for a single load and in a batch beside Alice's.
TEST_F(UserLoaderTest, AnotherAccountsChainSentForTheUsersIsNotRememberedAsTheirFailure) {
  const LoadUserArg plain = LoadUserArg(bob).SetNeedAccount(true);
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "in a batch" : "alone");
    laptop.RestartWithoutDatabase();
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [](auto& answer) {
      if (!answer.account_results().contains("acme")) return;
      auto& chain =
          *(*answer.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
      chain.Clear();
      *chain.Add() = AccountRootLink("globex", kCommercialCloudId, 1);
    });
    if (batch) {
      const UserLoadResults answers = laptop.loader().LoadUserBatch(
          laptop.Ctx(), {plain, LoadUserArg(alice).SetNeedAccount(true)});
      EXPECT_TRUE(answers.at(bob).IsError());
    } else {
      EXPECT_THAT(TryLoad(plain), FailsWith(ErrorCode::kGeneric, "is the chain of account globex"));
    }

    server.Behave("sigchainBatch");
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(plain), Succeeds());
    }
  }
}

// The server withholds the link that follows the cached tail and sends the ones after it: they do
// not follow the tail verified before either. That answer is refused, not remembered as the
// user's failure, and once the server is honest again plain loads of the user pass.
TEST_F(UserLoaderTest, ALinkWithheldAfterTheTailIsNotRememberedAsTheUsersFailure) {
  laptop.Load(LoadUserArg(bob));
  const uint64_t tail = bob_chain.state().GetSeqno();
  RotateBobsKey();
  RotateBobsKey();
  server.TamperWithUser(bob, [tail](v1::SigchainBatchResult& result) {
    auto& links = *result.mutable_response()->mutable_user_chain();
    for (int i = 0; i < links.size(); ++i) {
      if (links[i].outer().seqno().seqno() == tail + 1) {
        links.DeleteSubrange(i, 1);
        return;
      }
    }
  });
  EXPECT_TRUE(TryLoad(LoadUserArg(bob).SetForceLatest()).IsError());

  server.ServeUserHonestly(bob);
  for (const auto later : {1min, 9min, 50min}) {
    clock.Advance(later);
    EXPECT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
  }
}

// While the server serves a fork of a chain that this device verified, a load that meets it is
// refused. A load from scratch would be refused as well, by the tail recorded, and only after the
// server had sent the whole chain: the refused load costs what the answer holds, however long the
// chain.
TEST_F(UserLoaderTest, ALoadThatMeetsAForkCostsWhatTheAnswerHoldsNotWhatTheChainHolds) {
  const KeyServer::Snapshot start = server.Save();
  std::vector<size_t> costs;
  for (const int added : {4, 40}) {
    server.Restore(start);
    server.SetPageSize(4);
    laptop.RestartWithoutDatabase();
    UserChain chain = bob_chain;
    for (int i = 0; i < added; ++i) {
      chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice(StrCat("device ", i))));
    }
    server.Import(chain);
    laptop.Load(LoadUserArg(bob));
    chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("one more")));
    server.Import(chain);
    server.Fork(ChainType::USER, bob.str(), server.Seqno(bob) - 2);

    const size_t before = Fetches();
    for (int load = 0; load < 3; ++load) {
      clock.Advance(49h);
      EXPECT_THAT(TryLoad(LoadUserArg(bob)),
                  FailsWith(ErrorCode::kInvalidSigchain, "unexpected prev"));
    }
    costs.push_back(Fetches() - before);
  }
  EXPECT_THAT(costs, ElementsAre(3, 3));
}

// The account names as its escrow administrator a user who has no chain yet: one who has not set up
// a device, or whom the server says it does not know. Such an administrator has no device that
// could hold a key in escrow, as one whose devices are all revoked has none: the signed-in user
// loads without an administrator, now and later, and is not held to one who cannot be shown.
TEST_F(UserLoaderTest, AnEscrowAdministratorWithoutAChainLeavesTheSignedInUserWithoutOne) {
  laptop.Load(LoadUserArg(alice).SetForceLatest());
  server.SetEscrowAdmin("acme", Enroll("carol"));
  for (const auto later : {0min, 10min, 120min}) {
    SCOPED_TRACE(later.count());
    clock.Advance(later);
    const UserLoadResult loaded =
        TryLoad(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
    ASSERT_THAT(loaded, Succeeds());
    EXPECT_FALSE(loaded.GetResult()->GetStateForCache().Record().ea().has_escrow_admin());
  }
}

// Bob administers escrow for Alice's account, and this device has verified his chain. The server
// then says that he has no chain: that is his chain taken back, which the tail recorded refuses,
// and not an account without an administrator. Alice's load fails.
TEST_F(UserLoaderTest, AnEscrowAdministratorWhoseChainWasSeenIsNotTakenForNoneWhenItVanishes) {
  server.SetEscrowAdmin("acme", bob);
  const LoadUserArg latest = LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true);
  laptop.Load(latest);
  server.FailUser(bob, OrvanedErrorCode::kUserHasNoSigchain);
  for (const auto later : {0min, 10min, 120min}) {
    SCOPED_TRACE(later.count());
    clock.Advance(later);
    EXPECT_TRUE(TryLoad(latest).IsError());
  }
}

// The same when it was another process on this database that verified Bob's chain: the tail it
// recorded refuses the answer here too, before this process has ever loaded him.
TEST_F(UserLoaderTest, AnEscrowAdministratorSeenByAnotherProcessIsNotTakenForNoneWhenItVanishes) {
  server.SetEscrowAdmin("acme", bob);
  RecordAsAnotherProcess(server.ChainState(bob));
  server.FailUser(bob, OrvanedErrorCode::kUserHasNoSigchain);
  const LoadUserArg latest = LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true);
  for (const auto later : {0min, 10min}) {
    SCOPED_TRACE(later.count());
    clock.Advance(later);
    EXPECT_TRUE(TryLoad(latest).IsError()) << "Bob's chain taken back on the server's word";
  }
}

// The error that a load throws for a user who has no chain is the one its answer holds: it names
// the user once, whether the load asked the server or the failure was remembered.
TEST_F(UserLoaderTest, TheErrorThrownForAUserWithoutAChainNamesTheUserOnce) {
  const UserID carol = Enroll("carol");
  for (const char* load : {"asking", "remembered"}) {
    SCOPED_TRACE(load);
    try {
      laptop.loader().LoadUser(laptop.Ctx(), LoadUserArg(carol));
      ADD_FAILURE() << "loaded a user without a chain";
    } catch (const UserHasNoSigchain& none) {
      EXPECT_EQ(none.get_error_msg(), "user has no sigchain, uid: carol");
    }
  }
}

// Bob administers escrow for Alice's account, and loading Alice loads him. The server forks his
// chain from before a tail that this device recorded, which is refused, or pages it without end.
// Neither is remembered as Alice's failure: once the server is honest again, plain loads of her
// pass.
TEST_F(UserLoaderTest,
       AFailedLoadOfTheEscrowAdministratorIsNotRememberedAsTheSignedInUsersFailure) {
  server.SetEscrowAdmin("acme", bob);
  laptop.Load(LoadUserArg(alice).SetForceLatest());
  const uint64_t known = bob_chain.state().GetSeqno();
  RotateBobsKey();
  laptop.Load(LoadUserArg(bob).SetForceLatest());
  RotateBobsKey();
  const KeyServer::Snapshot honest = server.Save();

  const struct {
    std::function<void()> fail;
    const char* error;
  } failures[] = {
      {[&] { server.Fork(ChainType::USER, bob.str(), known); }, "unexpected prev"},
      {[&] { server.StallUser(bob); }, "stuck in loop"},
  };
  for (const auto& [fail, error] : failures) {
    SCOPED_TRACE(error);
    fail();
    const UserLoadResult failed =
        TryLoad(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
    ASSERT_TRUE(failed.IsError());
    EXPECT_THAT(failed.GetError().get_error_msg(), ::testing::HasSubstr(error));

    server.Restore(honest);
    server.ServeUserHonestly(bob);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      EXPECT_THAT(TryLoad(LoadUserArg(alice)), Succeeds());
    }
  }
}

// Bob administers escrow for Alice's account, and the server pages him without end. Alice's load
// fails on that; a load of Alice from scratch would fail on him all the same, whatever her own
// chain holds. Her failed load costs the same however long her chain.
TEST_F(UserLoaderTest, AFailedLoadOfTheEscrowAdministratorCostsTheSameHoweverLongTheUsersChain) {
  const KeyServer::Snapshot start = server.Save();
  std::vector<size_t> costs;
  for (const int rotations : {3, 30}) {
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    server.SetPageSize(4);
    for (int i = 0; i < rotations; ++i) laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
    server.SetEscrowAdmin("acme", bob);
    laptop.Review();
    const LoadUserArg latest = LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true);
    laptop.Load(latest);

    server.StallUser(bob);
    const size_t before = Fetches();
    EXPECT_THAT(TryLoad(latest), FailsWith(ErrorCode::kGeneric, "stuck in loop"));
    costs.push_back(Fetches() - before);
    server.ServeUserHonestly(bob);
  }
  EXPECT_EQ(costs[0], costs[1]) << "requests for a failed load beside 3 keys, and beside 30";
}

// The server has put devices of its own on Bob's chain, each revoked at once, and now promises more
// of his chain for ever. Loading him from scratch would stall all the same: a failed load of Bob,
// and one of Alice when Bob administers escrow for her account, costs the same however many links
// the server made.
TEST_F(UserLoaderTest, ALoadPagedWithoutEndCostsTheSameHoweverManyLinksTheServerMade) {
  const KeyServer::Snapshot start = server.Save();
  for (const bool administrator : {false, true}) {
    SCOPED_TRACE(administrator ? "Alice, whom Bob administers" : "Bob himself");
    std::vector<size_t> costs;
    for (const int devices : {3, 30}) {
      server.Restore(start);
      laptop.RestartWithoutDatabase();
      server.SetPageSize(4);
      UserChain chain = bob_chain;
      for (int i = 0; i < devices; ++i) {
        const ChainDevice added(StrCat("server ", i));
        chain.Add(added);
        chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
      }
      server.Import(chain);
      LoadUserArg latest = LoadUserArg(bob).SetForceLatest();
      if (administrator) {
        server.SetEscrowAdmin("acme", bob);
        laptop.Review();
        latest = LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true);
      }
      laptop.Load(latest);

      server.TamperWithUser(
          bob, [](v1::SigchainBatchResult& result) { result.mutable_response()->set_more(true); });
      const size_t before = Fetches();
      EXPECT_THAT(TryLoad(latest), FailsWith(ErrorCode::kGeneric, "stuck in loop"));
      costs.push_back(Fetches() - before);
      server.ServeUserHonestly(bob);
    }
    EXPECT_EQ(costs[0], costs[1]) << "requests for a failed load beside 7 links, and beside 61";
  }
}

// Bob administers escrow for Alice's account. Her phone rotates her key, or her account raises its
// minimum manifest version; the laptop's load of her verifies that and records the tail, and then
// fails, the server paging Bob without end. Plain loads go on to show Alice as that load verified
// her, not as she was before: from memory, and after a restart that followed the failure at once.
TEST_F(UserLoaderTest, WhatALoadVerifiedBeforeTheAdministratorFailedStands) {
  server.SetEscrowAdmin("acme", bob);
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  const UserPtr first = laptop.Load(LoadUserArg(alice).SetForceLatest());
  int64_t generation = first->GetCurrentPUKGeneration();
  int64_t version = first->AccountMinManifestVersion();
  const struct {
    std::string change;
    // Makes the change, and returns what it makes `shown` show.
    std::function<int64_t()> make;
    std::function<int64_t(const User&)> shown;
  } changes[] = {
      {"a key rotation",
       [&] {
         EXPECT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
         return ++generation;
       },
       [](const User& user) { return user.GetCurrentPUKGeneration(); }},
      {"an account change",
       [&] {
         server.SetMinManifestVersion("acme", ++version);
         return version;
       },
       [](const User& user) { return user.AccountMinManifestVersion(); }},
  };
  for (const auto& [change, make, shown] : changes) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(StrCat(change, restart ? ", then a restart" : ""));
      const int64_t expected = make();
      server.StallUser(bob);
      EXPECT_TRUE(
          TryLoad(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true)).IsError());
      server.ServeUserHonestly(bob);
      if (restart) laptop.Restart();
      EXPECT_EQ(shown(*laptop.Load(LoadUserArg(alice))), expected);
    }
  }
}

// Reading Bob's account past the cache verifies his chains and records their tails, after his key
// rotated or his account raised its minimum manifest version: the cached Bob, who lacks that tail,
// is fetched again.
TEST_F(UserLoaderTest, AUserBehindTheTailThatReadingTheirAccountRecordedIsFetchedAgain) {
  const KeyServer::Snapshot start = server.Save();
  const UserChain initial = bob_chain;
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true);
  const struct {
    std::string change;
    std::function<void()> make;
    std::function<int64_t(const User&)> shown;
  } changes[] = {
      {"a key rotation", [&] { RotateBobsKey(); },
       [](const User& user) { return user.GetCurrentPUKGeneration(); }},
      {"an account change", [&] { server.SetMinManifestVersion("acme", 7); },
       [](const User& user) { return user.AccountMinManifestVersion(); }},
  };
  for (const auto& [change, make, shown] : changes) {
    SCOPED_TRACE(change);
    server.Restore(start);
    bob_chain = initial;
    laptop.RestartWithoutDatabase();
    const int64_t before = shown(*laptop.Load(with_account));
    make();
    laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true);
    EXPECT_NE(shown(*laptop.Load(with_account)), before);
  }
}

// Bob is read back from the database. Reading his account past the cache finds his chain as it was;
// his key rotates, and reading his account again records the tail of that rotation. The Bob read
// back lacks it, and is fetched again.
TEST_F(UserLoaderTest, AUserReadBackBehindTheTailThatReadingTheirAccountRecordedIsFetchedAgain) {
  const uint32_t generation = laptop.Load(LoadUserArg(bob))->GetCurrentPUKGeneration();
  laptop.Restart();
  const auto read_account = [&] {
    laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true);
  };
  read_account();
  RotateBobsKey();
  read_account();
  EXPECT_EQ(laptop.Load(LoadUserArg(bob))->GetCurrentPUKGeneration(), generation + 1);
}

// Two loads recorded tails of Bob's chain and left other users in the entry, the further tail
// first. A user who has the nearer tail, and not the further, is still behind it.
TEST_F(UserLoaderTest, OfTwoTailsLeftBehindTheFurtherCounts) {
  const auto user = [&](const UserChain& chain) -> UserPtr {
    return std::make_shared<const User>(laptop.gctx(),
                                        std::make_unique<user_sigchain::State>(chain.state()));
  };
  const auto tail = [](const UserChain& chain) {
    return RecordedTail{.hash = chain.state().GetTailHash(), .seqno = chain.state().GetSeqno()};
  };
  const UserChain cached = bob_chain;
  UserChain nearer = cached;
  nearer.RotatePUK(bob_desktop);
  UserChain further = nearer;
  further.RotatePUK(bob_desktop);

  UserCacheEntry entry(user(cached));
  entry.MarkBehind(tail(further));
  entry.MarkBehind(tail(nearer));
  const auto finish_with = [&](const UserPtr& loaded) {
    const UserCacheEntry::StartRequestResult start =
        entry.StartRequest(laptop.Ctx(), LoadUserArg(bob));
    ASSERT_TRUE(start.started);
    entry.SetResult(loaded, start.request);
    entry.FinishRequest();
  };
  const LoadUserArg look = LoadUserArg(bob).SetNoNetwork(true);
  finish_with(user(nearer));
  EXPECT_TRUE(entry.StartRequest(laptop.Ctx(), look).behind.user);
  finish_with(user(further));
  EXPECT_FALSE(entry.StartRequest(laptop.Ctx(), look).behind.user);
}

// Another process on the laptop's database verifies Bob's rotation and records its tail; the server
// then answers the laptop with Bob's chain from before, to a load of Bob or to reading his account.
// The laptop refuses that, and no longer serves the Bob it had cached as current: to a plain load,
// nor to one without network. Once the server answers honestly, Bob is as the other process saw
// him.
TEST_F(UserLoaderTest, AUserBehindATailThatAnotherProcessRecordedIsNotServedAsCurrent) {
  const KeyServer::Snapshot start = server.Save();
  const UserChain initial = bob_chain;
  for (const bool reading_account : {false, true}) {
    SCOPED_TRACE(reading_account ? "reading his account" : "loading Bob");
    server.Restore(start);
    bob_chain = initial;
    laptop.RestartWithoutDatabase();
    const uint32_t generation =
        laptop.Load(LoadUserArg(bob).SetForceLatest())->GetCurrentPUKGeneration();
    const KeyServer::Snapshot before = server.Save();
    RotateBobsKey();
    RecordAsAnotherProcess(bob_chain.state());
    const KeyServer::Snapshot after = server.Save();
    server.Restore(before);

    const auto refused =
        ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "not found on current chain");
    if (reading_account) {
      EXPECT_THAT([&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); },
                  refused);
    } else {
      EXPECT_THAT([&] { laptop.Load(LoadUserArg(bob).SetForceLatest()); }, refused);
    }
    for (const LoadUserArg& arg : {LoadUserArg(bob), LoadUserArg(bob).SetNoNetwork(true)}) {
      EXPECT_TRUE(TryLoad(arg).IsError()) << arg.NoNetwork();
    }
    server.Restore(after);
    EXPECT_EQ(laptop.Load(LoadUserArg(bob))->GetCurrentPUKGeneration(), generation + 1);
  }
}

// The server answers the laptop with a fork of Bob's chain that leaves out his revocation of his
// phone (a device of its own in its place), while another process on the laptop's database verifies
// the revocation and records its tail: between this process's read of the stored tail, as it checks
// the fork, and its write of the fork's. The fork lacks that tail, and is refused as it is when the
// other process is a moment earlier; the phone is not handed out, nor is the fork stored as Bob.
TEST_F(UserLoaderTest, AForkIsRefusedWhenAnotherProcessRecordsTheTailWhileItIsChecked) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  laptop.Load(LoadUserArg(bob).SetForceLatest());
  UserChain fork = bob_chain;
  fork.Append(SelfAddedDeviceLink(fork.state(), ChainDevice("Server's")));
  bob_chain.Revoke(bob_desktop, {phone.id});
  server.Import(fork);

  // Bob's tail is read as his chain is checked, and the first transaction after that writes it.
  const std::string tail =
      StrCat("'tail_-", static_cast<int>(ChainType::USER), "-", bob.str(), "'");
  bool tail_read = false;
  std::optional<UserLoadResult> forked;
  ASSERT_TRUE(RunWithAnotherProcessBetween(
      [&](std::string_view sql) {
        tail_read =
            tail_read || (sql.starts_with("SELECT") && sql.find(tail) != std::string_view::npos);
        return tail_read && sql.starts_with("BEGIN");
      },
      [&] { RecordAsAnotherProcess(bob_chain.state()); },
      [&] { forked = TryLoad(LoadUserArg(bob).SetForceLatest()); }));
  ASSERT_TRUE(forked);
  EXPECT_THAT(*forked, FailsWith(ErrorCode::kGeneric, "not found on current chain: USER"));
  for (const LoadUserArg& arg : {LoadUserArg(bob), LoadUserArg(bob).SetNoNetwork(true)}) {
    const UserLoadResult loaded = TryLoad(arg);
    EXPECT_TRUE(loaded.IsError() ||
                !loaded.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo))
        << "the revoked phone is handed out as Bob's, without network: " << arg.NoNetwork();
  }
  // Once the server is honest, the chain that the other process verified loads here too.
  server.Import(bob_chain);
  laptop.Restart();
  const UserLoadResult honest = TryLoad(LoadUserArg(bob).SetForceLatest());
  ASSERT_THAT(honest, Succeeds());
  EXPECT_FALSE(honest.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
}

// The laptop reads Bob's account, finding his chain as it had cached it. Another process on the
// laptop's database then verifies Bob's rotation and records its tail, and the server answers the
// laptop's next reading of his account with his chain from before. The laptop refuses that, and no
// longer serves the Bob it had cached as current.
TEST_F(UserLoaderTest,
       AUserBehindATailThatAnotherProcessRecordedIsNotServedAfterTheirAccountWasRead) {
  const uint32_t generation =
      laptop.Load(LoadUserArg(bob).SetForceLatest())->GetCurrentPUKGeneration();
  const auto read_account = [&] {
    laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true);
  };
  read_account();
  const KeyServer::Snapshot before = server.Save();
  RotateBobsKey();
  RecordAsAnotherProcess(bob_chain.state());
  server.Restore(before);

  EXPECT_THAT(read_account,
              ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "not found on current chain"));
  for (const LoadUserArg& arg : {LoadUserArg(bob), LoadUserArg(bob).SetNoNetwork(true)}) {
    const UserLoadResult answer = TryLoad(arg);
    if (!answer.IsError()) {
      EXPECT_NE(answer.GetResult()->GetCurrentPUKGeneration(), generation) << arg.NoNetwork();
    }
  }
}

// Another process on the laptop's database verifies a change to one of Bob's other chains, and
// records that chain's tail: his account raised its minimum manifest version, or his address was
// taken from him and given back. The server then answers the laptop with that chain from before.
// The laptop refuses that, and no longer serves the chain that it had cached as current, later
// nor after a restart.
TEST_F(UserLoaderTest,
       AnAccountOrAnAddressBehindATailThatAnotherProcessRecordedIsNotServedAsCurrent) {
  const struct {
    std::string chain;
    std::function<void(KeyServer&)> change;
    std::function<LoadUserArg(const UserID&)> needing_it;
    // Null if the user has none.
    std::function<const sigchain_utils::IChainState*(const User&)> of;
  } chains[] = {
      {"account", [](KeyServer& server) { server.SetMinManifestVersion("acme", 7); },
       [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); },
       [](const User& user) -> const sigchain_utils::IChainState* { return &user.AccountChain(); }},
      {"address",
       [&](KeyServer& server) {
         server.SetEmail(bob, "robert@example.com");
         server.SetEmail(bob, "bob@example.com");
       },
       [](const UserID& uid) { return LoadUserArg(uid).SetNeedAllEmails(); },
       [](const User& user) -> const sigchain_utils::IChainState* {
         return user.EmailChain("bob@example.com");
       }},
  };
  const KeyServer::Snapshot start = server.Save();
  const UserID carol("carol");
  server.AddUser({.uid = carol, .email = "carol@example.com", .account_id = "globex"});
  TestDevice elsewhere(server, carol, {.clock = &clock});
  elsewhere.Provision();
  const KeyServer::Snapshot with_carol = server.Save();

  for (const auto& [chain, change, needing_it, of] : chains) {
    SCOPED_TRACE(chain);
    server.Restore(with_carol);
    laptop.RestartWithoutDatabase();
    const auto tail_of = [&](const UserPtr& user) {
      const sigchain_utils::IChainState* state = of(*user);
      return state ? hexEncode(state->GetTailHash().hash()) : "";
    };
    const std::string initial = tail_of(laptop.Load(needing_it(bob).SetForceLatest()));
    const KeyServer::Snapshot before = server.Save();
    change(server);
    const UserPtr seen = elsewhere.Load(needing_it(bob).SetForceLatest());
    ASSERT_NE(tail_of(seen), initial);
    RecordAsAnotherProcess(*of(*seen));
    server.Restore(before);

    EXPECT_THAT(
        [&] { laptop.Load(needing_it(bob).SetForceLatest()); },
        ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "not found on current chain"));
    // Alone, and in a batch beside Alice.
    const auto expect_not_served = [&](const LoadUserArg& arg, const std::string& when) {
      BatchLoadUserArgs batch;
      batch.Add(arg);
      batch.Add(LoadUserArg(alice).SetNoNetwork(arg.NoNetwork()));
      for (const UserLoadResult& answer :
           {TryLoad(arg), laptop.loader().LoadUserBatch(laptop.Ctx(), batch).at(bob)}) {
        if (!answer.IsError()) {
          EXPECT_NE(tail_of(answer.GetResult()), initial)
              << when << ", without network: " << arg.NoNetwork();
        }
      }
    };
    for (const std::chrono::minutes later : {0min, 1min, std::chrono::minutes(30h)}) {
      clock.Advance(later);
      const std::string when = StrCat(later.count(), " minutes on");
      expect_not_served(needing_it(bob), when);
      expect_not_served(needing_it(bob).SetNoNetwork(true), when);
    }
    laptop.Restart();
    expect_not_served(needing_it(bob).SetNoNetwork(true), "after a restart");
  }
}

// Another process on the laptop's database verifies that Bob's account raised its minimum manifest
// version, and records the account's tail. The server then leaves the account out of its answer to
// the laptop's next load of Bob, reading of his account, or batch of him and Alice, each asking for
// the latest. The account that the laptop holds lacks that tail, and is not handed out as the
// latest.
TEST_F(UserLoaderTest, AnAccountLeftOutOfTheAnswerIsHeldToTheTailThatAnotherProcessRecorded) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  // The account's minimum manifest version as each read hands it out; nothing if it was refused.
  const struct {
    std::string read;
    std::function<std::optional<int64_t>()> version;
  } reads[] = {
      {"a load of Bob",
       [&]() -> std::optional<int64_t> {
         const UserLoadResult answer = TryLoad(with_account(bob).SetForceLatest());
         if (answer.IsError()) return std::nullopt;
         return answer.GetResult()->AccountMinManifestVersion();
       }},
      {"a reading of his account",
       [&]() -> std::optional<int64_t> {
         try {
           return laptop.loader()
               .LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true)
               .min_manifest_version();
         } catch (const ClientException&) {
           return std::nullopt;
         }
       }},
      // Either may be the first to finish with the account: neither is handed it.
      {"a batch of Bob and Alice",
       [&]() -> std::optional<int64_t> {
         BatchLoadUserArgs batch;
         batch.Add(with_account(bob).SetForceLatest());
         batch.Add(with_account(alice).SetForceLatest());
         std::optional<int64_t> lowest;
         for (const auto& [uid, answer] : laptop.loader().LoadUserBatch(laptop.Ctx(), batch)) {
           if (answer.IsError()) continue;
           const int64_t shown = answer.GetResult()->AccountMinManifestVersion();
           lowest = std::min(lowest.value_or(shown), shown);
         }
         return lowest;
       }},
  };
  const KeyServer::Snapshot start = server.Save();

  for (const auto& [read, version] : reads) {
    SCOPED_TRACE(read);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    ASSERT_EQ(version().value_or(-1), 0);
    server.SetMinManifestVersion("acme", 7);
    const UserID carol = Enroll("carol", "globex");
    TestDevice elsewhere(server, carol, {.clock = &clock});
    elsewhere.Provision();
    const UserPtr seen = elsewhere.Load(with_account(bob).SetForceLatest());
    ASSERT_EQ(seen->AccountMinManifestVersion(), 7);
    RecordAsAnotherProcess(seen->AccountChain());

    server.Tamper<v1::GetSigchainBatchResponse>(
        "sigchainBatch", [](auto& response) { response.mutable_account_results()->clear(); });
    const std::optional<int64_t> shown = version();
    server.Behave("sigchainBatch");
    EXPECT_NE(shown.value_or(-1), 0) << "the account from before the tail that the database holds";
  }
}

// Alice's load verifies that the account she shares with Bob raised its minimum manifest version,
// and records the account's tail. The server then answers a load of Bob, or a reading of his
// account, with a fork of the account from before the change, which is refused. The Bob that the
// laptop had cached lacks that tail, and is not served as current: neither a minute on nor without
// network, in memory as after a restart.
TEST_F(UserLoaderTest, AUserWhoseAccountAnswerWasRefusedAsAForkIsNotServedFromBeforeIt) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  const struct {
    std::string refused;
    std::function<void()> ask;
  } asks[] = {
      {"a load of Bob", [&] { laptop.Load(with_account(bob).SetForceLatest()); }},
      {"a reading of his account",
       [&] { laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true); }},
  };
  const KeyServer::Snapshot start = server.Save();

  for (const auto& [refused, ask] : asks) {
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    EXPECT_EQ(laptop.Load(with_account(bob).SetForceLatest())->AccountMinManifestVersion(), 0);
    const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
    server.SetMinManifestVersion("acme", 7);
    EXPECT_EQ(laptop.Load(with_account(alice).SetForceLatest())->AccountMinManifestVersion(), 7);
    server.Fork(ChainType::ACCOUNT, "acme", known);
    server.SetMinManifestVersion("acme", 1);
    EXPECT_THAT(ask, ThrowsError(ErrorCode::kInvalidSigchain, "unexpected prev")) << refused;

    for (const bool restart : {false, true}) {
      if (restart) laptop.Restart();
      clock.Advance(1min);
      for (const LoadUserArg& arg : {with_account(bob), with_account(bob).SetNoNetwork(true)}) {
        const UserLoadResult answer = TryLoad(arg);
        if (!answer.IsError()) {
          EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 7)
              << "after " << refused << (restart ? ", and a restart" : "")
              << ", without network: " << arg.NoNetwork();
        }
      }
    }
  }
}

// As above, but the answer that brings the fork fails Bob himself, or leaves him out: a load of
// Bob, or a reading of his account, ends on that. The fork was refused all the same, and the Bob
// that the laptop had cached is not served from before it.
TEST_F(UserLoaderTest, AUserWhoseAnswerFailedBesideARefusedAccountForkIsNotServedFromBeforeIt) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  const auto read_account = [&] {
    laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, /*force_latest=*/true);
  };
  const struct {
    std::string way;
    std::function<void()> ask;
    std::function<void()> answer_bob;
  } ways[] = {
      {"a load of Bob, failing him",
       [&] { EXPECT_TRUE(TryLoad(with_account(bob).SetForceLatest()).IsError()); },
       [&] { server.FailUser(bob, OrvanedErrorCode::kSigchainUnavailable); }},
      {"a reading of his account, failing him", [&] { EXPECT_ANY_THROW(read_account()); },
       [&] { server.FailUser(bob, OrvanedErrorCode::kSigchainUnavailable); }},
      {"a reading of his account, leaving him out", [&] { EXPECT_ANY_THROW(read_account()); },
       [&] {
         server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
           response.mutable_results()->erase(bob.str());
         });
       }},
  };
  const KeyServer::Snapshot start = server.Save();

  for (const auto& [way, ask, answer_bob] : ways) {
    SCOPED_TRACE(way);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    EXPECT_EQ(laptop.Load(with_account(bob).SetForceLatest())->AccountMinManifestVersion(), 0);
    const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
    server.SetMinManifestVersion("acme", 7);
    EXPECT_EQ(laptop.Load(with_account(alice).SetForceLatest())->AccountMinManifestVersion(), 7);
    server.Fork(ChainType::ACCOUNT, "acme", known);
    server.SetMinManifestVersion("acme", 1);
    answer_bob();
    ask();
    server.ServeUserHonestly(bob);
    server.Behave("sigchainBatch");

    clock.Advance(1min);
    for (const LoadUserArg& arg : {with_account(bob), with_account(bob).SetNoNetwork(true)}) {
      const UserLoadResult answer = TryLoad(arg);
      if (!answer.IsError()) {
        EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 7)
            << "without network: " << arg.NoNetwork();
      }
    }
  }
}

// The server answers a load of Bob with a fork of his account from before a change that a load of
// Alice verified, names another account for him on that page and promises more, and then fails
// the next page. The fork was refused all the same: the Bob that the laptop had cached is not
// served from before it.
TEST_F(UserLoaderTest, AUserWhoseNextPageFailedAfterARefusedAccountForkIsNotServedFromBeforeIt) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  EXPECT_EQ(laptop.Load(with_account(bob).SetForceLatest())->AccountMinManifestVersion(), 0);
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 7);
  EXPECT_EQ(laptop.Load(with_account(alice).SetForceLatest())->AccountMinManifestVersion(), 7);
  server.Fork(ChainType::ACCOUNT, "acme", known);
  server.SetMinManifestVersion("acme", 1);

  server.TamperWithUser(bob, [](v1::SigchainBatchResult& result) {
    result.mutable_response()->set_more(true);
    result.mutable_response()->mutable_account_iden()->set_id("other");
  });
  int answered = 0;
  server.BeforeCall("sigchainBatch", [&](const ApiCall&) {
    if (++answered > 1) throw ApiError{500, OrvanedErrorCode::kSigchainUnavailable, "down"};
  });
  EXPECT_THAT([&] { TryLoad(with_account(bob).SetForceLatest()); },
              ThrowsError(ErrorCode::kGeneric, "down"));
  EXPECT_GT(answered, 1);
  server.ServeUserHonestly(bob);
  server.Behave("sigchainBatch");

  clock.Advance(1min);
  for (const LoadUserArg& arg : {with_account(bob), with_account(bob).SetNoNetwork(true)}) {
    const UserLoadResult answer = TryLoad(arg);
    if (!answer.IsError()) {
      EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 7)
          << "without network: " << arg.NoNetwork();
    }
  }
}

// As above, for each way a load may meet the fork: one user's load, a batch of two users of the
// account, and a load whose own chain comes in pages, which meets the refusal at its next request.
// While the fork is served none of them is served from before it; once the server is honest again
// each loads as Alice's load verified the account.
TEST_F(UserLoaderTest, AUserLeftBehindByARefusedAccountForkLoadsAgainOnceTheServerIsHonest) {
  const UserID carol = Enroll("carol");
  server.Provision(carol, bob_desktop);
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  const auto load = [&](const std::vector<UserID>& users, bool force_latest) {
    BatchLoadUserArgs batch;
    for (const UserID& uid : users) {
      LoadUserArg arg = with_account(uid);
      if (force_latest) arg.SetForceLatest();
      batch.Add(std::move(arg));
    }
    return laptop.loader().LoadUserBatch(laptop.Ctx(), batch);
  };
  const struct {
    std::string how;
    std::vector<UserID> users;
    bool paged;
  } ways[] = {
      {"one load", {bob}, false},
      {"a batch", {bob, carol}, false},
      {"a load in pages", {bob}, true},
  };
  const KeyServer::Snapshot start = server.Save();

  for (const auto& [how, users, paged] : ways) {
    SCOPED_TRACE(how);
    server.Restore(start);
    server.SetPageSize(1000);
    laptop.RestartWithoutDatabase();
    for (const auto& [uid, answer] : load(users, true)) {
      EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 0) << uid.str();
    }
    if (paged) {
      RotateBobsKey();
      RotateBobsKey();
      server.SetPageSize(1);
    }
    const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
    server.SetMinManifestVersion("acme", 7);
    EXPECT_EQ(laptop.Load(with_account(alice).SetForceLatest())->AccountMinManifestVersion(), 7);
    const KeyServer::Snapshot honest = server.Save();
    server.Fork(ChainType::ACCOUNT, "acme", known);
    server.SetMinManifestVersion("acme", 1);
    for (const auto& [uid, answer] : load(users, true)) {
      EXPECT_THAT(answer, FailsWith(ErrorCode::kInvalidSigchain, "unexpected prev")) << uid.str();
    }

    clock.Advance(1min);
    for (const auto& [uid, answer] : load(users, false)) {
      if (!answer.IsError()) {
        EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 7) << uid.str();
      }
    }
    server.Restore(honest);
    for (const bool force_latest : {false, true}) {
      for (const auto& [uid, answer] : load(users, force_latest)) {
        ASSERT_THAT(answer, Succeeds()) << uid.str();
        EXPECT_EQ(answer.GetResult()->AccountMinManifestVersion(), 7) << uid.str();
      }
    }
    EXPECT_EQ(laptop.Load(with_account(bob).SetNoNetwork(true))->AccountMinManifestVersion(), 7);
  }
}

// The server adds devices of its own, each with a per-user key that it boxes for the tablet, and
// revokes each unsigned; the last one's key it boxes for nobody. The first load, and the load from
// scratch that follows it, lack that seed, which is reported once. From then on a load that the
// cache answers costs about what it costs with every seed held, however many keys came before the
// one lacking, and reports nothing more.
TEST_F(UserLoaderTest, ACachedLoadOfASelfThatLacksASeedCostsTheSameHoweverManyKeysCameFirst) {
  constexpr int kLoads = 20;
  size_t chains = 0;
  const auto allocations_per_cached_load = [&](int devices) {
    const UserID uid = Enroll(StrCat("carol", devices));
    TestDevice tablet(server, uid, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(uid, tablet.identity());
    for (int i = 0; i < devices; ++i) {
      const ChainDevice added(StrCat("server ", i));
      chain.Add(added);
      chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
    }
    chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("boxed for nobody")));
    server.Import(chain);
    EXPECT_EQ(Seeds(tablet.LoadLatest()).size(), static_cast<size_t>(devices) + 1);

    const size_t fetches = Fetches();
    const size_t start = ThreadAllocations();
    // Alone and in a batch, which take the same answers apart.
    for (int i = 0; i < kLoads; ++i) {
      const LoadUserArg arg(uid);
      EXPECT_THAT(i % 2 == 0 ? tablet.loader().LoadUserSingle(tablet.Ctx(), arg)
                             : tablet.loader().LoadUserBatch(tablet.Ctx(), {arg}).at(uid),
                  Succeeds());
    }
    const double allocations = static_cast<double>(ThreadAllocations() - start) / kLoads;
    EXPECT_EQ(Fetches(), fetches);

    EXPECT_EQ(LacksReported(tablet), ++chains);
    return allocations;
  };
  const double few = allocations_per_cached_load(30);
  const double many = allocations_per_cached_load(300);
  EXPECT_LT(many / few, 1.5) << few << " allocations a cached load beside 30 keys, " << many
                             << " beside 300";
}

// The server keeps back the tablet's boxes of two generations, then sends one of them, then the
// other. Each load of the chain, of whatever kind, hands out the user as the loads before it did,
// and a refresh takes in each box once the server sends it. Each generation lacking is reported
// once, though the chain stays as it was.
TEST_F(UserLoaderTest, ASelfLackingSeedsIsHandedOutByEveryLoadAndTakesInEachBoxOnceSent) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  for (int i = 0; i < 4; ++i) chain.RotatePUK(tablet.identity());
  server.Import(chain);
  const auto keep_back = [&](const std::set<uint32_t>& generations) {
    server.TamperWithUser(carol, [generations](v1::SigchainBatchResult& result) {
      auto& boxes = *result.mutable_response()->mutable_puk_seeds();
      for (int i = boxes.size() - 1; i >= 0; --i) {
        if (generations.contains(boxes[i].ad().g().value())) boxes.DeleteSubrange(i, 1);
      }
    });
  };
  keep_back({2, 4});
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1, 3, 5));
  const struct {
    const char* name;
    LoadUserArg arg;
  } loads[] = {
      {"plain", LoadUserArg(carol)},
      {"latest", LoadUserArg(carol).SetForceLatest()},
      {"without network", LoadUserArg(carol).SetNoNetwork(true)},
      {"from scratch", LoadUserArg(carol).SetFromScratch(true)},
  };
  const auto load_every_way = [&] {
    for (const auto& [name, arg] : loads) {
      EXPECT_THAT(tablet.loader().LoadUserSingle(tablet.Ctx(), arg), Succeeds()) << name;
      EXPECT_THAT(tablet.loader().LoadUserBatch(tablet.Ctx(), {arg}).at(carol), Succeeds()) << name;
    }
  };
  load_every_way();
  EXPECT_EQ(LacksReported(tablet), 1u);

  keep_back({4});
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1, 2, 3, 5));
  load_every_way();
  EXPECT_EQ(LacksReported(tablet), 2u);
  server.ServeUserHonestly(carol);
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1, 2, 3, 4, 5));
}

// The server keeps back the tablet's box of the first generation, and refuses every read of the
// chain from its root once the chain has moved on. That read, which the lack calls for, brings
// nothing: the chain that the refresh verified is what the tablet is handed, and the lack is
// reported once. Nor does each cached load after it ask the server to read the chain whole again,
// which the server would answer as it answered the first.
TEST_F(UserLoaderTest, ASelfLackingASeedWhoseReadFromTheRootIsRefusedIsStillHandedOut) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  std::atomic<bool> refuse_from_root = false;
  KeepBackTheFirstSeedAndRefuseReadsFromTheRoot(server, carol, refuse_from_root);
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(2));
  EXPECT_EQ(LacksReported(tablet), 1u);

  refuse_from_root = true;
  // Alone and in a batch, which take the answers apart: each after the chain has moved on.
  for (const bool batch : {false, true}) {
    chain.RotatePUK(tablet.identity());
    server.Import(chain);
    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest();
    const UserLoadResult refreshed =
        batch ? tablet.loader().LoadUserBatch(tablet.Ctx(), {latest}).at(carol)
              : tablet.loader().LoadUserSingle(tablet.Ctx(), latest);
    ASSERT_THAT(refreshed, Succeeds()) << batch;
    EXPECT_EQ(refreshed.GetResult()->GetSeqno(), chain.state().GetSeqno());
    EXPECT_EQ(Seeds(refreshed.GetResult()).count(1), 0u);

    const size_t fetches = Fetches();
    for (int i = 0; i < 4; ++i) {
      const LoadUserArg arg(carol);
      EXPECT_THAT(i % 2 == 0 ? tablet.loader().LoadUserSingle(tablet.Ctx(), arg)
                             : tablet.loader().LoadUserBatch(tablet.Ctx(), {arg}).at(carol),
                  Succeeds())
          << batch << i;
    }
    EXPECT_EQ(Fetches(), fetches) << batch;
  }
  EXPECT_EQ(LacksReported(tablet), 3u);
}

// The server keeps back the tablet's box of the first generation. When the chain has moved on, it
// answers the refresh without the phone's revocation, and then sends that revocation to the read
// from the root that the lack calls for, only to fail that read past it: on its next page, or with
// a link after it that does not follow it. The read verified the revocation and recorded its tail:
// the tablet is not handed Carol as she was before it, with the phone still hers, alone or in a
// batch.
TEST_F(UserLoaderTest,
       ASelfLackingASeedIsNotHandedOutFromBeforeARevocationItsReadFromTheRootVerified) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  enum class Past { kNothing, kFailedPage, kLinkThatDoesNotFollow };
  std::atomic<Past> fail_read_from_root = Past::kNothing;
  // Links past this one are kept back from answers that do not start at the root; 0 for none.
  std::atomic<uint64_t> withhold_past = 0;
  std::atomic<bool> fail_next = false;
  server.TamperWithUser(carol, [&](v1::SigchainBatchResult& result) {
    if (fail_next.exchange(false)) {
      result.Clear();
      result.mutable_error()->set_code(static_cast<int>(OrvanedErrorCode::kSigchainUnavailable));
      return;
    }
    DropSeedBoxes(*result.mutable_response(), 1);
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (links.empty()) return;
    if (links[0].outer().seqno().seqno() == 1) {
      if (fail_read_from_root == Past::kFailedPage) {
        result.mutable_response()->set_more(true);
        fail_next = true;
      } else if (fail_read_from_root == Past::kLinkThatDoesNotFollow) {
        v1::LinkGeneric& stray = *links.Add();
        stray = links[links.size() - 2];
        stray.mutable_outer()->mutable_seqno()->set_seqno(stray.outer().seqno().seqno() + 1);
      }
      return;
    }
    for (int i = links.size() - 1; withhold_past != 0 && i >= 0; --i) {
      if (links[i].outer().seqno().seqno() > withhold_past) links.DeleteSubrange(i, 1);
    }
  });

  int phones = 0;
  for (const Past past : {Past::kFailedPage, Past::kLinkThatDoesNotFollow}) {
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "failed past: " << static_cast<int>(past) << ", batch: " << batch);
      const ChainDevice phone(StrCat("Phone ", ++phones));
      chain.AddAndApprove(tablet.identity(), phone);
      server.Import(chain);
      ASSERT_TRUE(tablet.LoadLatest()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));

      chain.RotatePUK(tablet.identity());
      withhold_past = chain.state().GetSeqno();
      chain.Revoke(tablet.identity(), {phone.id});
      server.Import(chain);
      fail_read_from_root = past;
      const LoadUserArg latest = LoadUserArg(carol).SetForceLatest();
      const UserLoadResult refreshed =
          batch ? tablet.loader().LoadUserBatch(tablet.Ctx(), {latest}).at(carol)
                : tablet.loader().LoadUserSingle(tablet.Ctx(), latest);
      EXPECT_TRUE(refreshed.IsError() ||
                  !refreshed.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));
      withhold_past = 0;
      fail_read_from_root = Past::kNothing;
      fail_next = false;
    }
  }
}

// The same with a change of Carol's account rather than of her own chain. The server keeps the
// link that names Bob the account's escrow administrator back from every answer but the read of
// Carol's chain from its root, which the lack calls for, and fails Bob's chain, which that read
// then looks up: the read verified the account's new link and recorded its tail before it failed.
// The tablet is not handed Carol with her account as it was before that link, alone or in a batch.
TEST_F(UserLoaderTest,
       ASelfLackingASeedIsNotHandedOutFromBeforeAnAccountChangeItsReadFromTheRootVerified) {
  const UserID carol = Enroll("carol");
  const UserID dave = Enroll("dave");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  std::atomic<uint64_t> account_known = 0;
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
    const auto found = response.mutable_results()->find(carol.str());
    if (found == response.mutable_results()->end()) return;
    v1::SigchainBatchResponse& own = *found->second.mutable_response();
    DropSeedBoxes(own, 1);
    const bool from_root =
        !own.user_chain().empty() && own.user_chain(0).outer().seqno().seqno() == 1;
    if (from_root || account_known == 0) return;
    auto& links =
        *(*response.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
    for (int i = links.size() - 1; i >= 0; --i) {
      if (links[i].outer().seqno().seqno() > account_known) links.DeleteSubrange(i, 1);
    }
  });
  ASSERT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(2));

  for (const bool batch : {false, true}) {
    SCOPED_TRACE(testing::Message() << "batch: " << batch);
    const UserID admin = batch ? dave : bob;
    const UserPtr known = tablet.LoadLatest();
    ASSERT_EQ(known->AccountChain().get_escrow_admin().id(), batch ? bob.str() : "");
    const account_sigchain::State& before = known->AccountChain();
    account_known = server.Seqno(ChainType::ACCOUNT, "acme");
    server.SetEscrowAdmin("acme", admin);
    server.FailUser(admin, OrvanedErrorCode::kSigchainUnavailable);
    chain.RotatePUK(tablet.identity());
    server.Import(chain);

    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest();
    const UserLoadResult refreshed =
        batch ? tablet.loader().LoadUserBatch(tablet.Ctx(), {latest}).at(carol)
              : tablet.loader().LoadUserSingle(tablet.Ctx(), latest);
    account_known = 0;
    server.ServeUserHonestly(admin);

    v1::LinkHash recorded;
    ASSERT_TRUE(SigchainStorage(tablet.gctx())
                    .FetchTail(tablet.Ctx(), ChainType::ACCOUNT, TailStorage::StoredIden(before),
                               &recorded));
    ASSERT_FALSE(before.HasSeenLink(recorded)) << "no link of the account was recorded";
    EXPECT_TRUE(refreshed.IsError() || refreshed.GetResult()->AccountChain().HasSeenLink(recorded))
        << "handed out with the account as it was before " << admin.str() << " was named";
  }
}

// The server keeps back the tablet's box of the first generation, and once the chain has moved on
// it breaks the body of the last link in the read from the root that the lack calls for. The
// refresh hands Carol out as it verified her; nor do the loads after it, plain or without network,
// fail with that read's error in her place: no user from that read replaced the one verified.
TEST_F(UserLoaderTest, ASelfLackingASeedWhoseReadFromTheRootDoesNotVerifyStaysServed) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  std::atomic<bool> break_read_from_root = false;
  server.TamperWithUser(carol, [&](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), 1);
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (break_read_from_root && !links.empty() && links[0].outer().seqno().seqno() == 1) {
      links[links.size() - 1].mutable_inner()->back() ^= 1;
    }
  });
  ASSERT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(2));

  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  break_read_from_root = true;
  const UserLoadResult refreshed =
      tablet.loader().LoadUserSingle(tablet.Ctx(), LoadUserArg(carol).SetForceLatest());
  ASSERT_THAT(refreshed, Succeeds());
  ASSERT_EQ(refreshed.GetResult()->GetSeqno(), chain.state().GetSeqno());
  for (const auto later : {0min, 10min, 60min}) {
    clock.Advance(later);
    for (const LoadUserArg& arg : {LoadUserArg(carol), LoadUserArg(carol).SetNoNetwork(true)}) {
      const UserLoadResult cached = tablet.loader().LoadUserSingle(tablet.Ctx(), arg);
      ASSERT_THAT(cached, Succeeds()) << later.count() << " min, no network: " << arg.NoNetwork();
      EXPECT_EQ(cached.GetResult()->GetSeqno(), chain.state().GetSeqno());
    }
  }
}

// The read from the root that the lack calls for waits on its way, while the tablet revokes the
// phone and a load beside it verifies and stores Carol with the phone revoked. The server then
// refuses that read. The load that made it is handed Carol as the load beside it verified her, as
// far on as anything this device verified: not that read's failure in her place.
TEST_F(UserLoaderTest, ASelfLackingASeedWhoseReadFromTheRootFailsGetsTheUserVerifiedBesideIt) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  std::atomic<bool> refuse_from_root = false;
  KeepBackTheFirstSeedAndRefuseReadsFromTheRoot(server, carol, refuse_from_root);
  ASSERT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(2));
  const ChainDevice phone("Phone");
  chain.AddAndApprove(tablet.identity(), phone);
  server.Import(chain);

  // The first try of the load goes through; the read from the root after it waits.
  std::atomic<bool> hold_next = true;
  server.BeforeCall("sigchainBatch", [&](const ApiCall&) {
    if (hold_next.exchange(false)) {
      tablet.app().web.Inject(WebLink::Fault::kHoldRequest, "sigchainBatch");
    }
  });
  HeldJob<UserLoadResult> holder(tablet.app().web, [&] {
    return tablet.loader().LoadUserSingle(tablet.Ctx(), LoadUserArg(carol).SetForceLatest());
  });
  PumpUntil([&] { return tablet.app().web.held() == 1; });
  chain.Revoke(tablet.identity(), {phone.id});
  server.Import(chain);
  const UserLoadResult beside = tablet.loader().LoadUserSingle(
      tablet.Ctx(), LoadUserArg(carol).SetForceLatest().SetAllowNonExclusiveLock(true));
  ASSERT_THAT(beside, Succeeds());
  ASSERT_FALSE(beside.GetResult()->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo));

  refuse_from_root = true;
  tablet.app().web.Release();
  const UserLoadResult held = holder.Get();
  ASSERT_THAT(held, Succeeds());
  EXPECT_EQ(held.GetResult()->GetSeqno(), chain.state().GetSeqno());
}

// The server hands out the signed-in user's seed boxes with every answer. A refresh opens none of a
// generation whose seed the user holds: here each would fail to open, and be reported, were it
// opened. A box of a generation that the user lacks is still opened.
TEST_F(UserLoaderTest, ARefreshOfSelfOpensNoBoxOfASeedThatItHolds) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  for (int i = 0; i < 3; ++i) chain.RotatePUK(tablet.identity());
  server.Import(chain);
  EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1, 2, 3, 4));

  chain.RotatePUK(tablet.identity());
  server.Import(chain);
  server.TamperWithUser(carol, [](v1::SigchainBatchResult& result) {
    for (v1::UserKeyBox& box : *result.mutable_response()->mutable_puk_seeds()) {
      if (box.ad().g().value() < 5) box.mutable_ciphertext()->mutable_value()->back() ^= 1;
    }
  });
  for (int i = 0; i < 2; ++i) EXPECT_THAT(Seeds(tablet.LoadLatest()), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_FALSE(tablet.app().HasLogged("Failed to decrypt PUK seed box"));
}

// Such a refresh shares the cached state, yet the user is the one that a load from scratch makes at
// that moment. The database, which holds the user's record whole, learns the time of the check once
// the one that it holds lags: a user read back after leaving memory is as fresh as that check.
TEST_F(UserLoaderTest, ACheckThatBringsNothingChangesOnlyTheTimeOfTheCheck) {
  laptop.Load(LoadUserArg(bob));
  clock.Advance(47h);
  EXPECT_EQ(CostOf(LoadUserArg(bob).SetForceLatest()), 1u);
  clock.Advance(2h);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  EXPECT_EQ(CostOf(LoadUserArg(bob)), 0u);

  // Apart from that time, which differs from one load to the next.
  const auto record = RecordApartFromTimes;
  for (const LoadUserArg& arg :
       {LoadUserArg(bob), LoadUserArg(bob).SetNeedAllChainsAndPreimages()}) {
    SCOPED_TRACE(arg.NeedEmailImplied());
    const UserPtr stored = laptop.Load(LoadUserArg(arg).SetForceLatest());
    clock.Advance(1min);
    const UserPtr checked = laptop.Load(LoadUserArg(arg).SetForceLatest());
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_EQ(CostOf(LoadUserArg(arg).SetRequireRecent()), 0u);
    EXPECT_EQ(checked->EmailChains().size(), arg.NeedEmailImplied() ? 1u : 0u);

    // The check a minute on was not written.
    clock.Advance(kLoaderCacheMaxIdle + 1s);
    laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
    EXPECT_EQ(laptop.Load(LoadUserArg(arg).SetNoNetwork(true))->CachedAt(), stored->CachedAt());
    const UserPtr fresh = laptop.Load(LoadUserArg(arg).SetFromScratch(true));
    EXPECT_EQ(record(*checked), record(*fresh));
  }
}

TEST_F(UserLoaderTest, NotesWhenTheOwnAccountDemandsANewerManifest) {
  using enum wmail::ManifestVersionObsolescence;
  for (const auto& [version, verdict] : {std::pair(23, OBSOLETE), {22, OKAY}, {-1, OKAY}}) {
    server.SetMinManifestVersion("acme", version);
    laptop.LoadLatest();
    EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), verdict) << version;
  }
}

TEST_F(UserLoaderTest, StartsAChainOnlyOnceAndWithTheUsersAddressAndAccount) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol);
  const auto provision = [&] {
    return tablet.loader().MaybeProvisionRootWithRetry(tablet.Ctx(), tablet.identity().info);
  };

  server.TamperWithUser(carol, [](auto& r) { r.mutable_response()->clear_membership_chain(); });
  EXPECT_THAT(provision, ThrowsError(ErrorCode::kGeneric, "didn't send a membership link"));
  server.ServeUserHonestly(carol);

  server.FailNext("user/root", {409, OrvanedErrorCode::kSigchainConflict, "try again"});
  EXPECT_TRUE(provision());
  EXPECT_FALSE(provision());
  EXPECT_EQ(tablet.LoadLatest()->GetPrimaryEmail(), "carol@example.com");
  EXPECT_EQ(tablet.LoadLatest()->GetAccountID(), "acme");
}

// Starts `uid`'s chain from a new device of theirs, which holds no tails yet.
bool StartChainOnNewDevice(KeyServer& server, const UserID& uid) {
  TestDevice device(server, uid);
  return device.loader().MaybeProvisionRootWithRetry(device.Ctx(), device.identity().info);
}

// A root is signed once and stays: the address it names has to be one that the user's own loads
// take as theirs. The server answers the start with her address's chain cut short before the link
// that names her, or naming another user, or in another cloud: nothing is posted, and once the
// server is honest she starts with her address as its chain stands.
TEST_F(UserLoaderTest, AChainStartsOnlyWithAnAddressWhoseChainNamesTheUser) {
  struct Lie {
    const char* user;
    const char* owner;  // none: her chain's first link alone
    uint32_t cloud;
    const char* complaint;
  };
  const Lie lies[] = {
      {"carol", nullptr, kCommercialCloudId, "Email details must be present iff user details"},
      {"dave", "bob", kCommercialCloudId, "email chain user details must match user id"},
      {"erin", "erin", kGovernmentCloudId, "user cloud id doesn't match email"},
  };
  for (const Lie& lie : lies) {
    SCOPED_TRACE(lie.user);
    const UserID uid = Enroll(lie.user);
    const std::string address = uid.str() + "@example.com";
    TestDevice tablet(server, uid);
    const auto provision = [&] {
      return tablet.loader().MaybeProvisionRootWithRetry(tablet.Ctx(), tablet.identity().info);
    };
    EmailChain shown;
    if (lie.owner) {
      const int64_t now = ToUnixNanos(clock.UTCnow());
      shown.Append(EmailRootLink(address, lie.cloud, now));
      shown.Append(EmailOwnerLink(shown.state, UserID(lie.owner), now));
    } else {
      shown.Append(server.Save()->email_chains.at(address).links.at(0));
    }
    server.TamperWithUser(uid, [&](v1::SigchainBatchResult& result) {
      *result.mutable_response()->mutable_email_chain() = shown.links;
    });

    EXPECT_THAT(provision, ThrowsError(ErrorCode::kGeneric, lie.complaint));
    EXPECT_EQ(server.Seqno(uid), 0u);

    server.ServeUserHonestly(uid);
    // A chain cut short is continued by the honest one; a chain of another owner or cloud stays
    // on this device as what the server showed for the address, and the honest one is a fork.
    EXPECT_TRUE(lie.owner ? StartChainOnNewDevice(server, uid) : provision());
    const UserLoadResult loaded = laptop.loader().LoadUserSingle(
        laptop.Ctx(), LoadUserArg(uid).SetNeedAllEmails().SetForceLatest());
    EXPECT_THAT(loaded, Succeeds());
    if (!loaded.IsError()) EXPECT_EQ(loaded.GetResult()->GetPrimaryEmail(), address);
  }
}

// The server reveals an address in its chain as it was given to it, with letter case and spaces,
// and commits to its normal form, as it must: that is her address all the same. Her chain starts
// with it, and every load confirms it, as every spelling of it does.
TEST_F(UserLoaderTest, AChainStartsWithAnAddressThatItsChainSpellsOtherwise) {
  const UserID uid = Enroll("frank");
  server.TamperWithUser(uid, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_email_chain()) {
      if (link.preimages().has_email_address()) {
        link.mutable_preimages()->mutable_email_address()->mutable_value()->set_email(
            " Frank@Example.COM");
      }
    }
  });

  TestDevice tablet(server, uid);
  bool started = false;
  EXPECT_NO_THROW(
      started = tablet.loader().MaybeProvisionRootWithRetry(tablet.Ctx(), tablet.identity().info));
  EXPECT_TRUE(started);
  const UserLoadResult loaded = laptop.loader().LoadUserSingle(
      laptop.Ctx(), LoadUserArg(uid).SetNeedAllEmails().SetForceLatest());
  EXPECT_THAT(loaded, Succeeds());
  if (!loaded.IsError()) EXPECT_EQ(loaded.GetResult()->GetPrimaryEmail(), "frank@example.com");
}

// The same for the account: its chain in another cloud, or a membership link that records her in
// it at a link of her chain other than the root.
TEST_F(UserLoaderTest, AChainStartsOnlyInAnAccountWhoseChainsNameTheRoot) {
  const int64_t now = ToUnixNanos(clock.UTCnow());
  const auto account_in_another_cloud = [&](const UserID&) {
    FetchedLinks chain;
    *chain.Add() = AccountRootLink("acme", kGovernmentCloudId, now);
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [chain](auto& response) {
      if (!response.account_results().contains("acme")) return;
      *(*response.mutable_account_results())["acme"].mutable_response()->mutable_account_chain() =
          chain;
    });
  };
  const auto membership_at_her_second_link = [&](const UserID& uid) {
    MembershipChain members;
    members.Append(MembershipRootLink("acme", kCommercialCloudId, now));
    members.Append(ChangeMembersLink(members.state, {{uid.str(), 2}}, {}, now));
    server.TamperWithUser(uid, [links = LinksAfter(members.links, 1)](auto& result) {
      *result.mutable_response()->mutable_membership_chain() = links;
    });
  };
  const std::tuple<const char*, std::function<void(const UserID&)>, const char*> lies[] = {
      {"carol", account_in_another_cloud, "user cloud id doesn't match account"},
      {"dave", membership_at_her_second_link,
       "membership chain claims seqno: 2, actual user chain seqno: 1"},
  };
  for (const auto& [user, lie, complaint] : lies) {
    SCOPED_TRACE(user);
    const UserID uid = Enroll(user);
    lie(uid);
    EXPECT_THAT([&] { StartChainOnNewDevice(server, uid); },
                ThrowsError(ErrorCode::kGeneric, complaint));
    EXPECT_EQ(server.Seqno(uid), 0u);

    server.Behave("sigchainBatch");
    server.ServeUserHonestly(uid);
    EXPECT_TRUE(StartChainOnNewDevice(server, uid));
    EXPECT_EQ(laptop.Load(LoadUserArg(uid).SetNeedAccount(true))->GetAccountID(), "acme");
  }
}

// Concurrent loads.

// The signed-in user's account demands a newer manifest than this build writes, and then the user
// leaves it for no account at all. No account's rule binds them any more: the manifest is not
// obsolete, as it is not for a user who moves to an account without that rule.
TEST_F(UserLoaderTest, LeavingAnAccountLeavesNoManifestRuleOfIt) {
  using enum wmail::ManifestVersionObsolescence;
  for (const std::string next : {"acme", ""}) {
    SCOPED_TRACE(next);
    server.SetAccount(alice, "globex");
    server.SetMinManifestVersion("globex", 23);
    laptop.LoadLatest();
    ASSERT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE);
    server.SetAccount(alice, next);
    EXPECT_EQ(laptop.LoadLatest()->AccountChain().GetChainIden(), next);
    EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OKAY);
    EXPECT_NO_THROW(laptop.gctx()->CheckMinManifestVersion());
  }
}

class ConcurrentLoadTest : public UserLoaderTest {
 protected:
  // Returns once the load holds its user's entry and waits for the server.
  std::unique_ptr<HeldJob<UserLoadResult>> StartHeldLoad(
      const ContextPtr& ctx, const LoadUserArg& arg,
      WebLink::Fault fault = WebLink::Fault::kHoldAnswer) {
    laptop.app().web.Inject(fault, "sigchainBatch");
    auto load = std::make_unique<HeldJob<UserLoadResult>>(
        laptop.app().web, [=, this] { return laptop.loader().LoadUserSingle(ctx, arg); });
    PumpUntil([&] { return laptop.app().web.held() == 1; });
    return load;
  }

  // While a load of Alice with `arg` is held, she moves to "globex", which demands manifest
  // version 23, and a load beside the holder verifies that; the server then answers the holder
  // with Alice as she was. Returns the holder's answer, with the server honest again.
  UserLoadResult MoveAliceBesideAHeldLoad(const LoadUserArg& arg) {
    const KeyServer::Snapshot before = server.Save();
    const auto holder = StartHeldLoad(laptop.Ctx(), arg, WebLink::Fault::kHoldRequest);
    server.SetAccount(alice, "globex");
    server.SetMinManifestVersion("globex", 23);
    EXPECT_EQ(laptop.Load(LoadUserArg(alice).SetAllowNonExclusiveLock(true).SetForceLatest())
                  ->AccountMinManifestVersion(),
              23);
    EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(),
              wmail::ManifestVersionObsolescence::OBSOLETE);

    const KeyServer::Snapshot honest = server.Save();
    server.Restore(before);
    laptop.app().web.Release();
    UserLoadResult held = holder->Get();
    server.Restore(honest);
    return held;
  }
};

// A step that throws while a load is held, as a load that fails does, ends the test as a failure
// that is reported: the held load is let go and ends, rather than the run ending in a wait for a
// load that nothing releases.
TEST_F(ConcurrentLoadTest, AStepThatThrowsWhileALoadIsHeldLetsTheLoadEnd) {
  EXPECT_THROW(
      {
        const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob));
        throw std::runtime_error("a step beside the held load failed");
      },
      std::runtime_error);
  EXPECT_EQ(laptop.app().web.held(), 0u);
  EXPECT_THAT(TryLoad(LoadUserArg(bob)), Succeeds());
}

TEST_F(ConcurrentLoadTest, ThirtyLoadsThatUnboxOnTheirOwnPoolAllFinish) {
  constexpr uint32_t kGenerations = 12;
  for (uint32_t i = 1; i < kGenerations; ++i) {
    laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
  }
  const LoadUserArg arg = LoadUserArg(alice).SetFromScratch(true).SetAllowNonExclusiveLock(true);

  std::vector<std::future<void>> loads;
  loads.reserve(30);
  for (int i = 0; i < 30; ++i) {
    loads.push_back(laptop.gctx()->GetWorkerPoolOrNull()->PushTask(laptop.Ctx(), [&](auto& ctx) {
      EXPECT_EQ(Seeds(laptop.loader().LoadUser(ctx, arg)).size(), kGenerations);
    }));
  }
  for (auto& load : loads) Await(std::move(load));
}

TEST_F(ConcurrentLoadTest, TwoLoadsOfOneUserFetchOnce) {
  const size_t earlier = Fetches();
  const auto first = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob));
  Job second([&] { return laptop.Load(LoadUserArg(bob)); });
  // A busy entry survives eviction; a new one would let the second load go ahead alone.
  clock.Advance(1h);
  laptop.loader().EvictIdleCacheEntries(laptop.Ctx());
  laptop.app().web.Release();

  EXPECT_EQ(first->Get().GetResult(), second.Get());
  EXPECT_EQ(Fetches(), earlier + 1);
}

TEST_F(ConcurrentLoadTest, OthersMayGoAheadOrGiveUpWhileALoadHoldsTheUser) {
  const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob));

  RotateBobsKey();
  EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true))->GetSeqno(), 2u);
  // The cache has the longer chain at once.
  EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))->GetSeqno(), 2u);

  const ContextPtr impatient = laptop.Ctx();
  Job waiter([&] { return laptop.loader().LoadUserSingle(impatient, LoadUserArg(bob)); });
  impatient->Cancel();
  EXPECT_THAT(waiter.Get(), FailsWith(ErrorCode::kCanceled));

  // Its answer is older than the one above, which is no rollback: it was asked for first. It does
  // not replace that one in the cache, and its caller is given that one.
  laptop.app().web.Release();
  EXPECT_EQ(holder->Get().GetResult()->GetSeqno(), 2u);
  EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))->GetSeqno(), 2u);
}

// While a load that asks for Bob's account, or for all his addresses, holds him, his key rotates
// and a plain load beside it verifies that without either. The server then answers the holder with
// Bob as he stood when it asked: its caller is handed Bob with the new key, as the load beside it
// verified him, and with what it asked for, which that load did not bring.
TEST_F(ConcurrentLoadTest, AHolderIsNotHandedAUserWithoutTheChainsItAskedFor) {
  const struct {
    const char* name;
    LoadUserArg arg;
    std::function<bool(const User&)> has;
  } rows[] = {
      {"the account", LoadUserArg(bob).SetNeedAccount(true).SetForceLatest(),
       [](const User& user) { return user.AccountChain().GetChainIden() == "acme"; }},
      {"all addresses", LoadUserArg(bob).SetNeedAllEmails().SetForceLatest(),
       [](const User& user) { return !user.EmailChains().empty(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    laptop.RestartWithoutDatabase();
    // The server answers the holder with Bob as he was when it asked.
    const auto holder = StartHeldLoad(laptop.Ctx(), row.arg);
    RotateBobsKey();
    const UserPtr beside =
        laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());
    ASSERT_FALSE(row.has(*beside));

    laptop.app().web.Release();
    const UserLoadResult held = holder->Get();
    ASSERT_FALSE(held.IsError()) << held.GetError().get_error_msg();
    EXPECT_TRUE(row.has(*held.GetResult()));
    // Nor is it Bob from before the key that the load beside it verified.
    EXPECT_EQ(held.GetResult()->GetSeqno(), beside->GetSeqno());
  }
}

// The signed-in user's load is held while her chain moves on, and from then on the server withholds
// her seed boxes. A load beside it verifies her further on, without her seeds; that Alice stands in
// for the holder's, whose answer brought the seed it asked for. The seed that it opened and checked
// against the chain that advertises it still is not lost.
TEST_F(ConcurrentLoadTest, AHeldLoadOvertakenKeepsTheSeedItOpened) {
  laptop.RestartWithoutDatabase();
  const auto holder =
      StartHeldLoad(laptop.Ctx(), LoadUserArg(alice).SetNeedSeedGeneration(1).SetForceLatest());
  server.SetAccount(alice, "globex");
  server.TamperWithUser(alice, [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
  const UserPtr beside =
      laptop.Load(LoadUserArg(alice).SetAllowNonExclusiveLock(true).SetForceLatest());
  const bool beside_has_seed = beside->GetPUKWithSeed(1).has_value();

  laptop.app().web.Release();
  const UserLoadResult held = holder->Get();
  ASSERT_FALSE(beside_has_seed);
  ASSERT_FALSE(held.IsError()) << held.GetError().printf();
  EXPECT_GE(held.GetResult()->GetSeqno(), beside->GetSeqno());
  EXPECT_TRUE(held.GetResult()->GetPUKWithSeed(1));
}

// As above, but the holder asks for Alice's address, and the load beside it verifies her move to
// another one, so that the holder goes on from that load's Alice once more; that second go is held
// too, and while it waits her chain moves on once more and a second load beside it verifies that,
// again without her seeds. The seed that the first go opened is not lost, whether or not the holder
// asks for it: the holder's result has it, and so do the cache entry and the record.
TEST_F(ConcurrentLoadTest, AHeldLoadWhoseSecondGoIsOvertakenKeepsTheSeedItOpened) {
  for (const bool asks_for_seed : {false, true}) {
    SCOPED_TRACE(asks_for_seed ? "asking for the seed" : "asking for no seed");
    server.ServeUserHonestly(alice);
    laptop.RestartWithoutDatabase();
    LoadUserArg arg = LoadUserArg(alice).SetNeedAllEmails().SetForceLatest();
    if (asks_for_seed) arg.SetNeedSeedGeneration(1);
    const auto holder = StartHeldLoad(laptop.Ctx(), arg);
    const std::string address = asks_for_seed ? "alice.2@example.com" : "alice.1@example.com";
    server.SetEmail(alice, address);
    server.TamperWithUser(alice,
                          [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
    const LoadUserArg beside =
        LoadUserArg(alice).SetNeedAllEmails().SetForceLatest().SetAllowNonExclusiveLock(true);
    const bool first_has_seed = laptop.Load(beside)->GetPUKWithSeed(1).has_value();

    laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
    laptop.app().web.Release();
    PumpUntil([&] { return laptop.app().web.held() == 1; }, "the holder's second go");
    server.SetAccount(alice, asks_for_seed ? "acme" : "globex");
    const UserPtr second = laptop.Load(beside);

    laptop.app().web.Release();
    const UserLoadResult held = holder->Get();
    ASSERT_FALSE(first_has_seed);
    ASSERT_FALSE(held.IsError()) << held.GetError().printf();
    EXPECT_GE(held.GetResult()->GetSeqno(), second->GetSeqno());
    EXPECT_EQ(held.GetResult()->GetPrimaryEmail(), address);
    EXPECT_TRUE(held.GetResult()->GetPUKWithSeed(1)) << "the held load's result";
    // A user without the seed is refused by a load that does not ask the server.
    const auto kept_seed = [&] {
      try {
        return laptop.Load(LoadUserArg(alice).SetNoNetwork(true))->GetPUKWithSeed(1).has_value();
      } catch (const std::exception&) {
        return false;
      }
    };
    EXPECT_TRUE(kept_seed()) << "the cache entry";
    laptop.Restart();
    EXPECT_TRUE(kept_seed()) << "the record";
  }
}

// As above, but what the load beside the holder verifies is a change that the holder's caller is
// not to be handed a user from before: a revocation of Bob's desktop, his move to another account
// or to another address, seen by a plain load, or Bob leaving his account, or giving up his
// address, seen by a load that asked what the holder asked. The cache then has Bob after the
// change. The holder's caller, who asked for the latest, gets Bob as far on, with the chains asked
// for as his chain now names them.
TEST_F(ConcurrentLoadTest, AHolderIsNotHandedAUserFromBeforeAChangeVerifiedBesideIt) {
  const LoadUserArg with_account = LoadUserArg(bob).SetNeedAccount(true).SetForceLatest();
  const LoadUserArg with_addresses = LoadUserArg(bob).SetNeedAllEmails().SetForceLatest();
  const LoadUserArg plain = LoadUserArg(bob).SetForceLatest();
  const auto in_account = [](const std::string& account) {
    return [=](const User& user) { return user.AccountChain().GetChainIden() == account; };
  };
  const auto with_address_chain = [](const std::string& address) {
    return [=](const User& user) {
      return user.GetPrimaryEmail() == address && user.EmailChains().size() == 1;
    };
  };
  const struct {
    const char* name;
    LoadUserArg arg;
    std::function<void()> change;
    LoadUserArg beside;
    std::function<bool(const User&)> has;
  } rows[] = {
      {"a revocation, holding the account", with_account,
       [&] { server.RevokeDevices(bob, {bob_desktop.id}); }, plain, in_account("acme")},
      {"a revocation, holding all addresses", with_addresses,
       [&] { server.RevokeDevices(bob, {bob_desktop.id}); }, plain,
       with_address_chain("bob@example.com")},
      {"moving to another account", with_account, [&] { server.SetAccount(bob, "globex"); }, plain,
       in_account("globex")},
      {"moving to another address", with_addresses,
       [&] { server.SetEmail(bob, "robert@example.com"); }, plain,
       with_address_chain("robert@example.com")},
      {"leaving the account", with_account, [&] { server.SetAccount(bob, ""); }, with_account,
       in_account("")},
      {"giving up the address", with_addresses, [&] { server.SetEmail(bob, ""); }, with_addresses,
       [](const User& user) { return user.EmailChains().empty(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    laptop.RestartWithoutDatabase();
    const KeyServer::Snapshot before = server.Save();
    // The server answers the holder with Bob as he was when it asked.
    const auto holder = StartHeldLoad(laptop.Ctx(), row.arg);
    row.change();
    const UserPtr beside = laptop.Load(LoadUserArg(row.beside).SetAllowNonExclusiveLock(true));
    laptop.app().web.Release();
    const UserLoadResult held = holder->Get();
    ASSERT_FALSE(held.IsError()) << held.GetError().get_error_msg();
    EXPECT_GE(held.GetResult()->GetSeqno(), beside->GetSeqno())
        << "the holder's caller got Bob from before the change verified beside it";
    EXPECT_TRUE(row.has(*held.GetResult()));
    server.Restore(before);
  }
}

// As above, but while the holder goes on from the Bob verified beside it, a load beside it verifies
// him further on again. Its caller is not handed the Bob it then has, from before that: the load
// goes on once only, and its failure is not remembered.
TEST_F(ConcurrentLoadTest, AHolderThatGoesOnAgainIsNotHandedAUserFromBeforeASecondChangeBesideIt) {
  const LoadUserArg plain = LoadUserArg(bob).SetForceLatest().SetAllowNonExclusiveLock(true);
  const auto holder =
      StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetNeedAccount(true).SetForceLatest());
  RotateBobsKey();
  laptop.Load(plain);
  laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  laptop.app().web.Release();
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  RotateBobsKey();
  const UserPtr latest = laptop.Load(plain);
  laptop.app().web.Release();

  const UserLoadResult held = holder->Get();
  if (!held.IsError()) EXPECT_GE(held.GetResult()->GetSeqno(), latest->GetSeqno());
  EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))->GetSeqno(), latest->GetSeqno());
}

// The server answers a load that asked before another with a fork of the chain that the other
// verified: as long as that chain, or longer.
TEST_F(ConcurrentLoadTest, AnEarlierLoadCannotSetAForkAgainstALaterOnesChain) {
  for (const int longer_by : {0, 1}) {
    SCOPED_TRACE(longer_by);
    const UserChain before = bob_chain;
    const auto earlier = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetForceLatest(),
                                       WebLink::Fault::kHoldRequest);
    RotateBobsKey();
    const UserPtr later =
        laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());

    UserChain fork = before;
    for (int link = 0; link <= longer_by; ++link) fork.RotatePUK(bob_desktop);
    server.Import(fork);
    laptop.app().web.Release();
    EXPECT_THAT(earlier->Get(), FailsWith(ErrorCode::kGeneric, "not found on current chain: USER"));

    server.Import(bob_chain);
    EXPECT_EQ(laptop.Load(LoadUserArg(bob).SetForceLatest())->GetSeqno(), later->GetSeqno());
  }
}

// A load from scratch is held while a load beside it verifies Bob one link further on, from the
// cached Bob; the holder's caller is then handed that Bob. Nothing read that chain whole up to his
// tail, so a link past it that does not verify is not taken for the answer refused: the load tries
// once more from scratch, which the server answers honestly.
TEST_F(ConcurrentLoadTest, AUserVerifiedBesideALoadFromScratchCountsAsNoWholeRead) {
  const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetFromScratch(true));
  RotateBobsKey();
  const UserPtr beside =
      laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());
  laptop.app().web.Release();
  const UserLoadResult held = holder->Get();
  ASSERT_THAT(held, Succeeds());
  ASSERT_EQ(held.GetResult()->GetSeqno(), beside->GetSeqno());

  v1::LinkGeneric forged = SelfAddedDeviceLink(beside->GetStateForCache(), ChainDevice("forged"));
  for (auto& signature : *forged.mutable_link_signatures()->mutable_signatures()) {
    signature.mutable_sig()->mutable_sig()->front() ^= 1;
  }
  server.TamperWithUser(bob, [forged](v1::SigchainBatchResult& result) {
    auto& links = *result.mutable_response()->mutable_user_chain();
    if (links.empty()) *links.Add() = forged;
  });
  const size_t before = Fetches();
  const UserLoadResult loaded = TryLoad(LoadUserArg(bob).SetForceLatest());
  ASSERT_THAT(loaded, Succeeds());
  EXPECT_EQ(loaded.GetResult()->GetSeqno(), beside->GetSeqno());
  EXPECT_EQ(Fetches() - before, 2u);
}

// While a load holds Bob, his desktop revokes his phone, and a load beside it verifies that. The
// server then answers the holder with a fork from before the revocation, or with the chain as it
// stood when the holder asked. Either way the revocation stands, for the holder's own caller, for
// plain loads in the day that follows, and once the user is read back from the database.
TEST_F(ConcurrentLoadTest, ARevocationThatALoadBesideTheHolderVerifiedStands) {
  const ChainDevice phone("Phone");
  bob_chain.AddAndApprove(bob_desktop, phone);
  server.Import(bob_chain);
  const uint32_t generation = laptop.Load(LoadUserArg(bob))->GetCurrentPUKGeneration();
  const uint64_t tail = bob_chain.state().GetSeqno();
  const KeyServer::Snapshot before_revocation = server.Save();
  const auto revoked = [&](const UserPtr& user) {
    return user->GetCurrentPUKGeneration() == generation + 1 &&
           !user->FindDeviceEntryByID(phone.id, ShouldAllowRevoked::kNo);
  };

  bob_chain.Revoke(bob_desktop, {phone.id});
  for (const bool forked : {true, false}) {
    SCOPED_TRACE(forked);
    server.Restore(before_revocation);
    laptop.RestartWithoutDatabase();
    laptop.Load(LoadUserArg(bob));
    const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetForceLatest(),
                                      WebLink::Fault::kHoldRequest);
    server.Import(bob_chain);
    EXPECT_TRUE(
        revoked(laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest())));

    if (forked) {
      server.Fork(ChainType::USER, bob.str(), tail);
    } else {
      server.Restore(before_revocation);
    }
    laptop.app().web.Release();
    // The holder's caller is served Bob as verified beside it, not as the server answered it.
    const UserLoadResult held = holder->Get();
    if (forked) {
      EXPECT_THAT(held, FailsWith(ErrorCode::kGeneric, "not found on current chain: USER"));
    } else {
      ASSERT_THAT(held, Succeeds());
      EXPECT_TRUE(revoked(held.GetResult()));
    }
    for (const std::chrono::minutes later : {1min, std::chrono::minutes(30h)}) {
      clock.Advance(later);
      EXPECT_TRUE(revoked(laptop.Load(LoadUserArg(bob))));
    }
    laptop.Restart();
    EXPECT_TRUE(revoked(laptop.Load(LoadUserArg(bob).SetNoNetwork(true))));
  }
}

// While a load holds Bob, his account raises its minimum manifest version, and a load of Bob beside
// the holder verifies that; Bob's own chain does not change. The server then answers the holder
// with a fork of the account from before, or with the account as it stood when the holder asked,
// and perhaps with a key rotation of Bob's that makes the holder's user the one kept. Either way
// plain loads of Bob go on showing the account as the load beside the holder saw it, and so does
// Bob read back from the database.
TEST_F(ConcurrentLoadTest, AnAccountChangeThatALoadBesideTheHolderVerifiedStands) {
  const auto with_account = [](const UserID& uid) { return LoadUserArg(uid).SetNeedAccount(true); };
  laptop.Load(with_account(bob).SetForceLatest());
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  const KeyServer::Snapshot before = server.Save();
  const struct {
    std::string holder_gets;
    std::function<void()> answer;
  } answers[] = {
      {"a fork",
       [&] {
         server.Fork(ChainType::ACCOUNT, "acme", known);
         server.SetMinManifestVersion("acme", 1);
       }},
      {"the account as it stood", [&] { server.Restore(before); }},
      {"the account as it stood, and Bob's rotation",
       [&] {
         server.Restore(before);
         RotateBobsKey();
       }},
  };

  for (const auto& [holder_gets, answer] : answers) {
    SCOPED_TRACE(holder_gets);
    server.Restore(before);
    laptop.RestartWithoutDatabase();
    laptop.Load(with_account(bob).SetForceLatest());
    const auto holder = StartHeldLoad(laptop.Ctx(), with_account(bob).SetForceLatest(),
                                      WebLink::Fault::kHoldRequest);
    server.SetMinManifestVersion("acme", 7);
    EXPECT_EQ(laptop.Load(with_account(bob).SetAllowNonExclusiveLock(true).SetForceLatest())
                  ->AccountMinManifestVersion(),
              7);

    answer();
    laptop.app().web.Release();
    holder->Get();
    for (const std::chrono::minutes later : {1min, std::chrono::minutes(30h)}) {
      clock.Advance(later);
      EXPECT_EQ(laptop.Load(with_account(bob))->AccountMinManifestVersion(), 7);
    }
    laptop.Restart();
    EXPECT_EQ(laptop.Load(with_account(bob).SetNoNetwork(true))->AccountMinManifestVersion(), 7);
  }
}

// While a load that asks for Bob's address holds him, its answer from before, he moves to another
// address and a plain load beside the holder verifies that, which it cannot confirm. The holder,
// which brought the address's chain, goes on from the user that the load beside it left, and
// confirms the address there: it does not read Bob's chain again from its root.
TEST_F(ConcurrentLoadTest, AChangeThatALoadBesideTheHolderSetAsideIsConfirmedWithoutAWholeRead) {
  const struct {
    std::string changed;
    LoadUserArg asking;
    std::function<void()> change;
    std::function<std::string(const User&)> shown;
    std::string confirmed;
  } rows[] = {
      {"address", LoadUserArg(bob).SetNeedAllEmails().SetForceLatest(),
       [&] { server.SetEmail(bob, "robert@example.com"); },
       [](const User& user) { return user.GetPrimaryEmail(); }, "robert@example.com"},
      {"account", LoadUserArg(bob).SetNeedAccount(true).SetForceLatest(),
       [&] { server.SetAccount(bob, "globex"); },
       [](const User& user) { return user.GetAccountID(); }, "globex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.changed);
    ASSERT_THAT(TryLoad(row.asking), Succeeds());
    const auto holder = StartHeldLoad(laptop.Ctx(), row.asking);
    row.change();
    const UserLoadResult beside =
        TryLoad(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());
    ASSERT_THAT(beside, Succeeds());
    EXPECT_EQ(row.shown(*beside.GetResult()), "");

    const size_t before = Requests().size();
    laptop.app().web.Release();
    const UserLoadResult held = holder->Get();
    ASSERT_THAT(held, Succeeds());
    EXPECT_EQ(row.shown(*held.GetResult()), row.confirmed);
    const auto requests = Requests();
    size_t of_bob = 0;
    for (size_t i = before; i < requests.size(); ++i) {
      const auto asked = requests[i].requests().find(bob.str());
      if (asked == requests[i].requests().end()) continue;
      ++of_bob;
      EXPECT_NE(asked->second.chains(0).low().seqno(), 0u) << "request " << i;
    }
    EXPECT_GT(of_bob, 0u);
  }
}

// While a load holds Bob, the load beside it verifies a change of one of his chains, and the holder
// then a change of another, each with the other chain as it stood before: his account's and his
// own, either way round, or his account's and his address's while his own stays as it was. Neither
// change undoes the other: no load serves Bob with one of them missing, the holder's caller
// included, and plain loads of Bob, and Bob read back from the database, show both.
TEST_F(ConcurrentLoadTest, AChangeOfTheAccountAndALinkOfTheUsersOwnVerifiedByTwoLoadsBothStand) {
  const std::string address = "bob@example.com";
  const LoadUserArg arg = LoadUserArg(bob).SetNeedAccount(true).SetNeedAllEmails();
  // A user without the address's chain has none of its seqnos, and fails the comparison.
  const auto chains = [&](const User& user) {
    const email_sigchain::State* email = user.EmailChain();
    return std::tuple(user.GetSeqno(), user.AccountSeqno(),
                      email ? std::optional(email->GetSeqno()) : std::nullopt);
  };
  const auto on_server = [&] {
    return std::tuple(server.Seqno(bob), server.Seqno(ChainType::ACCOUNT, "acme"),
                      server.Seqno(ChainType::EMAIL, address));
  };
  struct Change {
    std::function<void()> make;
    ChainType chain;
    std::string iden;
  };
  const Change account{[&] { server.SetMinManifestVersion("acme", 7); }, ChainType::ACCOUNT,
                       "acme"};
  const Change own{[&] { RotateBobsKey(); }, ChainType::USER, bob.str()};
  const Change moved{[&] {
                       server.SetEmail(alice, address);
                       server.SetEmail(bob, address);
                     },
                     ChainType::EMAIL, address};
  const struct {
    const char* name;
    const Change& beside;
    const Change& to_holder;
  } rows[] = {{"the account beside the holder, a link of his own to it", account, own},
              {"a link of his own beside the holder, the account to it", own, account},
              {"the account beside the holder, his address to it", account, moved}};

  const KeyServer::Snapshot start = server.Save();
  const UserChain initial = bob_chain;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.Restore(start);
    bob_chain = initial;
    laptop.RestartWithoutDatabase();
    laptop.Load(LoadUserArg(arg).SetForceLatest());
    const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(arg).SetForceLatest(),
                                      WebLink::Fault::kHoldRequest);
    const uint64_t known = server.Seqno(row.beside.chain, row.beside.iden);
    row.beside.make();
    const UserPtr beside =
        laptop.Load(LoadUserArg(arg).SetAllowNonExclusiveLock(true).SetForceLatest());
    EXPECT_EQ(chains(*beside), on_server());
    row.to_holder.make();
    const KeyServer::Snapshot honest = server.Save();
    const auto both = on_server();
    server.RollBack(row.beside.chain, row.beside.iden, known);
    laptop.app().web.Release();
    // No user that either load verified has both changes: the holder's caller gets none.
    EXPECT_THAT(holder->Get(), FailsWith(ErrorCode::kGeneric, "behind in another"));
    server.Restore(honest);

    const UserLoadResult at_once = TryLoad(LoadUserArg(arg).SetNoNetwork(true));
    EXPECT_TRUE(at_once.IsError() || chains(*at_once.GetResult()) == both);
    clock.Advance(1min);
    const UserPtr loaded = laptop.Load(arg);
    EXPECT_EQ(chains(*loaded), both);
    EXPECT_EQ(loaded->AccountMinManifestVersion(), 7);
    laptop.Restart();
    const UserLoadResult read_back = TryLoad(LoadUserArg(arg).SetNoNetwork(true));
    EXPECT_THAT(read_back, Succeeds());
    if (!read_back.IsError()) EXPECT_EQ(chains(*read_back.GetResult()), both);
  }
}

// While a load holds Alice, the load beside it verifies a new link of her account, and the holder
// then a new key that her phone made, with the account as it stood before. Neither user has both
// changes, so the cache keeps the one beside, which lacks the new key's generation; the holder
// opened that key's seed all the same. Once the server boxes that seed no more, Alice still has
// every seed that this device opened, as with seeds that a failed write left in memory alone.
TEST_F(ConcurrentLoadTest, ASeedThatTheHolderOpenedOnAChainApartFromTheCachedUserIsKept) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  phone.LoadLatest();
  const LoadUserArg latest = LoadUserArg(alice).SetNeedAccount(true).SetForceLatest();

  const auto holder = StartHeldLoad(laptop.Ctx(), latest, WebLink::Fault::kHoldRequest);
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 7);
  laptop.Load(LoadUserArg(latest).SetAllowNonExclusiveLock(true));
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t newest = server.ChainState(alice).GetNumPUKs();
  const KeyServer::Snapshot honest = server.Save();
  server.RollBack(ChainType::ACCOUNT, "acme", known);
  laptop.app().web.Release();
  EXPECT_THAT(holder->Get(), FailsWith(ErrorCode::kGeneric, "behind in another"));
  server.Restore(honest);

  server.TamperWithUser(alice, [newest](v1::SigchainBatchResult& result) {
    DropSeedBoxes(*result.mutable_response(), newest);
  });
  clock.Advance(1min);
  const UserLoadResult later = TryLoad(latest);
  ASSERT_FALSE(later.IsError()) << later.GetError().printf();
  EXPECT_EQ(later.GetResult()->GetStateForCache().GetNumPUKs(), newest);
  EXPECT_TRUE(Seeds(later.GetResult()).contains(newest))
      << "the seed that the holder opened is lost with its user";
}

// While a read of Bob's account is held, the account raises its minimum manifest version, and a
// load of Alice beside it verifies that. The server then answers the read with the account as it
// stood when the read asked: the caller is given the account as this device verified it since.
TEST_F(ConcurrentLoadTest, AnAccountChangeVerifiedBesideAHeldReadOfTheAccountIsWhatTheReadGives) {
  const auto with_account = [](const UserID& uid) {
    return LoadUserArg(uid).SetNeedAccount(true).SetForceLatest();
  };
  laptop.Load(with_account(bob));
  const KeyServer::Snapshot before = server.Save();
  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "sigchainBatch");
  Job<account_sigchain::State> read(
      [&] { return laptop.loader().LoadAccountChain(laptop.Ctx(), "acme", bob, true); });
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  server.SetMinManifestVersion("acme", 7);
  EXPECT_EQ(laptop.Load(with_account(alice))->AccountMinManifestVersion(), 7);

  const KeyServer::Snapshot honest = server.Save();
  server.Restore(before);
  laptop.app().web.Release();
  EXPECT_EQ(read.Get().min_manifest_version(), 7);
  server.Restore(honest);
}

// While a load of the signed-in user is held, their account demands a newer manifest, and a load
// beside the holder verifies that. The server then answers the holder with the account as it stood
// when the holder asked: the manifest stays obsolete, as the newer account says.
TEST_F(ConcurrentLoadTest, AnOlderAccountThatTheHolderVerifiesLeavesTheManifestObsolete) {
  using enum wmail::ManifestVersionObsolescence;
  laptop.LoadLatest();
  const KeyServer::Snapshot before = server.Save();
  const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(alice).SetForceLatest(),
                                    WebLink::Fault::kHoldRequest);
  server.SetMinManifestVersion("acme", 23);
  EXPECT_EQ(laptop.Load(LoadUserArg(alice).SetAllowNonExclusiveLock(true).SetForceLatest())
                ->AccountMinManifestVersion(),
            23);
  ASSERT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE);

  const KeyServer::Snapshot honest = server.Save();
  server.Restore(before);
  laptop.app().web.Release();
  holder->Get();
  server.Restore(honest);
  EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE);
  EXPECT_EQ(laptop.Load(LoadUserArg(alice))->AccountMinManifestVersion(), 23);
}

// While a load of the signed-in user is held, they move to another account that demands a newer
// manifest, and a load beside the holder verifies that. The server then answers the holder with
// Alice as she was, in her old account: that is behind what this device verified, and the manifest
// stays obsolete, as her account now says, while loads go on showing her in it.
TEST_F(ConcurrentLoadTest, AnOldAccountThatTheHolderVerifiesLeavesTheNewAccountsManifestRule) {
  using enum wmail::ManifestVersionObsolescence;
  laptop.LoadLatest();
  ASSERT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OKAY);
  EXPECT_THAT(MoveAliceBesideAHeldLoad(LoadUserArg(alice).SetForceLatest()), Succeeds());
  EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE);
  for (const std::chrono::minutes later : {1min, std::chrono::minutes(30h)}) {
    clock.Advance(later);
    EXPECT_EQ(laptop.Load(LoadUserArg(alice))->AccountMinManifestVersion(), 23);
    EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE) << later.count() << " min";
  }
}

// A load that may change nothing does not look the administrator up, and so leaves no user whose
// new links name them in the cache. Held while the signed-in user moves to another account that
// demands a newer manifest, which a load beside it verifies, it is answered with Alice in her old
// account beside her phone's new escrow device. That user is weighed against the cached one all
// the same: being behind, it brings back neither the old account's manifest rule nor, to its
// caller, the old account.
TEST_F(ConcurrentLoadTest, AnOldAccountThatALoadWhichChangesNothingVerifiesLeavesTheManifestRule) {
  using enum wmail::ManifestVersionObsolescence;
  const UserID admin = Enroll("hv-vuid:acme");
  TestDevice console{server, admin, {.name = "Console", .clock = &clock}};
  UserChain admin_chain = server.Provision(admin, console.identity());
  admin_chain.AddAndApprove(console.identity(), ChainDevice("ABCD", DeviceType::BACKUP_KEY));
  admin_chain.SetLockdown(console.identity(), true);
  server.Import(admin_chain);
  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  phone.Provision();
  laptop.Review();
  server.SetEscrowAdmin("acme", admin);
  phone.Review();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  ASSERT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OKAY);

  const UserLoadResult held =
      MoveAliceBesideAHeldLoad(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));
  EXPECT_EQ(laptop.gctx()->GetManifestVersionObsolescence(), OBSOLETE);
  ASSERT_THAT(held, Succeeds());
  EXPECT_EQ(held.GetResult()->GetAccountID(), "globex");
}

// While a load of the signed-in user is held, their account gets an escrow administrator, and
// their phone consents and adds an escrow device for that administrator, which a load beside the
// holder verifies. The server then answers the holder with Alice's chain as it is, beside her
// account as it stood when the holder asked, without an administrator. That account is older than
// the one verified: nothing is done on its word, so the escrow device stays.
TEST_F(ConcurrentLoadTest, AnOlderAccountThatTheHolderVerifiesRevokesNoEscrowDevice) {
  const UserID admin = Enroll("hv-vuid:acme");
  TestDevice console{server, admin, {.name = "Console", .clock = &clock}};
  UserChain admin_chain = server.Provision(admin, console.identity());
  admin_chain.AddAndApprove(console.identity(), ChainDevice("ABCD", DeviceType::BACKUP_KEY));
  admin_chain.SetLockdown(console.identity(), true);
  server.Import(admin_chain);
  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  phone.Provision();
  laptop.Review();
  ASSERT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));

  const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(alice).SetForceLatest(),
                                    WebLink::Fault::kHoldRequest);
  server.SetEscrowAdmin("acme", admin);
  phone.Review();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_TRUE(laptop.Load(LoadUserArg(alice).SetAllowNonExclusiveLock(true).SetForceLatest())
                  ->GetActiveEscrowDevice());

  // The holder asked from the account as it stood then: without links of it, the answer leaves
  // it so.
  bool answered = false;
  server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [&](auto& response) {
    if (std::exchange(answered, true)) return;
    response.mutable_account_results()->clear();
  });
  laptop.app().web.Release();
  holder->Get();
  server.Behave("sigchainBatch");
  EXPECT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_TRUE(laptop.LoadLatest()->GetActiveEscrowDevice());
}

TEST_F(ConcurrentLoadTest, AnEarlierLoadCannotSetAnAccountForkAgainstALaterOnesChain) {
  const auto with_account = [](const UserID& uid) {
    return LoadUserArg(uid).SetNeedAccount(true).SetForceLatest();
  };
  laptop.Load(with_account(bob));
  const uint64_t known = server.Seqno(ChainType::ACCOUNT, "acme");
  const auto earlier = StartHeldLoad(laptop.Ctx(), with_account(bob), WebLink::Fault::kHoldRequest);
  server.SetMinManifestVersion("acme", 7);
  const KeyServer::Snapshot honest = server.Save();
  EXPECT_EQ(laptop.Load(with_account(alice))->AccountMinManifestVersion(), 7);

  server.Fork(ChainType::ACCOUNT, "acme", known);
  server.SetMinManifestVersion("acme", 1);
  laptop.app().web.Release();
  EXPECT_THAT(earlier->Get(),
              FailsWith(ErrorCode::kGeneric, "not found on current chain: ACCOUNT"));

  server.Restore(honest);
  EXPECT_EQ(laptop.Load(with_account(alice))->AccountMinManifestVersion(), 7);
  EXPECT_EQ(laptop.Load(with_account(bob))->AccountMinManifestVersion(), 7);
}

// A load that finishes with an older account than another stored, after the newer one left memory.
// Neither the store nor memory takes the older one.
TEST_F(ConcurrentLoadTest, AnOlderAccountDoesNotReplaceTheStoredOne) {
  const auto with_account = [](const UserID& uid) {
    return LoadUserArg(uid).SetNeedAccount(true).SetForceLatest();
  };
  laptop.Load(with_account(bob));
  server.SetMinManifestVersion("acme", 6);
  const uint64_t older = server.Seqno(ChainType::ACCOUNT, "acme");
  const auto earlier = StartHeldLoad(laptop.Ctx(), with_account(bob));
  server.SetMinManifestVersion("acme", 7);
  EXPECT_EQ(laptop.Load(with_account(alice))->AccountMinManifestVersion(), 7);

  clock.Advance(1h);
  laptop.gctx()->GetAccountLoader()->EvictIdleCacheEntries(laptop.Ctx());
  laptop.app().web.Release();
  EXPECT_EQ(earlier->Get().GetResult()->AccountMinManifestVersion(), 6);

  // Were the older one stored, it would stand for good once the server hides the newer link. Held
  // in memory, it would have every load continue it and be refused for the tail that this device
  // recorded with the newer one.
  server.RollBack(ChainType::ACCOUNT, "acme", older);
  const UserLoadResult hidden = TryLoad(with_account(bob));
  ASSERT_FALSE(hidden.IsError()) << hidden.GetError().printf();
  EXPECT_EQ(hidden.GetResult()->AccountMinManifestVersion(), 7);
  laptop.Restart();
  EXPECT_EQ(laptop.Load(with_account(bob))->AccountMinManifestVersion(), 7);
}

// The cache fills with users whom other loads hold, and then with more. The user that the first
// load holds stays in it throughout, so a second load of that user waits for the first and takes
// its answer, instead of fetching beside it.
TEST_F(ConcurrentLoadTest, ALoadHoldsItsUserHoweverFullTheCache) {
  const size_t earlier = Fetches();
  const auto first = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob));
  std::vector<std::unique_ptr<Job<UserLoadResults>>> others;
  for (size_t batch = 0; batch < 2; ++batch) {
    BatchLoadUserArgs strangers;
    for (size_t i = 0; i < kLoaderCacheCapacity / 2; ++i) {
      strangers.Add(LoadUserArg(UserID(StrCat("stranger", batch, "-", i))));
    }
    laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
    others.push_back(std::make_unique<Job<UserLoadResults>>(
        [=, this] { return laptop.loader().LoadUserBatch(laptop.Ctx(), strangers); }));
    PumpUntil([&] { return laptop.app().web.held() == batch + 2; });
  }
  BatchLoadUserArgs idle;
  for (size_t i = 0; i < kLoaderCacheCapacity; ++i) {
    idle.Add(LoadUserArg(UserID(StrCat("idle", i))).SetNoNetwork(true));
  }
  laptop.loader().LoadUserBatch(laptop.Ctx(), idle);
  Job second([&] { return laptop.Load(LoadUserArg(bob)); });

  laptop.app().web.Release();
  EXPECT_EQ(second.Get(), first->Get().GetResult());
  for (auto& other : others) other->Get();
  EXPECT_EQ(Fetches(), earlier + 3);
}

TEST_F(ConcurrentLoadTest, ACancelledLoadLeavesTheCachedUserAsItWas) {
  const UserPtr cached = laptop.Load(LoadUserArg(alice));
  const LoadUserArg afresh = LoadUserArg(alice).SetFromScratch(true);

  const ContextPtr waiting = laptop.Ctx();
  const auto load = StartHeldLoad(waiting, afresh);
  waiting->Cancel();
  EXPECT_THAT([&] { load->Get(); }, Throws<ContextCanceledException>());
  EXPECT_EQ(laptop.Load(LoadUserArg(alice)), cached);

  // This one is cancelled after its answer has come: on the way from the links to the boxes.
  struct CancellingClock : SystemClock {
    UtcTime UTCnow() const override {
      if (answered) ctx->Cancel();
      return SystemClock::UTCnow();
    }
    std::shared_ptr<Context> ctx;
    std::atomic<bool> answered = false;
  } cancelling;
  cancelling.ctx = laptop.Ctx();
  server.TamperWithUser(alice, [&](auto&) { cancelling.answered = true; });
  laptop.gctx()->setClock(&cancelling);
  EXPECT_THAT(laptop.loader().LoadUserSingle(cancelling.ctx, afresh),
              FailsWith(ErrorCode::kCanceled));
  laptop.gctx()->setClock(&clock);
  EXPECT_EQ(laptop.Load(LoadUserArg(alice)), cached);
}

// A load of Bob from scratch, the first that the laptop makes of him, is held by the server, and a
// load beside it verifies his chain. The server then answers the holder that Bob has no chain, or
// with a chain that does not verify: the holder asked first, and its caller gets that answer, but
// it does not take from the cache the user that the later request verified, nor put its failure in
// his place. Loads that may not fetch, and plain ones, get Bob as verified beside the holder.
TEST_F(ConcurrentLoadTest, AnEarlierLoadFromScratchThatFailsLeavesTheUserVerifiedBesideIt) {
  const KeyServer::Snapshot start = server.Save();
  const struct {
    const char* name;
    std::function<void()> answer;
  } answers[] = {
      {"no chain", [&] { server.FailUser(bob, OrvanedErrorCode::kUserHasNoSigchain); }},
      {"a chain that does not verify", [&] { server.CorruptUser(bob); }},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    server.Restore(start);
    laptop.RestartWithoutDatabase();
    const auto holder = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetFromScratch(true),
                                      WebLink::Fault::kHoldRequest);
    const UserPtr beside =
        laptop.Load(LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());

    answer();
    laptop.app().web.Release();
    EXPECT_TRUE(holder->Get().IsError());
    server.ServeUserHonestly(bob);

    for (const LoadUserArg& arg : {LoadUserArg(bob).SetNoNetwork(true), LoadUserArg(bob)}) {
      SCOPED_TRACE(arg.NoNetwork() ? "without the network" : "plain");
      const size_t before = Fetches();
      const UserLoadResult loaded = TryLoad(arg);
      EXPECT_EQ(Fetches(), before);
      EXPECT_THAT(loaded, Succeeds());
      if (!loaded.IsError()) EXPECT_EQ(loaded.GetResult()->GetSeqno(), beside->GetSeqno());
    }
  }
}

// A load beside a holder is answered Bob one link further on, and that answer comes late: after
// the holder has finished and a load of Bob from scratch, which started after the late one, holds
// the entry. The server then answers that later holder with a chain whose link past the late
// answer's does not verify. The late answer was asked for first, so it does not outlast what the
// later holder found: the cache keeps no Bob for a load that may not fetch. (A later holder told
// that Bob has no chain is refuted by the tail that the late answer recorded, and leaves that Bob
// in place; so is one sent a link that does not verify where the late answer verified another.)
TEST_F(ConcurrentLoadTest, ALateAnswerBesideAnEarlierHolderDoesNotOutlastALaterHoldersFailure) {
  const UserPtr cached = laptop.Load(LoadUserArg(bob));
  const auto first = StartHeldLoad(laptop.Ctx(), LoadUserArg(bob).SetForceLatest());
  RotateBobsKey();
  laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  Job<UserLoadResult> beside([this] {
    return laptop.loader().LoadUserSingle(
        laptop.Ctx(), LoadUserArg(bob).SetAllowNonExclusiveLock(true).SetForceLatest());
  });
  PumpUntil([&] { return laptop.app().web.held() == 2; });
  laptop.app().web.ReleaseOldest();
  const UserLoadResult earlier = first->Get();
  ASSERT_THAT(earlier, Succeeds());
  ASSERT_EQ(earlier.GetResult()->GetSeqno(), cached->GetSeqno());

  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "sigchainBatch");
  Job<UserLoadResult> later([this] {
    return laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(bob).SetFromScratch(true));
  });
  PumpUntil([&] { return laptop.app().web.held() == 2; });
  laptop.app().web.ReleaseOldest();
  const UserLoadResult late = beside.Get();
  ASSERT_THAT(late, Succeeds());
  ASSERT_GT(late.GetResult()->GetSeqno(), cached->GetSeqno());

  RotateBobsKey();
  const uint64_t verified = late.GetResult()->GetSeqno();
  server.TamperWithUser(bob, [verified](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      if (link.outer().seqno().seqno() <= verified) continue;
      for (v1::LinkSignature& signature : *link.mutable_link_signatures()->mutable_signatures()) {
        signature.mutable_sig()->mutable_sig()->front() ^= 1;
      }
    }
  });
  laptop.app().web.Release();
  EXPECT_TRUE(later.Get().IsError());
  const size_t before = Fetches();
  const UserLoadResult offline = TryLoad(LoadUserArg(bob).SetNoNetwork(true));
  EXPECT_EQ(Fetches(), before);
  EXPECT_TRUE(offline.IsError()) << "the cache kept Bob at seqno "
                                 << offline.GetResult()->GetSeqno();
}

// The load makes up a rotation that this device owes since it handed seeds out, and the server
// takes it and keeps it back while another process holds the database. The loads after it post no
// other until the chain moves on, as when nothing held the database; one that the server plainly
// refused is posted again.
TEST_F(UserLoaderTest, AnOwedRotationKeptBackIsNotPostedAgainWhenAnotherProcessHeldTheDatabase) {
  laptop.LoadLatest();
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  OwedPUKRotation(laptop.gctx()).Owe(laptop.Ctx(), granted);
  server.FailNext("puk/rotate", ApiError::BadRequest("refused"));
  laptop.LoadLatest();
  server.AnswerNext("puk/rotate", {}, KeyServer::kForever);
  {
    db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
    const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
    Race(
        laptop, "puk/rotate", [&] { return laptop.LoadLatest(); },
        [&] { db::Exec(other, "BEGIN IMMEDIATE"); });
    db::Exec(other, "ROLLBACK");
  }
  ASSERT_EQ(server.CallCount("puk/rotate"), 2U) << "a refused rotation is posted again";
  for (int i = 0; i < 3; ++i) laptop.LoadLatest();
  laptop.Restart();
  laptop.LoadLatest();
  EXPECT_EQ(server.CallCount("puk/rotate"), 2U) << "each rotation is one more the server keeps";
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted);

  server.Behave("puk/rotate");
  laptop.actor().RenameDevice(laptop.Ctx(), "Desk");
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1) << "once the chain moves on";
}

// An owed rotation whose post fails on the way, the server answering that it cannot serve now, is
// posted again by the next load, which makes it.
TEST_F(UserLoaderTest, AnOwedRotationWhosePostFailedOnTheWayIsPostedAgainByTheNextLoad) {
  laptop.LoadLatest();
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  OwedPUKRotation(laptop.gctx()).Owe(laptop.Ctx(), granted);
  server.AnswerNext("puk/rotate", {.status = 503}, KeyServer::kForever);
  laptop.LoadLatest();
  ASSERT_GT(server.CallCount("puk/rotate"), 0U) << "the rotation was not posted";
  ASSERT_EQ(server.ChainState(alice).GetNumPUKs(), granted);
  server.Behave("puk/rotate");
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
}

// A rotation is owed, and its record was written by a later build, behind a version byte that this
// one does not know: the secret store's copy that a database made anew takes, or that copy and the
// database's own record. A record that this build cannot read still says that a debt may be owed,
// and the load makes the rotation, as it does from a record that it reads.
TEST_F(UserLoaderTest, AnOwedRotationWhoseRecordThisBuildCannotReadIsStillMadeUp) {
  const struct {
    const char* name;
    uint8_t version;
    bool database_lost;
  } rows[] = {{"the copy, in this build's form", 0x01, true},
              {"the copy, in a later build's form", 0x02, true},
              {"the database's record, in a later build's form", 0x02, false}};
  for (const auto& [name, version, database_lost] : rows) {
    SCOPED_TRACE(name);
    laptop.LoadLatest();
    const uint32_t granted = server.ChainState(alice).GetNumPUKs();
    OwedPUKRotation(laptop.gctx()).Owe(laptop.Ctx(), granted);

    client::OwedPerUserKeyRotation owed;
    owed.set_granted_generation(granted);
    const Bytes written = Concat({ByteView(&version, 1), ToBytes(owed.SerializeAsString())});
    const std::string key = "puk_rotation_owed-" + laptop.gctx()->GetUID().str() + "-" +
                            laptop.gctx()->GetOVDeviceID().str();
    // The later build wrote its copy, and its record if the database stays.
    auto entries = laptop.machine.secrets.entries();
    ASSERT_TRUE(entries.contains(key));
    entries[key] = written;
    laptop.machine.secrets.set_entries(entries);
    if (database_lost) {
      laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
    } else {
      localstorage::Permanent(laptop.gctx()).Set(laptop.Ctx(), key, written);
    }
    laptop.LoadLatest();
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
  }
}

// Two rotations of the per-user key leave this device on the same tail at once. The server takes
// the second one and keeps it back, and refuses the first, whose seqno the second took. The
// rotation that the server accepted is still known to be kept back: no other is posted until the
// chain reaches it.
TEST_F(UserLoaderTest, ARotationAcceptedWhileARefusedOneWasOnItsWayStaysKeptBack) {
  const UserPtr before = laptop.LoadLatest();
  server.AnswerNext("puk/rotate", {});
  EXPECT_ANY_THROW(Race(
      laptop, "puk/rotate", [&] { before->PostPUKRotate(laptop.Ctx(), {}); },
      [&] {
        before->PostPUKRotate(laptop.Ctx(), {});
        server.FailNext("puk/rotate", ApiError::BadRequest("seqno taken"));
      }));
  ASSERT_EQ(server.CallCount("puk/rotate"), 2U);
  EXPECT_TRUE(OwedPUKRotation(laptop.gctx()).IsWithheld(laptop.Ctx(), *laptop.LoadLatest()))
      << "the refused rotation's record was undone, and the accepted one's with it";
}

// Two rotations of the per-user key that this device owes leave it on the same tail at once, and
// neither gets through: the server refuses one, and the other's answer never comes, so its sender
// gives up on it. Whichever of the two gives up first, the next load posts the owed rotation again.
TEST_F(UserLoaderTest, AnOwedRotationIsPostedAgainWhenBothOfTwoSentAtOnceFailed) {
  WebLink& web = laptop.app().web;
  for (const bool refused_first : {false, true}) {
    SCOPED_TRACE(refused_first ? "the earlier sender refused first" : "the later sender first");
    const UserPtr before = laptop.LoadLatest();
    const uint32_t granted = server.ChainState(alice).GetNumPUKs();
    OwedPUKRotation(laptop.gctx()).Owe(laptop.Ctx(), granted);
    const ContextPtr unanswered = laptop.Ctx();
    // The earlier sender's request waits at the link, or is lost; the later one's the other way.
    const auto send = [&](bool refused) {
      web.Inject(refused ? WebLink::Fault::kHoldRequest : WebLink::Fault::kDrop, "puk/rotate");
      const size_t sent = web.CountRequests("puk/rotate");
      const size_t held = web.held();
      auto job = std::make_unique<Job<void>>(
          [&, refused] { before->PostPUKRotate(refused ? laptop.Ctx() : unanswered, {}); });
      PumpUntil([&] {
        return web.CountRequests("puk/rotate") == sent + 1 &&
               web.held() == held + (refused ? 1U : 0U);
      });
      return job;
    };
    server.FailNext("puk/rotate", ApiError::BadRequest("refused"));
    const auto earlier = send(refused_first);
    const auto later = send(!refused_first);
    web.Release();
    EXPECT_ANY_THROW((refused_first ? earlier : later)->Get());
    unanswered->Cancel();
    EXPECT_ANY_THROW((refused_first ? later : earlier)->Get());
    ASSERT_EQ(server.ChainState(alice).GetNumPUKs(), granted);

    laptop.LoadLatest();
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1)
        << "neither rotation reached the server, yet the owed one is kept back";
    web.ClearFaults();
  }
}

}  // namespace
}  // namespace orvane::test
