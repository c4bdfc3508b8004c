#include "loader/local_sigchain_inbox.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_key_provider.h"
#include "core/str_cat.h"
#include "db/conn.h"
#include "db/statement.h"
#include "host/global_context.h"
#include "host/user_database.h"
#include "loader/inbox_update.h"
#include "net/orvaned_client.h"
#include "sigchain/user_builder.h"
#include "storage/contact_storage.h"
#include "storage/kv_store.h"
#include "testing/chains/user_chain.h"
#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"
#include "testing/support/other_process.h"
#include "testing/support/temp_dir.h"
#include "user/owed_puk_rotation.h"
#include "user/user_fingerprint.h"

namespace orvane::test {
namespace {

using sigchain_inbox::HandlerType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Another process of `device`, on its database, with an inbox of its own. Made after the device's
// last restart, which opens its database anew.
class SecondProcess {
 public:
  explicit SecondProcess(TestDevice& device) : device_(device) {
    gctx_.SetLog(&log_);
    gctx_.setUID(device.uid());
    gctx_.setOVDeviceID(device.id());
    gctx_.setOVClient(device.gctx()->GetOVClient());
    gctx_.setDB(&device.keys(), device.DatabasePath().parent_path().string());
    gctx_.setSigchainInbox(std::make_shared<LocalSigchainInbox>(&gctx_));
  }

  SigchainInbox& inbox() { return *gctx_.GetSigchainInbox(); }

  // What a load of `user` there tells its handlers.
  void Load(const User& user) {
    inbox().ObserveFingerprint(device_.Ctx(), user.GetSeqno(), user.AccountSeqno(),
                               user.ComputeFingerprint());
    inbox().FlushNotifications(device_.Ctx(), user, nullptr);
  }

 private:
  TestDevice& device_;
  RecordingLogger log_;
  GlobalContext gctx_;
};

class InboxTest : public ::testing::Test, public Colleagues {
 protected:
  InboxTest() { laptop.notices.Take(); }

  // The seqnos of the links that wait for the user's review on `device`.
  static std::vector<uint64_t> ToReview(const TestDevice& device) {
    const client::SigchainInbox inbox = device.inbox().GetInbox(device.Ctx());
    std::vector<uint64_t> seqnos;
    for (const auto& item : inbox.items()) {
      seqnos.push_back(item.seqno().seqno());
    }
    return seqnos;
  }

  static std::vector<std::string> NoticesOnLoad(TestDevice& device) {
    device.LoadLatest();
    return device.notices.Take();
  }

  // The phone and the laptop have each loaded the other's device, and a load of Alice on the laptop
  // is then held by `fault`.
  std::unique_ptr<HeldJob<UserLoadResult>> HoldLoadAfterBothHaveSeenEachOther(
      WebLink::Fault fault) {
    phone.Provision();
    laptop.Review();
    phone.LoadLatest();
    laptop.LoadLatest();
    laptop.notices.Take();
    laptop.app().web.Inject(fault, "sigchainBatch");
    auto holder = std::make_unique<HeldJob<UserLoadResult>>(laptop.app().web, [this] {
      return laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
    });
    PumpUntil([&] { return laptop.app().web.held() == 1; });
    return holder;
  }

  // Changes of Alice's chain, once the phone is provisioned, each with what the phone's handlers
  // are told of it.
  struct ChangeTold {
    const char* name;
    std::function<void()> change;
    ::testing::Matcher<std::string> notice;
  };
  std::vector<ChangeTold> ChangesTold() {
    return {{"an approval", [this] { laptop.Review(); }, "approved 3"},
            {"a change of the fingerprint", [this] { server.SetMinManifestVersion("acme", 1); },
             ::testing::StartsWith("fingerprint ")}};
  }

  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  InboxRecorder mail{HandlerType::WMAIL};
};

TEST_F(InboxTest, ANewDeviceIsAnnouncedOnceAndAgainAfterARestartUntilItIsReviewed) {
  phone.Provision();
  EXPECT_FALSE(phone.inbox().HasUnreads(phone.Ctx()));
  phone.notices.Take();

  EXPECT_THAT(NoticesOnLoad(laptop), ElementsAre("seqno 2", "key 2", "review 2"));
  EXPECT_THAT(NoticesOnLoad(laptop), IsEmpty());
  laptop.Restart();
  EXPECT_THAT(NoticesOnLoad(laptop), ElementsAre("review 2"));

  laptop.Review();
  laptop.notices.Take();
  laptop.Restart();
  EXPECT_THAT(NoticesOnLoad(laptop), IsEmpty());
  EXPECT_THAT(NoticesOnLoad(phone), ElementsAre("seqno 3", "approved 3"));
}

// Another process takes the database for a write just as the handlers hear of a load's news: that
// news is stored already, and the host has heard of it, so the load has succeeded.
TEST_F(InboxTest, ALoadWhoseNewsIsStoredAndToldSucceedsWhenTheDatabaseIsTakenAfterwards) {
  class TakesTheDatabase : public InboxRecorder {
   public:
    explicit TakesTheDatabase(const TestDevice& device)
        : InboxRecorder(HandlerType::WMAIL), device_(device) {}
    void OnSigchainInboxUserSeqnoChanged(uint64_t seqno) override {
      InboxRecorder::OnSigchainInboxUserSeqnoChanged(seqno);
      if (!armed || other) return;
      other.emplace(device_.DatabasePath().c_str(), DeriveDatabaseKey(device_.identity().key));
      db::Exec(*other, "BEGIN IMMEDIATE");
    }
    bool armed = false;
    std::optional<db::Conn> other;

   private:
    const TestDevice& device_;
  } taker(laptop);
  laptop.inbox().RegisterHandler(laptop.Ctx(), taker);
  taker.Take();
  phone.Provision();
  taker.armed = true;

  const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
  const UserLoadResult loaded =
      laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
  ASSERT_TRUE(taker.other.has_value());
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("seqno 2", "key 2", "review 2"));
  EXPECT_FALSE(loaded.IsError()) << loaded.GetError().printf();
}

// What the inbox writes after its handlers have heard of a load's news gives up at once on a
// database that another process holds, lest it wait for what is written as well later. A write of
// another thread of this process meanwhile, such as a verification that the user makes, is none
// of that: it waits for the other process as ever, and succeeds once that one is done.
TEST_F(InboxTest, WhatTheInboxWritesWithoutWaitingLeavesOtherThreadsWaiting) {
  class HoldsTheLoad : public InboxRecorder {
   public:
    HoldsTheLoad() : InboxRecorder(HandlerType::WMAIL) {}
    void OnSigchainInboxUserSeqnoChanged(uint64_t seqno) override {
      InboxRecorder::OnSigchainInboxUserSeqnoChanged(seqno);
      if (!armed.exchange(false)) return;
      told.set_value();
      ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    std::atomic<bool> armed = false;
    std::promise<void> told;
    std::shared_future<void> released;
  } holder;
  std::promise<void> release;
  holder.released = release.get_future().share();
  contacts::SQLContactStorage contacts(laptop.gctx());
  laptop.inbox().RegisterHandler(laptop.Ctx(), holder);
  holder.Take();
  phone.Provision();
  holder.armed = true;

  Job<UserLoadResult> load([&] {
    return laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
  });
  ASSERT_EQ(holder.told.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
  db::Exec(other, "BEGIN IMMEDIATE");
  auto verified = std::async(std::launch::async, [&] {
    contacts.StoreVerifiedContact(laptop.Ctx(), UserID("bob"), 0, "bob@example.com", UtcTime(),
                                  "verified", 1);
  });
  EXPECT_EQ(verified.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(verified.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  db::Exec(other, "COMMIT");
  EXPECT_NO_THROW(verified.get());
  const UserLoadResult loaded = load.Get();
  EXPECT_FALSE(loaded.IsError()) << loaded.GetError().printf();
  EXPECT_TRUE(contacts.GetContactEmailRecord(laptop.Ctx(), "bob@example.com"));
}

// The server cannot make a key, so in these two its revocation leaves the rotation to a device.

TEST_F(InboxTest, ANewDeviceBlocksARotationUntilItIsReviewed) {
  TestDevice tablet(server, alice, {.name = "Tablet"});
  phone.Provision();
  tablet.Provision();
  server.RevokeDevices(alice, {tablet.id()});

  const UserPtr waiting =
      laptop.Load(LoadUserArg(alice).SetForceLatest().SetNeedLoadUserOutState(true));
  EXPECT_FALSE(waiting->GetLoadUserOutState().key_maintenance_failed());
  EXPECT_EQ(server.Seqno(alice), 4u);
  laptop.Review();
  EXPECT_TRUE(phone.LoadLatest()->GetPUKWithSeed(4));
}

// In lockdown a new device adds itself after the server's revocation, a link that needs no key and
// so ends the rotation that the revocation left pending. The latest key is still one that the
// phone holds; the review brings the new one.
TEST_F(InboxTest, ALinkThatNeedsNoKeyDoesNotEndTheRotationThatARevocationOwes) {
  TestDevice tablet(server, alice, {.name = "Tablet"});
  phone.Provision();
  laptop.Review();
  ASSERT_FALSE(laptop.actor().GenerateBackupKey(laptop.Ctx()).IsError());
  ASSERT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true), Succeeds());
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  server.RevokeDevices(alice, {phone.id()});
  tablet.Provision();
  ASSERT_FALSE(server.ChainState(alice).Record().needs_puk_rotation());

  laptop.Review();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), held + 1);
  EXPECT_FALSE(laptop.LoadLatest()->NeedsPUKRotation());
}

TEST_F(InboxTest, ALoadMakesUpForARotationOnceNothingIsUnread) {
  phone.Provision();
  laptop.Review();
  server.RevokeDevices(alice, {phone.id()});
  server.SetEmail(alice, "ally@example.com");
  const LoadUserArg latest = LoadUserArg(alice).SetForceLatest().SetNeedLoadUserOutState(true);
  EXPECT_EQ(laptop.Load(latest)->GetSeqno(), 5u);

  laptop.notices.Take();
  laptop.inbox().Dismiss(laptop.Ctx(), 4);
  EXPECT_EQ(laptop.Load(latest)->GetSeqno(), 5u);
  laptop.inbox().Dismiss(laptop.Ctx(), 5);
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("dismissed 4", "dismissed 5"));
  EXPECT_EQ(laptop.Load(LoadUserArg(latest).SetNoMutationDuringLoad(true))->GetSeqno(), 5u);

