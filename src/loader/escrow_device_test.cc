// Loading the users of an account that has an escrow administrator.

#include <algorithm>
#include <atomic>
#include <functional>
#include <gsl/util>

#include "core/chain_types.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "core/text.h"
#include "db/conn.h"
#include "db/statement.h"
#include "host/user_database.h"
#include "loader/cache_limits.h"
#include "loader/escrow_device.h"
#include "loader/user_loader.h"
#include "net/orvaned_client.h"
#include "proto/client/user_state.pb.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "storage/kv_store.h"
#include "testing/chains/user_chain.h"
#include "testing/client/client.h"
#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"
#include "testing/support/other_process.h"
#include "user/escrow_admin.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class EscrowLoadTest : public ::testing::Test, public Colleagues {
 protected:
  EscrowLoadTest() {
    admin_chain.AddAndApprove(console.identity(), backup_key);
    admin_chain.SetLockdown(console.identity(), true);
    server.Import(admin_chain);
    server.SetEscrowAdmin("acme", admin);
    laptop.notices.Take();
  }

  UserID EnrollAdmin() {
    server.AddUser({.uid = UserID("hv-vuid:acme"), .account_id = "acme"});
    return UserID("hv-vuid:acme");
  }
  UserID EnrollSuccessor() {
    server.AddUser({.uid = UserID("hv-vuid:acme-successor"), .account_id = "acme"});
    return UserID("hv-vuid:acme-successor");
  }

  // The server boxes the seed of `generation` of the user's key no more.
  void WithholdSeed(const UserID& uid, uint32_t generation) {
    server.TamperWithUser(uid, [generation](v1::SigchainBatchResult& result) {
      auto& boxes = *result.mutable_response()->mutable_puk_seeds();
      for (int i = boxes.size() - 1; i >= 0; --i) {
        if (boxes[i].ad().g().value() == generation) boxes.DeleteSubrange(i, 1);
      }
    });
  }

  void RotateAdminsKey() {
    admin_chain.RotatePUK(console.identity());
    server.Import(admin_chain);
  }

  UserPtr LoadWithLatestAdmin() {
    return laptop.Load(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  }

  // Alice as her administrator sees her.
  UserPtr LoadAsAdmin() {
    return console.Load(
        LoadUserArg(alice).SetForceLatest().SetNeedEscrowDeviceKey(GroupMember(admin)));
  }

  // An old console that the administrator approves, and a user of the account, named `name`, whose
  // tablet adds an escrow device under the administrator; the user's chain is not served yet.
  struct Escrowed {
    ChainDevice old_console;
    std::unique_ptr<TestDevice> tablet;
    UserChain chain;
    ChainDevice escrow_device;
  };
  Escrowed WithEscrowDevice(const std::string& name) {
    ChainDevice old_console("Old console");
    admin_chain.AddAndApprove(console.identity(), old_console);
    server.Import(admin_chain);
    const UserID uid = Enroll(name);
    auto tablet = std::make_unique<TestDevice>(
        server, uid, TestDeviceOptions{.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(uid, tablet->identity());
    ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
    chain.AddAndApprove(tablet->identity(), escrow_device, {}, &admin_chain);
    return {std::move(old_console), std::move(tablet), std::move(chain), std::move(escrow_device)};
  }

  // The latest answer about the user of `device` is refused for `reason`, and the user stays as
  // verified up to `honest`.
  static void ExpectRefused(TestDevice& device, const std::string& reason, uint64_t honest) {
    std::string refusal;
    try {
      ADD_FAILURE() << "the answer was taken, up to " << device.LoadLatest()->GetSeqno();
    } catch (const std::exception& refused) {
      refusal = refused.what();
    }
    EXPECT_THAT(refusal, HasSubstr(reason));
    EXPECT_EQ(device.Load(LoadUserArg(device.uid()).SetNoNetwork(true))->GetSeqno(), honest);
  }

  const UserID admin = EnrollAdmin();
  TestDevice console{server, admin, {.name = "Console", .clock = &clock}};
  UserChain admin_chain = server.Provision(admin, console.identity());
  const ChainDevice backup_key{"ABCD", DeviceType::BACKUP_KEY};
  // Another member of the account, in lockdown mode, whom the account may name in the
  // administrator's place.
  const UserID successor = EnrollSuccessor();
  TestDevice successor_console{server, successor, {.name = "Successor", .clock = &clock}};
  UserChain successor_chain = [&] {
    UserChain chain = server.Provision(successor, successor_console.identity());
    chain.AddAndApprove(successor_console.identity(), ChainDevice("EFGH", DeviceType::BACKUP_KEY));
    chain.SetLockdown(successor_console.identity(), true);
    server.Import(chain);
    return chain;
  }();
};

TEST_F(EscrowLoadTest, TheAdministratorReadsAUsersKeysOnlyAfterConsent) {
  laptop.LoadLatest();
  EXPECT_THAT(laptop.notices.Take(), ElementsAre("review 1"));
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  laptop.LoadLatest();
  EXPECT_THAT(laptop.notices.Take(), IsEmpty());
  EXPECT_FALSE(LoadAsAdmin()->GetPUKWithSeed(1));

  laptop.Review();
  laptop.LoadLatest();
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  EXPECT_TRUE(LoadAsAdmin()->GetPUKWithSeed(1));
}

// A load that may change nothing does not look the administrator up, and so knows nothing of the
// consent: the notice stays until a load that looks finds it answered.
TEST_F(EscrowLoadTest, AConsentStillAwaitedIsNotForgottenByALoadThatChangesNothing) {
  laptop.LoadLatest();
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
}

// A refresh that brings nothing new has nothing to write, whether or not a consent is awaited: it
// passes while another process holds the database for a write.
TEST_F(EscrowLoadTest, ARefreshThatBringsNothingWritesNothingWhileAConsentIsAwaited) {
  const auto refresh_beside_a_write = [&] {
    db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
    db::Exec(other, "BEGIN IMMEDIATE");
    const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
    const UserLoadResult refreshed =
        laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
    return refreshed.IsError() ? refreshed.GetError().printf() : "";
  };
  laptop.LoadLatest();
  laptop.LoadLatest();
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  EXPECT_EQ(refresh_beside_a_write(), "") << "awaiting consent";
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));

  laptop.Review();
  laptop.LoadLatest();
  ASSERT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  EXPECT_EQ(refresh_beside_a_write(), "") << "consented";
}

// While a load of Alice is held, her account gives up its administrator, and a load beside it sees
// that and drops the consent it awaited. The server then answers the holder with the account as it
// was: the notice does not come back from that older answer.
TEST_F(EscrowLoadTest, AHeldLoadDoesNotBringBackAConsentNoticeThatALoadBesideItDropped) {
  laptop.LoadLatest();
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  HeldJob<UserLoadResult> holder(laptop.app().web, [&] {
    return laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
  });
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  server.SetEscrowAdmin("acme", UserID(""));
  laptop.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  ASSERT_FALSE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));

  laptop.app().web.Release();
  const UserLoadResult held = holder.Get();
  ASSERT_FALSE(held.IsError()) << held.GetError().get_error_msg();
  // Its caller gets Alice as the load beside it verified her.
  EXPECT_TRUE(held.GetResult()->AccountChain().get_escrow_admin().id().empty());
  EXPECT_FALSE(laptop.inbox().HasEscrowUnread(laptop.Ctx()))
      << "a consent notice for an administrator that the account no longer has";
}

// Alice consented to her administrator, who then left lockdown mode, rotated their key, and began
// lockdown mode anew from a device that joined after it, revoking the console and the backup key
// that hold their earlier key: all before Alice's next load. Her escrow device, made under that
// earlier key, stays, and her consent is asked for again.
class LockdownBegunAnewTest : public EscrowLoadTest {
 protected:
  LockdownBegunAnewTest() {
    phone.Provision();
    laptop.Review();
    escrow_device = LoadWithLatestAdmin()->GetActiveEscrowDevice();
    held = server.ChainState(alice).GetNumPUKs();
    admin_chain.SetLockdown(console.identity(), false);
    admin_chain.RotatePUK(console.identity());
    admin_chain.Add(newcomer);
    admin_chain.Revoke(newcomer, {console.id(), backup_key.id});
    admin_chain.SetLockdown(newcomer, true);
    server.Import(admin_chain);
    LoadWithLatestAdmin();
  }

  // What the console, revoked by the administrator, still opens of Alice's keys through the escrow
  // device.
  void ExpectNoNewKeyThroughTheEscrowDevice(const std::string& after) {
    const uint32_t generation = server.ChainState(alice).GetNumPUKs();
    const UserPtr as_console = LoadAsAdmin();
    for (uint32_t later = held + 1; later <= generation; ++later) {
      EXPECT_FALSE(as_console->GetPUKWithSeed(later))
          << "after " << after << ", a device that the administrator revoked reads generation "
          << later << " of a user who has not consented again";
    }
  }

  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  const ChainDevice newcomer{"Newcomer"};
  std::optional<User::Device> escrow_device;
  uint32_t held = 0;
};

// No kind of load of Alice takes the notice away while the consent is still awaited.
TEST_F(LockdownBegunAnewTest, NoLoadTakesTheNoticeAway) {
  ASSERT_TRUE(escrow_device);
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  const struct {
    const char* name;
    std::function<void()> load;
  } rows[] = {
      {"plain", [&] { laptop.Load(LoadUserArg(alice)); }},
      {"latest", [&] { laptop.LoadLatest(); }},
      {"without network", [&] { laptop.Load(LoadUserArg(alice).SetNoNetwork(true)); }},
      {"beside others",
       [&] { laptop.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true)); }},
      {"changing nothing, with the latest administrator",
       [&] {
         laptop.Load(
             LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true).SetEscrowForceLatest(
                 true));
       }},
      {"in a batch",
       [&] { laptop.loader().LoadUserBatch(laptop.Ctx(), {LoadUserArg(alice).SetForceLatest()}); }},
      {"from scratch",
       [&] { laptop.Load(LoadUserArg(alice).SetForceLatest().SetFromScratch(true)); }},
      {"after a restart",
       [&] {
         laptop.Restart();
         laptop.LoadLatest();
       }},
      {"two hours on",
       [&] {
         clock.Advance(2h);
         laptop.LoadLatest();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.load();
    EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), held);
  }
}

// While the consent is awaited, the keys that Alice's own actions make reach no device through the
// escrow device made under the administrator's earlier key: not a rotation she asks for, nor the
// one that revoking her phone brings.
TEST_F(LockdownBegunAnewTest, AnActionsNewKeyReachesNoDeviceThroughTheEscrowDevice) {
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  ASSERT_TRUE(LoadAsAdmin()->GetPUKWithSeed(held));
  laptop.actor().RotatePUK(laptop.Ctx(), {});
  ExpectNoNewKeyThroughTheEscrowDevice("a rotation");
  laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, server.ChainState(alice).GetSeqno(),
                              true);
  ExpectNoNewKeyThroughTheEscrowDevice("the phone's revocation");
  EXPECT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
}

// A device that joins Alice meanwhile has been told of no consent yet: the key that its joining
// brings reaches no device through the escrow device either.
TEST_F(LockdownBegunAnewTest, ANewDevicesKeyReachesNoDeviceThroughTheEscrowDevice) {
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  tablet.Provision();
  ASSERT_GT(server.ChainState(alice).GetNumPUKs(), held);
  ExpectNoNewKeyThroughTheEscrowDevice("the tablet's joining");
}

// Alice's phone last looked the administrator up before their lockdown began anew, and its inbox
// holds no notice: a rotation that she asks for there reaches no device through the escrow device
// either.
TEST_F(LockdownBegunAnewTest, AnotherDevicesKeyReachesNoDeviceThroughTheEscrowDevice) {
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  const Status rotated = phone.actor().RotatePUK(phone.Ctx(), {});
  ASSERT_FALSE(rotated.IsError()) << rotated.GetError().printf();
  ExpectNoNewKeyThroughTheEscrowDevice("the phone's rotation");
  EXPECT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
}

// Another process of Alice's laptop loaded her, and her administrator, before the administrator
// began lockdown mode anew; this process has seen that since, and asks for her consent again. A
// rotation that the other process makes then reaches no device through the escrow device made
// under their earlier key, and the notice stays.
TEST_F(EscrowLoadTest, AnotherProcessesKeyReachesNoDeviceThroughAnEscrowDeviceAwaitingConsent) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  const std::unique_ptr<Client> other = laptop.StartOtherProcess();
  GlobalContext& there = other->gctx;
  there.GetUserLoader()->LoadUser(laptop.Ctx(),
                                  LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  const ChainDevice newcomer("Newcomer");
  admin_chain.SetLockdown(console.identity(), false);
  admin_chain.RotatePUK(console.identity());
  admin_chain.Add(newcomer);
  admin_chain.Revoke(newcomer, {console.id(), backup_key.id});
  admin_chain.SetLockdown(newcomer, true);
  server.Import(admin_chain);
  LoadWithLatestAdmin();
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));

  const Status rotated = there.GetUserActor()->RotatePUK(laptop.Ctx(), {});
  ASSERT_FALSE(rotated.IsError()) << rotated.GetError().printf();
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  ASSERT_GT(generation, held);
  EXPECT_FALSE(LoadAsAdmin()->GetPUKWithSeed(generation))
      << "a device that the administrator revoked reads a key that the other process made";
  EXPECT_TRUE(there.GetSigchainInbox()->HasEscrowUnread(laptop.Ctx()));
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
}

TEST_F(EscrowLoadTest, AnEscrowBoxThatDoesNotOpenIsSkippedAndAskedForAgain) {
  laptop.Review();
  server.TamperWithUser(alice, [](auto& result) {
    for (v1::UserKeyBox& box : *result.mutable_response()->mutable_puk_seeds()) {
      if (box.has_escrow_ad()) box.mutable_ciphertext()->mutable_value()->back() ^= 1;
    }
  });
  EXPECT_FALSE(LoadAsAdmin()->GetPUKWithSeed(1));
  EXPECT_TRUE(console.app().HasLogged("unable to unbox escrow device box: "));

  server.ServeUserHonestly(alice);
  const LoadUserArg with_key = LoadUserArg(alice).SetNeedEscrowDeviceKey(GroupMember(admin));
  EXPECT_TRUE(console.Load(with_key)->GetPUKWithSeed(1));
}

TEST_F(EscrowLoadTest, AnEscrowBoxOpensAfterItsSenderHasRotatedItsKey) {
  bob_chain.AddAndApprove(bob_desktop, ChainDevice("Escrow", DeviceType::ESCROW_DEVICE), {},
                          &admin_chain);
  bob_chain.RotateDevice(bob_desktop);
  server.Import(bob_chain);
  EXPECT_TRUE(console.Load(LoadUserArg(bob))->GetPUKWithSeed(1));
}

TEST_F(EscrowLoadTest, TheEscrowDeviceFollowsTheAdministratorsKeyAndGoesWithTheAdministrator) {
  laptop.Review();
  const uint64_t consented = LoadWithLatestAdmin()->GetSeqno();
  EXPECT_EQ(LoadWithLatestAdmin()->GetSeqno(), consented);

  RotateAdminsKey();
  const auto replacement = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  EXPECT_EQ(replacement->seqno().seqno(), consented + 1);
  EXPECT_EQ(replacement->escrow_admin_puk_generation().value(), admin_chain.state().GetNumPUKs());
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  EXPECT_TRUE(LoadAsAdmin()->GetLatestPUKWithSeed(/*allow_stranded=*/false));

  // An administrator who leaves lockdown mode no longer counts.
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  EXPECT_FALSE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
}

// Alice's phone joins after her consent, and she has not reviewed it yet: its approval is newer
// than the escrow device's, and a replacement that the phone made could read less of her history
// than the escrow device, so only the laptop replaces it. The administrator then revokes their
// console, still in lockdown mode, and their key moves on. While only the phone loads Alice, the
// escrow device stays under the key that the console holds, and the keys that the phone makes
// meanwhile do not reach it.
TEST_F(EscrowLoadTest,
       AKeyMadeBeforeTheEscrowDeviceFollowsTheAdministratorsKeyReachesNoRevokedDevice) {
  laptop.Review();
  const auto escrow_device = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(escrow_device);
  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  phone.Provision();
  laptop.LoadLatest();
  phone.LoadLatest();
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  ASSERT_TRUE(LoadAsAdmin()->GetPUKWithSeed(held));

  const ChainDevice desk("Desk");
  admin_chain.AddAndApprove(console.identity(), desk);
  admin_chain.Revoke(desk, {console.id()});
  server.Import(admin_chain);
  ASSERT_GT(admin_chain.state().GetNumPUKs(), escrow_device->escrow_admin_puk_generation().value());

  const auto loaded = phone.Load(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  ASSERT_TRUE(loaded->GetActiveEscrowDevice());
  const bool replaced = loaded->GetActiveEscrowDevice()->device_id().SerializeAsString() !=
                        escrow_device->device_id().SerializeAsString();
  const Status rotated = phone.actor().RotatePUK(phone.Ctx(), {});
  ASSERT_FALSE(rotated.IsError()) << rotated.GetError().printf();
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  ASSERT_GT(generation, held);
  const UserPtr as_console = LoadAsAdmin();
  for (uint32_t later = held + 1; later <= generation; ++later) {
    EXPECT_FALSE(as_console->GetPUKWithSeed(later))
        << "the console that the administrator revoked reads generation " << later
        << " (escrow device replaced by the phone's load: " << replaced << ")";
  }
}

// The account names as its new administrator a user who has not set up a device yet: it has no
// administrator who could hold the user's keys, and the escrow device made for the former one goes,
// as when the account names none. The user's loads go on passing.
TEST_F(EscrowLoadTest, TheEscrowDeviceGoesWhenTheAccountNamesAnAdministratorWithoutAChain) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  server.SetEscrowAdmin("acme", Enroll("carol"));
  EXPECT_FALSE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  EXPECT_FALSE(server.ChainState(alice).GetActiveEscrowDevice());
  clock.Advance(10min);
  EXPECT_FALSE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
}

