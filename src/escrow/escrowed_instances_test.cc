#include "escrow/escrowed_instances.h"

#include <future>
#include <thread>

#include "testing/runtime/errors.h"
#include "testing/runtime/waiting.h"
#include "testing/service/escrow_console.h"

namespace orvane::test {
namespace {

// Stands for an escrowee's mail or voicemail service: it counts the requests handed to it, and
// what it had been handed when it was ended.
struct CountingService {
  void SetGlobalContext(GlobalContext*) {}
  void SetDeviceKeyProvider(DeviceKeyProvider*) {}
  void Uninit() { asked_before_uninit.push_back(asked); }

  int asked = 0;
  std::vector<int> asked_before_uninit;
};

struct CountingKind {
  using Key = UserID;
  using SessionID = std::string;
  using Service = CountingService;
  static constexpr char kInvalidSession[] = "no such session: ";
  static constexpr char kNotInitialized[] = "counting not initialized";
  static constexpr char kAlreadyUsed[] = "counting already used";
};

using Instances = EscrowedInstances<CountingKind>;

// An administrator's console, with Alice's runtime under her consent.
class EscrowedInstancesTest : public ::testing::Test, protected EscrowConsole {
 protected:
  // Alice's instance, made as the escrow service makes one.
  Instances::Handle Open() {
    return Require(OnWorker([&] {
      const ContextPtr ctx = WorkerCtx();
      return instances->GetOrCreate(ctx, alice, [&]() -> ErrorOrResult<Instances::Draft> {
        const auto lease = handler.GetOrCreateGlobalContextAsEA(ctx, alice, proxy);
        if (lease.IsError()) return lease.GetError();
        return Instances::Draft{std::make_shared<Instances::Entry>(lease.GetResult(), proxy),
                                [](CountingService&) { return kSuccess; }};
      });
    }));
  }

  const std::shared_ptr<Instances> instances = std::make_shared<Instances>();
};

// A request that a worker asks through a handle it already holds, or through a session's route
// taken before the end, must not vanish with the instance: the instance answers what it was
// handed before its Uninit, and the handle refuses the rest with the end's reason.
TEST_F(EscrowedInstancesTest, AnEndedInstanceRefusesWhatIsAskedThroughAHandleStillHeld) {
  const ErrorDesc withdrawn(ErrorCode::kEscrowAccessDenied, "ea cannot access user: withdrawn");
  const struct {
    const char* end;
    std::function<void(Instances&)> run;
    int code;
    std::string reason;
  } cases[] = {
      {"a withdrawal", [&](Instances& all) { all.EndOf(alice, withdrawn); },
       ErrorCode::kEscrowAccessDenied, "withdrawn"},
      {"shutdown", [](Instances& all) { all.EndAll(); }, ErrorCode::kGeneric,
       CountingKind::kNotInitialized},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.end);
    const Instances::Handle held = Open();
    const auto ask = [&held] { return held.Queue([&] { ++held->asked; }); };
    EXPECT_THAT(ask(), Succeeds());
    held.ExpectAnswer();
    instances->NoteAnswer(alice, {"session"});
    const Instances::Handle routed = Require(instances->Route("session"));

    one.run(*instances);

    EXPECT_THAT(ask(), FailsWith(one.code, one.reason));
    EXPECT_THAT(routed.Queue([&] { ++routed->asked; }), FailsWith(one.code, one.reason));
    EXPECT_EQ(held->asked, 1);
    EXPECT_EQ(held->asked_before_uninit, std::vector<int>{1});
    EXPECT_THAT(instances->Route("session"), FailsWith(ErrorCode::kGeneric, "no such session"));
  }
}

// A service that cannot queue a request answers it at once, and on the main thread that answer is
// the host's callback, run inside the call. From there the host may ask again, or shut the escrow
// service down, which ends every instance: neither may wait for the call it came from.
TEST_F(EscrowedInstancesTest, AnAnswerGivenInsideTheCallMayAskAgainAndEndEverything) {
  const Instances::Handle held = Open();
  const auto ask = [&held] { return held.Queue([&] { ++held->asked; }); };
  Status asked_again = kSuccess;
  Status asked_after_end = kSuccess;
  std::promise<Status> asked;
  std::thread host([&] {
    asked.set_value(held.Queue([&] {
      ++held->asked;
      asked_again = ask();
      instances->EndAll();
      asked_after_end = ask();
    }));
  });
  std::future<Status> done = asked.get_future();
  if (done.wait_for(kWaitLimit) != std::future_status::ready) {
    host.detach();  // It waits on itself for good, and touches nothing any more.
    FAIL() << "the end waited for the call that it was asked from";
  }
  host.join();
  EXPECT_THAT(done.get(), Succeeds());
  EXPECT_THAT(asked_again, Succeeds());
  EXPECT_THAT(asked_after_end, FailsWith(ErrorCode::kGeneric, CountingKind::kNotInitialized));
  EXPECT_EQ(held->asked_before_uninit, std::vector<int>{2});
  EXPECT_THAT(ask(), FailsWith(ErrorCode::kGeneric, CountingKind::kNotInitialized));
}

// The host may give two batches in flight one request id, and an answer that fails as a whole names
// no session. It frees the ids of its own batch only: another escrowee's batch that names an id of
// the batch still in flight is refused, and that batch's late answer routes the id to its instance.
// A batch refused before its instance answered frees its own ids too.
TEST_F(EscrowedInstancesTest, ABatchThatFailsAsAWholeFreesOnlyItsOwnIds) {
  const Instances::Handle held = Open();
  const UserID carol("carol");
  const std::string in_flight = instances->Reserve(alice, "same one", {"in flight"}).value();
  const std::string failed = instances->Reserve(alice, "same one", {"failed"}).value();
  const std::string refused = instances->Reserve(alice, "same one", {"refused"}).value();
  EXPECT_EQ(Instances::RequestOf(failed), "same one");
  held.ExpectAnswer();
  held.ExpectAnswer();

  instances->NoteAnswer(alice, {}, failed);
  instances->Unreserve(alice, refused);
  EXPECT_FALSE(instances->Reserve(carol, "carol's", {"in flight"}));
  EXPECT_TRUE(instances->Reserve(carol, "carol's", {"failed", "refused"}));

  instances->NoteAnswer(alice, {"in flight"}, in_flight);
  EXPECT_EQ(Require(instances->Route("in flight")).Owner(), alice);
}

}  // namespace
}  // namespace orvane::test