  server.FailNext("puk/rotate", ApiError::Denied("not now"));
  EXPECT_TRUE(laptop.Load(latest)->GetLoadUserOutState().key_maintenance_failed());
  const UserPtr rotated = laptop.Load(latest);
  EXPECT_FALSE(rotated->GetLoadUserOutState().key_maintenance_failed());
  EXPECT_EQ(rotated->GetSeqno(), 6u);
  EXPECT_TRUE(rotated->GetPUKWithSeed(3));
}

// As above, but the process that makes up for the rotation is killed while its post is on its way,
// before the server has it. The next load still brings the new key: the revoked phone is not left
// holding the latest generation until the chain moves on for some other reason.
TEST_F(InboxTest, ALoadMakesUpForARotationThatAKillCutShortOnItsWay) {
  phone.Provision();
  laptop.Review();
  server.RevokeDevices(alice, {phone.id()});
  const LoadUserArg latest = LoadUserArg(alice).SetForceLatest().SetNeedLoadUserOutState(true);
  const UserPtr seen = laptop.Load(LoadUserArg(latest).SetNoMutationDuringLoad(true));
  ASSERT_EQ(seen->GetSeqno(), 4u);
  ASSERT_TRUE(seen->NeedsPUKRotation());

  OtherProcess killed({[&] {
    GlobalContext there;
    RecordingLogger log;
    there.SetLog(&log);
    there.setUID(laptop.uid());
    there.setOVDeviceID(laptop.id());
    there.setOVClient(laptop.gctx()->GetOVClient());
    there.setDB(&laptop.keys(), laptop.DatabasePath().parent_path().string());
    OwedPUKRotation(&there).Send(laptop.Ctx(), *seen, std::nullopt, nullptr,
                                 [](User::SentLink*) { _exit(0); });
    return true;
  }});
  ASSERT_FALSE(killed.Run());
  ASSERT_EQ(server.Seqno(alice), 4u) << "the killed rotation reached the server";

  const UserPtr rotated = laptop.Load(latest);
  EXPECT_FALSE(rotated->GetLoadUserOutState().key_maintenance_failed());
  EXPECT_EQ(rotated->GetSeqno(), 5u);
  EXPECT_FALSE(rotated->NeedsPUKRotation());
}

TEST_F(InboxTest, ARevokedDeviceLogsOut) {
  phone.LoadLatest();  // Not being on the chain is no revocation.
  phone.Provision();
  EXPECT_EQ(phone.logouts, 0);

  laptop.Review({phone.id()});
  phone.notices.Take();
  EXPECT_THAT(NoticesOnLoad(phone), IsEmpty());
  EXPECT_EQ(phone.logouts, 1);
  EXPECT_EQ(laptop.logouts, 0);
}

TEST_F(InboxTest, AChangeOfAddressOrAccountWantsAReviewAndMustSayWhatItIs) {
  server.SetEmail(alice, "ally@example.com");
  server.SetAccount(alice, "globex");
  EXPECT_THAT(NoticesOnLoad(laptop), ElementsAre("seqno 3", "review 2"));
  const client::SigchainInbox inbox = laptop.inbox().GetInbox(laptop.Ctx());
  ASSERT_EQ(inbox.items_size(), 2);
  EXPECT_EQ(inbox.items(0).email().email(), "ally@example.com");
  EXPECT_EQ(inbox.items(1).account().id(), "globex");

  server.SetAccount(alice, "acme");
  server.TamperWithUser(alice, [](auto& result) {
    result.mutable_response()->mutable_user_chain()->rbegin()->clear_preimages();
  });
  EXPECT_ANY_THROW(laptop.LoadLatest());
  EXPECT_EQ(laptop.inbox().GetMaxSeqnoSeen(laptop.Ctx()), 3u);
}

TEST_F(InboxTest, AChangedFingerprintComesWithItsReasonOnlyIfThereIsJustOne) {
  const auto notices = [&] {
    const UserPtr user = laptop.LoadLatest();
    laptop.notices.Take();
    LoadUserSigchainFingerprint(laptop.Ctx(), *user);
    return laptop.notices.Take();
  };
  const auto rotate = [&] { laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {}); };

  EXPECT_THAT(notices(), IsEmpty());
  rotate();
  EXPECT_THAT(notices(), ElementsAre("fingerprint 2 PUK_ROTATE"));
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(notices(), ElementsAre("fingerprint 2 ACCOUNT_MISC"));
  rotate();
  rotate();
  EXPECT_THAT(notices(), ElementsAre("fingerprint 4 NONE"));
}

// An action that loaded the user before a change may observe its fingerprint after one that loaded
// the user since: that is no change back, nor is the later fingerprint a change when seen again.
TEST_F(InboxTest, AFingerprintFromAnEarlierLoadIsNoChange) {
  const UserPtr earlier = laptop.LoadLatest();
  LoadUserSigchainFingerprint(laptop.Ctx(), *earlier);
  laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
  const UserPtr later = laptop.LoadLatest();
  laptop.notices.Take();
  LoadUserSigchainFingerprint(laptop.Ctx(), *later);
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("fingerprint 2 PUK_ROTATE"));

  LoadUserSigchainFingerprint(laptop.Ctx(), *earlier);
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
  LoadUserSigchainFingerprint(laptop.Ctx(), *later);
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
}

// The same where the change is her account's: her own chain is as long in both users.
TEST_F(InboxTest, AFingerprintFromALoadBeforeAnAccountChangeIsNoChange) {
  const UserPtr earlier = laptop.LoadLatest();
  LoadUserSigchainFingerprint(laptop.Ctx(), *earlier);
  server.SetMinManifestVersion("acme", 1);
  const UserPtr later = laptop.LoadLatest();
  ASSERT_EQ(later->GetSeqno(), earlier->GetSeqno());
  laptop.notices.Take();
  LoadUserSigchainFingerprint(laptop.Ctx(), *later);
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));

  LoadUserSigchainFingerprint(laptop.Ctx(), *earlier);
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
  LoadUserSigchainFingerprint(laptop.Ctx(), *later);
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
}

