/*
 * Times the reading of a whole voicemail through a decryption session that is opened before the
 * clock starts, beside a floor that makes one thread round trip and one GCM call per chunk. A
 * Player holds the ciphertext in memory, adds up the plaintext it is handed, and raises a Signal
 * at the end, on which the timing loop blocks. The floor uses two such signals, one for each
 * direction.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "bench/gcm_floor.h"
#include "crypto/chunk_layout.h"
#include "testing/voicemail/voicemail_client.h"

namespace orvane {
namespace {

size_t AudioSize(const benchmark::State& state) {
  // Widened before the shift, which turns MiB into bytes: 4 gives 4,194,304.
  return static_cast<size_t>(state.range(0)) << 20;
}

// A flag that one thread raises and another waits for and lowers.
class Signal {
 public:
  // Raises do not add up: two before one Await wake it once.
  void Raise() {
    std::unique_lock lock(mutex_);
    raised_ = true;
    lock.unlock();
    changed_.notify_one();
  }
  void Await() {
    std::unique_lock lock(mutex_);
    // Tests and lowers the flag under the lock, so a Raise that came before the wait is not lost.
    changed_.wait(lock, [this] { return std::exchange(raised_, false); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Serves from memory at once, and keeps nothing of what it is told.
class Player : public test::VoicemailApp {
 public:
  using VoicemailApp::VoicemailApp;

  void ReadCiphertext(Id session_id, Id call_id, uint64_t offset, uint64_t length) override {
    Serve({session_id, call_id, offset, length});
  }
  void OnReadPlaintext(Id, Id, const Piece& piece) override {
    if (!piece.IsError()) played += piece.GetResult().plaintext.size();
    // An error ends the wait too, or Await would block for good. The sum is complete before Raise,
    // whose mutex makes it visible to the waiting thread.
    if (piece.IsError() || piece.GetResult().is_last) ended.Raise();
  }

  size_t played = 0;
  Signal ended;
};

void VoicemailRead(benchmark::State& state) {
  const size_t size = AudioSize(state);
  test::KeyServer server;
  const UserID bob("bob");
  server.AddUser({.uid = bob, .email = "bob@example.com"});
  test::ServiceClient desktop(server, bob);
  desktop.Enroll();
  const test::Recording recording = RecordFor(server, bob, test::Audio(size));

  Player player(desktop.machine);
  const auto service = desktop.service().CreateVoicemailShared();
  player.Connect(*service);
  player.Store("s", recording.ciphertext);
  test::Require(service->Init(&player));
  service->InitUserPersistentAuth(desktop.options);
  service->OpenDecryptionSession("s", recording.manifest);
  test::Require(player.answers.Take<Status>("s"));

  for (auto _ : state) {
    service->ReadPlaintext("s", "read", 0, size);
    player.ended.Await();
    // Starts the next read's count at zero. A read that ended in an error shows up here as a short
    // count.
    if (std::exchange(player.played, 0) != size) {
      state.SkipWithError("the read failed");
      break;
    }
  }
  service->Uninit();
}

// For each chunk, one hand-over to another thread and back, and its GCM call.
void VoicemailRead_floor(benchmark::State& state) {
  const size_t size = AudioSize(state);
  bench::GcmFloor gcm(size, chunk_aes::kChunkSize, 0);
  Signal asked, answered;
  std::atomic<bool> done = false;
  std::thread host([&] {
    // Looks at done only after a wake-up, so stopping takes one more Raise.
    for (asked.Await(); !done; asked.Await()) answered.Raise();
  });
  for (auto _ : state) {
    bool ok = true;
    for (size_t chunk = 0; chunk < size / chunk_aes::kChunkSize; ++chunk) {
      asked.Raise();
      answered.Await();
      // After a failure the remaining chunks still change threads but skip their GCM call.
      ok = ok && gcm.OpenPiece(chunk);
    }
    if (!ok) {
      state.SkipWithError("the decryption failed");
      break;
    }
  }
  // Set before the last Raise: the other way round, the host could see false, wait again and never
  // be joined.
  done = true;
  asked.Raise();
  host.join();
}

// In MiB.
BENCHMARK(VoicemailRead)->UseRealTime()->Arg(4)->Arg(40);
BENCHMARK(VoicemailRead_floor)->UseRealTime()->Arg(4)->Arg(40);

}  // namespace
}  // namespace orvane
