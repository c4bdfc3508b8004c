/*
 * Checks the Manager's queue through real tasks and a host that logs its callbacks as strings, so
 * that an expected order is a plain list of strings. A push with a worker context only queues the
 * task and posts a drain; the callbacks come when the test pumps the event queue, drains it by
 * hand or shuts the Manager down. ManagerTest posts to the thread's own event loop, while
 * HeldManagerTest adds a second Manager whose runner keeps the posted closures, so a test can run,
 * drop or refuse one at a chosen moment. Both Managers borrow the same host and stores from the
 * fixture, so each must be shut down before those members are destroyed.
 */
#include "host/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "host/global_context.h"
#include "host/service_tasks.h"
#include "host/store_tasks.h"
#include "orvane/event_loop.h"
#include "orvane/mail.h"
#include "testing/host/test_app.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Logs different kinds of callbacks in one list, so their order relative to each other can be
// compared. A callback that is not overridden here stays as TestApp has it, which the test of a
// failing task relies on.
class ServiceApp : public TestApp<IWexaAppService> {
 public:
  using TestApp::TestApp;

  void OnRotatePUK(const std::string& id, const Status&) override { hear(id); }
  void OnProvisionFirstDevice(const std::string& id,
                              const ErrorOrResult<ProvisionFirstDeviceResult>&) override {
    hear(id);
  }
  void NotifyNeedBackupKey() override { hear("need backup key"); }
  void OnLogoutAndDeprovision(const UserID& uid) override { hear("logout " + uid.str()); }
  void OnIdentityOrDeviceChanged(const IdentityOrDeviceChangedData&) override { hear("changed"); }
  // Logs the key or the error message, while the Ex form logs the id. One task thus leaves two
  // entries, such as "KEY" and then "first".
  void OnGenerateBackupKey(const std::string&, const ErrorOrResult<std::string>& key) override {
    hear(key.IsError() ? key.GetError().get_error_msg() : key.GetResult());
  }
  void OnGenerateBackupKeyEx(const std::string& id,
                             const ErrorOrResult<GenerateBackupKeyResult>&) override {
    hear(id);
  }

  std::vector<std::string> heard;
  // Runs once, inside the next callback that is logged, and so in the middle of a drain, a flush
  // or a task run at once.
  std::function<void()> in_next_callback;

 private:
  // Logs before it runs the action, so an action that looks at the log finds its own callback
  // there already.
  void hear(const std::string& what) {
    EXPECT_EQ(std::this_thread::get_id(), main_thread_);
    heard.push_back(what);
    // The action is taken out before it is called. An action that drains the queue brings further
    // callbacks through here, and they must not start it again.
    if (const auto action = std::exchange(in_next_callback, nullptr)) action();
  }

  // The thread that builds the host counts as the main thread, so the fixture has to be built on
  // the thread that pumps.
  const std::thread::id main_thread_ = std::this_thread::get_id();
};

class ManagerTest : public testing::Test {
 protected:
  // Drains posted for this Manager are still in the thread's event queue, and must find it shut
  // down once app_ is gone.
  ~ManagerTest() override {
    // Null when a test has given its Manager away. The members outlive this body, so the flush can
    // still call app_.
    if (manager_) manager_->Shutdown(main_);
  }

  void Push(const std::string& id) {
    manager_->PushNewTask<OnRotatePUKTask>(worker_, id, kSuccess);
  }

  Machine machine_;
  ServiceApp app_{machine_};
  // Declared after the host and the stores that it borrows, so it is destroyed before them.
  std::shared_ptr<Manager> manager_ = std::make_shared<Manager>(
      std::make_shared<LooperMainThreadRunner>(), &app_, &machine_.secrets);
  const ContextPtr main_ = Context::NewMainThreadContext(SourceApplication::OV_SERVICE);
  const ContextPtr worker_ = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
};

TEST_F(ManagerTest, KeepsEachThreadsOrderAndCallsOnTheMainThread) {
  constexpr int kPerThread = 200;
  const auto push_all = [&](char thread) {
    // Adding 1000 gives all numbers four digits, so sorting the strings sorts the numbers. Without
    // it "a10" would sort before "a9".
    for (int i = 0; i < kPerThread; ++i) Push(StrCat(thread, 1000 + i));
  };
  const Job a([&] { push_all('a'); });
  const Job b([&] { push_all('b'); });
  PumpUntil([&] { return app_.heard.size() == size_t{2} * kPerThread; });

  // The two threads may interleave in any way, so only the order within one thread's ids can be
  // checked.
  std::map<char, std::vector<std::string>> by_thread;
  for (const std::string& id : app_.heard) by_thread[id[0]].push_back(id);
  for (const auto& [thread, ids] : by_thread) EXPECT_TRUE(std::ranges::is_sorted(ids)) << thread;
}