// The server changes the account, and so Alice's fingerprint, while the laptop is down.
TEST_F(InboxTest, AFingerprintChangeIsToldAfterARestart) {
  const auto notices = [&] {
    const UserPtr user = laptop.LoadLatest();
    laptop.notices.Take();
    LoadUserSigchainFingerprint(laptop.Ctx(), *user);
    return laptop.notices.Take();
  };
  EXPECT_THAT(notices(), IsEmpty());
  laptop.Restart();
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(notices(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));

  // Nor is a change lost on an inbox that has no handler yet.
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), laptop.notices);
  server.SetMinManifestVersion("acme", 2);
  EXPECT_THAT(notices(), IsEmpty());
  laptop.inbox().RegisterHandler(laptop.Ctx(), laptop.notices);
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));
}

// A change that nobody has been told of yet is not written as seen: a restart would forget it.
TEST_F(InboxTest, AFingerprintChangeNotYetToldIsToldAfterARestart) {
  const auto observe = [&] {
    LoadUserSigchainFingerprint(laptop.Ctx(), *laptop.LoadLatest());
    return laptop.notices.Take();
  };
  EXPECT_THAT(observe(), IsEmpty());

  // With no handler registered, and then while paused.
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), laptop.notices);
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(observe(), IsEmpty());
  laptop.Restart();
  EXPECT_THAT(observe(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));

  EXPECT_TRUE(laptop.inbox().PauseNotifications(laptop.Ctx(), "setting up"));
  server.SetMinManifestVersion("acme", 2);
  EXPECT_THAT(observe(), IsEmpty());
  laptop.Restart();
  EXPECT_THAT(observe(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));
  EXPECT_THAT(observe(), IsEmpty());
}

TEST_F(InboxTest, APauseHoldsNoticesBackUntilTheNextLoad) {
  const auto resume = laptop.inbox().PauseNotifications(laptop.Ctx(), "setting up");
  EXPECT_FALSE(laptop.inbox().PauseNotifications(laptop.Ctx(), "again"));
  phone.Provision();
  EXPECT_THAT(NoticesOnLoad(laptop), IsEmpty());
  resume();
  EXPECT_THAT(NoticesOnLoad(laptop), ElementsAre("seqno 2", "key 2", "review 2"));
}

TEST_F(InboxTest, AnInboxBehindTheCachedUserIsGivenTheLinksThatItMissed) {
  // While paused the inbox is not written, but the user is.
  const auto resume = laptop.inbox().PauseNotifications(laptop.Ctx(), "about to crash");
  phone.Provision();
  laptop.LoadLatest();
  laptop.gctx()->setSigchainInbox(std::make_shared<LocalSigchainInbox>(laptop.gctx()));
  ASSERT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));

  laptop.Load(LoadUserArg(alice));
  EXPECT_TRUE(laptop.inbox().HasDeviceReviewUnread(laptop.Ctx()));
}

TEST_F(InboxTest, TheSavedCountersStandInForALostDatabase) {
  phone.Provision();
  laptop.LoadLatest();
  laptop.inbox().Dismiss(laptop.Ctx(), 2);

  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  laptop.LoadLatest();
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  EXPECT_EQ(laptop.inbox().GetMaxSeqnoDismissed(laptop.Ctx()), 2u);

  laptop.RestartWithoutDatabase();
  laptop.LoadLatest();
  EXPECT_TRUE(laptop.inbox().HasUnreads(laptop.Ctx()));
}

// The phone has been seen but not reviewed when the database is lost.
TEST_F(InboxTest, TheSavedCountersKeepAnUnreadReviewPrompt) {
  phone.Provision();
  EXPECT_THAT(NoticesOnLoad(laptop), ElementsAre("seqno 2", "key 2", "review 2"));
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  EXPECT_THAT(NoticesOnLoad(laptop), ::testing::Contains("review 2"));
  EXPECT_TRUE(laptop.inbox().HasDeviceReviewUnread(laptop.Ctx()));
}

// The laptop loses its database, and the server, with no tail left here to refute it, says that
// Alice has no chain: the laptop starts one again, and the tablet joins it. The counters that the
// secret store kept count the links of the chain before, further than the new one has come: the
// tablet is still the user's to review, and no new key goes to it before.
TEST_F(InboxTest, ADeviceOnAChainStartedAgainIsReviewedWhateverTheSavedCountersCounted) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  ASSERT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  const auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  ASSERT_EQ(counters.max_seqno_dismissed(), 3u);

  laptop.RestartWithoutDatabase(counters);
  server.RollBack(ChainType::USER, alice.str(), 0);
  laptop.Provision();
  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 1u);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();

  const UserPtr joined = laptop.LoadLatest();
  ASSERT_EQ(joined->GetSeqno(), 2u);
  EXPECT_TRUE(laptop.inbox().HasDeviceReviewUnread(laptop.Ctx()))
      << "the tablet, at a seqno the old chain had passed, was never shown for review";
}

// The same where the server keeps the chain's first link and forks it after the phone: the tablet
// joins at the seqno of the laptop's review, which the saved counters had passed. The chains share
// their first link and part after it; what the user reviewed on one says nothing of the other's
// links from there.
TEST_F(InboxTest, ADeviceOnAChainForkedAfterItsFirstLinkIsReviewedWhateverTheSavedCountersCounted) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  const auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  ASSERT_EQ(counters.max_seqno_dismissed(), 3u);

  laptop.RestartWithoutDatabase(counters);
  server.RollBack(ChainType::USER, alice.str(), 2);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();

  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u);
  EXPECT_THAT(ToReview(laptop), ::testing::Contains(3u))
      << "the tablet, at a seqno the chain before had passed, was never shown for review";
  EXPECT_TRUE(laptop.inbox().HasDeviceReviewUnread(laptop.Ctx()));
}

// The counters hide the links up to the dismissed one, and name the link that they had seen last,
// which may lie beyond it (the desk, unread): a fork below the dismissed link shows as a chain that
// ends before that link. A load in pages meets the link counted to on a later page than the links
// that it hides. Where the server forks nothing, what the user reviewed stays reviewed.
TEST_F(InboxTest, TheLinkThatTheSavedCountersCountedToDecidesWhetherTheyCountTheChain) {
  struct Case {
    const char* name;
    int page_size;
    bool unread_after_review;
    bool fork;
  };
  for (const Case& c :
       {Case{"in pages", 1, false, true}, Case{"seen past dismissed", 1000, true, true},
        Case{"both", 2, true, true}, Case{"no fork, in pages", 1, true, false}}) {
    SCOPED_TRACE(c.name);
    Colleagues world;
    KeyServer& server = world.server;
    TestDevice& laptop = world.laptop;
    TestDevice phone{server, world.alice, {.name = "Phone", .clock = &world.clock}};
    TestDevice tablet{server, world.alice, {.name = "Tablet", .clock = &world.clock}};
    server.SetPageSize(c.page_size);
    phone.Provision();
    laptop.Review();
    TestDevice desk{server, world.alice, {.name = "Desk", .clock = &world.clock}};
    if (c.unread_after_review) desk.Provision();
    laptop.LoadLatest();
    const auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
    ASSERT_EQ(counters.max_seqno_dismissed(), 3u);
    ASSERT_EQ(counters.max_seqno_seen(), 3u + c.unread_after_review);

    laptop.RestartWithoutDatabase(counters);
    if (c.fork) {
      server.RollBack(ChainType::USER, world.alice.str(), 2);
      tablet.Provision();
      ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u);
      EXPECT_THAT(ToReview(laptop), ::testing::Contains(3u)) << "the tablet was never shown";
    } else {
      ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u + c.unread_after_review);
      EXPECT_THAT(ToReview(laptop), ElementsAre(4u)) << "the phone, reviewed, came back";
    }
  }
}

// The same, where the counters come from an earlier build and name no chain: the laptop set out to
// start a chain, and whatever it starts or finds is new to it.
TEST_F(InboxTest, CountersThatNameNoChainCountForNothingOnAChainThatThisDeviceStartsAgain) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  client::SecretStoreSigchainInboxState counters =
      laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  ASSERT_FALSE(counters.root_hash().empty());
  counters.clear_root_hash();

  laptop.RestartWithoutDatabase(counters);
  server.RollBack(ChainType::USER, alice.str(), 0);
  laptop.Provision();
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();

  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 2u);
  EXPECT_THAT(ToReview(laptop), ElementsAre(2u));
}

