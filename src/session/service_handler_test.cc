#include "session/service_handler.h"

#include "host/manager.h"
#include "net/orvaned_client.h"
#include "net/server_keys.h"
#include "proto/client/load_args.pb.h"
#include "session/service_base.h"
#include "testing/runtime/errors.h"
#include "testing/service/service_client.h"
#include "user/user.h"

namespace orvane::test {
namespace {

using Lease = ServiceHandler::UCtxPtr;

// The registry of an escrow administrator's console. Alice has consented to escrow.
class ServiceHandlerTest : public ::testing::Test {
 protected:
  ServiceHandlerTest() {
    console.Enroll();
    Require(console.GenerateBackupKey());
    Require(console.SetLockdownMode(true));
    server.SetEscrowAdmin("acme", admin);
    ServiceClient(server, alice, {.pq = false}).Enroll();
  }

  UserID AddUser(const std::string& name, bool is_admin = false) {
    server.AddUser({.uid = UserID(name),
                    .email = is_admin ? "" : name + "@example.com",
                    .account_id = "acme",
                    .is_account_admin = is_admin});
    return UserID(name);
  }

  ContextPtr WorkerCtx() const {
    return owner.GetDeviceKeyProvider().WorkerCtx(SourceApplication::OV_SERVICE);
  }

  ErrorOrResult<Lease> Open(const UserID& uid) {
    return OnWorker([&] { return handler.GetOrCreateGlobalContextAsEA(WorkerCtx(), uid, proxy); });
  }

  KeyServer server;
  const UserID admin = AddUser("hv-vuid:acme", /*is_admin=*/true);
  const UserID alice = AddUser("alice");
  Machine proxy_machine;
  const std::shared_ptr<IAppCommon> proxy = std::make_shared<TestApp<>>(proxy_machine);
  ServiceClient console{server, admin, {.name = "console", .pq = false}};
  IServiceBase& owner = dynamic_cast<IServiceBase&>(console.service());
  ServiceHandler& handler = *owner.GetServiceHandler();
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

TEST_F(ServiceHandlerTest, AUserWithoutAChainIsRefusedUntilHeHasOne) {
  const UserID bob = AddUser("bob");
  EXPECT_THAT(Open(bob), FailsWith(ErrorCode::kEscrowAccessDenied, "ea cannot access user: "));
  ServiceClient(server, bob, {.pq = false}).Enroll();
  EXPECT_THAT(Open(bob), Succeeds());
}

TEST_F(ServiceHandlerTest, AskingForTheOwnerLeavesHisOptionsAlone) {
  EXPECT_EQ(Require(Open(admin)).GetGlobalContext(), owner.GCtx());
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