TEST_F(ManagerTest, AFollowUpGoesBehindWhatIsQueued) {
  // Only a success has the follow-up "need backup key". It is queued when "done" runs, by which
  // time "queued" is already waiting, so it comes last.
  manager_->PushNewTask<OnProvisionFirstDeviceTask>(worker_, "failed", ErrorDesc(1, "no"));
  manager_->PushNewTask<OnProvisionFirstDeviceTask>(worker_, "done", ProvisionFirstDeviceResult());
  Push("queued");
  EXPECT_THAT(app_.heard, IsEmpty());
  PumpPending();
  EXPECT_THAT(app_.heard, ElementsAre("failed", "done", "queued", "need backup key"));
}

TEST_F(ManagerTest, OnlyAMainThreadContextRunsATaskAtOnce) {
  manager_->PushOrRunNewTask<OnRotatePUKTask>(worker_, "later", kSuccess);
  manager_->PushOrRunNewTask<OnRotatePUKTask>(main_, "now", kSuccess);
  EXPECT_THAT(app_.heard, ElementsAre("now"));
  // The call is made on the main thread and still throws, because it is the context that is
  // checked. The refused call takes nothing from the queue, so the next one still finds "later"
  // and returns true.
  EXPECT_THAT([&] { manager_->ExecuteQueue(worker_, false); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kNotMainThread));
  EXPECT_TRUE(manager_->ExecuteQueue(main_, false));
  EXPECT_FALSE(manager_->ExecuteQueue(main_, false));
}

// A task run at once on the main thread is followed as a queued one is: by its AfterRun, and by its
// follow-ups behind the queue.
TEST_F(ManagerTest, ATaskRunAtOnceHasItsAfterRunAndItsFollowUps) {
  bool shown = false;
  manager_->PushOrRunNewTask<OnGenerateBackupKeyTask>(main_, "key", GenerateBackupKeyResult{"KEY"},
                                                      [&](const OVDeviceID&) { shown = true; });
  // Nothing has been pumped yet, so the AfterRun took place within the push itself.
  EXPECT_TRUE(shown);
  Push("queued");
  // The task overtakes "queued", but its follow-up does not.
  manager_->PushOrRunNewTask<OnProvisionFirstDeviceTask>(main_, "now",
                                                         ProvisionFirstDeviceResult());
  PumpPending();
  EXPECT_THAT(app_.heard, ElementsAre("KEY", "key", "now", "queued", "need backup key"));
}

TEST_F(ManagerTest, AFailingTaskIsReportedAndTheRestStillRun) {
  auto failing = std::make_shared<OnRenameDeviceTask>("not overridden", kSuccess);
  std::future<void> handled = failing->SetupOnTaskHandled();
  // Gives up the test's own reference. Otherwise the promise in the task would outlive the run,
  // and the wait on `handled` would not end.
  manager_->PushTask(worker_, std::exchange(failing, nullptr));
  Push("next");

  EXPECT_EQ(app_.errors.Next().get_error_msg(),
            "error during OnRenameDeviceTask: OnRenameDevice not implemented");
  EXPECT_TRUE(app_.HasLogged("<error code:1>: error during OnRenameDeviceTask"));
  EXPECT_THAT(app_.heard, ElementsAre("next"));
  // The failed task was destroyed without being marked as handled, which breaks its promise.
  EXPECT_THROW(handled.get(), std::future_error);
}