// As with a rotation that the server says it took and never shows, a change of the escrow device
// that it keeps back gets no other from the loads until the chain moves on: each replacement would
// hand it a new escrow device key, however many loads there are.
TEST_F(EscrowLoadTest, AnEscrowDeviceChangeThatTheServerKeepsBackIsNotPostedAgainAtEachLoad) {
  laptop.Review();
  LoadWithLatestAdmin();
  const struct {
    const char* path;
    std::function<void()> make_due;
    // Makes another change due on the same tail, if there is one.
    std::function<void()> change_again;
  } rows[] = {
      {"device/addAndApprove", [&] { RotateAdminsKey(); }, [&] { RotateAdminsKey(); }},
      {"device/revoke",
       [&] {
         admin_chain.SetLockdown(console.identity(), false);
         server.Import(admin_chain);
       },
       nullptr},
  };
  // The second row's change is made on the tail that the first one's kept back: as a change for
  // an administrator who has changed again, it is posted.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const size_t before = server.CallCount(row.path);
    row.make_due();
    server.AnswerNext(row.path, {}, KeyServer::kForever);
    const auto posts_after_loads = [&](int loads) {
      for (int i = 0; i < loads; ++i) LoadWithLatestAdmin();
      return server.CallCount(row.path);
    };
    size_t after_two = posts_after_loads(2);
    EXPECT_EQ(after_two, before + 1);
    const size_t after_ten = posts_after_loads(8);
    EXPECT_EQ(after_ten, after_two) << "posts after two loads: " << after_two;
    laptop.Restart();
    EXPECT_EQ(posts_after_loads(2), after_two) << "after a restart";
    if (row.change_again) {
      row.change_again();
      EXPECT_EQ(posts_after_loads(1), after_two + 1) << "once the administrator changes again";
      EXPECT_EQ(posts_after_loads(3), after_two + 1);
    }
    EXPECT_EQ(server.CallCount("puk/rotate"), 0U);
    server.Behave(row.path);
  }
}

// A refresh that brings nothing leaves the record that names the administrator as it was, and so
// shares the state of the user before it rather than copy it to write the same again.
TEST_F(EscrowLoadTest, ARefreshSharesTheStateOfARecordThatNamesTheAdministratorAlready) {
  laptop.Review();
  const UserPtr before = LoadWithLatestAdmin();
  const UserPtr again = LoadWithLatestAdmin();
  EXPECT_EQ(&again->GetStateForCache(), &before->GetStateForCache());
  EXPECT_EQ(again->GetStateForCache().Record().ea().escrow_admin().id(), admin.str());
}

// Every answer to the administrator about a user in escrow carries the escrow device's box and the
// seed boxes sealed to it, held already after the first. A refresh that brings no link shares the
// user's state and writes no record, as any other user's does.
TEST_F(EscrowLoadTest, TheAdministratorsRefreshThatBringsNothingSharesTheUsersState) {
  laptop.Review();
  laptop.LoadLatest();
  const UserPtr stored = LoadAsAdmin();
  ASSERT_TRUE(stored->GetPUKWithSeed(1));
  clock.Advance(std::chrono::minutes(1));
  const UserPtr checked = LoadAsAdmin();
  EXPECT_GT(checked->CachedAt(), stored->CachedAt());
  EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache());

  clock.Advance(kLoaderCacheMaxIdle + std::chrono::seconds(1));
  console.loader().EvictIdleCacheEntries(console.Ctx());
  EXPECT_EQ(console.Load(LoadUserArg(alice).SetNoNetwork(true))->CachedAt(), stored->CachedAt());
}

// The server adds to each answer an escrow box under the seqno of one of the user's own devices,
// which does not open for that device. The box is refused: it changes nothing, so the refresh still
// shares the user's state and writes no record.
TEST_F(EscrowLoadTest, ARefreshWithAnEscrowBoxThatIsRefusedSharesTheUsersState) {
  laptop.Review();
  laptop.LoadLatest();
  const UserPtr stored = LoadAsAdmin();
  ASSERT_TRUE(stored->GetPUKWithSeed(1));
  const user_sigchain::State chain = server.ChainState(alice);
  const uint64_t escrow_device = chain.GetActiveEscrowDevice()->seqno().seqno();
  uint64_t other_key = 0;
  for (const auto& [key_seqno, device_seqno] : chain.Record().device_key_to_device()) {
    if (device_seqno != escrow_device) other_key = key_seqno;
  }
  ASSERT_NE(other_key, 0u);
  server.TamperWithUser(alice, [other_key](auto& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    const auto escrow =
        std::ranges::find_if(boxes, [](const auto& box) { return box.has_escrow_ad(); });
    if (escrow == boxes.end()) return;
    v1::UserKeyBox misplaced = *escrow;
    misplaced.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(other_key);
    *boxes.Add() = std::move(misplaced);
  });
  for (int refresh = 0; refresh < 2; ++refresh) {
    clock.Advance(std::chrono::minutes(1));
    const UserPtr checked = LoadAsAdmin();
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_TRUE(checked->GetPUKWithSeed(1));
    EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache()) << "refresh " << refresh;
  }
  EXPECT_TRUE(console.app().HasLogged("unable to unbox escrow device box: "));
}

// The administrator's key rotated, and Alice's escrow device was replaced, before the administrator
// first loaded her. The server leaves out any box for the replaced escrow device, and adds to each
// answer one under that device's seqno, which does not open for it. A box that does not open brings
// nothing: the refresh shares the user's state, as it does for a box of any other device.
TEST_F(EscrowLoadTest, ARefreshWithABoxForAReplacedEscrowDeviceThatIsRefusedSharesTheUsersState) {
  laptop.Review();
  const uint64_t replaced = LoadWithLatestAdmin()->GetActiveEscrowDevice()->seqno().seqno();
  RotateAdminsKey();
  ASSERT_NE(LoadWithLatestAdmin()->GetActiveEscrowDevice()->seqno().seqno(), replaced);
  uint64_t replaced_key = 0;
  const user_sigchain::State chain = server.ChainState(alice);
  for (const auto& [key_seqno, device_seqno] : chain.Record().device_key_to_device()) {
    if (device_seqno == replaced) replaced_key = key_seqno;
  }
  ASSERT_NE(replaced_key, 0u);
  server.TamperWithUser(alice, [replaced_key](auto& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    const auto for_replaced = [&](const v1::UserKeyBox& box) {
      return box.has_escrow_ad() && box.escrow_ad().escrowed_user_seqno().seqno() == replaced_key;
    };
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(), for_replaced), boxes.end());
    const auto escrow =
        std::ranges::find_if(boxes, [](const auto& box) { return box.has_escrow_ad(); });
    if (escrow == boxes.end()) return;
    v1::UserKeyBox misplaced = *escrow;
    misplaced.mutable_escrow_ad()->mutable_escrowed_user_seqno()->set_seqno(replaced_key);
    *boxes.Add() = std::move(misplaced);
  });
  const UserPtr stored = LoadAsAdmin();
  ASSERT_TRUE(stored->GetLatestPUKWithSeed(/*allow_stranded=*/false));
  for (int refresh = 0; refresh < 2; ++refresh) {
    clock.Advance(std::chrono::minutes(1));
    const UserPtr checked = LoadAsAdmin();
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache()) << "refresh " << refresh;
  }
}

// The server damages the box of Alice's active escrow device in every answer, so that it never
// opens and the administrator never holds that key. The box is tried against the user's state as
// it stands, and a refresh shares the state all the same: only a key that opens copies it.
TEST_F(EscrowLoadTest, ARefreshWithABoxForTheEscrowDeviceThatNeverOpensSharesTheUsersState) {
  laptop.Review();
  laptop.LoadLatest();
  server.TamperWithUser(alice, [](auto& result) {
    for (v1::UserKeyBox& box : *result.mutable_response()->mutable_puk_seeds()) {
      if (!box.has_escrow_ad()) continue;
      std::string& sealed = *box.mutable_ciphertext()->mutable_value();
      if (!sealed.empty()) sealed.back() = static_cast<char>(sealed.back() ^ 1);
    }
  });
  const LoadUserArg plain = LoadUserArg(alice).SetForceLatest();
  const UserPtr stored = console.Load(plain);
  ASSERT_FALSE(stored->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second);
  for (int refresh = 0; refresh < 2; ++refresh) {
    clock.Advance(std::chrono::minutes(1));
    const UserPtr checked = console.Load(plain);
    EXPECT_GT(checked->CachedAt(), stored->CachedAt());
    EXPECT_EQ(&checked->GetStateForCache(), &stored->GetStateForCache()) << "refresh " << refresh;
  }
  EXPECT_TRUE(console.app().HasLogged("unable to unbox escrow device box: "));
}

// The administrator's load of Alice is held while her chain moves on, and from then on the server
// withholds her boxes. A load beside it verifies her further on, without the escrow device's key;
// that Alice stands in for the holder's, whose answer brought that key. The key it opened and
// checked against the chain that advertises it still stays held.
TEST_F(EscrowLoadTest, AHeldLoadOvertakenKeepsTheEscrowDeviceKeyItOpened) {
  laptop.Review();
  laptop.LoadLatest();
  console.RestartWithoutDatabase();
  const LoadUserArg with_key =
      LoadUserArg(alice).SetForceLatest().SetNeedEscrowDeviceKey(GroupMember(admin));
  console.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  HeldJob<UserLoadResult> holder(
      console.app().web, [&] { return console.loader().LoadUserSingle(console.Ctx(), with_key); });
  PumpUntil([&] { return console.app().web.held() == 1; });
  laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
  server.TamperWithUser(alice, [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
  const UserPtr beside =
      console.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  const auto has_key = [&](const User& user) {
    const auto found = user.GetEscrowAdminDeviceAndKey(GroupMember(admin));
    return found && found->second;
  };
  const bool beside_has_key = has_key(*beside);

  console.app().web.Release();
  const UserLoadResult held = holder.Get();
  ASSERT_FALSE(beside_has_key);
  ASSERT_FALSE(held.IsError()) << held.GetError().printf();
  EXPECT_GE(held.GetResult()->GetSeqno(), beside->GetSeqno());
  EXPECT_TRUE(has_key(*held.GetResult()));
  // The cache entry and the record keep it too.
  EXPECT_TRUE(has_key(*console.Load(LoadUserArg(alice).SetNoNetwork(true))));
  console.Restart();
  EXPECT_TRUE(has_key(*console.Load(LoadUserArg(alice).SetNoNetwork(true))));
}

// As above, but the administrator's held load, alone or in a batch with Bob, asks for Alice's
// address or her account too, and the load beside it does not: the holder goes on once more from
// the Alice verified beside it, and reads her chain again from its start, as only that tells what
// it says of the chain she was verified without. The answer, the cache entry and the record have
// that chain and the escrow device's key.
TEST_F(EscrowLoadTest, AHeldLoadThatGoesOnForAChainLeftOutBesideItKeepsTheEscrowDeviceKeyItOpened) {
  const auto has_key = [&](const User& user) {
    const auto found = user.GetEscrowAdminDeviceAndKey(GroupMember(admin));
    return found && found->second;
  };
  const auto has_address = [](const User& user) {
    return user.GetPrimaryEmail() == "alice@example.com" && user.EmailChains().size() == 1;
  };
  const auto has_account = [](const User& user) {
    return user.AccountChain().GetChainIden() == "acme";
  };
  const LoadUserArg with_key =
      LoadUserArg(alice).SetForceLatest().SetNeedEscrowDeviceKey(GroupMember(admin));
  const struct {
    const char* name;
    LoadUserArg arg;
    bool batch;
    std::function<bool(const User&)> has;
  } rows[] = {
      {"her address", LoadUserArg(with_key).SetNeedAllEmails(), false, has_address},
      {"her account", LoadUserArg(with_key).SetNeedAccount(true), false, has_account},
      {"her address, in a batch", LoadUserArg(with_key).SetNeedAllEmails(), true, has_address},
  };
  laptop.Review();
  laptop.LoadLatest();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    console.RestartWithoutDatabase();
    console.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
    HeldJob<UserLoadResult> holder(console.app().web, [&]() -> UserLoadResult {
      if (!row.batch) return console.loader().LoadUserSingle(console.Ctx(), row.arg);
      BatchLoadUserArgs batch;
      batch.Add(row.arg);
      batch.Add(LoadUserArg(bob));
      return console.loader().LoadUserBatch(console.Ctx(), batch).at(alice);
    });
    PumpUntil([&] { return console.app().web.held() == 1; });
    laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
    server.TamperWithUser(alice,
                          [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
    const UserPtr beside =
        console.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
    const bool beside_has_chain = row.has(*beside);

    console.app().web.Release();
    const UserLoadResult held = holder.Get();
    ASSERT_FALSE(beside_has_chain);
    ASSERT_FALSE(held.IsError()) << held.GetError().printf();
    EXPECT_FALSE(console.app().HasLogged("Failed to process user: ")) << "the second go failed";
    EXPECT_GE(held.GetResult()->GetSeqno(), beside->GetSeqno());
    EXPECT_TRUE(has_key(*held.GetResult()));
    EXPECT_TRUE(row.has(*held.GetResult()));
    const UserPtr cached = console.Load(LoadUserArg(alice).SetNoNetwork(true));
    EXPECT_TRUE(has_key(*cached) && row.has(*cached));
    console.Restart();
    EXPECT_TRUE(has_key(*console.Load(LoadUserArg(alice).SetNoNetwork(true))));
    server.ServeUserHonestly(alice);
  }
}

// As above, but the server answers the holder's second go with Alice's chain broken. That failure
// does not take the place of the Alice verified beside it: the load from scratch that follows keeps
// the escrow device's key that the first go opened, and so does the cache entry.
TEST_F(EscrowLoadTest, AHeldLoadWhoseSecondGoFailsLeavesTheUserVerifiedBesideIt) {
  laptop.Review();
  laptop.LoadLatest();
  console.RestartWithoutDatabase();
  const LoadUserArg with_key_and_address = LoadUserArg(alice)
                                               .SetForceLatest()
                                               .SetNeedEscrowDeviceKey(GroupMember(admin))
                                               .SetNeedAllEmails();
  console.app().web.Inject(WebLink::Fault::kHoldAnswer, "sigchainBatch");
  HeldJob<UserLoadResult> holder(console.app().web, [&] {
    return console.loader().LoadUserSingle(console.Ctx(), with_key_and_address);
  });
  PumpUntil([&] { return console.app().web.held() == 1; });
  laptop.LoadLatest()->PostPUKRotate(laptop.Ctx(), {});
  // Every answer from here on lacks the boxes; the one after the load beside has each signature
  // of the user's chain broken.
  std::atomic<bool> break_next = false;
  server.TamperWithUser(alice, [&](v1::SigchainBatchResult& result) {
    result.mutable_response()->clear_puk_seeds();
    if (!break_next.exchange(false)) return;
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      for (v1::LinkSignature& signature : *link.mutable_link_signatures()->mutable_signatures()) {
        signature.mutable_sig()->mutable_sig()->front() ^= 1;
      }
    }
  });
  const UserPtr beside =
      console.Load(LoadUserArg(alice).SetForceLatest().SetAllowNonExclusiveLock(true));
  break_next = true;
  const size_t before = Fetches();

  console.app().web.Release();
  const UserLoadResult held = holder.Get();
  ASSERT_FALSE(held.IsError()) << held.GetError().printf();
  EXPECT_FALSE(break_next) << "the second go was not asked";
  EXPECT_GE(Fetches(), before + 2) << "the answer was not a load from scratch after the second go";
  const auto found = held.GetResult()->GetEscrowAdminDeviceAndKey(GroupMember(admin));
  EXPECT_TRUE(found && found->second);
  const UserPtr cached = console.Load(LoadUserArg(alice).SetNoNetwork(true));
  EXPECT_TRUE(cached->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second);
  EXPECT_GE(cached->GetSeqno(), beside->GetSeqno());
}

// The escrow device's key and the seeds that it opened were checked against the user's chain when
// the administrator saved them. A load from scratch of the same chain that the server answers
// without the boxes leaves them held, in memory and in the database.
TEST_F(EscrowLoadTest, TheUsersKeysThatTheAdministratorHeldOutlastALoadFromScratchWithoutBoxes) {
  laptop.Review();
  laptop.LoadLatest();
  ASSERT_TRUE(LoadAsAdmin()->GetPUKWithSeed(1));
  server.TamperWithUser(alice, [](auto& result) { result.mutable_response()->clear_puk_seeds(); });
  const LoadUserArg arg = LoadUserArg(alice).SetNeedEscrowDeviceKey(GroupMember(admin));
  const UserLoadResult afresh = console.loader().LoadUserSingle(
      console.Ctx(), LoadUserArg(arg).SetForceLatest().SetFromScratch(true));
  ASSERT_FALSE(afresh.IsError()) << afresh.GetError().printf();
  EXPECT_TRUE(afresh.GetResult()->GetPUKWithSeed(1));

  console.Restart();
  const UserLoadResult stored =
      console.loader().LoadUserSingle(console.Ctx(), LoadUserArg(arg).SetNoNetwork(true));
  ASSERT_FALSE(stored.IsError()) << stored.GetError().printf();
  EXPECT_TRUE(stored.GetResult()->GetPUKWithSeed(1));
}

TEST_F(EscrowLoadTest, TheEscrowDeviceRotatesItselfWhenItsKeysAreOutOfDate) {
  laptop.Review();
  const UserPtr user = laptop.LoadLatest();
  const ContextPtr as_escrow_device = laptop.Ctx();
  as_escrow_device->SetDeviceKey(
      *LoadAsAdmin()->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second);
  const auto rotate = [&](const ContextPtr& ctx) {
    return UserLoader::RotateEscrowDeviceIfNeeded(ctx, laptop.gctx(), *user,
                                                  console.identity().key);
  };
  EXPECT_FALSE(rotate(as_escrow_device));

  RotateAdminsKey();
  EXPECT_FALSE(rotate(laptop.Ctx()));
  laptop.gctx()->setOVDeviceID(FromProto(user->GetActiveEscrowDevice()->device_id()));
  EXPECT_TRUE(rotate(as_escrow_device));
  EXPECT_EQ(server.ChainState(alice).GetActiveEscrowDevice()->previous_keys_size(), 1);
}

// The escrow device rotates itself to a key of the administrator's, and the server takes the
// rotation and keeps it back. Asked again on the chain as the server still serves it, after a
// restart too, the escrow device posts no other until the chain moves on: each rotation hands the
// server another escrow device key and another generation of the user's key.
TEST_F(EscrowLoadTest, AnEscrowDeviceRotationThatTheServerKeepsBackIsNotPostedAgain) {
  laptop.Review();
  const OVDeviceID escrow_device =
      FromProto(laptop.LoadLatest()->GetActiveEscrowDevice()->device_id());
  const DeviceKey escrow_key =
      *LoadAsAdmin()->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second;
  RotateAdminsKey();
  const auto rotate = [&] {
    const UserPtr shown =
        laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));
    const ContextPtr as_escrow_device = laptop.Ctx();
    as_escrow_device->SetDeviceKey(escrow_key);
    laptop.gctx()->setOVDeviceID(escrow_device);
    const auto own = gsl::finally([&] { laptop.gctx()->setOVDeviceID(laptop.id()); });
    return UserLoader::RotateEscrowDeviceIfNeeded(as_escrow_device, laptop.gctx(), *shown,
                                                  console.identity().key);
  };
  server.AnswerNext("device/rotate", {}, KeyServer::kForever);
  EXPECT_TRUE(rotate());
  rotate();
  laptop.Restart();
  rotate();
  EXPECT_EQ(server.CallCount("device/rotate"), 1U)
      << "each rotation hands the server another escrow device key";
}

