// A request that needs no key server, from the call to its callback, against handing a job to
// another thread and back. Both count the context switches of the whole process a call: where idle
// processors halt, each wake-up is costly.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/event_loop.h"
#include "testing/service/service_client.h"

namespace orvane::test {
namespace {

// Voluntary and involuntary, of all threads.
double ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

void CountSwitches(benchmark::State& state, double before) {
  state.counters["switches"] =
      benchmark::Counter(ContextSwitches() - before, benchmark::Counter::kAvgIterations);
}

void ServiceCall(benchmark::State& state) {
  KeyServer server;
  server.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
  ServiceClient laptop(server, UserID("alice"));
  laptop.Enroll();

  const std::string id = "request";
  const double switches = ContextSwitches();
  for (auto _ : state) {
    laptop.service().RevokeDevice(id, {});
    std::optional<Status> answer;
    while (!(answer = laptop.app().answers.TryTake<Status>(id))) {
      WaitForEvents(std::chrono::seconds(1));
      PumpEvents();
    }
    Require(*answer);
  }
  CountSwitches(state, switches);
}
BENCHMARK(ServiceCall)->UseRealTime();

void ServiceCall_floor(benchmark::State& state) {
  enum class Turn { kCaller, kWorker, kEnd } turn = Turn::kCaller;
  std::mutex mutex;
  std::condition_variable changed;
  const auto hand_to = [&](Turn next) {
    std::unique_lock lock(mutex);
    turn = next;
    lock.unlock();
    changed.notify_one();
  };
  const auto wait_out = [&](Turn other) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return turn != other; });
    return turn;
  };

  std::thread worker([&] {
    while (wait_out(Turn::kCaller) != Turn::kEnd) hand_to(Turn::kCaller);
  });
  const double switches = ContextSwitches();
  for (auto _ : state) {
    hand_to(Turn::kWorker);
    wait_out(Turn::kWorker);
  }
  CountSwitches(state, switches);
  hand_to(Turn::kEnd);
  worker.join();
}
BENCHMARK(ServiceCall_floor)->UseRealTime();

}  // namespace
}  // namespace orvane::test
