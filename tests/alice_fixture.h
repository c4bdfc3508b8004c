#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/keyserver/key_server.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/service/service_client.h"

namespace orvane::test {

// Alice has two computers, on which the application is running and nobody has signed in yet.
class AliceFixture : public ::testing::Test {
 protected:
  UserID AddUser(const std::string& name) {
    server.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "acme"});
    return UserID(name);
  }

  // The public key with which `device` signs its requests.
  std::string SigningKeyOf(ServiceClient& device) {
    Require(device.GetIdentityAndDevices());
    return server.Calls("sigchainBatch").back().signer.value().key;
  }

  // Frozen, so that no periodic task runs unless a test asks for it.
  FakeClock clock;
  KeyServer server{{.clock = &clock}};
  const UserID alice = AddUser("alice");
  ServiceClient laptop{server, alice, {.name = "laptop", .clock = &clock}};
  ServiceClient phone{server, alice, {.name = "phone", .type = DeviceType::PHONE, .clock = &clock}};
};

}  // namespace orvane::test