// The escrow device rotates itself to the administrator's new key, which brings a new generation of
// Alice's key. A load that may change nothing does not look the administrator up, so the cache does
// not take the user it verifies, whose seed of that generation it opened. Once the server boxes
// that seed no more, the load that looks the administrator up still has it.
TEST_F(EscrowLoadTest, ASeedOpenedByALoadThatTheCacheDoesNotTakeIsKept) {
  laptop.Review();
  const OVDeviceID escrow_device =
      FromProto(laptop.LoadLatest()->GetActiveEscrowDevice()->device_id());
  const DeviceKey escrow_key =
      *LoadAsAdmin()->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second;
  RotateAdminsKey();
  const LoadUserArg unchanging = LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true);
  {
    const UserPtr shown = laptop.Load(unchanging);
    const ContextPtr as_escrow_device = laptop.Ctx();
    as_escrow_device->SetDeviceKey(escrow_key);
    laptop.gctx()->setOVDeviceID(escrow_device);
    const auto own = gsl::finally([&] { laptop.gctx()->setOVDeviceID(laptop.id()); });
    ASSERT_TRUE(UserLoader::RotateEscrowDeviceIfNeeded(as_escrow_device, laptop.gctx(), *shown,
                                                       console.identity().key));
  }
  const uint32_t newest = server.ChainState(alice).GetNumPUKs();
  const UserPtr seen = laptop.Load(unchanging);
  ASSERT_EQ(seen->GetStateForCache().GetNumPUKs(), newest);
  ASSERT_TRUE(seen->GetPUKWithSeed(newest));

  WithholdSeed(alice, newest);
  clock.Advance(1min);
  const UserPtr looked = LoadWithLatestAdmin();
  ASSERT_EQ(looked->GetStateForCache().GetNumPUKs(), newest);
  EXPECT_TRUE(looked->GetPUKWithSeed(newest))
      << "the seed that the load the cache did not take opened is lost with its user";
}

// The escrow device rotates itself to the administrator's new key twice, and each rotation brings a
// new generation of Alice's key. A load that may change nothing, and may run beside others, is on
// its way from before the first; meanwhile another such load verifies the second and opens the
// newest seed. Neither user is one that the cache takes. The server answers the load on its way
// with the first rotation alone, which its start allows. Once the server serves both again and
// boxes the newest seed no more, the load that looks the administrator up still has it.
TEST_F(EscrowLoadTest, ASeedOpenedByALoadThatTheCacheDoesNotTakeOutlastsAnotherSuchLoadBehindIt) {
  laptop.Review();
  const OVDeviceID escrow_device =
      FromProto(laptop.LoadLatest()->GetActiveEscrowDevice()->device_id());
  const LoadUserArg unchanging =
      LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true).SetAllowNonExclusiveLock(
          true);
  const auto rotate_escrow_device = [&] {
    const DeviceKey escrow_key =
        *LoadAsAdmin()->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second;
    RotateAdminsKey();
    const UserPtr shown = laptop.Load(unchanging);
    const ContextPtr as_escrow_device = laptop.Ctx();
    as_escrow_device->SetDeviceKey(escrow_key);
    laptop.gctx()->setOVDeviceID(escrow_device);
    const auto own = gsl::finally([&] { laptop.gctx()->setOVDeviceID(laptop.id()); });
    return UserLoader::RotateEscrowDeviceIfNeeded(as_escrow_device, laptop.gctx(), *shown,
                                                  console.identity().key);
  };
  ASSERT_TRUE(rotate_escrow_device());
  const KeyServer::Snapshot first_rotation = server.Save();

  WebLink& web = laptop.app().web;
  web.Inject(WebLink::Fault::kHoldRequest, "sigchainBatch");
  HeldJob<UserPtr> beside(web, [&] { return laptop.Load(unchanging); });
  PumpUntil([&] { return web.held() == 1; });
  ASSERT_TRUE(rotate_escrow_device());
  const KeyServer::Snapshot both_rotations = server.Save();
  const uint32_t newest = server.ChainState(alice).GetNumPUKs();
  const UserPtr seen = laptop.Load(unchanging);
  ASSERT_EQ(seen->GetStateForCache().GetNumPUKs(), newest);
  ASSERT_TRUE(seen->GetPUKWithSeed(newest));
  server.Restore(first_rotation);
  web.Release();
  ASSERT_EQ(beside.Get()->GetStateForCache().GetNumPUKs(), newest - 1);

  server.Restore(both_rotations);
  WithholdSeed(alice, newest);
  clock.Advance(1min);
  const UserPtr looked = LoadWithLatestAdmin();
  ASSERT_EQ(looked->GetStateForCache().GetNumPUKs(), newest);
  EXPECT_TRUE(looked->GetPUKWithSeed(newest))
      << "the seed is lost once a load behind it is kept apart in its place";
}

// The account names another administrator in place of the one to whom Alice consented. Her next
// load revokes the escrow device made for the former administrator without waiting for her consent
// to the new one, which is still asked for: what the former administrator held stays theirs, but no
// key that her devices make afterwards goes to them.
TEST_F(EscrowLoadTest, AKeyMadeAfterTheAccountDroppedTheAdministratorDoesNotReachThem) {
  laptop.Review();
  const std::optional<User::Device> former = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(former);
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  ASSERT_TRUE(LoadAsAdmin()->GetPUKWithSeed(held));

  server.SetEscrowAdmin("acme", successor);
  LoadWithLatestAdmin();
  EXPECT_FALSE(server.ChainState(alice)
                   .find_device_by_id(FromProto(former->device_id()), ShouldAllowRevoked::kYes)
                   .active())
      << "the escrow device stays for an administrator whom the account no longer names";
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));

  const Status rotated = laptop.actor().RotatePUK(laptop.Ctx(), {});
  ASSERT_FALSE(rotated.IsError()) << rotated.GetError().printf();
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  ASSERT_GT(generation, held);
  ASSERT_TRUE(laptop.LoadLatest()->GetPUKWithSeed(generation));
  const UserPtr as_former = LoadAsAdmin();
  EXPECT_TRUE(as_former->GetPUKWithSeed(held));
  for (uint32_t later = held + 1; later <= generation; ++later) {
    EXPECT_FALSE(as_former->GetPUKWithSeed(later))
        << "the administrator whom the account no longer names reads generation " << later;
  }
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
}

// The same with no load between the account's change and the rotation: the rotation's own load
// revokes the former administrator's escrow device first, and the new key follows on that tail.
TEST_F(EscrowLoadTest, ARotationRightAfterTheAccountNamesAnotherAdministratorFollowsTheRevocation) {
  laptop.Review();
  const OVDeviceID former = FromProto(LoadWithLatestAdmin()->GetActiveEscrowDevice()->device_id());
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  ASSERT_TRUE(LoadAsAdmin()->GetPUKWithSeed(held));
  server.SetEscrowAdmin("acme", successor);

  const Status rotated = laptop.actor().RotatePUK(laptop.Ctx(), {});
  ASSERT_FALSE(rotated.IsError()) << rotated.GetError().printf();
  EXPECT_EQ(server.CallCount("device/revoke"), 1U);
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  EXPECT_EQ(generation, held + 2) << "the revocation's key, then the rotation's";
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(former, ShouldAllowRevoked::kYes).active());
  const UserPtr as_former = LoadAsAdmin();
  EXPECT_TRUE(as_former->GetPUKWithSeed(held));
  EXPECT_FALSE(as_former->GetPUKWithSeed(generation));
}

// As above, but the process whose load revokes the former administrator's escrow device is killed
// while the revocation is on its way, before the server has it. The next load revokes it all the
// same: the former administrator is not left holding the generation that the user's mail is sealed
// to, with every new key held back, until the chain moves on for some other reason.
TEST_F(EscrowLoadTest, ALoadRevokesTheFormerAdministratorsEscrowDeviceThatAKillCutShortOnItsWay) {
  laptop.Review();
  const OVDeviceID former = FromProto(LoadWithLatestAdmin()->GetActiveEscrowDevice()->device_id());
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  server.SetEscrowAdmin("acme", successor);
  const UserPtr seen =
      laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));

  // What the load's revocation records before its post, in a process that ends on the way.
  OtherProcess killed({[&] {
    GlobalContext there;
    RecordingLogger log;
    there.SetLog(&log);
    there.setUID(laptop.uid());
    there.setOVDeviceID(laptop.id());
    there.setOVClient(laptop.gctx()->GetOVClient());
    there.setDB(&laptop.keys(), laptop.DatabasePath().parent_path().string());
    PendingRevocation(&there).ForgetIfFailed(
        laptop.Ctx(), {former}, [&](const ContextPtr& own_accord) {
          OwedPUKRotation(&there).Send(
              own_accord, *seen,
              OwedPUKRotation::EscrowDeviceChange{.escrow_device_id = former.str()}, nullptr,
              [](User::SentLink*) { _exit(0); });
        });
    return true;
  }});
  ASSERT_FALSE(killed.Run());
  ASSERT_TRUE(server.ChainState(alice).find_device_by_id(former, ShouldAllowRevoked::kYes).active())
      << "the killed revocation reached the server";

  LoadWithLatestAdmin();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(former, ShouldAllowRevoked::kYes).active())
      << "the escrow device stays for an administrator whom the account no longer names";
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  EXPECT_GT(generation, held);
  EXPECT_FALSE(LoadAsAdmin()->GetPUKWithSeed(generation));
}

// The account names another administrator, and Alice's escrow device goes; then it names the
// former one again. Her consent to them was to an escrow device that is revoked now: either she is
// asked again, or a new escrow device is made for them. Neither left out, escrow would end unseen.
TEST_F(EscrowLoadTest, AnAdministratorNamedAgainAfterTheEscrowDeviceWentIsAskedForOrEscrowed) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  server.SetEscrowAdmin("acme", successor);
  ASSERT_FALSE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));

  server.SetEscrowAdmin("acme", admin);
  for (const auto later : {0min, 10min}) {
    SCOPED_TRACE(later.count());
    clock.Advance(later);
    const bool escrowed = LoadWithLatestAdmin()->GetActiveEscrowDevice().has_value();
    EXPECT_TRUE(escrowed || laptop.inbox().HasEscrowUnread(laptop.Ctx()))
        << "no escrow device for the administrator named, and no consent asked for";
  }
}

// The account names another administrator, and the server refuses the load's revocation of the
// former one's escrow device. A rotation that Alice asks for next either revokes it first or is
// refused: it never boxes the new key to the escrow device of an administrator no longer named.
TEST_F(EscrowLoadTest, ARotationAfterARefusedRevocationDoesNotReachTheFormerAdministrator) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  server.SetEscrowAdmin("acme", successor);
  server.FailNext("device/revoke", ApiError::BadRequest("refused"), 100);
  LoadWithLatestAdmin();
  // Alice has not read of the change yet: the account as loaded names the successor all the same.
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  const Status rotated = laptop.actor().RotatePUK(laptop.Ctx(), {});
  ASSERT_GE(server.CallCount("device/revoke"), 1U) << "the revocation was never tried";
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  if (rotated.IsError()) EXPECT_EQ(generation, held);
  const UserPtr as_former = LoadAsAdmin();
  for (uint32_t later = held + 1; later <= generation; ++later) {
    EXPECT_FALSE(as_former->GetPUKWithSeed(later))
        << "the administrator whom the account no longer names reads generation " << later;
  }
}

// Alice's phone is lost after the account names another administrator, while the chain still
// shows the former one's escrow device: the server refuses to take that device off by itself, or
// keeps its revocation back, or no load of hers has revoked it yet. Revoking the phone, or adding a
// new device, is what she must still be able to do; the link that does it takes the escrow device
// off as well, or at least boxes its new key to no one whom the account no longer names.
// The same with another process of the laptop, whose memory holds the administrator from before
// they left lockdown mode.
TEST_F(EscrowLoadTest, AnotherProcessesRotationAfterARefusedRevocationDoesNotReachTheFormerAdmin) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  const std::unique_ptr<Client> other = laptop.StartOtherProcess();
  GlobalContext& there = other->gctx;
  there.GetUserLoader()->LoadUser(laptop.Ctx(),
                                  LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  server.FailNext("device/revoke", ApiError::BadRequest("refused"), 100);
  LoadWithLatestAdmin();
  ASSERT_GE(server.CallCount("device/revoke"), 1U) << "the revocation was never tried";

  const Status rotated = there.GetUserActor()->RotatePUK(laptop.Ctx(), {});
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  if (rotated.IsError()) EXPECT_EQ(generation, held);
  const UserPtr as_former = LoadAsAdmin();
  for (uint32_t later = held + 1; later <= generation; ++later) {
    EXPECT_FALSE(as_former->GetPUKWithSeed(later))
        << "an administrator out of lockdown mode reads generation " << later;
  }
}

class LostPhoneTest : public EscrowLoadTest {
 protected:
  LostPhoneTest() {
    phone.Provision();
    laptop.Review();
    escrow_device = FromProto(LoadWithLatestAdmin()->GetActiveEscrowDevice().value().device_id());
    held = server.ChainState(alice).GetNumPUKs();
  }

  // The server refuses any revocation of the escrow device that revokes nothing else.
  void RefuseTheEscrowDeviceAlone() {
    server.BeforeCall("device/revoke", [this](const ApiCall& call) {
      const auto request = call.Arg<v1::PostDeviceRevokeRequest>();
      const v1::InnerLinkDeviceRevoke& link = request.device_revoke_link();
      if (link.to_revoke_size() == 1 && FromProto(link.to_revoke(0)) == escrow_device) {
        throw ApiError::BadRequest("refused");
      }
    });
  }

  IUserActor::OrWarning<> RevokePhone() {
    return laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()},
                                       server.ChainState(alice).GetSeqno(), true);
  }

  // No box of a generation after `held` went to the escrow device: the administrator reads them
  // neither now nor, from what the server holds, after the device is revoked.
  void ExpectFormerAdministratorOut() {
    const std::string kid = server.ChainState(alice)
                                .find_device_by_id(escrow_device, ShouldAllowRevoked::kYes)
                                .keys()
                                .encryption()
                                .kid();
    const auto expect_none = [&](const auto& boxes, const std::string& path) {
      for (const v1::UserKeyBox& box : boxes.boxes()) {
        EXPECT_FALSE(box.receiver_key().kid() == kid && box.ad().g().value() > held)
            << path << " boxed generation " << box.ad().g().value()
            << " to the escrow device of the administrator whom the account no longer names";
      }
    };
    for (const auto& post : server.Requests<v1::PostDeviceAddRequest>("device/add")) {
      expect_none(post.puk_seed_boxes(), "device/add");
    }
    for (const auto& post : server.Requests<v1::PostDeviceRevokeRequest>("device/revoke")) {
      expect_none(post.puk_seed_boxes(), "device/revoke");
    }
    for (const auto& post : server.Requests<v1::PostDeviceApproveRequest>("device/approve")) {
      expect_none(post.puk_seed_boxes(), "device/approve");
    }
    for (const auto& post :
         server.Requests<v1::PostDeviceAddAndApproveRequest>("device/addAndApprove")) {
      expect_none(post.boxes(), "device/addAndApprove");
    }
    for (const auto& post : server.Requests<v1::PostPerUserKeyRotateRequest>("puk/rotate")) {
      expect_none(post.puk_seed_boxes(), "puk/rotate");
    }
    const UserPtr as_former = LoadAsAdmin();
    for (uint32_t later = held + 1; later <= server.ChainState(alice).GetNumPUKs(); ++later) {
      EXPECT_FALSE(as_former->GetPUKWithSeed(later))
          << "the administrator whom the account no longer names reads generation " << later;
    }
  }
  // Refusing the rotation is a sound answer too: what counts is where its boxes go.
  void ExpectARotationOnItLeavesTheFormerAdministratorOut(const User& user) {
    try {
      user.PostPUKRotate(laptop.Ctx(), {});
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
    }
    ExpectFormerAdministratorOut();
  }
  void ExpectPhoneRevokedAndFormerAdministratorOut() {
    EXPECT_FALSE(
        server.ChainState(alice).find_device_by_id(phone.id(), ShouldAllowRevoked::kYes).active())
        << "the lost phone stays on the chain";
    ExpectFormerAdministratorOut();
  }

  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  OVDeviceID escrow_device;
  uint32_t held = 0;
};

// Whether or not the user acknowledged a loss of access: the escrow device's going takes away
// nothing that the phone's does not, so no acknowledgement is asked for it.
TEST_F(LostPhoneTest, IsRevokedDirectlyWhileTheServerRefusesToRevokeTheEscrowDeviceAlone) {
  server.SetEscrowAdmin("acme", successor);
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  ASSERT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  const auto revoked =
      laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, server.ChainState(alice).GetSeqno(),
                                  /*acknowledged=*/false);
  ASSERT_THAT(revoked, Succeeds()) << "an acknowledgement of a loss of access was asked for";
  ExpectPhoneRevokedAndFormerAdministratorOut();
}

