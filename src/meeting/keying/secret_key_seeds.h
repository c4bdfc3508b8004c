#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/logging.h"
#include "host/contextified.h"
#include "keys/secret_key_seed.h"
#include "orvane/meeting_app.h"

namespace orvane {

// The meeting value that holds the highest generation that any leader has made.
inline constexpr char kMeetingKeyGenerationKey[] = "mkg";

// The meeting seeds that this device holds; the meeting key of a generation is its seed.
// Generations count from 1. Thread-safe.
class SecretKeySeeds : public Contextified, public LabelingLogger {
 public:
  // How long senders stay with the old key, so that the new one can reach everybody first.
  static constexpr std::chrono::seconds kRotationDelay{2};

  // No meeting gets this far. What others write or sign stays below it, so that whoever leads
  // next has generations left to make: anybody can write the announcement, and a leader on its way
  // out could otherwise box a seed or sign a list that uses them up.
  static constexpr uint32_t kFirstImplausibleGeneration = uint32_t{1} << 31;

  struct Rotation {
    uint32_t generation;
    std::chrono::seconds delay;
  };

  SecretKeySeeds(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                 const MeetingParticipant& me);

  // For the leader, on a worker. Stores a random seed of a generation above all that are held here
  // or have been announced, and above `seen`: what the participant has seen of the meeting's
  // generations elsewhere, in a verified list. A generation that others may already hold is never
  // made again with other bytes. It never makes one from kFirstImplausibleGeneration on: an
  // announcement or a `seen` with none left above it counts as none, as does an announcement more
  // than a thousand above what is seen or held, and once the seeds held here leave none, it throws
  // ClientException.
  Rotation GenerateNext(const ContextPtr& ctx, uint32_t seen = 0);

  // Stores a seed from the leader and returns the rotation delay. A newcomer has no old key to stay
  // with. Returns none for the seed that is held already under that generation: a copy is no
  // rotation. Throws ClientException, and keeps the seed it has, for other bytes under a generation
  // that is held already: they would split the meeting into those who have the one and the other.
  // Throws as well for generation 0 and for one from kFirstImplausibleGeneration on.
  std::optional<std::chrono::seconds> Set(const ContextPtr& ctx, uint32_t generation,
                                          const SecretKeySeed& seed, bool newcomer);

  // These throw ClientException (kKeyGenerationNotFound) if there is no such seed.
  SecretKeySeed Get(uint32_t generation) const;
  SecretKeySeed GetLatest() const;
  uint32_t GetLatestGeneration() const;
  uint32_t GetOldestGeneration() const;

  bool Empty() const;

  // Whether the seed is there within `timeout` of real time.
  bool WaitForGeneration(uint32_t generation, std::chrono::seconds timeout) const;

 private:
  uint32_t readAnnouncedGeneration(const ContextPtr& ctx) const;
  void setLocked(uint32_t generation, const SecretKeySeed& seed);
  void requireSeedLocked(std::string_view operation) const;

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;

  mutable std::mutex mutex_;
  mutable std::condition_variable seed_arrived_;
  std::map<uint32_t, SecretKeySeed> seeds_;
};

}  // namespace orvane