// The same, where a load that may run beside others began before the laptop set out to start the
// chain, and the server answers it with the laptop's new root while the root's own answer is on
// its way: that load counted on the counters of the chain before, and they must not become the
// new chain's.
TEST_F(InboxTest, ALoadThatBeganBeforeTheStartCountsNothingOfTheChainStarted) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  client::SecretStoreSigchainInboxState counters =
      laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  counters.clear_root_hash();
  laptop.RestartWithoutDatabase(counters);
  server.RollBack(ChainType::USER, alice.str(), 0);

  WebLink& web = laptop.app().web;
  const auto load = [&](const LoadUserArg& arg) {
    return [this, arg] { return laptop.loader().LoadUserSingle(laptop.Ctx(), arg); };
  };
  web.Inject(WebLink::Fault::kHoldRequest, "sigchainBatch", 2);
  HeldJob<UserLoadResult> exclusive(web, load(LoadUserArg(alice).SetForceLatest()));
  PumpUntil([&] { return web.held() == 1; });
  HeldJob<UserLoadResult> beside(
      web, load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true)));
  PumpUntil([&] { return web.held() == 2; });
  web.ReleaseOldest();
  ASSERT_TRUE(exclusive.Get().IsError());

  web.Inject(WebLink::Fault::kHoldAnswer, "user/root");
  HeldJob<UserPtr> start(web, [this] { return laptop.Provision(); });
  PumpUntil([&] { return web.held() == 2; });
  web.ReleaseOldest();
  ASSERT_EQ(beside.Get().GetResult()->GetSeqno(), 1u);
  web.Release();
  ASSERT_EQ(start.Get()->GetSeqno(), 1u);

  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 2u);
  EXPECT_THAT(ToReview(laptop), ElementsAre(2u));
}

// The phone loses its database too and starts Alice's chain again; the laptop joins it, and then
// the tablet, at seqnos that the laptop's saved counters had passed on the chain before. The phone,
// found before the laptop's join, and the tablet after it are both the user's to review.
TEST_F(InboxTest, ADeviceOnAChainThatAnotherDeviceStartedAgainIsReviewed) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  const auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  ASSERT_EQ(counters.max_seqno_dismissed(), 3u);

  laptop.RestartWithoutDatabase(counters);
  phone.RestartWithoutDatabase();
  server.RollBack(ChainType::USER, alice.str(), 0);
  phone.Provision();
  laptop.Provision();
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();

  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u);
  EXPECT_THAT(ToReview(laptop), ElementsAre(1u, 3u));
}

// The laptop is killed after a load stored the chain that it started again, and before the inbox's
// record, written as the start began, took that chain's count in: a restart finds the record
// counting the chain before, beside the user of the new one.
TEST_F(InboxTest, ARecordThatCountsAnotherChainThanTheStoredUserIsCountedAfresh) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  localstorage::Permanent records(laptop.gctx());
  const std::string name = StrCat("si_", alice, "-", laptop.id().str());
  laptop.inbox().StartChain(laptop.Ctx());
  Bytes as_the_start_began;
  ASSERT_TRUE(records.Get(laptop.Ctx(), name, &as_the_start_began));

  server.RollBack(ChainType::USER, alice.str(), 0);
  laptop.Provision();
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  laptop.LoadLatest();
  records.Set(laptop.Ctx(), name, as_the_start_began);
  laptop.Restart();

  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 2u);
  EXPECT_THAT(ToReview(laptop), ElementsAre(2u));
}

// Two loads meet the fork at once, one beside another that the server holds with its answer: the
// phone, whose review the fork dropped, and the tablet are each to be reviewed, once.
TEST_F(InboxTest, OverlappingLoadsOfAChainForkedAfterItsFirstLinkCountItAfreshOnce) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  server.RollBack(ChainType::USER, alice.str(), 2);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();

  laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  HeldJob<UserLoadResult> holder(laptop.app().web, [this] {
    return laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
  });
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  laptop.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  EXPECT_THAT(ToReview(laptop), ElementsAre(2u, 3u)) << "the load beside";
  laptop.app().web.Release();
  holder.Get();
  EXPECT_THAT(ToReview(laptop), ElementsAre(2u, 3u)) << "the held load";
}

// The same where the server forked the chain after its first link: the record counts the laptop's
// review at seqno 3, and the stored user has the tablet there.
TEST_F(InboxTest, ARecordThatCountsALinkTheStoredUserLacksIsCountedAfresh) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  const std::string name = StrCat("si_", alice, "-", laptop.id().str());
  Bytes as_counted;
  ASSERT_TRUE(localstorage::Permanent(laptop.gctx()).Get(laptop.Ctx(), name, &as_counted));

  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  server.RollBack(ChainType::USER, alice.str(), 2);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  laptop.LoadLatest();
  // The restarts made the laptop a new context: its database is reached through that one.
  localstorage::Permanent(laptop.gctx()).Set(laptop.Ctx(), name, as_counted);
  laptop.Restart();

  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u);
  EXPECT_THAT(ToReview(laptop), ::testing::Contains(3u)) << "the tablet was never shown";
}

// Another process of the laptop had its handler told of the chain before up to seqno 3, as the
// record says: the chain started again is news to it from its first link.
TEST_F(InboxTest, AnotherProcessTellsItsHandlersOfAChainStartedAgain) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  const auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  laptop.RestartWithoutDatabase(counters);
  // Written as it closes, with what its handler was told.
  laptop.Restart(counters);
  SecondProcess other(laptop);
  InboxRecorder other_service{HandlerType::SERVICE};
  other.inbox().RegisterHandler(laptop.Ctx(), other_service);
  ASSERT_THAT(other_service.Take(), IsEmpty()) << "the record does not say that 3 was told";

  server.RollBack(ChainType::USER, alice.str(), 0);
  laptop.Provision();
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  other.Load(*laptop.LoadLatest());
  EXPECT_THAT(other_service.Take(), ElementsAre("seqno 2", "key 2", "review 2"));
}

// The same with counters that an earlier build saved, which name no chain, and a chain started
// again that has come as far as the chain before by the time the other process reads the record:
// there the user revokes the tablet, and the new key that the revocation brings is news to the
// other process's handler.
TEST_F(InboxTest, AnotherProcessTellsItsHandlersOfARevocationOnAChainStartedAgain) {
  phone.Provision();
  laptop.Review();
  laptop.LoadLatest();
  auto counters = laptop.inbox().SerializeForSecretStore(laptop.Ctx());
  counters.clear_root_hash();
  laptop.RestartWithoutDatabase(counters);
  laptop.Restart(counters);
  SecondProcess other(laptop);
  InboxRecorder other_service{HandlerType::SERVICE};
  other.inbox().RegisterHandler(laptop.Ctx(), other_service);
  ASSERT_THAT(other_service.Take(), IsEmpty());

  server.RollBack(ChainType::USER, alice.str(), 0);
  laptop.Provision();
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  laptop.Review({tablet.id()});
  ASSERT_EQ(laptop.LoadLatest()->GetSeqno(), 3u);
  other.Load(*laptop.LoadLatest());
  EXPECT_THAT(other_service.Take(), ::testing::IsSupersetOf({"seqno 3", "key 3"}))
      << "the other process's handler was never told of the key that the revocation brought";
}

// What a handler is told as it registers is what it has been told: a restart does not tell it
// again, as it does not after a load.
TEST_F(InboxTest, WhatAHandlerIsToldAsItRegistersIsNotToldAgainAfterARestart) {
  phone.Provision();
  laptop.Review();
  phone.LoadLatest();
  const auto told_on_registering = [&] {
    phone.inbox().RegisterHandler(phone.Ctx(), mail);
    return mail.Take();
  };
  EXPECT_THAT(told_on_registering(), ::testing::Contains("approved 3"));
  phone.Restart();
  EXPECT_THAT(told_on_registering(), IsEmpty());
  phone.Restart();
  EXPECT_THAT(told_on_registering(), IsEmpty());
}