TEST_F(ManagerTest, ShutdownDeliversOnlyErrorsAndLogouts) {
  Push("dropped");
  manager_->ReportTaskError(worker_, ErrorDesc(ErrorCode::kCanceled, "cut short"));
  manager_->PushNewTask<OnLogoutAndDeprovisionTask>(worker_, UserID("ann"));
  // The first callback to be logged is the logout: "dropped" is skipped, and the error goes to
  // app_.errors instead of the log. The push from there is refused because Shutdown sets its flag
  // before it flushes.
  app_.in_next_callback = [&] {
    EXPECT_THAT(
        [&] { Push("from the flush"); },
        ThrowsError(ErrorCode::kGeneric, ExtCode::kManagerShutdown, "OnRotatePUKTask aborted"));
  };
  manager_->Shutdown(main_);

  EXPECT_THAT(app_.heard, ElementsAre("logout ann"));
  EXPECT_EQ(app_.errors.Next().printf(), "<error code:2>: cut short");
  EXPECT_TRUE(app_.HasLogged("flushing queue, skipping non-flushable task: OnRotatePUKTask"));
  EXPECT_FALSE(manager_->IsUsable(main_));

  // The closures that were posted have not been pumped, and must not keep it alive.
  const std::weak_ptr<Manager> gone = std::exchange(manager_, nullptr);
  EXPECT_TRUE(gone.expired());
}

TEST_F(ManagerTest, ACallbackMayPushAndDrain) {
  Push("outer");
  Push("queued");
  app_.in_next_callback = [&] {
    Push("inner");
    // "outer" has left the queue and is still running. The nested drain therefore runs "queued"
    // and "inner" before the callback of "outer" returns, and the outer drain then finds nothing
    // left.
    manager_->ExecuteQueue(main_, false);
    EXPECT_THAT(app_.heard, ElementsAre("outer", "queued", "inner"));
  };
  PumpPending();
  EXPECT_EQ(app_.heard.size(), 3);
}

TEST_F(ManagerTest, AHostThatEndsEverythingInACallbackIsNotCalledAgain) {
  manager_->PushNewTask<OnProvisionFirstDeviceTask>(worker_, "last", ProvisionFirstDeviceResult());
  // Drops the test's reference while the Manager is still draining, so the drain itself has to
  // keep the Manager alive until it returns. The follow-up "need backup key" is then neither
  // delivered nor reported as an error.
  app_.in_next_callback = [&] { std::exchange(manager_, nullptr)->Shutdown(main_); };
  PumpPending();
  EXPECT_THAT(app_.heard, ElementsAre("last"));
  EXPECT_TRUE(app_.errors.empty());
}

TEST_F(ManagerTest, AnEscroweesManagerRefusesOrdinaryCallbacks) {
  manager_->SetIsEscroweeManager(true);
  // Covers both ways in: the main-thread context would run the task at once, the worker context
  // would queue it.
  for (const ContextPtr& ctx : {main_, worker_}) {
    EXPECT_THAT([&] { manager_->PushOrRunNewTask<OnRotatePUKTask>(ctx, "id", kSuccess); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kOneshotModeViolation,
                            "not allowed: OnRotatePUKTask"));
  }
  manager_->PushNewTask<SecretStoreSetTask>(worker_, "key", "value");
  PumpPending();
  EXPECT_EQ(machine_.secrets.entries().size(), 1);
  EXPECT_THAT(app_.heard, IsEmpty());
}

TEST_F(ManagerTest, RoutesBySourceApplication) {
  struct MailApp : TestApp<wmail::IWmailApp> {
    using TestApp::TestApp;
    void NotifyDeviceApproved() override { ++approvals; }
    int approvals = 0;
  } mail_app(machine_);
  const ContextPtr mail = Context::NewWorkerThreadContext(SourceApplication::OV_WMAIL);
  EXPECT_FALSE(manager_->IsUsable(mail));
  manager_->SetWmailApp(&mail_app);
  // A host can only be set where there is none, so even the same one is refused a second time.
  EXPECT_THROW(manager_->SetWmailApp(&mail_app), ClientException);

  manager_->PushNewTask<NotifyDeviceApprovedTask>(mail);
  manager_->PushNewTask<NotifyDismissIdentityOrDeviceChangedTask>(mail, 3);
  manager_->PushNewTask<OnLogoutAndDeprovisionTask>(mail, UserID("ann"));
  // A mail error that calls for a review goes to the service's host all the same.
  GlobalContext gctx;
  gctx.setManager(manager_.get());
  // The log below has two entries for these three codes, so one of them calls for no review.
  for (const int code : {20001, 50001, 50005}) onAsyncCallError(&gctx, mail, code);
  PumpPending();

  EXPECT_EQ(mail_app.approvals, 1);
  // A logout has no place in the mail application, so the task fails, and its error goes to the
  // mail host and not to app_.
  EXPECT_THAT(
      mail_app.errors.Next().get_error_msg(),
      testing::EndsWith("unexpected source app context (OV_WMAIL) in OnLogoutAndDeprovisionTask"));
  EXPECT_THAT(app_.heard, ElementsAre("changed", "changed"));
  EXPECT_TRUE(app_.errors.empty());
}

