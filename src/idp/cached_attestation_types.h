#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "proto/orvaned/v1/fwd.h"

namespace orvane {

// For which choices of showing the address and the name the key server already holds an attestation
// of this device.
class CachedIDPAttestationTypes {
 public:
  // Ignores a type that it does not know.
  void Add(orvaned::v1::CachedIDPAttestationType type);
  void SetIsCached(bool email, bool name, bool value) { cached_[index(email, name)] = value; }
  bool IsCached(bool email, bool name) const { return cached_[index(email, name)]; }

  // "[email:false,name:true; email:true,name:true]"
  std::string printf() const;
  bool operator==(const CachedIDPAttestationTypes&) const = default;

 private:
  // Also the number of the type on the wire.
  static size_t index(bool email, bool name) { return (email ? 2 : 0) + (name ? 1 : 0); }

  std::array<bool, 4> cached_{};
};

}  // namespace orvane