// A handler that is not signed in, such as a service that is stopping, declines what it is told: it
// hears of it as it registers next, in this process or after a restart, and meanwhile a change of
// fingerprint waits for it, even once it has left.
TEST_F(InboxTest, WhatAHandlerDeclinesIsToldAsItRegistersNext) {
  using ::testing::Contains;
  phone.Provision();
  phone.inbox().RegisterHandler(phone.Ctx(), mail);
  mail.Take();
  mail.SetTaking(false);
  laptop.Review();
  EXPECT_THAT(NoticesOnLoad(phone), Contains("approved 3"));
  EXPECT_THAT(mail.Take(), ElementsAre("seqno 3"));
  phone.inbox().DeregisterHandler(phone.MainCtx(), mail);
  phone.Restart();
  mail.SetTaking(true);
  phone.inbox().RegisterHandler(phone.Ctx(), mail);
  EXPECT_THAT(mail.Take(), ElementsAre("seqno 3", "approved 3"));
  phone.inbox().DeregisterHandler(phone.MainCtx(), mail);

  const auto observe = [&] {
    LoadUserSigchainFingerprint(laptop.Ctx(), *laptop.LoadLatest());
    return laptop.notices.Take();
  };
  laptop.inbox().RegisterHandler(laptop.Ctx(), mail);
  observe();
  mail.Take();
  mail.SetTaking(false);
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(observe(), ElementsAre("fingerprint 3 ACCOUNT_MISC"));
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), mail);
  EXPECT_THAT(observe(), IsEmpty());
  mail.SetTaking(true);
  laptop.inbox().RegisterHandler(laptop.Ctx(), mail);
  EXPECT_THAT(mail.Take(), ElementsAre("fingerprint 3 ACCOUNT_MISC"));
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), mail);
  laptop.Restart();
  EXPECT_THAT(observe(), IsEmpty());
}

// Another process of the phone, with a mail service of its own, shares the phone's inbox. That
// this process has told its mail of a change is no news to the other's mail, which has heard
// nothing: of an approval, it would go on refusing the mail that it could not open.
TEST_F(InboxTest, WhatOneProcessHasToldItsHandlerIsStillToldToTheOtherProcesses) {
  using ::testing::Contains;
  phone.Provision();
  for (const ChangeTold& row : ChangesTold()) {
    SCOPED_TRACE(row.name);
    phone.Restart();
    // What a load of each process tells its handlers.
    const auto load_here = [&] {
      return LoadUserSigchainFingerprint(phone.Ctx(), *phone.LoadLatest());
    };
    load_here();
    InboxRecorder other_mail{HandlerType::WMAIL};
    SecondProcess other(phone);
    SigchainInbox& others = other.inbox();
    const auto load_there = [&](const User& user) { other.Load(user); };
    others.RegisterHandler(phone.Ctx(), other_mail);
    ASSERT_EQ(others.GetMaxSeqnoSeen(phone.Ctx()), phone.inbox().GetMaxSeqnoSeen(phone.Ctx()))
        << "not the phone's database";
    load_there(*phone.LoadLatest());
    phone.inbox().RegisterHandler(phone.Ctx(), mail);
    mail.Take();
    other_mail.Take();

    row.change();
    const UserPtr changed = phone.LoadLatest();
    LoadUserSigchainFingerprint(phone.Ctx(), *changed);
    ASSERT_THAT(mail.Take(), Contains(row.notice));
    load_there(*changed);
    EXPECT_THAT(other_mail.Take(), Contains(row.notice));
    phone.inbox().DeregisterHandler(phone.MainCtx(), mail);
    others.DeregisterHandler(phone.MainCtx(), other_mail);
  }
}

// Another process's mail is stopping, and declines the change that this process's mail has been
// told of. It is told as it signs in again, while a mail that starts afresh is not told what the
// record says was told already. Of a fingerprint, the stopping one writes the one that it saw
// before, to tell it again after a restart, but not over the later one told here.
TEST_F(InboxTest, WhatAnotherProcessDeclinedIsToldThereAsItRegistersNextAndNowhereElseAgain) {
  using ::testing::Contains;
  using ::testing::Not;
  phone.Provision();
  for (const ChangeTold& row : ChangesTold()) {
    SCOPED_TRACE(row.name);
    phone.Restart();
    LoadUserSigchainFingerprint(phone.Ctx(), *phone.LoadLatest());
    SecondProcess other(phone);
    InboxRecorder other_mail{HandlerType::WMAIL};
    other.inbox().RegisterHandler(phone.Ctx(), other_mail);
    other.Load(*phone.LoadLatest());
    phone.inbox().RegisterHandler(phone.Ctx(), mail);
    mail.Take();

    row.change();
    const UserPtr changed = phone.LoadLatest();
    LoadUserSigchainFingerprint(phone.Ctx(), *changed);
    ASSERT_THAT(mail.Take(), Contains(row.notice));
    other_mail.Take();
    other_mail.SetTaking(false);
    other.Load(*changed);
    ASSERT_THAT(other_mail.Take(), Not(Contains(row.notice))) << "declined";

    SecondProcess fresh(phone);
    InboxRecorder fresh_mail{HandlerType::WMAIL};
    fresh.inbox().RegisterHandler(phone.Ctx(), fresh_mail);
    fresh.Load(*changed);
    EXPECT_THAT(fresh_mail.Take(), Not(Contains(row.notice)));

    other.inbox().DeregisterHandler(phone.MainCtx(), other_mail);
    other_mail.SetTaking(true);
    other.inbox().RegisterHandler(phone.Ctx(), other_mail);
    EXPECT_THAT(other_mail.Take(), Contains(row.notice));
    for (auto [inbox, handler] : {std::pair{&phone.inbox(), &mail},
                                  {&other.inbox(), &other_mail},
                                  {&fresh.inbox(), &fresh_mail}}) {
      inbox->DeregisterHandler(phone.MainCtx(), *handler);
    }
  }
}

// A change that came while no handler was registered is told to the first that registers, and
// then to nobody again, after a restart neither.
TEST_F(InboxTest, AFingerprintChangeToldAsAHandlerRegistersIsNotToldAgain) {
  const auto observe = [&] {
    LoadUserSigchainFingerprint(laptop.Ctx(), *laptop.LoadLatest());
    return laptop.notices.Take();
  };
  EXPECT_THAT(observe(), IsEmpty());
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), laptop.notices);
  server.SetMinManifestVersion("acme", 1);
  EXPECT_THAT(observe(), IsEmpty());
  laptop.inbox().RegisterHandler(laptop.Ctx(), laptop.notices);
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("fingerprint 1 ACCOUNT_MISC"));

  EXPECT_THAT(observe(), IsEmpty());
  laptop.Restart();
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
  EXPECT_THAT(observe(), IsEmpty());
}

// A handler that registers while a change is held back is told of it; one that was registered all
// along is told of it still, once the pause ends, and after a restart too if that comes first. The
// one told as it registered is not told again, unless a further change comes before the others
// have been told; once all have been told a restart tells nobody.
TEST_F(InboxTest, AFingerprintChangeToldToAHandlerThatRegistersIsStillToldToTheOthers) {
  using ::testing::Contains;
  using ::testing::StartsWith;
  enum class Then { kPauseEnds, kAnotherChange, kRestart };
  const auto observe = [&] {
    LoadUserSigchainFingerprint(laptop.Ctx(), *laptop.LoadLatest());
    return laptop.notices.Take();
  };
  using Notices = ::testing::Matcher<std::vector<std::string>>;
  const Notices told_of_fingerprint = Contains(StartsWith("fingerprint "));
  const Notices none = IsEmpty();
  int manifest_version = 0;
  for (const auto& [then, name] :
       {std::pair{Then::kPauseEnds, "pause ends"},
        std::pair{Then::kAnotherChange, "another change"}, std::pair{Then::kRestart, "restart"}}) {
    SCOPED_TRACE(name);
    InboxRecorder late{HandlerType::WMAIL};
    EXPECT_THAT(observe(), IsEmpty());
    auto resume = laptop.inbox().PauseNotifications(laptop.Ctx(), "setting up");
    server.SetMinManifestVersion("acme", ++manifest_version);
    EXPECT_THAT(observe(), IsEmpty());
    laptop.inbox().RegisterHandler(laptop.Ctx(), late);
    EXPECT_THAT(late.Take(), told_of_fingerprint);

    if (then == Then::kRestart) {
      laptop.Restart();
      laptop.notices.Take();
      EXPECT_THAT(observe(), told_of_fingerprint);
    } else {
      if (then == Then::kAnotherChange) {
        server.SetMinManifestVersion("acme", ++manifest_version);
        EXPECT_THAT(observe(), IsEmpty());
      }
      resume();
      EXPECT_THAT(observe(), told_of_fingerprint);
      EXPECT_THAT(late.Take(), then == Then::kAnotherChange ? told_of_fingerprint : none);
      laptop.inbox().DeregisterHandler(laptop.MainCtx(), late);
    }
    EXPECT_THAT(observe(), IsEmpty());
    laptop.Restart();
    EXPECT_THAT(laptop.notices.Take(), IsEmpty());
    EXPECT_THAT(observe(), IsEmpty());
  }
}

