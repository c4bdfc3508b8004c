#include "core/insecure_rand.h"

#include <mutex>
#include <random>

namespace orvane {
namespace {

std::mutex engine_mutex;

std::minstd_rand& EngineLocked() {
  static std::minstd_rand engine(std::random_device("/dev/urandom")());
  return engine;
}

// Splits the bits of a seed apart, so that engines seeded from consecutive draws of the shared
// engine do not run the same sequence a step apart.
uint64_t Mix(uint64_t bits) {
  bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9ULL;
  bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebULL;
  return bits ^ (bits >> 31);
}

std::minstd_rand NewThreadEngine() {
  std::lock_guard lock(engine_mutex);
  const uint64_t high = EngineLocked()();
  const uint64_t low = EngineLocked()();
  // minstd_rand takes its seed modulo its modulus; a seed of zero would be replaced by one.
  return std::minstd_rand(static_cast<std::minstd_rand::result_type>(Mix((high << 31) | low)));
}

template <typename Integer>
Integer Draw(Integer low, Integer high) {
  std::lock_guard lock(engine_mutex);
  return std::uniform_int_distribution<Integer>(low, high)(EngineLocked());
}

}  // namespace

uint32_t InsecureRand() {
  std::lock_guard lock(engine_mutex);
  return static_cast<uint32_t>(EngineLocked()());
}

uint32_t InsecureRandOnThread() {
  thread_local std::minstd_rand engine = NewThreadEngine();
  return static_cast<uint32_t>(engine());
}

uint32_t InsecureRand(uint32_t high) { return Draw<uint32_t>(0, high); }

int InsecureRand(int low, int high) { return Draw(low, high); }

uint32_t InsecureRand(uint32_t low, uint32_t high) { return Draw(low, high); }

int64_t InsecureRand(int64_t low, int64_t high) { return Draw(low, high); }

std::string InsecureRandStr(uint32_t size) {
  // The engine gives 31 bits a draw, of which the low 24 are as good as uniform: three bytes a
  // draw, under one lock for all of them.
  constexpr size_t kBytesPerDraw = 3;
  std::string bytes(size, '\0');
  const std::lock_guard lock(engine_mutex);
  for (size_t at = 0; at < bytes.size(); at += kBytesPerDraw) {
    const auto word = static_cast<uint32_t>(EngineLocked()());
    for (size_t i = 0; i < kBytesPerDraw && at + i < bytes.size(); ++i) {
      bytes[at + i] = static_cast<char>((word >> (8 * i)) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace orvane