// The account names nobody now. A backup key is still made, and the link that adds it takes the
// escrow device off as well.
TEST_F(LostPhoneTest, ABackupKeyIsMadeWhileTheServerRefusesToRevokeTheEscrowDeviceAlone) {
  server.SetEscrowAdmin("acme", UserID());
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  const auto made = laptop.actor().GenerateBackupKey(laptop.Ctx());
  ASSERT_THAT(made, Succeeds());
  EXPECT_TRUE(
      server.ChainState(alice)
          .find_device_by_id(OVDeviceID(made.GetResult().device.device_id), ShouldAllowRevoked::kNo)
          .active());
  ExpectFormerAdministratorOut();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(escrow_device, ShouldAllowRevoked::kYes).active())
      << "the backup key's link left the escrow device on the chain";
}

// The account still names the administrator, who has left lockdown: the load revokes the escrow
// device, as it does when the account names nobody, and the server refuses that. No key made
// meanwhile reaches the escrow device, by a rotation or by the revocation of the phone.
TEST_F(LostPhoneTest, AnAdministratorWhoLeftLockdownGetsNoNewKeyAfterARefusedRevocation) {
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_GE(server.CallCount("device/revoke"), 1U) << "the load never revoked the escrow device";
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  laptop.actor().RotatePUK(laptop.Ctx(), {});
  ExpectFormerAdministratorOut();
  EXPECT_THAT(RevokePhone(), Succeeds());
  ExpectPhoneRevokedAndFormerAdministratorOut();
}

// The same, where the rotation is made on Alice's phone, whose memory holds the administrator
// from before they left lockdown mode.
TEST_F(LostPhoneTest, AnotherDevicesRotationAfterTheAdministratorLeftLockdownDoesNotReachThem) {
  phone.Load(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  const Status rotated = phone.actor().RotatePUK(phone.Ctx(), {});
  if (rotated.IsError()) EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), held);
  ExpectFormerAdministratorOut();
}

// The same, where Alice's chain is read from its root by a load that may change nothing and does
// not look the administrator up (a delegate grant's reload, the device key's rotation): the server
// hides the list of generations that her earlier rotation divulged, so each load reads her chain
// whole again. What the last lookup found of the administrator stands in the record so read, and
// the rotation made on it boxes nothing to the escrow device.
TEST_F(LostPhoneTest, ARecordReadFromTheRootWithoutALookupKeepsAnAdministratorWhoLeftLockdownOut) {
  server.TamperWithUser(alice, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  ASSERT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {1}), Succeeds());
  held = server.ChainState(alice).GetNumPUKs();
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  RefuseTheEscrowDeviceAlone();
  ASSERT_EQ(LoadWithLatestAdmin()->FormerEscrowDevice(), escrow_device);
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());

  clock.Advance(LoadUserArg::kRecent);
  const UserPtr reloaded =
      laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));
  ASSERT_TRUE(reloaded->DivulgedListWithheld()) << "the chain was not read with the list hidden";
  EXPECT_EQ(reloaded->FormerEscrowDevice(), escrow_device)
      << "the record read again forgot that the administrator left lockdown";
  ExpectARotationOnItLeavesTheFormerAdministratorOut(*reloaded);
}

// The same, after a restart whose stored record of Alice this build cannot read (a later build
// wrote it, behind another version byte): the record goes, and with it what the last lookup found
// of the administrator. The first load, one that may change nothing and does not look the
// administrator up, reads her chain from its root; the rotation made on it must still box nothing
// to the escrow device of the administrator who left lockdown.
TEST_F(LostPhoneTest, ARecordThisBuildCannotReadKeepsAnAdministratorWhoLeftLockdownOut) {
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  RefuseTheEscrowDeviceAlone();
  ASSERT_EQ(LoadWithLatestAdmin()->FormerEscrowDevice(), escrow_device);
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());

  laptop.Restart();
  const localstorage::Cache cache(laptop.gctx());
  const std::string record = "us_" + alice.str();
  Bytes stored;
  ASSERT_TRUE(cache.Get(laptop.Ctx(), record, &stored));
  stored.front() = static_cast<uint8_t>(stored.front() + 1);
  cache.Set(laptop.Ctx(), record, stored);

  const UserPtr reloaded =
      laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true));
  // Nothing of the lookup is left to tell: the escrow device is neither kept nor revoked on it.
  EXPECT_FALSE(reloaded->FormerEscrowDevice())
      << "a read that did not look the administrator up took them for one who left lockdown";
  ExpectARotationOnItLeavesTheFormerAdministratorOut(*reloaded);
  // Nor does the user wait for good: the revocation of the lost phone looks the administrator up
  // and takes the escrow device along.
  EXPECT_THAT(RevokePhone(), Succeeds());
  ExpectPhoneRevokedAndFormerAdministratorOut();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(escrow_device, ShouldAllowRevoked::kYes).active());
}

// The same, where the user revokes the phone in a review: that link takes the escrow device off
// too.
TEST_F(LostPhoneTest, IsRevokedInAReviewAfterTheAdministratorLeftLockdown) {
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_NO_THROW(laptop.Review({phone.id()}));
  ExpectPhoneRevokedAndFormerAdministratorOut();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(escrow_device, ShouldAllowRevoked::kYes).active());
}

TEST_F(LostPhoneTest, IsRevokedInAReviewWhileTheServerRefusesToRevokeTheEscrowDeviceAlone) {
  server.SetEscrowAdmin("acme", successor);
  RefuseTheEscrowDeviceAlone();
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_NO_THROW(laptop.Review({phone.id()}));
  ExpectPhoneRevokedAndFormerAdministratorOut();
}

// An honest server, and a new device that joins before any device of Alice's has loaded the account
// since it named another administrator: the former one's escrow device is still on the chain.
TEST_F(LostPhoneTest, ANewDeviceJoinsBeforeTheFormerAdministratorsEscrowDeviceIsRevoked) {
  server.SetEscrowAdmin("acme", successor);
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  ASSERT_NO_THROW(tablet.Provision());
  ExpectFormerAdministratorOut();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(escrow_device, ShouldAllowRevoked::kYes).active())
      << "the new device left the former administrator's escrow device on the chain";
}

// Alice leaves the account: no administrator of it is hers any more, and the escrow device made for
// its administrator gets none of her new keys, whichever way a new key comes before her review
// takes that device off: a new device of hers, or, after a load that may change nothing (a delegate
// grant's reload), a rotation or the revocation of her phone.
class LeaverTest : public LostPhoneTest {
 protected:
  LeaverTest() { server.SetAccount(alice, ""); }
  void LoadWithoutMutation() {
    ASSERT_EQ(laptop.Load(LoadUserArg(alice).SetForceLatest().SetNoMutationDuringLoad(true))
                  ->GetAccountID(),
              "");
  }
};

TEST_F(LeaverTest, ANewDeviceOfAUserWhoLeftTheAccountBoxesNothingToItsAdministrator) {
  TestDevice tablet{server, alice, {.name = "Tablet", .clock = &clock}};
  ASSERT_NO_THROW(tablet.Provision());
  ExpectFormerAdministratorOut();
}

TEST_F(LeaverTest, ARotationAfterALoadWithoutMutationBoxesNothingToTheFormerAdministrator) {
  LoadWithoutMutation();
  laptop.actor().RotatePUK(laptop.Ctx(), {});
  ExpectFormerAdministratorOut();
}

TEST_F(LeaverTest, RevokingThePhoneAfterALoadWithoutMutationBoxesNothingToTheFormerAdministrator) {
  LoadWithoutMutation();
  EXPECT_THAT(RevokePhone(), Succeeds());
  ExpectPhoneRevokedAndFormerAdministratorOut();
}

// The server takes the load's revocation of the escrow device and never shows it: the load does not
// post it again. A review of the devices is Alice's way out: it revokes the phone and the escrow
// device in one link.
TEST_F(LostPhoneTest, IsRevokedInAReviewWhileTheEscrowDevicesRevocationIsKeptBack) {
  server.SetEscrowAdmin("acme", successor);
  server.AnswerNext("device/revoke", {});
  LoadWithLatestAdmin();
  ASSERT_EQ(server.CallCount("device/revoke"), 1U);
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  LoadWithLatestAdmin();
  ASSERT_EQ(server.CallCount("device/revoke"), 1U) << "the change kept back is posted again";
  EXPECT_NO_THROW(laptop.Review({phone.id()}));
  ExpectPhoneRevokedAndFormerAdministratorOut();
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(escrow_device, ShouldAllowRevoked::kYes).active());
}

// The laptop is lost, and the phone revokes it with the backup key that the laptop made, while the
// server refuses to take the former administrator's escrow device off by itself. The key's link is
// a revocation of the user's devices like any other: it takes the escrow device along, and the new
// key that it brings reaches nobody whom the account no longer names.
TEST_F(LostPhoneTest,
       ABackupKeyRevokesALostLaptopWhileTheServerRefusesToRevokeTheEscrowDeviceAlone) {
  const std::string backup_key =
      laptop.actor().GenerateBackupKey(laptop.Ctx()).GetResultOrRethrow().backup_key;
  held = server.ChainState(alice).GetNumPUKs();
  server.SetEscrowAdmin("acme", successor);
  RefuseTheEscrowDeviceAlone();
  phone.Load(LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());

  EXPECT_THAT(phone.actor().ReviewFromBackupKey(phone.Ctx(), backup_key,
                                                server.ChainState(alice).GetSeqno(), {laptop.id()},
                                                /*acknowledged=*/true, /*require_reviewed=*/false),
              Succeeds());
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(laptop.id(), ShouldAllowRevoked::kYes).active())
      << "the lost laptop stays on the chain";
  ExpectFormerAdministratorOut();
}

// Revoking the phone, directly, in a review or in a first escrow action, takes the former
// administrator's escrow device along, and the server refuses that link too. The escrow device was
// this device's own addition to the link, not the user's decision: once the account names that
// administrator again, the escrow device is the account's, and the user's next revocation of the
// phone is not held back by the one that failed.
class FoldedInRevocationTest : public LostPhoneTest,
                               public ::testing::WithParamInterface<std::string_view> {};

TEST_P(FoldedInRevocationTest, LeavesNoRecordOfTheEscrowDeviceThatWentAlongWithIt) {
  server.SetEscrowAdmin("acme", successor);
  std::atomic<bool> refuse = true;
  // A review consents to the successor as well, in a link that adds their escrow device.
  for (const char* path : {"device/revoke", "device/addAndApprove"}) {
    server.BeforeCall(path, [&](const ApiCall&) {
      if (refuse) throw ApiError::BadRequest("refused");
    });
  }
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  if (GetParam() == "revocation") {
    ASSERT_TRUE(RevokePhone().IsError());
  } else if (GetParam() == "review") {
    ASSERT_ANY_THROW(laptop.Review({phone.id()}));
  } else {
    const IdentityAndDevices shown =
        laptop.actor().GetIdentityAndDevices(laptop.Ctx(), std::nullopt).GetResultOrRethrow();
    ASSERT_TRUE(shown.pending_escrow_consent);
    ReviewedIdentity consent{.seqno = shown.seqno,
                             .to_revoke = {phone.id()},
                             .acknowledge_access_loss = true,
                             .escrow_consent = true,
                             .escrow_admin = shown.escrow_admin};
    ASSERT_TRUE(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent).IsError());
  }

  refuse = false;
  server.SetEscrowAdmin("acme", admin);
  LoadWithLatestAdmin();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_THAT(RevokePhone(), Succeeds());
  EXPECT_FALSE(
      server.ChainState(alice).find_device_by_id(phone.id(), ShouldAllowRevoked::kYes).active())
      << "the lost phone stays on the chain";
}

INSTANTIATE_TEST_SUITE_P(Escrow, FoldedInRevocationTest,
                         ::testing::Values("revocation", "review", "first escrow action"));

// Alice leaves the account: no account names her administrator any more, so their escrow device
// goes as when the account names nobody, and no later key of hers reaches it: not a rotation that
// she asks for before she has read of the change, nor one after her review.
TEST_F(LostPhoneTest, AUserWhoLeavesTheAccountBoxesNoNewKeyToItsAdministrator) {
  server.SetAccount(alice, "");
  LoadWithLatestAdmin();
  laptop.actor().RotatePUK(laptop.Ctx(), {});
  ExpectFormerAdministratorOut();
  laptop.Review();
  LoadWithLatestAdmin();
  EXPECT_FALSE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}), Succeeds());
  ASSERT_GT(server.ChainState(alice).GetNumPUKs(), held) << "no new key was made";
  ExpectFormerAdministratorOut();
}

// Erin's escrow device is the oldest of her devices left: the tablet that made it is revoked, and
// her desk and phone came after it. The account names nobody now, and the server refuses to revoke
// the escrow device alone. Revoking the lost phone from the desk takes the escrow device along, and
// asks for no acknowledgement: the desk reads all that the phone read, and the escrow device goes
// whatever she decides.
TEST_F(EscrowLoadTest, RevokingAPhoneAsksNoAcknowledgementForTheEscrowDeviceThatGoesWithIt) {
  auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice("erin");
  TestDevice desk{server, tablet->uid(), {.name = "Desk", .clock = &clock}};
  const ChainDevice phone("Phone");
  chain.Add(desk.identity());
  chain.Add(phone);
  chain.Approve(desk.identity());
  chain.Revoke(desk.identity(), {tablet->identity().id});
  server.Import(chain);
  ASSERT_TRUE(desk.LoadLatest()->GetActiveEscrowDevice());

  server.SetEscrowAdmin("acme", UserID());
  server.BeforeCall("device/revoke", [&](const ApiCall& call) {
    const auto request = call.Arg<v1::PostDeviceRevokeRequest>();
    const v1::InnerLinkDeviceRevoke& link = request.device_revoke_link();
    if (link.to_revoke_size() == 1 && FromProto(link.to_revoke(0)) == escrow_device.id) {
      throw ApiError::BadRequest("refused");
    }
  });
  desk.Load(LoadUserArg(desk.uid()).SetForceLatest().SetEscrowForceLatest(true));
  ASSERT_TRUE(server.ChainState(desk.uid()).GetActiveEscrowDevice());
  EXPECT_THAT(
      desk.actor().RevokeDevice(desk.Ctx(), {phone.id}, server.ChainState(desk.uid()).GetSeqno(),
                                /*acknowledged=*/false),
      Succeeds());
  EXPECT_FALSE(server.ChainState(desk.uid()).GetActiveEscrowDevice());
}

// A classical administrator holds a post-quantum user's first post-quantum key back. Once the
// user's chain shows them in no account, no administrator is left to hold it back.
TEST_F(EscrowLoadTest, AUserWhoLeftTheAccountIsHeldBackByNoAdministratorOfIt) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  ASSERT_FALSE(device.Provision()->IsPQC());
  ASSERT_FALSE(device.LoadLatest()->ShouldMakePQPUK({}));

  server.SetAccount(carol, "");
  const UserPtr left = device.LoadLatest();
  ASSERT_TRUE(left->KnownAccountID());
  ASSERT_EQ(left->GetAccountID(), "");
  EXPECT_TRUE(left->ShouldMakePQPUK({}))
      << "the administrator of the account that the user left still holds their keys back";
}

// Nor does a load that may change nothing leave the administrator holding the key back, once it
// shows the user in no account, or the account naming nobody: the last look-up of the
// administrator, which such a load does not make, is older than the chains that it shows.
TEST_F(EscrowLoadTest, AnAdministratorWhomTheChainsAsLoadedNoLongerShowHoldsNoKeyBack) {
  const struct {
    const char* name;
    std::function<void(const UserID&)> change;
  } rows[] = {{"the user left the account", [&](const UserID& uid) { server.SetAccount(uid, ""); }},
              {"the account names nobody",
               [&](const UserID&) { server.SetEscrowAdmin("acme", UserID("")); }}};
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    server.SetEscrowAdmin("acme", admin);
    const UserID uid = Enroll(std::string("carol-") + (name[4] == 'u' ? "left" : "unnamed"));
    TestDevice device(server, uid, {.pq = true, .clock = &clock});
    ASSERT_FALSE(device.Provision()->IsPQC());
    ASSERT_FALSE(device.LoadLatest()->ShouldMakePQPUK({}));

    change(uid);
    const UserPtr seen = device.Load(
        LoadUserArg(uid).SetForceLatest().SetNeedAccount(true).SetNoMutationDuringLoad(true));
    ASSERT_TRUE(seen->KnownAccountID());
    ASSERT_EQ(seen->AccountChain().get_escrow_admin().id(), "");
    EXPECT_TRUE(seen->ShouldMakePQPUK({}));
  }
}

// Nor does the escrow device of a user who has left the account stay theirs: the user's next keys
// would go on reaching the administrator of an account that the user is no longer in.
TEST_F(EscrowLoadTest, TheEscrowDeviceGoesWhenTheUserLeavesTheAccount) {
  laptop.Review();
  const std::optional<User::Device> escrow_device = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(escrow_device);

  server.SetAccount(alice, "");
  ASSERT_EQ(LoadWithLatestAdmin()->GetAccountID(), "");
  // The account change waits for the user to look at it, as every change of theirs does.
  laptop.Review();
  LoadWithLatestAdmin();
  EXPECT_FALSE(
      server.ChainState(alice)
          .find_device_by_id(FromProto(escrow_device->device_id()), ShouldAllowRevoked::kYes)
          .active())
      << "the escrow device stays for the administrator of an account that the user left";
  EXPECT_FALSE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
}

// The account's chain names the administrator by an id of the server's choosing, and every load of
// the signed-in user asks for that administrator by it: an id of 8 MiB, named once, had each later
// load send 32 MiB. What a load sends does not grow with the id, as it does not with any other id
// that the chains name.
TEST_F(EscrowLoadTest, WhatALoadSendsDoesNotGrowWithTheIdOfTheAdministratorThatTheAccountNames) {
  const auto sent_per_load = [&](size_t length) {
    const UserPtr user = laptop.LoadLatest();
    const v1::LinkGeneric named = AccountEscrowAdminLink(
        user->AccountChain(), GroupMemberToProto(GroupMember(UserID(std::string(length, 'x')))),
        ToUnixNanos(clock.UTCnow()));
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [named](auto& answer) {
      auto& links =
          *(*answer.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
      if (links.empty()) *links.Add() = named;
    });
    const auto sent = [&] {
      size_t bytes = 0;
      for (const auto& request : server.Requests<v1::GetSigchainBatchRequest>("sigchainBatch")) {
        bytes += request.ByteSizeLong();
      }
      return bytes;
    };
    const auto load = [&] {
      laptop.loader().LoadUserSingle(laptop.Ctx(), LoadUserArg(alice).SetForceLatest());
    };
    load();
    const size_t before = sent();
    constexpr int kLoads = 3;
    for (int i = 0; i < kLoads; ++i) load();
    return (sent() - before) / kLoads;
  };
  const size_t few = sent_per_load(64);
  const size_t many = sent_per_load(size_t{8} << 20);
  EXPECT_LT(many, few + 4096) << few << " bytes sent a load for an id of 64 bytes, " << many
                              << " for one of 8 MiB";
}