// While a load of Alice on the laptop is held, her phone rotates her key and a load beside the held
// one tells of it. The server then answers the holder with Alice as she was: a handler that
// registers afterwards is still told of the new key, not of the one before it.
TEST_F(InboxTest, AHeldLoadDoesNotTellOfAKeyOlderThanTheOneALoadBesideItFound) {
  const auto holder = HoldLoadAfterBothHaveSeenEachOther(WebLink::Fault::kHoldAnswer);
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const std::string new_key = StrCat("key ", server.Seqno(alice));
  laptop.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  ASSERT_THAT(laptop.notices.Take(), ::testing::Contains(new_key));
  laptop.app().web.Release();
  ASSERT_FALSE(holder->Get().IsError());

  laptop.inbox().RegisterHandler(laptop.Ctx(), mail);
  EXPECT_THAT(mail.Take(), ::testing::Contains(new_key));
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), mail);
}

// A caller still holds Alice as she was before her phone rotated her key, and observes her
// fingerprint while a change of it waits for a handler to register: the key that the inbox then
// tells is still the one that the latest load verified, not the one before it.
TEST_F(InboxTest, AFingerprintOfAnEarlierUserDoesNotTellOfTheKeyBeforeTheNewOne) {
  phone.Provision();
  laptop.Review();
  phone.LoadLatest();
  const UserPtr before = laptop.LoadLatest();
  LoadUserSigchainFingerprint(laptop.Ctx(), *before);
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), laptop.notices);
  server.SetMinManifestVersion("acme", 1);
  const UserPtr latest = laptop.LoadLatest();
  ASSERT_GT(latest->GetSeqno(), before->GetSeqno());
  LoadUserSigchainFingerprint(laptop.Ctx(), *latest);

  LoadUserSigchainFingerprint(laptop.Ctx(), *before);
  laptop.inbox().RegisterHandler(laptop.Ctx(), mail);
  const std::vector<std::string> told = mail.Take();
  EXPECT_THAT(told, ::testing::Contains(StrCat("key ", latest->GetSeqno())));
  EXPECT_THAT(told, ::testing::Not(::testing::Contains(StrCat("key ", before->GetSeqno()))));
  laptop.inbox().DeregisterHandler(laptop.MainCtx(), mail);
}

// The same with Alice as the phone held her before it joined her chain: that user, without the
// phone, does not pass for one that revoked it, and the device that the phone is to review stays
// to be reviewed.
TEST_F(InboxTest, AFingerprintOfAUserFromBeforeThisDeviceJoinedKeepsItsReview) {
  const UserPtr before = phone.LoadLatest();
  phone.Provision();
  phone.inbox().DeregisterHandler(phone.MainCtx(), phone.notices);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  server.SetMinManifestVersion("acme", 1);
  LoadUserSigchainFingerprint(phone.Ctx(), *phone.LoadLatest());
  ASSERT_TRUE(phone.inbox().HasDeviceReviewUnread(phone.Ctx()));

  LoadUserSigchainFingerprint(phone.Ctx(), *before);
  EXPECT_TRUE(phone.inbox().HasDeviceReviewUnread(phone.Ctx()));
}

// The same, but the server answers the holder with her new key and her account as it was before a
// load beside the holder verified a change of it: neither load has both. The holder's caller gets
// no user, and the key that the holder alone verified is told by the next load, once.
TEST_F(InboxTest, AKeyThatOnlyAHeldLoadBehindInAnotherChainVerifiedIsToldByTheNextLoad) {
  const auto holder = HoldLoadAfterBothHaveSeenEachOther(WebLink::Fault::kHoldRequest);
  const uint64_t account_before = server.Seqno(ChainType::ACCOUNT, "acme");
  server.SetMinManifestVersion("acme", 1);
  laptop.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const std::string new_key = StrCat("key ", server.Seqno(alice));
  const KeyServer::Snapshot honest = server.Save();
  server.RollBack(ChainType::ACCOUNT, "acme", account_before);
  laptop.app().web.Release();
  ASSERT_THAT(holder->Get(), FailsWith(ErrorCode::kGeneric, "behind in another"));

  server.Restore(honest);
  laptop.LoadLatest();
  EXPECT_EQ(std::ranges::count(laptop.notices.Take(), new_key), 1);
}

// Alice's phone divulges her first generation, and the server hides the list from one load of her
// chain on the laptop: the signed-in user's own chain learns it as another user's does, once the
// server reveals it, and the inbox stays in step with the chain read again from its root.
TEST_F(InboxTest, GenerationsThatAnotherDeviceDivulgedUnderAHiddenListAreLearned) {
  phone.Provision();
  laptop.Review();
  phone.LoadLatest();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {1}), Succeeds());
  const auto divulged = [](const UserPtr& user) {
    std::vector<uint32_t> generations;
    for (const auto& generation : user->GetDivulgedKeyGenerations().generations())
      generations.push_back(generation.value());
    return generations;
  };
  server.TamperWithUser(alice, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  EXPECT_THAT(divulged(laptop.LoadLatest()), IsEmpty());

  server.ServeUserHonestly(alice);
  clock.Advance(LoadUserArg::kRecent);
  const UserPtr learned = laptop.Load(LoadUserArg(alice));
  EXPECT_THAT(divulged(learned), ElementsAre(1u));
  EXPECT_EQ(laptop.inbox().GetMaxSeqnoSeen(laptop.Ctx()), learned->GetSeqno());
}

TEST_F(InboxTest, KeepsOneHandlerOfEachTypeAndNoneAfterShutdown) {
  SigchainInbox& inbox = laptop.inbox();
  const auto refused = [](const std::string& text) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kHandlerRegistration, text);
  };
  const auto add = [&] { inbox.RegisterHandler(laptop.Ctx(), mail); };
  const auto remove = [&] { inbox.DeregisterHandler(laptop.MainCtx(), mail); };

  EXPECT_THAT(remove, refused("WMAIL was not registered"));
  add();
  EXPECT_THAT(mail.Take(), ElementsAre("seqno 1", "key 1"));
  EXPECT_THAT(add, refused("duplicate SigchainInbox handler with type: WMAIL"));
  EXPECT_THAT([&] { inbox.DeregisterHandler(laptop.Ctx(), mail); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kNotMainThread));
  remove();
  phone.Provision();
  laptop.LoadLatest();
  EXPECT_THAT(mail.Take(), IsEmpty());
  laptop.notices.Take();

  inbox.Shutdown(laptop.MainCtx());
  EXPECT_THAT(add, refused("shutdown"));
  inbox.Dismiss(laptop.Ctx(), 2);
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
}

// The inbox of one device of `chain`'s user, as a process of it has it on the database in `dir`.
SigchainInbox& OpenInbox(GlobalContext& g, const UserChain& chain, const ChainDevice& device,
                         const TempDir& dir, RecordingLogger& log) {
  g.SetLog(&log);
  g.setUID(chain.uid());
  g.setOVDeviceID(device.id);
  const DeviceKeyProvider provider(device.key);
  g.setDB(&provider, dir.path().string());
  g.setSigchainInbox(std::make_shared<LocalSigchainInbox>(&g));
  return *g.GetSigchainInbox();
}