TEST_F(ManagerTest, ABackupKeyIsAnsweredInBothForms) {
  manager_->PushNewTask<OnGenerateBackupKeyTask>(worker_, "first", GenerateBackupKeyResult{"KEY"});
  manager_->PushNewTask<OnGenerateBackupKeyTask>(worker_, "second", ErrorDesc(1, "refused"));
  PumpPending();
  EXPECT_THAT(app_.heard, ElementsAre("KEY", "first", "refused", "second"));
}

// A drain claims its application until it begins, so a post that is refused must not leave one
// behind that never begins.
TEST_F(ManagerTest, TasksPushedAfterARefusedPostAreRun) {
  if (!CanFailAllocations()) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
  // The node that a post of the event queue allocates when it has no spare one: a handle, a number,
  // a closure and a link.
  constexpr size_t kPostBytes = 64;
  bool refused = false;
  {
    const FailedAllocations no_room(kPostBytes);
    // The first posts may still find spare nodes and succeed, so it goes on until one has to
    // allocate.
    for (int i = 0; i < 64 && !refused; ++i) {
      try {
        manager_->PostToMainThread(worker_, [](const ContextPtr&) {});
      } catch (const std::bad_alloc&) {
        refused = true;
      }
    }
  }
  ASSERT_TRUE(refused) << "no post was refused";
  // "a" shows that the refused post left no claim behind, and "b" that the drain which ran "a"
  // freed its own.
  Push("a");
  PumpPending();
  Push("b");
  PumpPending();
  EXPECT_THAT(app_.heard, ElementsAre("a", "b"));
}

TEST_F(ManagerTest, AWaitForTheMainThreadEndsWithoutIt) {
  // Nothing here pumps, so the task never runs.
  const auto await = [&](const ContextPtr& ctx, std::chrono::milliseconds limit) {
    auto task = std::make_shared<SecretStoreGetTask>("key", std::nullopt);
    SecretStoreGetTask::Await(*manager_, ctx, std::move(task), {.name = "Read", .limit = limit});
  };
  EXPECT_THAT([&] { await(worker_, 1ms); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kMainThreadTaskTimeout, "Read timed out"));

  // A context of its own, so that worker_ can be used again below.
  const ContextPtr canceled = Context::NewWorkerThreadContext(worker_);
  canceled->Cancel();
  EXPECT_THROW(await(canceled, kWaitLimit), ContextCanceledException);

  // Clears away the drains posted by the two waits above. Otherwise WaitForEvents could return for
  // one of them, before the waiter has pushed its task.
  PumpPending();
  Job waiter([&] { await(worker_, kWaitLimit); });
  ASSERT_TRUE(WaitForEvents(kWaitLimit));
  manager_->Shutdown(main_);
  // The flush drops the unanswered question, and its broken promise ends the wait long before the
  // limit.
  EXPECT_THROW(waiter.Get(), std::future_error);
}

// Holds what a Manager posts until the test runs it or drops it, as a host may.
class HeldRunner : public IMainThreadRunner {
 public:
  std::future<void> RunOnMainThread(const std::function<void()>& fn) override {
    // Cleared before it is called, so a post made from within it is accepted and only the outer
    // one is refused.
    if (const auto refusing = std::exchange(before_refusing, nullptr)) {
      refusing();
      throw std::bad_alloc();
    }
    posted.push_back(fn);
    // This future has no shared state, so nobody may wait on it.
    return {};
  }
  bool OnSameThread() override { return true; }

  // There must be a closure in `posted`. It is taken out before it runs, so `posted` then holds
  // only those still to come.
  void RunNext() {
    const std::function<void()> next = std::move(posted.front());
    posted.pop_front();
    next();
  }

  std::deque<std::function<void()>> posted;
  // If set, the next post runs it and is then refused, as by a machine out of memory.
  std::function<void()> before_refusing;
};

