// How a heartbeat is signed, and how each names the one before it.

#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/logging.h"
#include "meeting/lpl/leader_info.h"
#include "proto/client/lpl.pb.h"

namespace orvane {
class DeviceKey;
}

namespace orvane::lpl {

inline constexpr char kHeartbeatKey[] = "hb";

// No leader signs a heartbeat counter from this one on, which honest heartbeats every ten seconds
// take centuries to reach. A new leader that has been shown a higher one, signed by a leader on its
// way out, starts its own count afresh rather than run out of counters.
inline constexpr uint32_t kFirstImplausibleCounter = uint32_t{1} << 31;

// Signer and verifier each build this from their own view of the meeting and its leader.
client::LPLBinding PopulateLPLBinding(const MeetingDesc& desc, const LeaderInfo& li);

wexabox::signing::DetachedSig signHeartbeat(const DeviceKey& key, const MeetingDesc& desc,
                                            const LeaderInfo& li,
                                            const client::LPLHeartbeatData& data);

// Throws HeartbeatException, or wexabox::CryptoException for a bad signature.
void verifyHeartbeatSig(const MeetingDesc& desc, const LeaderInfo& li,
                        const client::LPLHeartbeat& hb);

// Another leader's heartbeat has taken the place that ours was to follow.
class HeartbeatPostPrevMismatchError : public std::runtime_error {
 public:
  HeartbeatPostPrevMismatchError() : std::runtime_error("heartbeat prev changed error") {}
};

// Follows the hash chain of a meeting's heartbeats, which runs across leader changes. It checks no
// signature: a new leader's heartbeat can arrive before the host has named that leader, and must
// take its place in the chain all the same. Not thread-safe.
class HeartbeatSequence {
 public:
  struct Entry {
    client::LPLHeartbeat hb;
    Hash32 hash;
  };

  explicit HeartbeatSequence(const LabelingLogger& logger) : logger_(logger) {}

  // Makes `hb` the last one, or throws HeartbeatException if it does not follow the last one.
  void verifyHeartbeatPrevHash(const ContextPtr& ctx, const client::LPLHeartbeat& hb);

  const std::optional<Entry>& last() const { return last_; }
  std::optional<Hash32> last_hash() const {
    return last_ ? std::optional(last_->hash) : std::nullopt;
  }
  void ForgetLast() { last_.reset(); }

 private:
  const LabelingLogger& logger_;
  std::optional<Entry> last_;
  // A joiner may miss one heartbeat, until it has seen two that fit together.
  uint64_t prev_hash_failures_left_ = 1;
};

}  // namespace orvane::lpl