// What a load of `chain` up to the link `last` brings to the inbox of `g`.
SigchainInboxUpdate UpdateUpTo(GlobalContext& g, const UserChain& chain, uint64_t last,
                               const ContextPtr& ctx) {
  SigchainInboxUpdate update(&g, g.GetSigchainInbox()->GetInbox(ctx));
  user_sigchain::State state(chain.uid(), /*is_self=*/true);
  for (const v1::LinkGeneric& link : chain.links()) {
    if (state.GetSeqno() == last) break;
    user_builder::Builder::append_link_internal(state, link);
    update.ObserveLink(ctx, link, state);
  }
  return update;
}

// Two processes of the laptop share its database, and so its inbox. The other one read the inbox
// before this one changed it, and changes it afterwards: it must see this one's change and keep
// it. Were the devices that the laptop found on joining a chain made items to review again and then
// written over, keys would go to devices that the user never reviewed.
TEST(InboxOfTwoProcessesTest, EachSeesAndKeepsTheChangesOfTheOther) {
  // The server started the chain and added a device before the laptop joined it; two devices add
  // themselves later.
  const ChainDevice planted("Planted"), phone("Phone"), laptop("Laptop"), tablet("Tablet"),
      watch("Watch");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(phone);
  chain.Add(laptop);
  chain.Add(tablet);
  chain.Add(watch);
  const ContextPtr ctx = laptop.Ctx();
  RecordingLogger log;

  using Inbox = std::function<SigchainInbox&(GlobalContext&)>;
  const Inbox inbox = [](GlobalContext& g) -> SigchainInbox& { return *g.GetSigchainInbox(); };
  const auto seen = [&](GlobalContext& g, uint64_t last) {
    return UpdateUpTo(g, chain, last, ctx);
  };
  const auto has_item = [&](GlobalContext& g, uint64_t seqno) {
    const client::SigchainInbox record = inbox(g).GetInbox(ctx);
    return std::ranges::any_of(record.items(), [&](const client::SigchainInboxItem& item) {
      return item.seqno().seqno() == seqno;
    });
  };
  const auto dismissed = [&](GlobalContext& g) { return inbox(g).GetMaxSeqnoDismissed(ctx); };

  using Change = std::function<void(GlobalContext&)>;
  using Check = std::function<bool(GlobalContext&)>;
  const Change reopen = [&](GlobalContext& g) { inbox(g).Reopen(ctx, {1, 2}); };
  const Check reopened = [&](GlobalContext& g) { return inbox(g).HasUnreadBefore(ctx, 3); };
  const struct {
    const char* name;
    uint64_t seen_at_first;
    Change here, there;
    Check sees, keeps;
  } rows[] = {
      {"the found devices reopened, and a link taken in", 3, reopen,
       [&](GlobalContext& g) { inbox(g).ApplyBatchUpdateAndStore(ctx, seen(g, 4)); }, reopened,
       [&](GlobalContext& g) { return has_item(g, 4); }},
      {"the found devices reopened, and a fingerprint written at the end", 3, reopen,
       [&](GlobalContext& g) {
         inbox(g).ObserveFingerprint(ctx, 3, 0, {.fingerprint = "first sight", .ctime = 3});
         inbox(g).Shutdown(Context::NewMainThreadContext(ctx));
       },
       reopened,
       [&](GlobalContext& g) {
         return inbox(g).GetInbox(ctx).last_fingerprint().fingerprint() == "first sight";
       }},
      {"a start of the chain, and a link taken in", 3,
       [&](GlobalContext& g) { inbox(g).StartChain(ctx); },
       [&](GlobalContext& g) { inbox(g).ApplyBatchUpdateAndStore(ctx, seen(g, 4)); },
       [&](GlobalContext& g) { return inbox(g).IsStartingChain(ctx); },
       [&](GlobalContext& g) { return has_item(g, 4); }},
      {"a new device taken in, and a review dismissed", 4,
       [&](GlobalContext& g) { inbox(g).ApplyBatchUpdateAndStore(ctx, seen(g, 5)); },
       [&](GlobalContext& g) { inbox(g).Dismiss(ctx, 4); },
       [&](GlobalContext& g) { return has_item(g, 5); },
       [&](GlobalContext& g) { return dismissed(g) == 4 && !has_item(g, 4); }},
      {"an escrow notice taken in, and a review dismissed", 4,
       [&](GlobalContext& g) {
         SigchainInboxUpdate update = seen(g, 4);
         client::EscrowInboxState notice;
         notice.mutable_seqno()->set_seqno(4);
         notice.mutable_designated_escrow_admin()->set_id("admin");
         update.ObserveEscrowAdmin(notice);
         inbox(g).ApplyBatchUpdateAndStore(ctx, update);
       },
       [&](GlobalContext& g) { inbox(g).Dismiss(ctx, 4); },
       [&](GlobalContext& g) { return inbox(g).HasEscrowUnread(ctx); },
       [&](GlobalContext& g) { return dismissed(g) == 4; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto open = [&](GlobalContext& g) { OpenInbox(g, chain, laptop, dir, log); };
    {
      // Made before the other process starts, which must not inherit an open connection.
      GlobalContext setup;
      open(setup);
      inbox(setup).ApplyBatchUpdateAndStore(ctx, seen(setup, row.seen_at_first));
    }
    std::optional<GlobalContext> there;
    OtherProcess other({[&] {
                          there.emplace();
                          open(*there);
                          return inbox(*there).GetMaxSeqnoSeen(ctx) == row.seen_at_first;
                        },
                        [&] {
                          row.there(*there);
                          return true;
                        },
                        [&] { return row.sees(*there); }});
    ASSERT_TRUE(other.Run()) << "the other process did not read the inbox";
    {
      GlobalContext here;
      open(here);
      row.here(here);
    }
    ASSERT_TRUE(other.Run()) << "the other process did not make its change";
    EXPECT_TRUE(other.Run()) << "the other process does not see this one's change";

    GlobalContext later;
    open(later);
    EXPECT_TRUE(row.sees(later)) << "the other process undid this one's change";
    EXPECT_TRUE(row.keeps(later)) << "the other process's change is lost";
  }
}

// The laptop found devices on joining the chain while another of its processes, with no mail
// handler, had taken in a later link: the reopening tells the mail handler of that link too, and
// a restart does not tell it again.
TEST(InboxOfTwoProcessesTest, WhatAReopeningTellsIsNotToldAgainAfterARestart) {
  const ChainDevice planted("Planted"), phone("Phone"), laptop("Laptop"), tablet("Tablet");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(phone);
  chain.Add(laptop);
  chain.Add(tablet);
  const ContextPtr ctx = laptop.Ctx();
  RecordingLogger log;
  TempDir dir;
  const auto open = [&](GlobalContext& g) -> SigchainInbox& {
    return OpenInbox(g, chain, laptop, dir, log);
  };
  const auto seen = [&](GlobalContext& g, uint64_t last) {
    return UpdateUpTo(g, chain, last, ctx);
  };

  InboxRecorder mail{HandlerType::WMAIL};
  {
    GlobalContext here;
    SigchainInbox& inbox = open(here);
    inbox.ApplyBatchUpdateAndStore(ctx, seen(here, 3));
    inbox.RegisterHandler(ctx, mail);
    ASSERT_THAT(mail.Take(), ::testing::Contains("seqno 3"));
    {
      GlobalContext there;
      SigchainInbox& other = open(there);
      other.ApplyBatchUpdateAndStore(ctx, seen(there, 4));
    }
    inbox.Reopen(ctx, {1, 2});
    ASSERT_THAT(mail.Take(), ::testing::Contains("seqno 4"));
    inbox.Shutdown(Context::NewMainThreadContext(ctx));
  }
  GlobalContext later;
  open(later).RegisterHandler(ctx, mail);
  EXPECT_THAT(mail.Take(), ::testing::Not(::testing::Contains("seqno 4")));
}

// The laptop joins a found chain again, as a retried start does: the devices it found are items to
// review already, so nothing is written, and the reopening passes while another process writes.
TEST(InboxOfTwoProcessesTest, AReopeningOfWhatIsReopenedWritesNothing) {
  const ChainDevice planted("Planted"), laptop("Laptop");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(laptop);
  const ContextPtr ctx = laptop.Ctx();
  RecordingLogger log;
  TempDir dir;
  GlobalContext here;
  SigchainInbox& inbox = OpenInbox(here, chain, laptop, dir, log);
  inbox.ApplyBatchUpdateAndStore(ctx, UpdateUpTo(here, chain, 2, ctx));
  inbox.Reopen(ctx, {1});
  ASSERT_TRUE(inbox.HasUnreadBefore(ctx, 2));

  db::Conn other(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                 DeriveDatabaseKey(laptop.key));
  db::Exec(other, "BEGIN IMMEDIATE");
  const db::ScopedNoBusyWait no_wait(here.GetDBConn());
  EXPECT_NO_THROW(inbox.Reopen(ctx, {1}));
  EXPECT_TRUE(inbox.HasUnreadBefore(ctx, 2));
}

// A change that the laptop could not write, as another of its processes held the database, waits
// in memory for the next write. That process then writes the record, knowing nothing of the
// change: the change must still stand, here and after a restart. Each of these leaves a device to
// review, and were it undone, keys would go to a device that the user never saw.
TEST(InboxOfTwoProcessesTest, AChangeLeftUnwrittenOutlastsAnotherProcesssWrite) {
  const ChainDevice planted("Planted"), laptop("Laptop"), tablet("Tablet");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(laptop);
  chain.Add(tablet);
  const ContextPtr ctx = laptop.Ctx();
  RecordingLogger log;

  using Change = std::function<void(GlobalContext&)>;
  using Check = std::function<bool(SigchainInbox&)>;
  const Check unread = [&](SigchainInbox& inbox) { return inbox.HasUnreads(ctx); };
  const struct {
    const char* name;
    Change change;
    Check stands;
  } rows[] = {
      {"a new device taken in",
       [&](GlobalContext& g) {
         g.GetSigchainInbox()->ApplyBatchUpdateAndStore(ctx, UpdateUpTo(g, chain, 3, ctx));
       },
       unread},
      {"a new device flushed after a load",
       [&](GlobalContext& g) {
         auto state = std::make_unique<user_sigchain::State>(chain.state().Clone());
         const User user(&g, std::move(state));
         const SigchainInboxUpdate update = UpdateUpTo(g, chain, 3, ctx);
         g.GetSigchainInbox()->FlushNotifications(ctx, user, &update);
       },
       unread},
      {"the found devices reopened",
       [&](GlobalContext& g) { g.GetSigchainInbox()->Reopen(ctx, {1}); },
       [&](SigchainInbox& inbox) { return inbox.HasUnreadBefore(ctx, 2); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    GlobalContext here;
    SigchainInbox& inbox = OpenInbox(here, chain, laptop, dir, log);
    inbox.ApplyBatchUpdateAndStore(ctx, UpdateUpTo(here, chain, 2, ctx));
    inbox.Dismiss(ctx, 2);
    GlobalContext there;
    SigchainInbox& other = OpenInbox(there, chain, laptop, dir, log);
    ASSERT_FALSE(other.HasUnreads(ctx));

    {
      db::Conn holder(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                      DeriveDatabaseKey(laptop.key));
      db::Exec(holder, "BEGIN IMMEDIATE");
      const db::ScopedNoBusyWait no_wait(here.GetDBConn());
      EXPECT_THROW(row.change(here), db::Error);
    }
    ASSERT_TRUE(row.stands(inbox));

    other.ObserveFingerprint(ctx, 2, 0, {.fingerprint = "first sight", .ctime = 2});
    other.Shutdown(Context::NewMainThreadContext(ctx));
    EXPECT_TRUE(row.stands(inbox)) << "the other process's write undid the change";
    inbox.Shutdown(Context::NewMainThreadContext(ctx));

    GlobalContext later;
    EXPECT_TRUE(row.stands(OpenInbox(later, chain, laptop, dir, log)))
        << "the change was never written";
  }
}

// A load on the laptop saw that the account named no administrator awaiting consent, and could
// not write that down: another process held the database. That other process then saw the account
// name a new administrator, and wrote the notice that asks for the consent. What is left unwritten
// here is the older observation, and must not take that notice away, here or in the record.
TEST(InboxOfTwoProcessesTest, AnOlderObservationLeftUnwrittenKeepsALaterConsentNotice) {
  const ChainDevice planted("Planted"), laptop("Laptop"), tablet("Tablet");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(laptop);
  chain.Add(tablet);
  const ContextPtr ctx = laptop.Ctx();
  RecordingLogger log;
  TempDir dir;
  GlobalContext here;
  SigchainInbox& inbox = OpenInbox(here, chain, laptop, dir, log);
  inbox.ApplyBatchUpdateAndStore(ctx, UpdateUpTo(here, chain, 2, ctx));
  GlobalContext there;
  SigchainInbox& other = OpenInbox(there, chain, laptop, dir, log);
  ASSERT_FALSE(other.HasEscrowUnread(ctx));

  {
    db::Conn holder(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                    DeriveDatabaseKey(laptop.key));
    db::Exec(holder, "BEGIN IMMEDIATE");
    const db::ScopedNoBusyWait no_wait(here.GetDBConn());
    SigchainInboxUpdate none = UpdateUpTo(here, chain, 3, ctx);
    none.ObserveEscrowAdmin(std::nullopt);
    EXPECT_THROW(inbox.ApplyBatchUpdateAndStore(ctx, none), db::Error);
  }
  SigchainInboxUpdate designated = UpdateUpTo(there, chain, 3, ctx);
  client::EscrowInboxState notice;
  notice.mutable_seqno()->set_seqno(3);
  notice.mutable_designated_escrow_admin()->set_id("admin");
  designated.ObserveEscrowAdmin(notice);
  other.ApplyBatchUpdateAndStore(ctx, designated);

  EXPECT_TRUE(inbox.HasEscrowUnread(ctx)) << "the older observation took the notice away";
  inbox.Shutdown(Context::NewMainThreadContext(ctx));
  GlobalContext later;
  EXPECT_TRUE(OpenInbox(later, chain, laptop, dir, log).HasEscrowUnread(ctx))
      << "the older observation was written over the notice";
}

// The same, but the look left unwritten here found the account's former administrator awaiting the
// consent, and the other process's later look found the one that the account names now: the notice
// that the record holds is the later one, and stays, here and in the record.
TEST(InboxOfTwoProcessesTest, AnOlderConsentNoticeLeftUnwrittenDoesNotReplaceALaterOne) {
  const ChainDevice planted("Planted"), laptop("Laptop"), tablet("Tablet");
  UserChain chain("alice");
  chain.Root(planted);
  chain.Add(laptop);
  chain.Add(tablet);
  const ContextPtr ctx = laptop.Ctx();
  const auto notice_for = [](const char* admin) {
    client::EscrowInboxState notice;
    notice.mutable_seqno()->set_seqno(3);
    notice.mutable_designated_escrow_admin()->set_id(admin);
    return notice;
  };
  const auto admin_named = [&](SigchainInbox& inbox) {
    return inbox.GetInbox(ctx).escrow_inbox().designated_escrow_admin().id();
  };
  RecordingLogger log;
  TempDir dir;
  GlobalContext here;
  SigchainInbox& inbox = OpenInbox(here, chain, laptop, dir, log);
  inbox.ApplyBatchUpdateAndStore(ctx, UpdateUpTo(here, chain, 2, ctx));
  GlobalContext there;
  SigchainInbox& other = OpenInbox(there, chain, laptop, dir, log);

  {
    db::Conn holder(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                    DeriveDatabaseKey(laptop.key));
    db::Exec(holder, "BEGIN IMMEDIATE");
    const db::ScopedNoBusyWait no_wait(here.GetDBConn());
    SigchainInboxUpdate former = UpdateUpTo(here, chain, 3, ctx);
    former.ObserveEscrowAdmin(notice_for("former"));
    EXPECT_THROW(inbox.ApplyBatchUpdateAndStore(ctx, former), db::Error);
  }
  SigchainInboxUpdate current = UpdateUpTo(there, chain, 3, ctx);
  current.ObserveEscrowAdmin(notice_for("current"));
  other.ApplyBatchUpdateAndStore(ctx, current);

  EXPECT_EQ(admin_named(inbox), "current") << "the older look replaced the later notice";
  inbox.Shutdown(Context::NewMainThreadContext(ctx));
  GlobalContext later;
  EXPECT_EQ(admin_named(OpenInbox(later, chain, laptop, dir, log)), "current")
      << "the older look was written over the later notice";
}

}  // namespace
}  // namespace orvane::test