// The id of the administrator is held to the limit of an id, but the server may pad the rest of the
// member that names them, which no check reads: what the device keeps of the account does not grow
// with that padding, as the administrator it names is the same.
TEST_F(EscrowLoadTest, WhatIsKeptOfTheAccountDoesNotGrowWithHowTheServerPadsItsAdministrator) {
  const auto kept = [&](size_t padding) {
    const UserPtr user = laptop.LoadLatest();
    v1::GroupMember padded = GroupMemberToProto(GroupMember(admin));
    padded.set_trailing_bytes(std::string(padding, 'x'));
    const v1::LinkGeneric named =
        AccountEscrowAdminLink(user->AccountChain(), padded, ToUnixNanos(clock.UTCnow()));
    server.Tamper<v1::GetSigchainBatchResponse>("sigchainBatch", [named](auto& answer) {
      auto& links =
          *(*answer.mutable_account_results())["acme"].mutable_response()->mutable_account_chain();
      if (links.empty()) *links.Add() = named;
    });
    clock.Advance(std::chrono::hours(49));
    const UserPtr named_again = LoadWithLatestAdmin();
    EXPECT_EQ(named_again->AccountChain().get_escrow_admin().id(), admin.str());
    return named_again->AccountChain().Record().ByteSizeLong();
  };
  const size_t few = kept(64);
  const size_t many = kept(size_t{8} << 20);
  EXPECT_LT(many, few + 1024) << few << " bytes kept of the account for 64 bytes of padding, "
                              << many << " for 8 MiB";
}

TEST_F(EscrowLoadTest, TheAdministratorIsFetchedAlongWithTheUserButIsNoPartOfTheAnswer) {
  laptop.LoadLatest();
  clock.Advance(std::chrono::hours(49));
  const size_t earlier = Fetches();
  EXPECT_EQ(laptop.loader().LoadUserBatch(laptop.Ctx(), {LoadUserArg(alice)}).size(), 1u);
  EXPECT_EQ(Fetches(), earlier + 1);
}

TEST_F(EscrowLoadTest, ANetworkFailureWhileLoadingTheAdministratorIsNotRemembered) {
  const UserPtr cached = laptop.LoadLatest();
  server.BeforeCall("sigchainBatch", [&](const ApiCall& call) {
    if (call.Arg<v1::GetSigchainBatchRequest>().requests().contains(admin.str())) {
      throw ApiError::Denied("out of order");
    }
  });
  EXPECT_THROW(LoadWithLatestAdmin(), HTTPResponseException);
  EXPECT_EQ(laptop.Load(LoadUserArg(alice)), cached);
}

// The server says that the administrator has no chain while the user is loaded, then hands out the
// true chain again.
// The server keeps the administrator's account to itself when the user's device has to read the
// administrator's chain from its root (after an answer that failed once). That the administrator's
// account cannot be read says nothing of the administrator being in another account: the user's
// escrow device, to which they consented, stays, and no new generation of the user's key is made.
TEST_F(EscrowLoadTest, AnAdministratorsAccountThatTheServerHidesRevokesNoEscrowDevice) {
  laptop.Review();
  ASSERT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  // Within a recent check of a read of the administrator from their root, a refusal of their load
  // is not tried again from scratch.
  clock.Advance(LoadUserArg::kRecent);
  int answers = 0;
  server.TamperWithUser(admin, [&](v1::SigchainBatchResult& result) {
    if (answers++ == 0) {
      result.Clear();
      result.mutable_error()->set_code(static_cast<int>(OrvanedErrorCode::kSigchainConflict));
      result.mutable_error()->set_message("try again");
      return;
    }
    v1::SigchainBatchResponse& answer = *result.mutable_response();
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      link.mutable_preimages()->clear_account_member();
    }
    answer.clear_membership_chain();
  });

  const UserLoadResult loaded = laptop.loader().LoadUserSingle(
      laptop.Ctx(), LoadUserArg(alice).SetForceLatest().SetEscrowForceLatest(true));
  ASSERT_GE(answers, 2) << "the administrator was not read again";
  EXPECT_EQ(server.CallCount("device/revoke"), 0U);
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation);
  EXPECT_TRUE(server.ChainState(alice).GetActiveEscrowDevice())
      << "the escrow device was revoked on the server's word";
  if (!loaded.IsError()) EXPECT_TRUE(loaded.GetResult()->GetActiveEscrowDevice());

  // Once what a read of the whole chain found lacking no longer stands, the account is learned.
  server.ServeUserHonestly(admin);
  clock.Advance(LoadUserArg::kRecent + std::chrono::minutes(1));
  EXPECT_TRUE(LoadWithLatestAdmin()->GetActiveEscrowDevice());
  EXPECT_EQ(server.CallCount("device/revoke"), 0U);
}

TEST_F(EscrowLoadTest, ARefusedAdministratorsChainIsNotRememberedAsTheUsersFailure) {
  const UserPtr cached = LoadWithLatestAdmin();
  server.FailUser(admin, OrvanedErrorCode::kUserHasNoSigchain);
  EXPECT_THAT([&] { LoadWithLatestAdmin(); },
              ThrowsError(ErrorCode::kGeneric, "not found on current chain: USER"));

  server.ServeUserHonestly(admin);
  EXPECT_EQ(LoadWithLatestAdmin()->GetSeqno(), cached->GetSeqno());
}

// Dave's escrow device was added under the administrator's co-signature, and his tablet, new to
// this database, has never seen the administrator's chain. The server says that the administrator
// has no chain: the account then has no administrator, but the co-signature on Dave's chain still
// has to be found on theirs. It cannot be, and his load fails; that is not Dave without a chain,
// which would have his device start one of its own.
TEST_F(EscrowLoadTest, ACosignatureByAnAdministratorTheServerSaysHasNoChainIsNotTheUserWithout) {
  const struct {
    const char* name;
    std::function<void()> answer;
  } answers[] = {
      {"an error", [&] { server.FailUser(admin, OrvanedErrorCode::kUserHasNoSigchain); }},
      {"an empty chain",
       [&] {
         server.TamperWithUser(admin, [](v1::SigchainBatchResult& result) {
           result.mutable_response()->clear_user_chain();
         });
       }},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    Escrowed dave = WithEscrowDevice(StrCat("dave ", name));
    server.Import(dave.chain);
    const LoadUserArg latest =
        LoadUserArg(dave.tablet->uid()).SetForceLatest().SetEscrowForceLatest(true);
    answer();
    for (const auto later : {0min, 10min}) {
      SCOPED_TRACE(later.count());
      clock.Advance(later);
      try {
        dave.tablet->Load(latest);
        ADD_FAILURE() << "a co-signature taken in the name of an administrator without a chain";
      } catch (const UserHasNoSigchain& none) {
        ADD_FAILURE() << "taken for the user without a chain: " << none.what();
      } catch (const std::exception& refused) {
        EXPECT_THAT(refused.what(), HasSubstr(admin.str()));
      }
    }
    server.ServeUserHonestly(admin);
    clock.Advance(LoadUserArg::kRecent + 1min);
    EXPECT_EQ(dave.tablet->Load(latest)->GetSeqno(), dave.chain.state().GetSeqno());
  }
}

TEST_F(EscrowLoadTest, WhatALinkClaimsAboutTheAdministratorMustBeOnTheirChain) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol);
  UserChain chain = server.Provision(carol, tablet.identity());
  const ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);

  UserChain for_another_chain = chain;
  UserChain impostor(admin.str());
  impostor.Root(ChainDevice("Impostor"));
  for_another_chain.AddAndApprove(tablet.identity(), escrow_device, {}, &impostor);
  server.Import(for_another_chain);
  EXPECT_THAT([&] { tablet.LoadLatest(); }, ThrowsError(ErrorCode::kGeneric, "tail not found: "));

  tablet.RestartWithoutDatabase();
  chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
  chain.RotatePUK(escrow_device, {}, ChainDevice("Impostor").key);
  server.Import(chain);
  // A load that leaves the administrator alone must not spare the link its check.
  EXPECT_THAT([&] { tablet.Load(LoadUserArg(carol).SetNoMutationDuringLoad(true)); },
              ThrowsError(ErrorCode::kGeneric, "signing device not found"));
  EXPECT_THAT([&] { tablet.LoadLatest(); },
              ThrowsError(ErrorCode::kGeneric, "signing device not found"));
}

// The escrow device's links name the administrator who co-signs them, and the signed-in user's load
// looks that key up on the administrator's chain. Naming someone else must not spare it the look.
TEST_F(EscrowLoadTest, AnEscrowDevicesLinkThatNamesAnotherAdministratorIsCheckedAsClosely) {
  const UserID carol = Enroll("carol");
  TestDevice tablet(server, carol);
  UserChain chain = server.Provision(carol, tablet.identity());
  const ChainDevice phone("Phone"), escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  chain.Add(phone);
  chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
  server.Import(chain);
  tablet.LoadLatest();

  // Whoever holds the escrow device's key, with a key of nobody's as the administrator's.
  const ChainDevice impostor("Impostor");
  v1::InnerLinkDeviceRevoke inner;
  *inner.mutable_base()->mutable_kid() = escrow_device.SigningKID();
  *inner.add_to_revoke() = ToProto(phone.id);
  *inner.mutable_escrow_admin_sig_info()->mutable_escrow_admin() =
      GroupMemberToProto(GroupMember(UserID("mallory")));
  *inner.mutable_escrow_admin_sig_info()->mutable_kid() = impostor.SigningKID();
  const v1::LinkGeneric revocation = SignedLink(
      chain.state(), LinkType::USER_DEVICE_REVOKE, inner,
      {{SigType::PREVIOUSLY_VALID, escrow_device.key}, {SigType::ESCROW_ADMIN, impostor.key}});
  server.TamperWithUser(
      carol, [&](auto& result) { *result.mutable_response()->add_user_chain() = revocation; });

  std::shared_ptr<const User> loaded;
  EXPECT_ANY_THROW(loaded = tablet.LoadLatest());
  if (loaded) {
    EXPECT_TRUE(loaded->FindDeviceEntryByID(phone.id, user_sigchain::ShouldAllowRevoked::kNo))
        << "the phone was revoked on the word of a key of nobody's";
  }
}

// Whatever the load, and whether or not the account still counts the escrow device's
// administrator, the escrow device's links are co-signed by a key of that administrator's chain. A
// load that does not look the account's administrator up, or finds another there, still checks the
// co-signature against the administrator the link names; it neither hands out nor keeps a user on
// the word of a key of nobody's.
TEST_F(EscrowLoadTest, AnEscrowDevicesLinkIsNotTakenUncheckedByALoadThatDoesNotCheckIt) {
  using Forge = std::function<void()>;
  const struct {
    const char* user;
    // Makes the forged link, and the change that leaves it unchecked, in the order given.
    std::function<void(const UserID&, const Forge&)> forge_and_unseat;
    bool changes_nothing;
    bool batch = false;
  } rows[] = {
      // The load of the signed-in user that may change nothing does not look the administrator up.
      {"frank", [](const UserID&, const Forge& forge) { forge(); }, true},
      // The server takes the user out of the account, after the forged link.
      {"gina",
       [&](const UserID& user, const Forge& forge) {
         forge();
         server.SetAccount(user, "");
       },
       false},
      // The account names another administrator; the escrow device is replaced only after.
      {"dave",
       [&](const UserID&, const Forge& forge) {
         server.SetEscrowAdmin("acme", bob);
         forge();
       },
       false},
      // As gina, in a batch with another user.
      {"lee",
       [&](const UserID& user, const Forge& forge) {
         forge();
         server.SetAccount(user, "");
       },
       false, true},
  };
  const ChainDevice impostor("Impostor");
  // Every link that the escrow device signs with its administrator.
  const struct {
    const char* link;
    std::function<void(UserChain&, ChainDevice&, const ChainDevice&)> make;
  } links[] = {
      {"key rotation", [&](UserChain& chain, ChainDevice& escrow,
                           const ChainDevice&) { chain.RotatePUK(escrow, {}, impostor.key); }},
      {"approval",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&) {
         chain.Add(ChainDevice("Desktop"));
         chain.Approve(escrow, {}, impostor.key);
       }},
      {"revocation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice& phone) {
         chain.Revoke(escrow, {phone.id}, impostor.key);
       }},
      {"its own rotation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&) {
         chain.RotateDevice(escrow, &admin_chain, impostor.key);
       }},
  };
  int enrolled = 0;
  for (const auto& row : rows) {
    for (const auto& link : links) {
      SCOPED_TRACE(StrCat(row.user, ", ", link.link));
      server.SetEscrowAdmin("acme", admin);
      const UserID user = Enroll(StrCat(row.user, ++enrolled));
      TestDevice tablet(server, user, {.name = "Tablet", .clock = &clock});
      UserChain chain = server.Provision(user, tablet.identity());
      const ChainDevice phone("Phone");
      ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
      chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
      chain.AddAndApprove(tablet.identity(), phone);
      server.Import(chain);
      tablet.LoadLatest();

      uint64_t forged = 0;
      row.forge_and_unseat(user, [&] {
        link.make(chain, escrow_device, phone);
        forged = chain.state().GetSeqno();
        server.Import(chain);
      });
      // What a load hands out, if anything: the user from before the forged link, or nobody.
      const auto served = [&](const LoadUserArg& arg) -> std::optional<uint64_t> {
        try {
          return tablet.Load(arg)->GetSeqno();
        } catch (const std::exception&) {
          return std::nullopt;
        }
      };
      const LoadUserArg arg =
          LoadUserArg(user).SetForceLatest().SetNoMutationDuringLoad(row.changes_nothing);
      std::optional<uint64_t> loaded;
      if (row.batch) {
        BatchLoadUserArgs batch;
        batch.Add(arg);
        batch.Add(LoadUserArg(alice).SetForceLatest());
        const UserLoadResult answer = tablet.loader().LoadUserBatch(tablet.Ctx(), batch).at(user);
        if (!answer.IsError()) loaded = answer.GetResult()->GetSeqno();
      } else {
        loaded = served(arg);
      }
      EXPECT_EQ(loaded, std::nullopt) << "the forged link was not refused";
      // Nor kept, in the cache or in the database.
      EXPECT_LT(served(LoadUserArg(user).SetNoNetwork(true)).value_or(0), forged);
      tablet.Restart();
      EXPECT_LT(served(LoadUserArg(user).SetNoNetwork(true)).value_or(0), forged);
      EXPECT_EQ(served(LoadUserArg(user).SetForceLatest()), std::nullopt);
    }
  }
}

// A device of the administrator's holds the administrator's key as it was, and so the escrow
// device's key sealed to it, until the administrator revokes it or rotates its key away. Its holder
// then rotates the escrow device to a key of its own, co-signed with the old key and naming the
// administrator's chain as it is now, in which that key is already gone: the link cannot have been
// made before, and the user's devices would go on sealing every new key of theirs to it.
TEST_F(EscrowLoadTest, AnEscrowDeviceLinkCosignedByAKeyGoneAtTheTailItNamesIsRefused) {
  const struct {
    const char* name;
    std::function<void(ChainDevice&)> retire;
    bool retired;
  } rows[] = {
      {"revoked", [&](ChainDevice& old) { admin_chain.Revoke(console.identity(), {old.id}); },
       true},
      {"rotated away", [&](ChainDevice& old) { admin_chain.RotateDevice(old); }, true},
      // The same link by a device that still holds that key passes.
      {"still held", [&](ChainDevice&) { admin_chain.RotatePUK(console.identity()); }, false},
      // With a generation of its own, which it still holds: its key goes with that link all the
      // same. Last, as the chain made here holds no seed of that generation.
      {"revoked itself with a generation of its own",
       [&](ChainDevice& old) {
         const UserKeyAdvertisements own{PUK(admin_chain.state().GetNumPUKs() + 1, false)};
         admin_chain.Append(ToFetchedLink(
             user_sigchain_maker::device_revoke({admin_chain.uid(), old.id}, admin_chain.state(),
                                                old.key, {ToProto(old.id)}, own, {}),
             /*ctime=*/1));
       },
       true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice(StrCat("carol", i));
    server.Import(chain);
    tablet->LoadLatest();

    const DeviceKey old_key = old_console.key;
    rows[i].retire(old_console);
    server.Import(admin_chain);
    chain.RotateDevice(escrow_device, &admin_chain, old_key);
    server.Import(chain);

    std::shared_ptr<const User> loaded;
    try {
      loaded = tablet->LoadLatest();
    } catch (const std::exception& refused) {
      EXPECT_TRUE(rows[i].retired) << refused.what();
    }
    const User::Device* escrow =
        loaded
            ? loaded->FindDeviceEntryByID(escrow_device.id, user_sigchain::ShouldAllowRevoked::kNo)
            : nullptr;
    const bool took_new_key =
        escrow && escrow->keys().signing().kid() == escrow_device.SigningKID().kid();
    EXPECT_EQ(took_new_key, !rows[i].retired)
        << "whether the escrow device took a key on the word of its administrator's old key";
  }
}

// The holder of a retired key may name a tail from before it went, but not the generation that its
// revocation made as well: that generation existed before the link, and dates it.
TEST_F(EscrowLoadTest, AnEscrowDeviceRotationNamingAnOlderTailIsDatedByTheGenerationItNames) {
  ChainDevice old_console("Old console");
  admin_chain.AddAndApprove(console.identity(), old_console);
  server.Import(admin_chain);
  const UserID frank = Enroll("frank");
  TestDevice tablet(server, frank, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(frank, tablet.identity());
  ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
  server.Import(chain);
  const uint64_t honest = tablet.LoadLatest()->GetSeqno();

  const v1::LinkHash older = admin_chain.state().GetTailHash();
  admin_chain.Revoke(console.identity(), {old_console.id});
  server.Import(admin_chain);
  const user_sigchain_maker::EscrowAdminInfo named{admin, admin_chain.state().GetNumPUKs(), older};
  chain.Append(ToFetchedLink(
      user_sigchain_maker::device_rotate(
          escrow_device.Ctx(), {frank, escrow_device.id}, chain.state(), DeviceKey::KeyGen(false),
          UserKeyAdvertisements{PUK(chain.state().GetNextPUKGeneration(), false)}, named,
          old_console.key),
      /*ctime=*/1));
  server.Import(chain);

  ExpectRefused(tablet, "retired", honest);
}

// An administrator is one only in lockdown, where a device that adds itself to their chain, as the
// server can, is none of theirs until one of theirs approves it. Whoever holds the escrow device's
// key co-signs with such a device's key: that is no word of the administrator's.
TEST_F(EscrowLoadTest, AnEscrowDeviceLinkCosignedByADeviceTheAdministratorNeverApprovedIsRefused) {
  const ChainDevice servers("Server's");
  admin_chain.Add(servers);
  server.Import(admin_chain);
  const struct {
    const char* link;
    std::function<void(UserChain&, ChainDevice&, const ChainDevice&)> make;
  } links[] = {
      {"revocation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice& phone) {
         chain.Revoke(escrow, {phone.id}, servers.key);
       }},
      {"its own rotation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&) {
         chain.RotateDevice(escrow, &admin_chain, servers.key);
       }},
  };
  for (size_t i = 0; i < std::size(links); ++i) {
    SCOPED_TRACE(links[i].link);
    const UserID carol = Enroll(StrCat("carol", i));
    TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(carol, tablet.identity());
    const ChainDevice phone("Phone");
    ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    chain.AddAndApprove(tablet.identity(), phone);
    server.Import(chain);
    const uint64_t honest = tablet.LoadLatest()->GetSeqno();

    links[i].make(chain, escrow_device, phone);
    server.Import(chain);
    ExpectRefused(tablet, "has not approved", honest);
  }
}

