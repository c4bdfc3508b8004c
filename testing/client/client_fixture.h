#pragma once

#include <gmock/gmock.h>

#include "testing/client/client.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {

// For GoogleTest suites: Alice, signed in to a key server, without a device key yet.
class ClientFixture : public ::testing::Test {
 protected:
  const UserID uid_{"alice"};
  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  const std::string token_ = server_.AddUser({.uid = uid_, .email = "alice@example.com"});
  Machine machine_;
  Client alice_{server_, machine_, {.uid = uid_, .token = token_, .clock = &clock_}};
};

}  // namespace orvane::test
