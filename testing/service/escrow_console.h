// An escrow administrator's console on a test key server, for tests of what it holds of escrowees.

#pragma once

#include <memory>
#include <string>

#include "session/service_base.h"
#include "testing/service/service_client.h"

namespace orvane::test {

// The administrator's console of the account "acme", in lockdown mode. Alice has consented to
// escrow.
class EscrowConsole {
 public:
  EscrowConsole() {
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

  KeyServer server;
  const UserID admin = AddUser("hv-vuid:acme", /*is_admin=*/true);
  const UserID alice = AddUser("alice");
  Machine proxy_machine;
  // The host of the escrowees' runtimes.
  const std::shared_ptr<IAppCommon> proxy = std::make_shared<TestApp<>>(proxy_machine);
  ServiceClient console{server, admin, {.name = "console", .pq = false}};
  IServiceBase& owner = dynamic_cast<IServiceBase&>(console.service());
  ServiceHandler& handler = *owner.GetServiceHandler();
};

}  // namespace orvane::test