// A key that co-signed while it was the administrator's keeps its word once the administrator has
// retired it: a load that verifies the user's history again takes the link.
TEST_F(EscrowLoadTest, AnEscrowDeviceLinkCosignedBeforeItsKeyWasRetiredPassesALoadFromScratch) {
  const struct {
    const char* name;
    std::function<void(ChainDevice&)> retire;
  } rows[] = {
      {"revoked", [&](ChainDevice& old) { admin_chain.Revoke(console.identity(), {old.id}); }},
      {"rotated away", [&](ChainDevice& old) { admin_chain.RotateDevice(old); }},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice(StrCat("dora", i));
    chain.RotateDevice(escrow_device, &admin_chain, old_console.key);
    server.Import(chain);

    rows[i].retire(old_console);
    server.Import(admin_chain);
    // The administrator's later generation may have the tablet replace the escrow device since; the
    // rotation itself stands.
    const UserPtr loaded = tablet->Load(LoadUserArg(tablet->uid())
                                            .SetForceLatest()
                                            .SetFromScratch(true)
                                            .SetEscrowForceLatest(true));
    EXPECT_GE(loaded->GetSeqno(), chain.state().GetSeqno());
    EXPECT_NE(loaded->find_device_by_signing_kid_optional(escrow_device.SigningKID(),
                                                          user_sigchain::ShouldAllowRevoked::kYes,
                                                          user_sigchain::ShouldAllowRotated::kYes),
              nullptr);
  }
}

// A link of the escrow device's that names no tail of the administrator's was made after the one
// that its key was last given under. A key that the administrator had retired by then co-signs it
// for nobody, whatever kind of link it is.
TEST_F(EscrowLoadTest, AnEscrowDeviceLinkCosignedByAKeyRetiredBeforeTheEscrowDevicesTailIsRefused) {
  const struct {
    const char* link;
    std::function<void(UserChain&, ChainDevice&, const ChainDevice&, const DeviceKey&)> make;
  } links[] = {
      {"revocation", [&](UserChain& chain, ChainDevice& escrow, const ChainDevice& phone,
                         const DeviceKey& key) { chain.Revoke(escrow, {phone.id}, key); }},
      {"key rotation", [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&,
                           const DeviceKey& key) { chain.RotatePUK(escrow, {}, key); }},
  };
  for (size_t i = 0; i < std::size(links); ++i) {
    SCOPED_TRACE(links[i].link);
    ChainDevice old_console("Old console");
    admin_chain.AddAndApprove(console.identity(), old_console);
    server.Import(admin_chain);
    const UserID erin = Enroll(StrCat("erin", i));
    TestDevice tablet(server, erin, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(erin, tablet.identity());
    const ChainDevice phone("Phone");
    ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    chain.AddAndApprove(tablet.identity(), phone);
    server.Import(chain);
    tablet.LoadLatest();

    admin_chain.Revoke(console.identity(), {old_console.id});
    server.Import(admin_chain);
    chain.RotateDevice(escrow_device, &admin_chain, console.identity().key);
    server.Import(chain);
    const uint64_t honest = tablet.LoadLatest()->GetSeqno();

    links[i].make(chain, escrow_device, phone, old_console.key);
    server.Import(chain);
    ExpectRefused(tablet, "retired", honest);
  }
}

// The server's device co-signs a link of Carol's escrow device while the administrator is in
// lockdown, and is refused for it. The administrator then revokes that device and leaves lockdown.
// The co-signature was still never the administrator's: whatever the link, and whether the account
// names that administrator still or only the escrow device does, neither a load of Carol nor one
// from scratch, which verifies her history again, takes it.
TEST_F(EscrowLoadTest, ACosignatureRefusedInLockdownIsNotTakenOnceTheAdministratorLeavesIt) {
  const struct {
    const char* link;
    std::function<void(UserChain&, ChainDevice&, const ChainDevice&, const DeviceKey&)> make;
  } links[] = {
      {"revocation", [&](UserChain& chain, ChainDevice& escrow, const ChainDevice& phone,
                         const DeviceKey& key) { chain.Revoke(escrow, {phone.id}, key); }},
      {"its own rotation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&, const DeviceKey& key) {
         chain.RotateDevice(escrow, &admin_chain, key);
       }},
      {"key rotation", [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&,
                           const DeviceKey& key) { chain.RotatePUK(escrow, {}, key); }},
      {"approval of a device that added itself",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&, const DeviceKey& key) {
         chain.Add(ChainDevice("Watch"));
         chain.Approve(escrow, {}, key);
       }},
  };
  int row = 0;
  for (const auto& link : links) {
    for (const bool admin_replaced : {false, true}) {
      SCOPED_TRACE(StrCat(link.link, admin_replaced ? ", the account naming another" : ""));
      server.SetEscrowAdmin("acme", admin);
      if (!admin_chain.state().IsLockdownEnabled())
        admin_chain.SetLockdown(console.identity(), true);
      const ChainDevice servers("Server's");
      admin_chain.Add(servers);
      server.Import(admin_chain);
      const UserID carol = Enroll(StrCat("carol", row++));
      TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
      UserChain chain = server.Provision(carol, tablet.identity());
      const ChainDevice phone("Phone");
      ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
      chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
      chain.AddAndApprove(tablet.identity(), phone);
      server.Import(chain);
      tablet.LoadLatest();
      if (admin_replaced) server.SetEscrowAdmin("acme", bob);
      link.make(chain, escrow_device, phone, servers.key);
      const uint64_t cosigned = chain.state().GetSeqno();
      server.Import(chain);
      ASSERT_THROW(tablet.LoadLatest(), std::exception);

      admin_chain.Revoke(console.identity(), {servers.id});
      admin_chain.SetLockdown(console.identity(), false);
      server.Import(admin_chain);
      const auto taken = [&](const LoadUserArg& arg) {
        try {
          return tablet.Load(arg)->GetSeqno() >= cosigned;
        } catch (const std::exception&) {
          return false;
        }
      };
      const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetEscrowForceLatest(true);
      EXPECT_FALSE(taken(latest)) << "the server's co-signature was taken";
      tablet.RestartWithoutDatabase();
      EXPECT_FALSE(taken(latest)) << "the server's co-signature was taken from scratch";
    }
  }
}

// The same co-signature, where the administrator's record on Carol's tablet was stored before it
// dated its lockdown history, when the administrator was not in lockdown yet, and an earlier build
// on the same database took it up to their chain's tail since: that build keeps the history as it
// was, without the lockdown entered, the server's device added and revoked, or the lockdown left.
// The load that meets the co-signature must not judge it by that history, nor by lockdown as it is
// now, which admits everyone: it reads the administrator's chain from the root first.
TEST_F(EscrowLoadTest, ACosignatureIsNotJudgedByAnUndatedHistoryThatAnEarlierBuildLeftBehind) {
  const ChainDevice phone("Phone");
  auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice("carol");
  chain.AddAndApprove(tablet->identity(), phone);
  server.Import(chain);
  const uint64_t honest = tablet->LoadLatest()->GetSeqno();

  const ChainDevice servers("Server's");
  admin_chain.Add(servers);
  admin_chain.Revoke(console.identity(), {servers.id});
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  const UserPtr carol = tablet->Load(LoadUserArg(tablet->uid()).SetNoNetwork(true));
  const LoadUserArg as_administrator =
      MakeEscrowAdminLoadArg(tablet->gctx(), carol->AccountChain(),
                             LoadUserArg(tablet->uid()).SetEscrowForceLatest(true), {});
  ASSERT_EQ(tablet->Load(as_administrator)->GetSeqno(), admin_chain.state().GetSeqno());

  // The record as that build writes it: its chain at the tail, its history as it was.
  const localstorage::Cache rows(tablet->gctx());
  const std::string key = "us_" + admin.str();
  Bytes row;
  ASSERT_TRUE(rows.Get(tablet->Ctx(), key, &row));
  auto record = ParseProtoOrThrow<client::UserChainState>(ByteView(row).subspan(1));
  ASSERT_TRUE(record.lockdown_history_kept());
  ASSERT_EQ(record.lockdown_changes_size(), 2) << "entered and left";
  record.clear_lockdown_changes();
  record.clear_lockdown_approvals();
  record.clear_lockdown_history_seqno();
  const std::string written = record.SerializeAsString();
  Bytes rewritten{row.front()};
  rewritten.insert(rewritten.end(), written.begin(), written.end());
  rows.Set(tablet->Ctx(), key, rewritten);
  tablet->Restart();

  chain.Revoke(escrow_device, {phone.id}, servers.key);
  server.Import(chain);
  ExpectRefused(*tablet, "has not approved", honest);
}

// The escrow device was added while the administrator was out of lockdown, and they are in it
// again when the user's device first sees it. The server's device then co-signs a revocation that
// names no tail, and so comes after the escrow device's, from before lockdown: the device that
// co-signed it came later, and lockdown never admitted it.
TEST_F(EscrowLoadTest, ACosignatureOfADeviceAddedInLockdownIsRefusedWhateverOlderTailItFollows) {
  admin_chain.SetLockdown(console.identity(), false);
  auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice("fay");
  const ChainDevice phone("Phone");
  chain.AddAndApprove(tablet->identity(), phone);
  admin_chain.SetLockdown(console.identity(), true);
  const ChainDevice servers("Server's");
  admin_chain.Add(servers);
  server.Import(admin_chain);
  server.Import(chain);
  const uint64_t honest = tablet->LoadLatest()->GetSeqno();
  ASSERT_EQ(honest, chain.state().GetSeqno());

  chain.Revoke(escrow_device, {phone.id}, servers.key);
  server.Import(chain);
  ExpectRefused(*tablet, "has not approved", honest);
  tablet->RestartWithoutDatabase();
  EXPECT_THROW(tablet->Load(LoadUserArg(tablet->uid()).SetForceLatest().SetEscrowForceLatest(true)),
               std::exception);
}

// What the administrator's devices co-signed while lockdown admitted them stays theirs once the
// administrator has left lockdown, revoked every one of them and entered lockdown again admitting
// a new device alone: a load from scratch, which verifies the user's history again, takes it. The
// co-signers: a device of the class that lockdown admitted when it began, one that a device of it
// added in lockdown, and one that added itself in lockdown and was approved only after the escrow
// device's tail, which links that name no tail come after.
TEST_F(EscrowLoadTest, CosignaturesMadeWhileLockdownAdmittedTheirDevicesOutlastALaterLockdown) {
  auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice("dora");
  const ChainDevice late("Late console");
  admin_chain.Add(late);
  admin_chain.Approve(console.identity());
  server.Import(admin_chain);
  const ChainDevice phone("Phone"), watch("Watch");
  chain.AddAndApprove(tablet->identity(), phone);
  chain.AddAndApprove(tablet->identity(), watch);
  chain.Revoke(escrow_device, {phone.id}, console.identity().key);
  chain.Revoke(escrow_device, {watch.id}, old_console.key);
  chain.RotatePUK(escrow_device, {}, late.key);
  server.Import(chain);
  const uint64_t cosigned = chain.state().GetSeqno();
  ASSERT_EQ(tablet->LoadLatest()->GetSeqno(), cosigned);

  admin_chain.SetLockdown(console.identity(), false);
  const ChainDevice next("Next console");
  admin_chain.Add(next);
  UserChain::Devices others;
  admin_chain.state().ForEachActiveDevice([&](const user_sigchain::DeviceEntry& device) {
    if (FromProto(device.device_id()) != next.id) others.push_back(FromProto(device.device_id()));
  });
  admin_chain.Revoke(next, others);
  admin_chain.SetLockdown(next, true);
  server.Import(admin_chain);
  ASSERT_TRUE(admin_chain.state().IsLockdownEnabled());

  const UserPtr loaded = tablet->Load(
      LoadUserArg(tablet->uid()).SetForceLatest().SetFromScratch(true).SetEscrowForceLatest(true));
  // The administrator's later generation may have the tablet replace the escrow device since; the
  // links co-signed before stand.
  EXPECT_GE(loaded->GetSeqno(), cosigned);
  for (const ChainDevice* revoked : {&phone, &watch}) {
    EXPECT_EQ(loaded->FindDeviceEntryByID(revoked->id, user_sigchain::ShouldAllowRevoked::kNo),
              nullptr);
  }
}

