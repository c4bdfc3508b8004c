/*
 * Exercises the adapter through its public methods, with sinks that borrow nothing from a real
 * host. The first two tests cover the sink list as seen from outside: changes during a call, and
 * the order in which secrets are looked up. The last one installs a test platform to reach the
 * dedicated store.
 */
#include "glue/service_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glue/host_platform.h"
#include "platform/bytes.h"
#include "testing/module/host_platform.h"
#include "testing/runtime/errors.h"

namespace WxJqHvCryptoNS {
namespace {

using namespace orvane;
using testing::ElementsAre;

struct Sink : IWxHvServiceSink {
  void OnNotifySinks() override { on_notify(); }
  int32_t GetSecret(const Kvq::CStringT&, const uint8_t** value, uint64_t* size) override {
    // Zero tells the adapter to go on to the next sink.
    if (!secret) return 0;
    *value = secret->data();
    *size = secret->size();
    return 1;
  }

  // Must be set in a test that notifies, since calling an empty std::function throws.
  std::function<void()> on_notify;
  std::optional<Bytes> secret;
};

TEST(ServiceAdapter, SinksMayChangeTheListWhileItIsBeingCalled) {
  WxHvService adapter;
  Sink first, removed, added;
  std::vector<std::string> called;
  first.on_notify = [&] {
    called.push_back("first");
    adapter.RemoveSink(&removed);
    adapter.AddSink(&added);
  };
  removed.on_notify = [&] { called.push_back("removed"); };
  added.on_notify = [&] { called.push_back("added"); };
  // Null and the second &first are ignored, which leaves first, removed. During its call first
  // turns slot 1 into a gap and appends added in slot 2, which the same visit still reaches.
  for (Sink* sink : std::vector<Sink*>{&first, nullptr, &first, &removed}) adapter.AddSink(sink);

  adapter.NotifySinks();
  EXPECT_THAT(called, ElementsAre("first", "added"));
}

TEST(ServiceAdapter, TheFirstSinkThatHasASecretAnswers) {
  WxHvService adapter;
  Sink sinks[3];
  for (Sink& sink : sinks) adapter.AddSink(&sink);
  Bytes value;
  EXPECT_FALSE(adapter.Get("key", &value));

  sinks[1].secret = {1};
  sinks[2].secret = {2};
  EXPECT_TRUE(adapter.Get("key", &value));
  EXPECT_THAT(value, ElementsAre(1));
}

TEST(ServiceAdapter, KeepsDedicatedSecretsAsTextAndReportsEveryFailure) {
  using test::FailsWith;
  WxHvService adapter;
  const UserID alice("alice");
  // No platform is installed yet, so there is no store.
  EXPECT_THAT(adapter.Get(alice), FailsWith(1, "Kvq::IDedicatedSecretStore is NULL"));

  test::HostPlatform platform;
  Kvq::SetHostPlatform(&platform);
  // An entry that was never written reads as empty bytes, not as an error.
  EXPECT_THAT(adapter.Get(alice).GetResult(), testing::IsEmpty());
  // The bits of fb ff split into 62, 63 and 60, which the URL-safe alphabet spells as -, _ and 8,
  // without padding.
  EXPECT_THAT(adapter.Set(alice, {0xfb, 0xff}), test::Succeeds());
  EXPECT_THAT(platform.dedicated_secrets,
              ElementsAre(testing::Pair("DedicatedSecreteStorealice", "-_8")));
  EXPECT_THAT(adapter.Get(alice).GetResult(), ElementsAre(0xfb, 0xff));

  // The same bytes in the standard alphabet, which the URL-safe decoder refuses.
  platform.dedicated_secrets.begin()->second = "+/8";
  EXPECT_THAT(adapter.Get(alice), FailsWith(1, "invalid base64"));
  EXPECT_THAT(adapter.Delete(alice), test::Succeeds());
  EXPECT_THAT(platform.dedicated_secrets, testing::IsEmpty());

  EXPECT_THAT(adapter.Set(UserID(), {1}), FailsWith(1, "uid or bytes is empty"));
  platform.refuse_dedicated_writes = true;
  EXPECT_THAT(adapter.Set(alice, {1}), FailsWith(1));
  // The platform is a local, and the global pointer must not outlive it.
  Kvq::SetHostPlatform(nullptr);
}

}  // namespace
}  // namespace WxJqHvCryptoNS
