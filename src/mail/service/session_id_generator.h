#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::wmail {

// Numbers decrypter sessions from 1. Thread-safe; mail services that share one never share an id.
class SessionIDGenerator {
 public:
  uint64_t MakeSessionID() { return ++last_id_; }

 private:
  std::atomic<uint64_t> last_id_ = 0;
};

}  // namespace orvane::wmail