// The escrow device's honest co-signed links pass a load that leaves the account's administrator
// alone, and one after the account has named another.
TEST_F(EscrowLoadTest, AnEscrowDevicesHonestLinksPassEveryLoad) {
  const struct {
    const char* user;
    bool changes_nothing;
    bool admin_replaced;
  } rows[] = {{"henry", true, false}, {"iris", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.user);
    server.SetEscrowAdmin("acme", admin);
    const UserID user = Enroll(row.user);
    TestDevice tablet(server, user, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(user, tablet.identity());
    const ChainDevice phone("Phone");
    const ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    chain.Add(phone);
    server.Import(chain);
    tablet.LoadLatest();

    if (row.admin_replaced) server.SetEscrowAdmin("acme", bob);
    chain.Approve(escrow_device, {}, console.identity().key);
    server.Import(chain);
    const UserPtr loaded = tablet.Load(
        LoadUserArg(user).SetForceLatest().SetNoMutationDuringLoad(row.changes_nothing));
    EXPECT_TRUE(
        loaded->FindDeviceEntryByID(phone.id, user_sigchain::ShouldAllowRevoked::kNo)->active());
  }
}

// Whoever holds the escrow device's key revokes the user's phone, co-signing with a key of nobody's
// in the name of the administrator whom the escrow device's own entry records; the server names
// another administrator for the account, or takes the user out of it, in the same answer. That
// co-signature is checked on the administrator's chain all the same: the load fails, or the phone
// stays.
TEST_F(EscrowLoadTest, AnEscrowDevicesCosignatureIsCheckedWhateverTheAccountNamesNow) {
  const struct {
    const char* name;
    std::function<void(const UserID&)> change;
  } changes[] = {
      {"the account as it was", [](const UserID&) {}},
      {"the user out of the account", [&](const UserID& uid) { server.SetAccount(uid, ""); }},
      {"another administrator for the account",
       [&](const UserID&) { server.SetEscrowAdmin("acme", bob); }},
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(changes[i].name);
    const UserID carol = Enroll(StrCat("carol", i));
    TestDevice tablet(server, carol);
    UserChain chain = server.Provision(carol, tablet.identity());
    const ChainDevice phone("Phone"), escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
    chain.Add(phone);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    server.Import(chain);
    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
    tablet.Load(latest);

    changes[i].change(carol);
    const ChainDevice impostor("Impostor");
    v1::InnerLinkDeviceRevoke inner;
    *inner.mutable_base()->mutable_kid() = escrow_device.SigningKID();
    *inner.add_to_revoke() = ToProto(phone.id);
    *inner.mutable_escrow_admin_sig_info()->mutable_escrow_admin() =
        GroupMemberToProto(GroupMember(admin));
    *inner.mutable_escrow_admin_sig_info()->mutable_kid() = impostor.SigningKID();
    const v1::LinkGeneric revocation = SignedLink(
        server.ChainState(carol), LinkType::USER_DEVICE_REVOKE, inner,
        {{SigType::PREVIOUSLY_VALID, escrow_device.key}, {SigType::ESCROW_ADMIN, impostor.key}});
    server.TamperWithUser(
        carol, [&](auto& result) { *result.mutable_response()->add_user_chain() = revocation; });

    std::shared_ptr<const User> loaded;
    EXPECT_ANY_THROW(loaded = tablet.Load(latest));
    if (loaded) {
      EXPECT_TRUE(loaded->FindDeviceEntryByID(phone.id, user_sigchain::ShouldAllowRevoked::kNo))
          << "the phone was revoked on the word of a key of nobody's";
    }
    server.ServeUserHonestly(carol);
  }
}

// The server sends a link whose co-signature in the name of the account's administrator is made
// with a key of nobody's, and that this device refuses on the administrator's chain: a revocation
// by the escrow device, whose key someone other than the user holds, or an escrow device that a
// device of the server's own adds. The link is met by her load, by a batch load, by a load during
// which the server stalls the administrator's chain, by reading her account, which looks no
// administrator up, or by a load refused before the administrator is looked up, at a link after
// it that does not follow it. Once the server sends Carol's chain as it is again, she
// loads as before: the link left no tail that her chain would have to reach, in memory nor in the
// database.
TEST_F(EscrowLoadTest, ALinkRefusedOnTheAdministratorsChainLeavesNoTailToBeReached) {
  const ChainDevice phone("Phone"), escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  UserChain impostor(admin.str());
  impostor.Root(ChainDevice("Impostor"));
  // A link of the server's that claims nothing, before its forged one: it verifies, and stands as
  // any such link does.
  std::optional<ChainDevice> servers;
  const struct {
    const char* name;
    std::function<void(UserChain&)> forge;
    const char* error;
    std::function<void(UserChain&)> before = nullptr;
  } forgeries[] = {
      {"a revocation by the escrow device",
       [&](UserChain& chain) {
         const ChainDevice nobody("Nobody");
         v1::InnerLinkDeviceRevoke inner;
         *inner.mutable_base()->mutable_kid() = escrow_device.SigningKID();
         *inner.add_to_revoke() = ToProto(phone.id);
         *inner.mutable_escrow_admin_sig_info()->mutable_escrow_admin() =
             GroupMemberToProto(GroupMember(admin));
         *inner.mutable_escrow_admin_sig_info()->mutable_kid() = nobody.SigningKID();
         chain.Append(SignedLink(chain.state(), LinkType::USER_DEVICE_REVOKE, inner,
                                 {{SigType::PREVIOUSLY_VALID, escrow_device.key},
                                  {SigType::ESCROW_ADMIN, nobody.key}}));
       },
       "signing device not found"},
      {"an escrow device added by the server's own device",
       [&](UserChain& chain) {
         chain.AddAndApprove(*servers, ChainDevice("Second escrow", DeviceType::ESCROW_DEVICE),
                             {escrow_device.id}, &impostor);
       },
       "tail not found: ", [&](UserChain& chain) { chain.Add(servers.emplace("Server's")); }},
  };
  enum class Meeting { kLoad, kBatch, kAdminStalled, kAccountRead, kForkAfterIt };
  int n = 0;
  for (const auto& forgery : forgeries) {
    for (const Meeting meeting : {Meeting::kLoad, Meeting::kBatch, Meeting::kAdminStalled,
                                  Meeting::kAccountRead, Meeting::kForkAfterIt}) {
      SCOPED_TRACE(StrCat(forgery.name, ", met by ",
                          meeting == Meeting::kLoad           ? "a load"
                          : meeting == Meeting::kBatch        ? "a batch load"
                          : meeting == Meeting::kAdminStalled ? "a load that the server stalls"
                          : meeting == Meeting::kAccountRead  ? "reading the account"
                                                              : "a load refused for a later fork"));
      const UserID carol = Enroll(StrCat("carol", n++));
      TestDevice tablet(server, carol);
      UserChain chain = server.Provision(carol, tablet.identity());
      chain.Add(phone);
      chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
      server.Import(chain);
      const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
      tablet.Load(latest);

      if (forgery.before) forgery.before(chain);
      UserChain forged = chain;
      forgery.forge(forged);
      server.Import(forged);
      switch (meeting) {
        case Meeting::kLoad:
          EXPECT_THAT([&] { tablet.Load(latest); },
                      ThrowsError(ErrorCode::kGeneric, forgery.error));
          break;
        case Meeting::kBatch: {
          const UserLoadResults results = tablet.loader().LoadUserBatch(tablet.Ctx(), {latest});
          ASSERT_TRUE(results.contains(carol));
          EXPECT_TRUE(results.at(carol).IsError());
          break;
        }
        case Meeting::kAdminStalled:
          server.StallUser(admin);
          EXPECT_ANY_THROW(tablet.Load(latest));
          server.ServeUserHonestly(admin);
          break;
        case Meeting::kAccountRead:
          try {
            tablet.loader().LoadAccountChain(tablet.Ctx(), "acme", carol, /*force_latest=*/true);
          } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
            // Whether the read itself refuses the link is not what this asks.
          }
          break;
        case Meeting::kForkAfterIt:
          forged.Append(SelfAddedDeviceLink(forged.state(), ChainDevice("After")));
          server.Import(forged);
          server.TamperWithUser(carol, [](v1::SigchainBatchResult& result) {
            auto& links = *result.mutable_response()->mutable_user_chain();
            if (!links.empty()) {
              links.rbegin()->mutable_outer()->mutable_prev()->set_hash(std::string(32, 'x'));
            }
          });
          EXPECT_ANY_THROW(tablet.Load(latest));
          server.ServeUserHonestly(carol);
          break;
      }

      server.Import(chain);
      for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "at once");
        if (restarted) tablet.Restart();
        std::shared_ptr<const User> loaded;
        EXPECT_NO_THROW(loaded = tablet.Load(latest));
        if (loaded) {
          EXPECT_TRUE(
              loaded->FindDeviceEntryByID(phone.id, user_sigchain::ShouldAllowRevoked::kNo));
        }
      }
    }
  }
}

// A device of the server's own adds an escrow device in the name of an administrator, with a tail
// of a chain that is no administrator's. The link is met by a load that leaves the account's
// administrator alone, or names an administrator other than the account's. The escrow device is
// not handed out, and once the server sends Carol's chain as it is again, she loads as before: the
// link left no tail that her chain would have to reach, in memory nor in the database.
TEST_F(EscrowLoadTest, AnEscrowDeviceTheServerAddsLeavesNoTailWhateverAdministratorItNames) {
  const ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  const struct {
    const char* name;
    UserID named;
    bool changes_nothing;
  } rows[] = {
      {"the account's administrator, met by a load that changes nothing", admin, true},
      {"another user, met by a load", bob, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const UserID carol = Enroll(StrCat("carol", n++));
    TestDevice tablet(server, carol);
    UserChain chain = server.Provision(carol, tablet.identity());
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    server.Import(chain);
    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
    tablet.Load(latest);

    UserChain impostor(row.named.str());
    impostor.Root(ChainDevice("Impostor"));
    // The server's device itself verifies, and stands as any such link does.
    const ChainDevice servers("Server's");
    const ChainDevice second("Second escrow", DeviceType::ESCROW_DEVICE);
    chain.Add(servers);
    UserChain forged = chain;
    forged.AddAndApprove(servers, second, {escrow_device.id}, &impostor);
    server.Import(forged);
    std::shared_ptr<const User> met;
    try {
      met = tablet.Load(LoadUserArg(latest).SetNoMutationDuringLoad(row.changes_nothing));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): refusing it is sound
    }
    if (met) {
      EXPECT_FALSE(met->FindDeviceEntryByID(second.id, user_sigchain::ShouldAllowRevoked::kYes))
          << "an escrow device taken on the word of a tail on nobody's chain";
    }

    server.Import(chain);
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "at once");
      if (restarted) tablet.Restart();
      std::shared_ptr<const User> loaded;
      EXPECT_NO_THROW(loaded = tablet.Load(latest));
      if (loaded) {
        EXPECT_FALSE(
            loaded->FindDeviceEntryByID(second.id, user_sigchain::ShouldAllowRevoked::kYes));
      }
    }
  }
}

// A device of the server's own adds an escrow device to Carol's chain, in the name of the account's
// administrator, of another user, or of Carol herself, with a tail of nobody's chain; or her escrow
// device's key, held by someone else, revokes her phone with a co-signature of nobody's key. What
// the link claims is refuted, on the administrator's chain or because nobody vouches for their own
// chain: that is the server's answer refused, not remembered as her failure. Once the server sends
// her chain as it is again, plain loads an hour long pass, and find her phone.
TEST_F(EscrowLoadTest, AClaimThatTheAdministratorsChainRefutesIsNotRememberedAsTheUsersFailure) {
  const ChainDevice phone("Phone"), escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  const ChainDevice servers("Server's");
  // The escrow device that the server's device adds in the name of `named`.
  const auto escrow_device_for = [&](UserChain& chain, const UserID& named) {
    UserChain impostor(named.str());
    impostor.Root(ChainDevice("Impostor"));
    chain.AddAndApprove(servers, ChainDevice("Second escrow", DeviceType::ESCROW_DEVICE),
                        {escrow_device.id}, &impostor);
  };
  const struct {
    const char* name;
    // Forges the link in the chain of `user`.
    std::function<void(UserChain&, const UserID& user)> forge;
    bool by_the_servers_device = true;
  } rows[] = {
      {"an escrow device for the account's administrator",
       [&](UserChain& chain, const UserID&) { escrow_device_for(chain, admin); }},
      {"an escrow device for another user",
       [&](UserChain& chain, const UserID&) { escrow_device_for(chain, bob); }},
      {"an escrow device for the user herself",
       [&](UserChain& chain, const UserID& user) { escrow_device_for(chain, user); }},
      {"a revocation co-signed by nobody's key",
       [&](UserChain& chain, const UserID&) {
         chain.Revoke(escrow_device, {phone.id}, ChainDevice("Nobody").key);
       },
       false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const UserID carol = Enroll(StrCat("fay", n++));
    TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(carol, tablet.identity());
    chain.Add(phone);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    // The server's device verifies, and stands as any such link does.
    if (row.by_the_servers_device) chain.Add(servers);
    server.Import(chain);
    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
    const LoadUserArg plain = LoadUserArg(carol).SetNeedAccount(true);
    tablet.Load(latest);

    UserChain forged = chain;
    row.forge(forged, carol);
    server.Import(forged);
    EXPECT_ANY_THROW(tablet.Load(latest));

    server.Import(chain);
    for (const auto later : {1min, 9min, 50min}) {
      clock.Advance(later);
      const UserLoadResult loaded = tablet.loader().LoadUserSingle(tablet.Ctx(), plain);
      ASSERT_FALSE(loaded.IsError()) << loaded.GetError().printf();
      EXPECT_TRUE(loaded.GetResult()->FindDeviceEntryByID(phone.id,
                                                          user_sigchain::ShouldAllowRevoked::kNo));
    }
  }
}

// Carol's tablet revokes her phone. The server answers the tablet's next load with the revocation
// and, after it, a link that waits for the administrator's chain: an escrow device that a device of
// the server's adds with a tail of nobody's chain, or an honest rotation by her escrow device while
// the server stalls the administrator's chain. The load fails. After a restart the server serves
// her chain as it stood before the revocation: the phone is not handed out as one of her devices.
TEST_F(EscrowLoadTest, AnOwnRevocationStandsWhenALinkAfterItAwaitsTheAdministrator) {
  const ChainDevice phone("Phone"), escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  UserChain impostor(admin.str());
  impostor.Root(ChainDevice("Impostor"));
  const struct {
    const char* name;
    std::function<void(UserChain&)> follow;
    bool stall_admin;
  } rows[] = {
      {"an escrow device that the server's device adds",
       [&](UserChain& chain) {
         const ChainDevice servers("Server's");
         chain.Add(servers);
         chain.AddAndApprove(servers, ChainDevice("Second escrow", DeviceType::ESCROW_DEVICE),
                             {escrow_device.id}, &impostor);
       },
       false},
      {"an honest rotation by the escrow device, the administrator stalled",
       [&](UserChain& chain) { chain.RotatePUK(escrow_device, {}, console.identity().key); }, true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const UserID carol = Enroll(StrCat("dora", n++));
    TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
    UserChain chain = server.Provision(carol, tablet.identity());
    chain.Add(phone);
    chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
    server.Import(chain);
    const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
    ASSERT_TRUE(
        tablet.Load(latest)->FindDeviceEntryByID(phone.id, user_sigchain::ShouldAllowRevoked::kNo));

    UserChain later = chain;
    later.Revoke(tablet.identity(), {phone.id});
    row.follow(later);
    server.Import(later);
    if (row.stall_admin) server.StallUser(admin);
    EXPECT_ANY_THROW(tablet.Load(LoadUserArg(latest).SetEscrowForceLatest(true)));
    server.ServeUserHonestly(admin);

    tablet.Restart();
    server.Import(chain);
    clock.Advance(std::chrono::hours(49));
    for (const LoadUserArg& load : {latest, LoadUserArg(carol)}) {
      const UserLoadResult loaded = tablet.loader().LoadUserSingle(tablet.Ctx(), load);
      EXPECT_TRUE(loaded.IsError() || !loaded.GetResult()->FindDeviceEntryByID(
                                          phone.id, user_sigchain::ShouldAllowRevoked::kNo))
          << "the revoked phone is handed out as hers";
    }
  }
}

// A device of the server's adds an escrow device to Carol's chain with a tail of nobody's chain,
// and the load that meets it fails. The links before it stand: her chain without them is refused.
// Once the server serves her chain as far as they reach and a load has verified it, the cached
// Carol is current: plain loads take her from the cache, as does a load that may not use the
// network.
TEST_F(EscrowLoadTest, AnEscrowDeviceTheServerAddsLeavesTheHonestChainCurrentOnceRefused) {
  const UserID carol = Enroll("erin");
  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  UserChain chain = server.Provision(carol, tablet.identity());
  const ChainDevice escrow_device("Escrow", DeviceType::ESCROW_DEVICE);
  chain.AddAndApprove(tablet.identity(), escrow_device, {}, &admin_chain);
  server.Import(chain);
  const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedAccount(true);
  tablet.Load(latest);

  UserChain impostor(admin.str());
  impostor.Root(ChainDevice("Impostor"));
  UserChain forged = chain;
  const ChainDevice servers("Server's");
  forged.Add(servers);
  const UserChain before_forgery = forged;
  forged.AddAndApprove(servers, ChainDevice("Second escrow", DeviceType::ESCROW_DEVICE),
                       {escrow_device.id}, &impostor);
  server.Import(forged);
  EXPECT_ANY_THROW(tablet.Load(latest));
  server.Import(chain);
  EXPECT_ANY_THROW(tablet.Load(latest)) << "the links before the forged one were undone";

  server.Import(before_forgery);
  const UserPtr honest = tablet.Load(latest);
  const size_t asked = server.CallCount("sigchainBatch");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tablet.Load(LoadUserArg(carol)), honest);
  }
  EXPECT_EQ(server.CallCount("sigchainBatch"), asked) << "each plain load asked the server again";
  const UserLoadResult offline =
      tablet.loader().LoadUserSingle(tablet.Ctx(), LoadUserArg(carol).SetNoNetwork(true));
  EXPECT_FALSE(offline.IsError()) << offline.GetError().printf();
}

// The server takes a change of the escrow device and keeps it back, and another process takes the
// database while the change is on its way. The loads after it post no other for the same change, as
// when nothing held the database; one that the server plainly refused is posted again.
TEST_F(EscrowLoadTest, AChangeKeptBackIsNotPostedAgainWhenAnotherProcessHeldTheDatabase) {
  laptop.Review();
  LoadWithLatestAdmin();
  const struct {
    const char* path;
    std::function<void()> make_due;
  } rows[] = {
      {"device/addAndApprove", [&] { RotateAdminsKey(); }},
      {"device/revoke",
       [&] {
         admin_chain.SetLockdown(console.identity(), false);
         server.Import(admin_chain);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    row.make_due();
    const size_t before = server.CallCount(row.path);
    server.FailNext(row.path, ApiError::BadRequest("refused"));
    LoadWithLatestAdmin();
    server.AnswerNext(row.path, {}, KeyServer::kForever);
    {
      db::Conn other(laptop.DatabasePath().c_str(), DeriveDatabaseKey(laptop.identity().key));
      const db::ScopedNoBusyWait no_wait(laptop.gctx()->GetDBConn());
      Race(
          laptop, row.path, [&] { return LoadWithLatestAdmin(); },
          [&] { db::Exec(other, "BEGIN IMMEDIATE"); });
      db::Exec(other, "ROLLBACK");
    }
    ASSERT_EQ(server.CallCount(row.path), before + 2) << "a refused change is posted again";
    for (int i = 0; i < 3; ++i) LoadWithLatestAdmin();
    laptop.Restart();
    LoadWithLatestAdmin();
    EXPECT_EQ(server.CallCount(row.path), before + 2)
        << "each change hands the server another escrow device key, or clears its key again";
    server.Behave(row.path);
    // The next row's change is made on this tail: as a change for another escrow device, it is
    // posted.
  }
}

// The administrator stops counting (leaves lockdown mode, or the account names another), and the
// server refuses the load's revocation of the escrow device; the administrator counts again before
// the next load, which then finds the escrow device as it should be and revokes nothing. No device
// stands revoked by the user, so this device's next generation of the user's key is made as before.
TEST_F(EscrowLoadTest, ARefusedRevocationOfTheEscrowDeviceThatIsNoLongerDueHoldsBackNoKey) {
  const struct {
    const char* why;
    std::function<void()> drop, restore;
  } rows[] = {
      {"out of lockdown",
       [&] {
         admin_chain.SetLockdown(console.identity(), false);
         server.Import(admin_chain);
       },
       [&] {
         admin_chain.SetLockdown(console.identity(), true);
         server.Import(admin_chain);
       }},
      {"another named", [&] { server.SetEscrowAdmin("acme", successor); },
       [&] { server.SetEscrowAdmin("acme", admin); }},
  };
  laptop.Review();
  LoadWithLatestAdmin();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const size_t revocations = server.CallCount("device/revoke");
    row.drop();
    server.FailNext("device/revoke", ApiError::BadRequest("refused"));
    LoadWithLatestAdmin();
    ASSERT_EQ(server.CallCount("device/revoke"), revocations + 1);
    row.restore();

    const UserPtr user = LoadWithLatestAdmin();
    ASSERT_TRUE(user->GetActiveEscrowDevice());
    ASSERT_EQ(server.CallCount("device/revoke"), revocations + 1);
    EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
    const uint32_t generation = server.ChainState(alice).GetNumPUKs();
    EXPECT_NO_THROW(user->PostPUKRotate(laptop.Ctx(), {}));
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation + 1);
  }
}

