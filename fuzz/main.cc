// orvane_fuzz                                     lists the targets
// orvane_fuzz TARGET FOLDER [libFuzzer's flags]   writes the target's seeds there and fuzzes it
// orvane_fuzz TARGET FILE...                      runs saved inputs, and says of each whether it
//                                                 is accepted
//
// The randomness is a fixed stream and the clocks start at a fixed time, so a target makes the same
// keys in every run and an input saved by one run, in the folder or from a crash, replays in the
// next. The folder keeps what earlier runs found; the seeds in it are written anew each time.

#include <sanitizer/lsan_interface.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz/fixed_random.h"
#include "fuzz/message_mutator.h"
#include "fuzz/target.h"
#include "platform/bytes.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

std::map<std::string, TargetMaker>& Targets() {
  static std::map<std::string, TargetMaker> targets;
  return targets;
}

// The harnesses' clocks start at a fixed time too, so that what they sign with a time is the same.
constexpr UtcTime kStart{std::chrono::seconds(1'798'000'000)};

// Saved inputs are being run one by one, and each is said to be accepted or refused.
bool g_replaying = false;

// Never destroyed: libFuzzer ends with exit(), when the main thread's event queue is already gone.
FuzzTarget* g_target = nullptr;

[[noreturn]] void ListTargets(int status) {
  for (const auto& [name, make] : Targets()) std::cout << name << '\n';
  std::cout.flush();  // _Exit does not flush
  std::_Exit(status);
}

// The target's threads are still running, and must not meet destroyed statics.
[[noreturn]] void EndBeforeDestructors(int status, void*) {
  __lsan_do_leak_check();
  std::_Exit(status);
}

void WriteSeeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  int count = 0;
  for (const Input& seed : g_target->Seeds()) {
    const std::filesystem::path file = folder / ("seed-" + std::to_string(count++));
    const std::string bytes = static_cast<char>(seed.variant) + seed.data;
    if (std::ifstream earlier(file, std::ios::binary);
        earlier && std::string(std::istreambuf_iterator<char>(earlier), {}) != bytes) {
      std::cerr << file.string() << " differs from the last run's: the target's keys or formats "
                << "changed, and what the folder kept from then may no longer get as far.\n";
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    Expect(g_target->Run(seed), (file.string() + " is accepted").c_str());
  }
  Expect(count > 0, "a target has seeds");
}

}  // namespace

bool RegisterTarget(const char* name, TargetMaker make) {
  return Targets().emplace(name, std::move(make)).second;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  UseFixedRandomness();
  FakeClock::StartAllAt(kStart);
  char** const args = *argv;
  if (*argc == 1) ListTargets(EXIT_SUCCESS);
  if (*argc < 3 || !Targets().contains(args[1])) ListTargets(EXIT_FAILURE);

  g_target = Targets().at(args[1])().release();
  g_replaying = std::filesystem::is_regular_file(args[2]);
  if (!g_replaying) WriteSeeds(args[2]);
  on_exit(EndBeforeDestructors, nullptr);

  // libFuzzer would take the target's name for a folder.
  args[1] = args[0];
  ++*argv;
  --*argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool accepted = g_target->Run({data[0], ToString({data + 1, size - 1})});
  if (g_replaying) std::cerr << (accepted ? "accepted\n" : "refused\n");
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned seed) {
  // Now and then the variant changes too, or a message is damaged below the level of its fields.
  constexpr unsigned kBlindEvery = 5;
  if (size > 0 && seed % kBlindEvery != 0) {
    const std::string mutant = MutateMessage(ToString({data + 1, size - 1}), seed);
    if (mutant.size() < max_size) {
      std::ranges::copy(mutant, data + 1);
      return mutant.size() + 1;
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace orvane::test
