#pragma once

#include <gsl/util>
#include <string>
#include <utility>

#include "testing/device/test_device.h"
#include "testing/host/pump.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {

// A job whose request or answer the link holds. Should the test leave before it has released
// them, by a step that throws, they are released first: the job then ends, and the step's failure
// is reported, where a wait for a job that nothing lets go would end the whole run.
template <typename Result>
class HeldJob {
 public:
  template <typename Function>
  HeldJob(WebLink& web, Function function) : web_(web), job_(std::move(function)) {}
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  ~HeldJob() {
    if (!job_.IsDone()) web_.Release();
  }

  Result Get() { return job_.Get(); }

 private:
  WebLink& web_;
  Job<Result> job_;
};

// The usual starting point of a test. Alice and Bob belong to the account "acme", and each has an
// address at example.com and a chain of one link. Alice runs the library on her laptop; Bob's chain
// is written by the test, and reaches the server through server.Import(bob_chain).
struct Colleagues {
  Colleagues() { laptop.Provision(); }
  // With a frozen clock the server dates its links the same in every run.
  explicit Colleagues(FakeClock::Mode mode) : clock(mode) { laptop.Provision(); }

  // A user with an address and no chain yet.
  UserID Enroll(const std::string& name, const std::string& account_id = "acme") {
    server.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = account_id});
    return UserID(name);
  }

  // Lets `winner` act while the request that `loser` sends from `device` to `path` is on its way.
  template <typename Loser, typename Winner>
  static auto Race(TestDevice& device, const std::string& path, Loser loser, Winner winner) {
    device.app().web.Inject(WebLink::Fault::kHoldRequest, path);
    Job job(std::move(loser));
    // Should a step throw, the request goes on before the job is waited for, and ends it.
    const auto release = gsl::finally([&] { device.app().web.Release(); });
    PumpUntil([&] { return device.app().web.held() == 1; });
    winner();
    device.app().web.Release();
    return job.Get();
  }

  // How many requests for chains the server has had.
  size_t Fetches() const { return server.CallCount("sigchainBatch"); }

  FakeClock clock{FakeClock::Mode::kRunning};
  KeyServer server{{.clock = &clock}};
  const UserID alice = Enroll("alice");
  const UserID bob = Enroll("bob");
  TestDevice laptop{server, alice, {.clock = &clock}};
  ChainDevice bob_desktop{"Desktop"};
  UserChain bob_chain = server.Provision(bob, bob_desktop);
};

}  // namespace orvane::test