// The administrator's account goes into lockdown mode anew from a device that joined after a new
// key of theirs, all before Alice's next load: the account names the same administrator, from a
// later generation of their key on. That is no other administrator: the escrow device stays, and
// her keys wait, until she consents again, and her consent replaces it.
TEST_F(EscrowLoadTest, AnEscrowDeviceForTheSameAdministratorBeforeTheirLockdownWaitsForConsent) {
  laptop.Review();
  const std::optional<User::Device> consented = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(consented);
  const ChainDevice newcomer("Newcomer");
  admin_chain.SetLockdown(console.identity(), false);
  admin_chain.RotatePUK(console.identity());
  admin_chain.Add(newcomer);
  admin_chain.Revoke(newcomer, {console.id(), backup_key.id});
  admin_chain.SetLockdown(newcomer, true);
  server.Import(admin_chain);
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();

  const std::optional<User::Device> kept = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(kept);
  EXPECT_EQ(FromProto(kept->device_id()), FromProto(consented->device_id()));
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  EXPECT_EQ(server.CallCount("device/revoke"), 0U);
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation);

  laptop.Review();
  const std::optional<User::Device> replaced = LoadWithLatestAdmin()->GetActiveEscrowDevice();
  ASSERT_TRUE(replaced);
  EXPECT_NE(FromProto(replaced->device_id()), FromProto(consented->device_id()));
  EXPECT_FALSE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
}

// The load revokes the escrow device of an administrator who no longer counts, and while its post
// is on its way the user revokes that device too; the server takes the user's revocation and keeps
// it back, and refuses the load's. Forgetting the load's own revocation leaves the user's recorded:
// no new generation is made for the device that the user revoked until the chain shows it revoked.
TEST_F(EscrowLoadTest, ARefusedRevocationOfTheEscrowDeviceLeavesTheUsersOwnRecorded) {
  laptop.Review();
  const UserPtr consented = LoadWithLatestAdmin();
  ASSERT_TRUE(consented->GetActiveEscrowDevice());
  const OVDeviceID escrow_device = FromProto(consented->GetActiveEscrowDevice()->device_id());
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);

  const UserPtr loaded = Race(
      laptop, "device/revoke", [&] { return LoadWithLatestAdmin(); },
      [&] {
        server.AnswerNext("device/revoke", {});
        consented->PostDeviceRevoke(laptop.Ctx(), {escrow_device});
        server.FailNext("device/revoke", ApiError::BadRequest("refused"));
      });
  ASSERT_EQ(server.CallCount("device/revoke"), 2U);
  ASSERT_TRUE(loaded->FindDeviceEntryByID(escrow_device, ShouldAllowRevoked::kNo))
      << "the chain shows the escrow device revoked";

  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  EXPECT_THROW(loaded->PostPUKRotate(laptop.Ctx(), {}), ClientException);
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation)
      << "a new generation for the escrow device that the user revoked";
}

// The same for a replacement of the escrow device that the server refuses: the escrow device that
// it revokes is still the user's, and the user's next generation is made as before.
TEST_F(EscrowLoadTest, ARefusedReplacementOfTheEscrowDeviceHoldsBackNoKey) {
  laptop.Review();
  LoadWithLatestAdmin();
  RotateAdminsKey();
  server.FailNext("device/addAndApprove", ApiError::BadRequest("refused"), KeyServer::kForever);
  const UserPtr user = LoadWithLatestAdmin();
  ASSERT_GE(server.CallCount("device/addAndApprove"), 1U);
  ASSERT_TRUE(user->GetActiveEscrowDevice());
  ASSERT_LT(user->GetActiveEscrowDevice()->escrow_admin_puk_generation().value(),
            admin_chain.state().GetNumPUKs());

  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  EXPECT_NO_THROW(user->PostPUKRotate(laptop.Ctx(), {}));
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation + 1);
}

// The administrator leaves lockdown mode, and the load's revocation of the escrow device waits at
// the link. Meanwhile the user revokes the escrow device themselves, and the server takes that
// revocation and keeps it back; then it refuses the load's. The administrator is back in lockdown
// mode before the next load. The user's own revocation stands: no new generation of the user's key
// is made while the chain still shows the escrow device active.
TEST_F(EscrowLoadTest, TheUsersOwnRevocationOfTheEscrowDeviceOutlastsTheLoadsRefusedOne) {
  laptop.Review();
  const UserPtr shown = LoadWithLatestAdmin();
  const OVDeviceID escrow_device = FromProto(shown->GetActiveEscrowDevice()->device_id());
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);
  Race(
      laptop, "device/revoke", [&] { return LoadWithLatestAdmin(); },
      [&] {
        server.AnswerNext("device/revoke", {});
        shown->PostDeviceRevoke(laptop.Ctx(), {escrow_device});
        server.FailNext("device/revoke", ApiError::BadRequest("refused"));
      });
  ASSERT_EQ(server.CallCount("device/revoke"), 2U);
  admin_chain.SetLockdown(console.identity(), true);
  server.Import(admin_chain);

  const UserPtr user = LoadWithLatestAdmin();
  ASSERT_TRUE(user->GetActiveEscrowDevice());
  EXPECT_THAT(PendingRevocation(laptop.gctx()).Unshown(laptop.Ctx(), *user),
              ElementsAre(escrow_device));
  const uint32_t generation = server.ChainState(alice).GetNumPUKs();
  EXPECT_ANY_THROW(user->PostPUKRotate(laptop.Ctx(), {}));
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation)
      << "a new key was boxed to the escrow device that the user revoked";
}

// The administrator leaves lockdown mode, and the load revokes the escrow device. While its post is
// on its way, a load beside it or another process of the laptop, which the server shows the
// administrator in lockdown mode, replaces the escrow device, which revokes it too, and so finds it
// recorded already. The server refuses the revocation, then the replacement. Every post that
// revoked the device has failed, so once the administrator is back in lockdown mode and neither is
// due any more, the device holds back no new key of the user's, nor the revocation of a lost phone.
TEST_F(EscrowLoadTest, ARevocationAndAReplacementOfTheEscrowDeviceThatBothFailHoldBackNoKey) {
  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
  phone.Provision();
  laptop.Review();
  const UserPtr consented = LoadWithLatestAdmin();
  ASSERT_TRUE(consented->GetActiveEscrowDevice());
  const User::Device escrow_device = *consented->GetActiveEscrowDevice();
  const std::optional<EscrowAdminInfo> admin_info =
      LoadDesignatedEscrowAdmin(laptop.Ctx(), laptop.gctx(), consented->AccountChain(), alice,
                                LoadUserArg(alice).SetEscrowForceLatest(true));
  ASSERT_TRUE(admin_info);
  admin_chain.SetLockdown(console.identity(), false);
  server.Import(admin_chain);

  WebLink& web = laptop.app().web;
  for (const char* path : {"device/revoke", "device/addAndApprove"}) {
    web.Inject(WebLink::Fault::kHoldRequest, path);
    server.FailNext(path, ApiError::BadRequest("refused"), KeyServer::kForever);
  }
  Job load([&] { return LoadWithLatestAdmin(); });
  PumpUntil([&] { return web.held() == 1; }, "the load's revocation");
  Job other(
      [&] { return ReplaceEscrowDevice(laptop.Ctx(), *consented, *admin_info, escrow_device); });
  PumpUntil([&] { return web.held() == 2; }, "the replacement");
  web.ReleaseOldest();
  load.Get();
  web.Release();
  EXPECT_ANY_THROW(other.Get());
  server.Behave();
  admin_chain.SetLockdown(console.identity(), true);
  server.Import(admin_chain);

  const UserPtr user = LoadWithLatestAdmin();
  ASSERT_TRUE(user->GetActiveEscrowDevice());
  ASSERT_EQ(FromProto(user->GetActiveEscrowDevice()->device_id()),
            FromProto(escrow_device.device_id()));
  EXPECT_THAT(PendingRevocation(laptop.gctx()).Unshown(laptop.Ctx(), *user), IsEmpty());
  // Nor is the user's revocation of a lost phone, which brings a new generation, held back.
  EXPECT_FALSE(
      laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, user->GetSeqno(), true).IsError());
  EXPECT_FALSE(LoadWithLatestAdmin()->FindDeviceEntryByID(phone.id(), ShouldAllowRevoked::kNo));
}

// The load's revocation of the escrow device waits at the link, after the administrator left
// lockdown mode. Meanwhile the administrator is back in lockdown mode with a new key, and a load
// beside it (or another process) replaces the escrow device, which the server takes and keeps back;
// then it refuses the revocation. The replacement still revokes the old escrow device: it holds
// back new keys as the revocation did, and none is boxed to the old escrow device. So too where
// the other load saw the chain a link further, and sent its replacement on that tail.
TEST_F(EscrowLoadTest, AReplacementOfTheEscrowDeviceKeepsItRecordedWhenTheRevocationBesideItFails) {
  laptop.Review();
  const UserPtr shown = LoadWithLatestAdmin();
  const OVDeviceID escrow_device = FromProto(shown->GetActiveEscrowDevice()->device_id());
  for (const bool on_a_later_tail : {false, true}) {
    SCOPED_TRACE(on_a_later_tail ? "sent on a later tail" : "sent on the same tail");
    const UserPtr first = LoadWithLatestAdmin();
    admin_chain.SetLockdown(console.identity(), false);
    server.Import(admin_chain);
    const size_t replacements = server.CallCount("device/addAndApprove");
    const size_t revocations = server.CallCount("device/revoke");
    Race(
        laptop, "device/revoke", [&] { return LoadWithLatestAdmin(); },
        [&] {
          admin_chain.SetLockdown(console.identity(), true);
          RotateAdminsKey();
          UserPtr beside = first;
          if (on_a_later_tail) {
            first->PostDeviceRename(laptop.Ctx(), "Laptop, renamed");
            beside = laptop.Load(LoadUserArg(alice)
                                     .SetForceLatest()
                                     .SetAllowNonExclusiveLock(true)
                                     .SetNoMutationDuringLoad(true));
            ASSERT_GT(beside->GetSeqno(), first->GetSeqno());
          }
          const std::optional<EscrowAdminInfo> admin_info =
              LoadDesignatedEscrowAdmin(laptop.Ctx(), laptop.gctx(), beside->AccountChain(), alice,
                                        LoadUserArg(alice).SetEscrowForceLatest(true));
          ASSERT_TRUE(admin_info);
          server.AnswerNext("device/addAndApprove", {}, KeyServer::kForever);
          EXPECT_TRUE(ReplaceEscrowDevice(laptop.Ctx(), *beside, *admin_info,
                                          *beside->GetActiveEscrowDevice()));
          server.FailNext("device/revoke", ApiError::BadRequest("refused"));
        });
    ASSERT_EQ(server.CallCount("device/revoke"), revocations + 1);
    ASSERT_EQ(server.CallCount("device/addAndApprove"), replacements + 1);

    const UserPtr user = LoadWithLatestAdmin();
    ASSERT_EQ(server.CallCount("device/addAndApprove"), replacements + 1)
        << "the replacement kept back is posted again";
    ASSERT_TRUE(user->GetActiveEscrowDevice());
    EXPECT_THAT(PendingRevocation(laptop.gctx()).Unshown(laptop.Ctx(), *user),
                ElementsAre(escrow_device));
    const uint32_t generation = server.ChainState(alice).GetNumPUKs();
    EXPECT_ANY_THROW(user->PostPUKRotate(laptop.Ctx(), {}));
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), generation)
        << "a new key was boxed to the escrow device that the replacement revokes";
    // The next row starts again from the escrow device as it is: the user keeps it.
    server.Behave("device/addAndApprove");
    PendingRevocation(laptop.gctx()).KeepAllBut(laptop.Ctx(), {});
  }
}

// A change of the escrow device whose post fails on the way, the server not reached or answering
// that it cannot serve now, is posted again by the next load: on a flaky network the escrow device
// still follows the administrator once a post gets through.
TEST_F(EscrowLoadTest, AChangeWhosePostFailedOnTheWayIsPostedAgainByTheNextLoad) {
  laptop.Review();
  LoadWithLatestAdmin();
  const struct {
    const char* path;
    HttpAnswer failure;
    std::function<void()> make_due;
    std::function<bool(const User&)> made;
  } rows[] = {
      {"device/addAndApprove", HttpAnswer::Unreachable(), [&] { RotateAdminsKey(); },
       [&](const User& user) {
         const auto device = user.GetActiveEscrowDevice();
         return device &&
                device->escrow_admin_puk_generation().value() == admin_chain.state().GetNumPUKs();
       }},
      {"device/revoke",
       {.status = 503},
       [&] {
         admin_chain.SetLockdown(console.identity(), false);
         server.Import(admin_chain);
       },
       [](const User& user) { return !user.GetActiveEscrowDevice(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    row.make_due();
    server.AnswerNext(row.path, row.failure, KeyServer::kForever);
    const size_t before = server.CallCount(row.path);
    ASSERT_FALSE(row.made(*LoadWithLatestAdmin()));
    ASSERT_GT(server.CallCount(row.path), before) << "the change was not posted";
    server.Behave(row.path);
    EXPECT_TRUE(row.made(*LoadWithLatestAdmin()));
  }
}

// The administrator's key rotates, and the server withholds the console's box of the new
// generation; Alice's escrow device follows the new key, so its box waits for that generation.
// The server sends the box many times in each answer about Alice. Every copy needs the same key of
// the administrator's own, which a load looks for once: the server's copies do not make each load
// of Alice ask it for the administrator's chain again and again. Once the server hands the console
// its box, the escrow device's key opens.
TEST_F(EscrowLoadTest, AnEscrowBoxSentManyTimesLooksForTheAdministratorsOwnKeyOnce) {
  laptop.Review();
  LoadWithLatestAdmin();
  const uint32_t withheld = admin_chain.state().GetNumPUKs() + 1;
  server.TamperWithUser(admin, [withheld](auto& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                               [&](const v1::UserKeyBox& box) {
                                 return box.has_ad() && box.ad().g().value() == withheld;
                               }),
                boxes.end());
  });
  RotateAdminsKey();
  ASSERT_EQ(LoadWithLatestAdmin()->GetActiveEscrowDevice()->escrow_admin_puk_generation().value(),
            withheld);
  int copies = 0;
  server.TamperWithUser(alice, [&copies](auto& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    const auto escrow =
        std::ranges::find_if(boxes, [](const auto& box) { return box.has_escrow_ad(); });
    if (escrow == boxes.end()) return;
    const v1::UserKeyBox& box = *escrow;
    for (int i = 1; i < copies; ++i) *boxes.Add() = box;
  });
  const LoadUserArg latest = LoadUserArg(alice).SetForceLatest();
  const auto fetches_per_load = [&](int sent) {
    copies = sent;
    console.Load(latest);
    constexpr int kLoads = 3;
    const size_t before = Fetches();
    for (int i = 0; i < kLoads; ++i) {
      EXPECT_FALSE(console.Load(latest)->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second);
    }
    return static_cast<double>(Fetches() - before) / kLoads;
  };
  const double once = fetches_per_load(1);
  const double many = fetches_per_load(20);
  EXPECT_EQ(many, once) << once << " requests a load of Alice with the box sent once, " << many
                        << " with it sent 20 times";

  server.ServeUserHonestly(admin);
  EXPECT_TRUE(console.Load(latest)->GetEscrowAdminDeviceAndKey(GroupMember(admin))->second);
}

// In lockdown the server adds a device to the administrator's chain, and the administrator's
// approval of a new laptop of theirs revokes it in the same link. That approval takes every class
// of device into the admitted one, the revoked device's too, but that device went with that link:
// lockdown never admitted it while its key was live, and what it co-signs is refused, whatever
// older tail it follows, on a load and from scratch.
TEST_F(EscrowLoadTest, ACosignatureOfADeviceRevokedByTheApprovalThatTookItsClassInIsRefused) {
  auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice("hal");
  const ChainDevice phone("Phone");
  chain.AddAndApprove(tablet->identity(), phone);
  server.Import(chain);
  const uint64_t honest = tablet->LoadLatest()->GetSeqno();
  ASSERT_EQ(honest, chain.state().GetSeqno());

  const ChainDevice servers("Server's"), laptop_of_admin("Admin's laptop");
  admin_chain.Add(servers);
  admin_chain.Add(laptop_of_admin);
  admin_chain.Approve(console.identity(), {servers.id});
  server.Import(admin_chain);
  chain.Revoke(escrow_device, {phone.id}, servers.key);
  server.Import(chain);
  ExpectRefused(*tablet, "has not approved", honest);
  tablet->RestartWithoutDatabase();
  EXPECT_THROW(tablet->Load(LoadUserArg(tablet->uid()).SetForceLatest().SetEscrowForceLatest(true)),
               std::exception);
}

// The administrator's own chain holds an escrow device, approved by their console, whose key is
// boxed for the administrator's own escrow administrator, Bob. Bob, not the administrator, holds
// that key, and it signs nothing on the administrator's chain alone: whatever link of a user's
// escrow device it co-signs in the administrator's name is refused, on a load and from scratch.
TEST_F(EscrowLoadTest, ACosignatureByTheAdministratorsOwnEscrowDeviceIsRefused) {
  const ChainDevice admins_escrow("Admin's escrow", DeviceType::ESCROW_DEVICE);
  admin_chain.AddAndApprove(console.identity(), admins_escrow, {}, &bob_chain);
  const struct {
    const char* link;
    std::function<void(UserChain&, ChainDevice&, const ChainDevice&)> make;
  } links[] = {
      {"revocation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice& phone) {
         chain.Revoke(escrow, {phone.id}, admins_escrow.key);
       }},
      {"key rotation", [&](UserChain& chain, ChainDevice& escrow,
                           const ChainDevice&) { chain.RotatePUK(escrow, {}, admins_escrow.key); }},
      {"its own rotation",
       [&](UserChain& chain, ChainDevice& escrow, const ChainDevice&) {
         chain.RotateDevice(escrow, &admin_chain, admins_escrow.key);
       }},
  };
  int row = 0;
  for (const auto& link : links) {
    SCOPED_TRACE(link.link);
    auto [old_console, tablet, chain, escrow_device] = WithEscrowDevice(StrCat("gus", row++));
    const ChainDevice phone("Phone");
    chain.AddAndApprove(tablet->identity(), phone);
    server.Import(chain);
    const uint64_t honest = tablet->LoadLatest()->GetSeqno();
    ASSERT_EQ(honest, chain.state().GetSeqno());

    link.make(chain, escrow_device, phone);
    server.Import(chain);
    ExpectRefused(*tablet, "escrow device on the escrow administrator", honest);
    tablet->RestartWithoutDatabase();
    EXPECT_THROW(
        tablet->Load(LoadUserArg(tablet->uid()).SetForceLatest().SetEscrowForceLatest(true)),
        std::exception);
  }
}

}  // namespace
}  // namespace orvane::test
