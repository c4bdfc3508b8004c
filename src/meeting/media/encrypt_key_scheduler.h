#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace orvane {

// Which generation of the meeting key encrypts, and which ones may still decrypt. There is no
// timer: a switch that is due happens in the next call, and the replaced generation's grace starts
// then. Thread-safe.
class EncryptKeyScheduler {
 public:
  // How long a replaced generation still decrypts, for the packets that are on their way.
  static constexpr std::chrono::seconds kRetention{10};
  // A longer delay counts as this one, which no meeting outlasts and no time overflows with.
  static constexpr std::chrono::years kLongestDelay{100};

  explicit EncryptKeyScheduler(IClock* clock) : clock_(clock) {}

  // Told, without the scheduler's lock, of each generation that no longer decrypts: one whose
  // retention is over, and a pending one that another has replaced. Set it before any other call.
  void SetRetiredListener(std::function<void(uint32_t generation)> listener) {
    retired_listener_ = std::move(listener);
  }

  // Replaces a pending generation that is not due yet. Throws InternalError for a generation below
  // the pending one or the one in use, and for one that StopEncrypting has taken out of use. The
  // generation in use, scheduled again with any delay, changes nothing.
  void Schedule(uint32_t generation, std::chrono::nanoseconds delay);

  // 0 before the first switch.
  uint32_t GetGenerationForEncrypt();
  // That one, followed by the pending one if there is any.
  std::vector<uint32_t> GetGenerationsForPPKEncrypt();

  // Throws InternalError (kMeetingKeyTooOld) unless the generation is in use, about to be, or only
  // just replaced.
  void CheckGenerationForDecrypt(uint32_t generation);
  // Whether the generation is above all that are in use, pending or stopped: one whose key has come
  // and whose schedule has not, which peers may be encrypting with already.
  bool IsAheadOfSchedule(uint32_t generation);
  // Both at once, for a packet: passes a generation that is ahead of schedule, and otherwise
  // throws as CheckGenerationForDecrypt does.
  void CheckGenerationForPacketDecrypt(uint32_t generation);

  // Nothing encrypts until a generation above those in use or pending is scheduled: an older one,
  // perhaps one that a leaver holds, never encrypts again. The generation that was in use still
  // decrypts for kRetention, and none older than it.
  void StopEncrypting();

  // Whether StopEncrypting has taken the generation out of use: whatever is scheduled later, it
  // never encrypts again here, though it may still decrypt for its retention.
  bool IsStopped(uint32_t generation);

  // Those of `generations` that no packet may use any more, neither ahead of schedule nor in the
  // decrypt window. Carries out no switch that is due, and tells the listener nothing.
  std::vector<uint32_t> NoLongerDecrypting(std::vector<uint32_t> generations);

  // Back to the state of a new scheduler, for a meeting that starts again. The listener is not
  // told: its owner forgets every generation itself.
  void Reset();

  void SetClock(IClock* clock);

 private:
  struct Pending {
    uint32_t generation;
    UtcTime switch_time;
  };

  class Locked;

  void checkAndSwitchLocked();
  bool decryptsLocked(uint32_t generation) const;
  void checkGenerationForDecryptLocked(uint32_t generation) const;
  bool isAheadOfScheduleLocked(uint32_t generation) const;
  void replaceInUserGenLocked(uint32_t generation);
  void publishLocked();

  // What a packet's call may read without the mutex while no generation is pending, so that the
  // answer cannot change until the next call under the mutex: kSteady, and a generation in the low
  // bits. Written under the mutex at the end of every call that takes it.
  static constexpr uint64_t kSteady = uint64_t{1} << 32;
  static std::optional<uint32_t> steadyValue(const std::atomic<uint64_t>& published);
  // Until the first retirement is due, which a call under the mutex then carries out; the time
  // is read only while a replaced generation still decrypts.
  bool steadyNow() const;
  // The generation that encrypts.
  std::atomic<uint64_t> steady_encrypt_{kSteady};
  // The lowest of a run of generations, up to the highest, that all decrypt.
  std::atomic<uint64_t> steady_decrypt_from_{kSteady};
  static constexpr int64_t kForever = std::numeric_limits<int64_t>::max();
  std::atomic<int64_t> steady_until_{kForever};  // Unix nanoseconds.

  std::function<void(uint32_t)> retired_listener_;
  std::mutex mutex_;
  std::atomic<IClock*> clock_;  // Read by packets without the mutex.
  uint32_t in_use_gen_ = 0;
  uint32_t stopped_at_ = 0;  // The newest generation that StopEncrypting took out of use.
  std::optional<Pending> pending_encrypting_gen_;
  std::map<uint32_t, UtcTime> retired_until_;
  std::vector<uint32_t> newly_retired_;  // For the listener, once the lock is released.
};

inline std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock) {
  return std::make_unique<EncryptKeyScheduler>(clock);
}

}  // namespace orvane
