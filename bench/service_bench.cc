// A request that needs no key server, from the call to its callback, against handing a job to
// another thread and back.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/event_loop.h"
#include "testing/service/service_client.h"

namespace orvane::test {
namespace {

void ServiceCall(benchmark::State& state) {
  KeyServer server;
  server.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
  ServiceClient laptop(server, UserID("alice"));
  laptop.Enroll();

  const std::string id = "request";
  for (auto _ : state) {
    laptop.service().RevokeDevice(id, {});
    std::optional<Status> answer;
    while (!(answer = laptop.app().answers.TryTake<Status>(id))) {
      WaitForEvents(std::chrono::seconds(1));
      PumpEvents();
    }
    Require(*answer);
  }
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
  for (auto _ : state) {
    hand_to(Turn::kWorker);
    wait_out(Turn::kWorker);
  }
  hand_to(Turn::kEnd);
  worker.join();
}
BENCHMARK(ServiceCall_floor)->UseRealTime();

}  // namespace
}  // namespace orvane::test
