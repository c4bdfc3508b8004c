#pragma once

#include <gtest/gtest.h>

#include "testing/module/host_platform.h"
#include "testing/module/module_host.h"

namespace orvane::test {

// The loaded module on a platform, and a key server with two users and their administrator.
class ModuleFixture : public testing::Test {
 protected:
  ModuleFixture() {
    LoadedModule::Get().SetHostPlatform(&platform);
    for (const UserID& uid : {alice, bob, admin}) {
      server.AddUser({.uid = uid,
                      .email = uid.str() + "@example.com",
                      .account_id = "acme",
                      .is_account_admin = uid == admin});
    }
  }
  ~ModuleFixture() override { LoadedModule::Get().SetHostPlatform(nullptr); }

  const UserID alice{"alice"}, bob{"bob"}, admin{"admin"};
  HostPlatform platform;
  KeyServer server;
};

}  // namespace orvane::test
