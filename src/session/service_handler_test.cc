#include "session/service_handler.h"

#include <optional>
#include <thread>
#include <vector>

#include "host/manager.h"
#include "net/orvaned_client.h"
#include "net/server_keys.h"
#include "proto/client/load_args.pb.h"
#include "session/service_base.h"
#include "testing/runtime/errors.h"
#include "testing/service/escrow_console.h"
#include "user/user.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lease = ServiceHandler::UCtxPtr;

// The registry of an escrow administrator's console.
class ServiceHandlerTest : public ::testing::Test, protected EscrowConsole {
 protected:
  ErrorOrResult<Lease> Open(const UserID& uid) {
    return OnWorker([&] { return handler.GetOrCreateGlobalContextAsEA(WorkerCtx(), uid, proxy); });
  }
};

TEST_F(ServiceHandlerTest, AnEscroweesRuntimeReadsHerKeysAndLastsAsLongAsItsLeases) {
  std::optional<Lease> lease = Require(Open(alice));
  GlobalContext* const gctx = lease->GetGlobalContext();
  const UserPtr user = OnWorker([&] {
    const ContextPtr ctx = WorkerCtx()->CloneWithDeviceKey(lease->GetDeviceKeyProvider());
    return gctx->GetUserLoader()->LoadUser(ctx, LoadUserArg(alice));
  });
  EXPECT_TRUE(user->GetPUKWithSeed(1));
  EXPECT_TRUE(gctx->GetManager()->IsEscroweeManager());
  EXPECT_FALSE(gctx->HasSigchainInbox());

  handler.SetEscroweeGlobalContextsWAKs("renewed");
  EXPECT_EQ(gctx->GetOVClient()->GetAccessToken(), "renewed");
  EXPECT_EQ(owner.GetOVClient()->GetAccessToken(), console.token);

  std::optional<Lease> copy = lease;
  lease.reset();
  EXPECT_FALSE(handler.NeedsGCtxCleanup());
  handler.GCtxCleanup(owner.mainThreadCtx());
  EXPECT_EQ(Require(Open(alice)).GetGlobalContext(), gctx);

  copy.reset();
  EXPECT_TRUE(handler.NeedsGCtxCleanup());
  handler.GCtxCleanup(owner.mainThreadCtx());
  EXPECT_THAT([&] { handler.getUserGCtx(WorkerCtx(), alice); },
              ThrowsError(ErrorCode::kUnknownUser, "gctxs_.size()=0"));
}

// The owner hears of each runtime that nobody uses any more from the thread that let it go, and
// only of those: an owner that looks when a session closes may find a lease still held elsewhere.
TEST_F(ServiceHandlerTest, TheLastLeaseToGoTellsTheOwnerOnItsOwnThread) {
  std::vector<std::thread::id> told;
  handler.NotifyWhenIdle([&] { told.push_back(std::this_thread::get_id()); });
  std::optional<Lease> lease = Require(Open(alice));
  std::optional<Lease> copy = lease;
  lease.reset();
  EXPECT_THAT(told, IsEmpty());

  std::thread::id last;
  std::thread([&] {
    last = std::this_thread::get_id();
    copy.reset();
  }).join();
  EXPECT_THAT(told, ElementsAre(last));
  EXPECT_TRUE(handler.NeedsGCtxCleanup());

  handler.NotifyWhenIdle(nullptr);
  Require(Open(alice));
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(ServiceHandlerTest, AUserWithoutAChainIsRefusedUntilHeHasOne) {
  const UserID bob = AddUser("bob");
  EXPECT_THAT(Open(bob), FailsWith(ErrorCode::kEscrowAccessDenied, "ea cannot access user: "));
  ServiceClient(server, bob, {.pq = false}).Enroll();
  EXPECT_THAT(Open(bob), Succeeds());
}

// The administrator is nobody's escrowee, their own least of all.
TEST_F(ServiceHandlerTest, TheOwnerIsRefusedAsAnEscroweeAndKeepsHisOptions) {
  EXPECT_THAT(Open(admin), FailsWith(ErrorCode::kEscrowAccessDenied, "not an escrowee"));
  EXPECT_EQ(owner.GCtx()->GetInitAuthOptions().device_name, "console");
  EXPECT_FALSE(handler.NeedsGCtxCleanup());
}

TEST_F(ServiceHandlerTest, AHalfBuiltRuntimeIsCompletedByTheNextCall) {
  owner.GCtx()->setServerKeys(nullptr);
  EXPECT_THAT(Open(alice), FailsWith(ErrorCode::kGeneric, "server_keys_"));
  EXPECT_THAT(Open(alice), FailsWith(ErrorCode::kGeneric, "server_keys_"));
  owner.GCtx()->setServerKeys(std::make_shared<ServerKeys>(owner.GCtx()));
  EXPECT_TRUE(Require(Open(alice)).GetGlobalContext()->HasContactStorage());
}

TEST_F(ServiceHandlerTest, AUserWhoIsNoEscroweeGetsADeviceKeyAndAnInboxOfHisOwn) {
  client::SetInitUserArgsRPCRequest request;
  request.set_uid(alice.str());
  request.set_access_token(server.IssueToken(alice));
  request.set_keyserver_address(server.Address());
  const Lease lease = handler.setInitUserArgs(WorkerCtx(), request, /*app=*/nullptr);
  OnWorker([&] {
    handler.handleEnsureDeviceKey(Context::NewWorkerThreadContext(owner.getSrcAppType()), alice);
  });

  const GlobalContext* const gctx = lease.GetGlobalContext();
  EXPECT_TRUE(server.KeyWrappingKey(alice, gctx->GetOVDeviceID().ToHexString()));
  EXPECT_TRUE(gctx->HasSigchainInbox());
  handler.SetEscroweeGlobalContextsWAKs("renewed");
  EXPECT_EQ(gctx->GetOVClient()->GetAccessToken(), request.access_token());
}

}  // namespace
}  // namespace orvane::test
