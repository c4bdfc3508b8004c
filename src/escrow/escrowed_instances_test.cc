#include "escrow/escrowed_instances.h"

#include "testing/runtime/errors.h"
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

}  // namespace
}  // namespace orvane::test
