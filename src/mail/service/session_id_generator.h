#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvane::wmail {

// Numbers decrypter sessions from 1. Thread-safe; mail services that share one never share an id.
class SessionIDGenerator {
 public:
  // The one that every mail service of the process takes its ids from unless given another: a
  // host may keep an id past the end of its service, and it must not name a session of a later
  // one, an escrowee's included.
  static const std::shared_ptr<SessionIDGenerator>& ForProcess();

  uint64_t MakeSessionID() { return ++last_id_; }

 private:
  std::atomic<uint64_t> last_id_ = 0;
};

}  // namespace orvane::wmail
