/*
 * Checks which echoes release a blocking write, and how duplicates, timeouts and shutdown end one.
 * The fixture plays the host itself, and writes run on their own threads so that the test can echo
 * while they wait.
 */
#include "meeting/value_setters.h"

#include <gmock/gmock.h>

#include <future>

#include "core/versioned_bytes.h"
#include "host/main_thread_runners.h"
#include "testing/host/test_manager.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

class AckingSetterTest : public testing::Test, private IWexaMeetingApp {
 protected:
  std::future<void> Write(const std::vector<OutboundMeetingValue>& values) {
    // The values are captured by copy, since the caller's list may be gone before the thread reads
    // it.
    return std::async(std::launch::async,
                      [=, this] { setter.SetMeetingValues(ctx, MeetingParticipant{}, values); });
  }
  void Echo(const std::string& key, const char* value) {
    setter.OnMeetingValueChanged(ctx, key, ToBytes(value));
  }

  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_MEETING);
  FakeClock clock;
  bool echo_at_once = false;
  Journal<std::string> written;
  const std::shared_ptr<TestManager> manager = std::make_shared<TestManager>(
      std::make_shared<LooperMainThreadRunner>(), static_cast<IAppCommon*>(nullptr), nullptr);
  AckingMeetingValueSetter setter{this, manager.get(), nullptr, &clock, {"id", "uuid"}};

 private:
  void SetMeetingValue(const std::string& key, const Bytes& value) override {
    if (echo_at_once) setter.OnMeetingValueChanged(ctx, key, checkAndStripVersion(value));
    written.Add(key);
  }
};

TEST_F(AckingSetterTest, OnlyTheSameKeyAndBytesAcknowledge) {
  std::future<void> acknowledged = Write({{"a", ToBytes("1")}, {"a", ToBytes("2")}});
  // Acknowledgements are registered before the host sees a write, so from here on an echo cannot
  // come too early and be lost.
  written.Await(2);
  Echo("a", "2");
  Echo("a", "1");
  Await(std::move(acknowledged));

  std::future<void> lost = Write({{"b", ToBytes("1")}});
  // The clock may only advance once the writer is waiting on it, or the wait would start after the
  // jump.
  ASSERT_TRUE(clock.AwaitWaiter(20s));
  Echo("b", "2");
  Echo("c", "1");
  clock.Advance(20s);
  EXPECT_THROW(Await(std::move(lost)), SetMeetingValueException);

  echo_at_once = true;
  // The same pair timed out above; it is accepted again only because that call removed its entry.
  Await(Write({{"b", ToBytes("1")}}));
}

TEST_F(AckingSetterTest, ADuplicateIsRefusedWithoutHarmToTheFirst) {
  std::future<void> first = Write({{"a", ToBytes("1")}});
  written.Await(1);
  const auto duplicate = [&] { Await(Write({{"b", ToBytes("1")}, {"a", ToBytes("1")}})); };
  EXPECT_THAT(duplicate, ThrowsError(1, ExtCode::kDuplicateMeetingValue));
  // The second call threw while registering, before any write, so even its valid "b" never reached
  // the host.
  EXPECT_EQ(written.Entries().size(), 1u);
  Echo("a", "1");
  Await(std::move(first));
}

TEST_F(AckingSetterTest, ShutdownFailsWaitingAndLaterWrites) {
  std::future<void> waiting = Write({{"a", ToBytes("1")}});
  written.Await(1);
  setter.Shutdown();
  Echo("a", "1");
  EXPECT_THROW(Await(std::move(waiting)), SetMeetingValueException);
  // Even an empty write checks for shutdown, and that exception is thrown outside the waiting
  // loop, so it keeps its own type.
  EXPECT_THROW(Await(Write({})), WexaAppMeetingShutdownException);
}

}  // namespace
}  // namespace orvane::test