class HeldManagerTest : public ManagerTest {
 protected:
  // The Manager holds the runner, the runner holds the posted closures, and those hold the
  // Manager. Shutdown breaks this circle even if a test leaves closures unrun.
  ~HeldManagerTest() override { held_manager_->Shutdown(main_); }

  void PushHeld(const std::string& id) {
    held_manager_->PushNewTask<OnRotatePUKTask>(worker_, id, kSuccess);
  }

  const std::shared_ptr<HeldRunner> runner_ = std::make_shared<HeldRunner>();
  const std::shared_ptr<Manager> held_manager_ =
      std::make_shared<Manager>(runner_, &app_, &machine_.secrets);
};

TEST_F(HeldManagerTest, TasksQueuedBeforeADrainBeginsShareItAndLaterOnesPostTheirOwn) {
  PushHeld("a");
  PushHeld("b");
  ASSERT_EQ(runner_->posted.size(), 1);
  runner_->posted.clear();  // Dropped unrun.
  // Dropping the closure has freed its claim, so "c" posts a new drain, which also runs "a" and
  // "b".
  PushHeld("c");
  ASSERT_EQ(runner_->posted.size(), 1);

  app_.in_next_callback = [&] { PushHeld("d"); };
  runner_->RunNext();
  EXPECT_THAT(app_.heard, ElementsAre("a", "b", "c", "d"));
  // "d" came after the drain had begun, so it posted one of its own.
  ASSERT_EQ(runner_->posted.size(), 1);
  // The first drain has already taken "d", so this one finds an empty queue.
  runner_->RunNext();
  EXPECT_THAT(app_.heard, ElementsAre("a", "b", "c", "d"));
}

// A task pushed while another's drain is on its way to the runner cannot count on it: the runner
// may refuse it.
TEST_F(HeldManagerTest, ATaskPushedWhileADrainIsRefusedIsRun) {
  // Runs when "a" is queued and its drain is claimed but not yet accepted. "b" then posts a drain
  // of its own, which is the only one left once that of "a" is refused.
  runner_->before_refusing = [&] { OnWorker([&] { PushHeld("b"); }); };
  EXPECT_THROW(PushHeld("a"), std::bad_alloc);
  while (!runner_->posted.empty()) runner_->RunNext();
  EXPECT_THAT(app_.heard, ElementsAre("b"));
}

// A push that throws has queued nothing, or the host would hear both the failure and the answer.
TEST_F(HeldManagerTest, APushWhosePostIsRefusedRunsNothing) {
  runner_->before_refusing = [] {};
  EXPECT_THROW(PushHeld("a"), std::bad_alloc);
  // The drain for "b" would run "a" too if it were still queued.
  PushHeld("b");
  while (!runner_->posted.empty()) runner_->RunNext();
  EXPECT_THAT(app_.heard, ElementsAre("b"));
}

TEST_F(HeldManagerTest, ADrainThatAnApplicationCannotUseHoldsBackNoOtherApplication) {
  const ContextPtr mail = Context::NewWorkerThreadContext(SourceApplication::OV_WMAIL);
  held_manager_->PushNewTask<NotifyDeviceApprovedTask>(mail);  // There is no mail host.
  PushHeld("a");
  // The queue is shared but the claims are per application, so "a" posts a drain although the mail
  // task has claimed one.
  ASSERT_EQ(runner_->posted.size(), 2);
  // This is the mail drain. Without a mail host it runs nothing, not even the "a" that it could
  // have reached.
  runner_->RunNext();
  EXPECT_THAT(app_.heard, IsEmpty());
  runner_->RunNext();
  EXPECT_THAT(app_.heard, ElementsAre("a"));
}

TEST_F(ManagerTest, KeepsAFailedQuestionUntilItsDelayHasPassed) {
  machine_.secrets.unreachable = true;
  Bytes value;
  EXPECT_THROW(OnWorker([&] { SecretStoreGetTask::RunSync(*manager_, worker_, "key", {}, value); }),
               InternalError);
  // The default delay of 30 seconds has not passed, so this drain keeps the task.
  manager_->ExecuteQueue(main_, false);
  EXPECT_EQ(manager_->NumDelayedTasks(), 1);
  // With no delay a kept task is due at once, and the next drain lets it go.
  manager_->SetTaskDelayMs(0ms);
  manager_->ExecuteQueue(main_, false);
  EXPECT_EQ(manager_->NumDelayedTasks(), 0);
}

}  // namespace
}  // namespace orvane::test
