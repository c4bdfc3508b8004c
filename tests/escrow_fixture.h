#pragma once

#include "escrow/escrow_service.h"
#include "sigchain/user_state.h"
#include "testing/escrow/escrow_client.h"
#include "tests/mail_fixture.h"

namespace orvane::test {

// An account with a member of staff who may set up its escrow administrator, and has not yet.
class EscrowFixture : public MailFixture {
 protected:
  using enum EscrowCommandType;

  EscrowFixture() {
    desk.Enroll();
    admin.Start();
  }

  UserID AddStaff() {
    const UserID uid("staff");
    server.AddUser(
        {.uid = uid, .email = "staff@example.com", .account_id = "acme", .is_account_admin = true});
    return uid;
  }

  CommandAnswer AskToRecover(const UserID& uid) {
    return admin.Input({{"escrow_action", "account-recovery"}, {"uid", uid.str()}});
  }

  EscrowService& internals() const { return static_cast<EscrowService&>(admin.service()); }

  // Whether the administrator's process holds that user's keys.
  bool IsLoaded(const UserID& uid) const {
    const ContextPtr ctx = internals().mainThreadCtx();
    return internals().GetServiceHandler()->getUserGCtxNoThrow(ctx, uid).has_value();
  }
  void AwaitUnloaded(const UserID& uid) const {
    PumpUntil([&] { return !IsLoaded(uid); }, "the end of the runtime of " + uid.str());
  }

  ServiceClient desk{server, AddStaff(), {.name = "desk", .clock = &clock}};
  EscrowClient admin{desk};
};

// The administrator is set up. Bob has consented, and Alice has not.
class EscrowedUsersFixture : public EscrowFixture {
 protected:
  const std::string backup_key = admin.SetUp();
  MailDevice bob = NewUser("bob");
};

}  // namespace orvane::test
