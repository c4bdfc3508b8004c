#pragma once

#include <array>
#include <cstdint>

#include "platform/ovtls/result.h"

namespace ovtls {

using PacketIV = std::array<uint8_t, 12>;

// The source of AES-GCM packet IVs, shared by any number of threads.
//
// Each thread counts upwards from a random 96-bit start, which it draws anew in a forked child.
// Two IVs can therefore be equal only if two such runs overlap, which is less likely than a
// collision among as many random IVs, and no state has to outlive the process.
class ModuleGeneratedIVGenerator {
 public:
  Result<PacketIV> Next() const;
};

}  // namespace ovtls
