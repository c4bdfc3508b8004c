#include <gtest/gtest.h>

#include "host/global_context.h"
#include "host/manager.h"
#include "net/dummy_orvaned_client.h"
#include "testing/host/test_app.h"

namespace orvane::test {
namespace {

// Otherwise signing in to a development server would overwrite the real device key.
TEST(DeploymentPrefixTest, TheSecretStoreFollowsTheClientWhicheverIsSetFirst) {
  struct DevClient : DummyOrvanedClient {
    bool IsDev() const override { return true; }
  };
  Machine machine;
  TestApp<> app(machine);

  for (const bool client_first : {false, true}) {
    const auto manager = std::make_shared<Manager>(std::make_shared<LooperMainThreadRunner>(), &app,
                                                   &machine.secrets);
    GlobalContext gctx;
    if (client_first) gctx.setOVClient(std::make_unique<DevClient>());
    gctx.setManager(manager.get());
    if (!client_first) gctx.setOVClient(std::make_unique<DevClient>());
    EXPECT_TRUE(manager->GetSecretStore()->is_dev());

    gctx.setOVClient(std::make_shared<DummyOrvanedClient>());
    EXPECT_FALSE(manager->GetSecretStore()->is_dev());
  }
}

}  // namespace
}  // namespace orvane::test
