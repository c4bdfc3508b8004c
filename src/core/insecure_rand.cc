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

uint32_t InsecureRand(uint32_t high) { return Draw<uint32_t>(0, high); }

int InsecureRand(int low, int high) { return Draw(low, high); }

uint32_t InsecureRand(uint32_t low, uint32_t high) { return Draw(low, high); }

int64_t InsecureRand(int64_t low, int64_t high) { return Draw(low, high); }

std::string InsecureRandStr(uint32_t size) {
  std::string bytes(size, '\0');
  // One lock for all the bytes: every context draws a trace this way.
  const std::lock_guard lock(engine_mutex);
  std::uniform_int_distribution<int> draw(0, 255);
  for (char& byte : bytes) byte = static_cast<char>(draw(EngineLocked()));
  return bytes;
}

}  // namespace orvane
