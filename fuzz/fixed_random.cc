#include "fuzz/fixed_random.h"

// The one way to put a stream in the place of OpenSSL's own for every caller, key generation
// included, is a RAND_METHOD, which OpenSSL 3 still honours though it marks it as old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "fuzz/target.h"

namespace orvane::test {
namespace {

constexpr uint64_t kSeed = 0x6f7276616e652121;

std::mutex stream_mutex;
uint64_t stream_state = kSeed;

// SplitMix64: no secret is kept in a fuzzing run, and speed is what counts there.
uint64_t NextWordLocked() {
  uint64_t word = (stream_state += 0x9e3779b97f4a7c15);
  word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9;
  word = (word ^ (word >> 27)) * 0x94d049bb133111eb;
  return word ^ (word >> 31);
}

int Bytes(unsigned char* out, int count) {
  const std::lock_guard lock(stream_mutex);
  for (int at = 0; at < count; at += sizeof(uint64_t)) {
    const uint64_t word = NextWordLocked();
    std::memcpy(out + at, &word, std::min<size_t>(sizeof word, count - at));
  }
  return 1;
}

int Seed(const void*, int) { return 1; }
int Add(const void*, int, double) { return 1; }
int Status() { return 1; }

const RAND_METHOD kFixedStream = {.seed = Seed,
                                  .bytes = Bytes,
                                  .cleanup = nullptr,
                                  .add = Add,
                                  .pseudorand = Bytes,
                                  .status = Status};

}  // namespace

void UseFixedRandomness() {
  Expect(RAND_set_rand_method(&kFixedStream) == 1, "the fixed stream takes the place of OpenSSL's");
}

}  // namespace orvane::test
