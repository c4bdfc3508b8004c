// How a heartbeat is signed, and how each names the one before it.

#pragma once

#include <cstdint>
#include <deque>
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
//
// A follower first asks where a heartbeat would take the chain, and moves it there only once the
// heartbeat has passed every other check. One that is refused after the last is not the last, but
// the next may name it as its predecessor: a new leader's that came before the news of it, an
// honest one whose links could not be read yet, or junk that the leader has seen stored and
// chained its own over, wherever the junk claims its place to be. None of them is ever applied.
//
// Of those, only one that is placed, chained from the last one or from a refused one that is itself
// placed, can be the newest that a bootstrap reads, or start its leader's count afresh. One that
// follows a heartbeat which fitted nowhere, such as an older one of a leader named again, has no
// place of its own: taken as the newest, it would roll the list back.
//
// The leader checks nothing: the host writes its next heartbeat only over the stored one, so each
// that it sees becomes the one that its next names.
class HeartbeatSequence {
 public:
  struct Entry {
    client::LPLHeartbeat hb;
    Hash32 hash;
  };

  // Where a heartbeat would take the sequence.
  struct Step {
    enum class Kind {
      kSame,       // It is the last one.
      kStart,      // There was none.
      kUnchained,  // Of an older leader, which names no predecessor.
      kChained,    // It follows the last one, or one refused after it.
      kMissed,     // A joiner's one miss: the sequence starts again from it.
      kUnplaced,   // Fits nowhere: only a leader takes it, to chain its own over.
    };
    Entry entry;
    Kind kind;
    uint64_t moves;  // Those of the sequence until now.
    // False for one that fits nowhere, and for one chained only from refused ones that are not
    // placed.
    bool placed = true;
  };

  explicit HeartbeatSequence(const LabelingLogger& logger) : logger_(logger) {}

  // Throws HeartbeatException if `hb` does not follow the last one. Changes nothing.
  Step verifyHeartbeatPrevHash(const ContextPtr& ctx, const client::LPLHeartbeat& hb) const;
  // The heartbeat has passed every check: it becomes the last. A step that the sequence has moved
  // on from since is dropped.
  void Take(Step step);
  // For a heartbeat that verifyHeartbeatPrevHash refused.
  Step Unplaced(const client::LPLHeartbeat& hb) const;
  // The heartbeat has been refused. Unless there was no last one, the next may follow it.
  void Refuse(Step step);
  // The leader's: the heartbeat becomes the last whatever its place, and a miss starts nothing
  // again, since the leader's next would then be a first one that everybody refuses. A step that
  // the sequence has moved on from since is dropped.
  void Chain(Step step);
  // A follower had no room for the heartbeat, or put it aside unchecked. The next may still name
  // it, as a leader chains its own over junk that it has seen stored; one that does so has no
  // place.
  void Drop(const client::LPLHeartbeat& hb);
  // Makes `hb` the last one, unchecked, as a leader does with each it sees.
  void Record(const ContextPtr& ctx, const client::LPLHeartbeat& hb);

  const std::optional<Entry>& last() const { return last_; }
  std::optional<Hash32> last_hash() const {
    return last_ ? std::optional(last_->hash) : std::nullopt;
  }
  // The newest placed one seen after the last, refused or not.
  const std::optional<Entry>& newest() const { return refused_ ? refused_ : last_; }
  void ForgetLast();

 private:
  // Of those refused since the last one, how many the next may follow. Honest heartbeats come every
  // ten seconds, so a board that sends more only pushes out its own.
  static constexpr size_t kMaxRefused = 64;

  void clearRefused();

  struct Refused {
    Hash32 hash;
    bool placed;
  };

  const LabelingLogger& logger_;
  std::optional<Entry> last_;
  std::optional<Entry> refused_;        // The newest placed one refused since the last.
  std::deque<Refused> refused_hashes_;  // All those refused since the last, oldest first.
  // Those dropped, oldest first. They are kept when a heartbeat is taken, since one dropped while
  // an earlier one was being applied may be what the leader's next follows.
  std::deque<Hash32> dropped_hashes_;
  uint64_t moves_ = 0;
  // A joiner may miss one heartbeat, until it has seen two that fit together.
  uint64_t prev_hash_failures_left_ = 1;
};

}  // namespace orvane::lpl
