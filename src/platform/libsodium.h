#pragma once

#include <sodium.h>

namespace orvane {

// Starts libsodium on first use, which picks its code for this processor. False if it cannot run.
inline bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace orvane
