// Predictable random numbers, for jitter and log traces. Never for anything that must not be
// guessed. Thread-safe. Ranges include both ends, and `low` must not exceed `high`.

#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// From 1 to 2147483646.
uint32_t InsecureRand();
// The same, from an engine of the calling thread's own that the shared one seeds: no lock, for what
// is drawn on every call.
uint32_t InsecureRandOnThread();

uint32_t InsecureRand(uint32_t high);
int InsecureRand(int low, int high);
uint32_t InsecureRand(uint32_t low, uint32_t high);
int64_t InsecureRand(int64_t low, int64_t high);

std::string InsecureRandStr(uint32_t size);

}  // namespace orvane
