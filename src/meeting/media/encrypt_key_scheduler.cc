#include "meeting/media/encrypt_key_scheduler.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/hex.h"

namespace orvane {
namespace {

std::string Hex(uint32_t generation) { return hexEncode(ToBigEndian(generation)); }

}  // namespace

// Holds the mutex, and tells the listener afterwards.
class EncryptKeyScheduler::Locked {
 public:
  explicit Locked(EncryptKeyScheduler& scheduler)
      : scheduler_(scheduler), lock_(scheduler.mutex_) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    scheduler_.publishLocked();
    if (scheduler_.newly_retired_.empty()) return;  // And the lock goes with its member.
    const std::vector<uint32_t> retired = std::exchange(scheduler_.newly_retired_, {});
    lock_.unlock();
    if (!scheduler_.retired_listener_) return;
    for (const uint32_t generation : retired) scheduler_.retired_listener_(generation);
  }

 private:
  EncryptKeyScheduler& scheduler_;
  std::unique_lock<std::mutex> lock_;
};

void EncryptKeyScheduler::Schedule(uint32_t generation, std::chrono::nanoseconds delay) {
  const Locked lock(*this);
  std::optional<Pending>& pending = pending_encrypting_gen_;
  if (generation < in_use_gen_ || (pending && generation < pending->generation) ||
      (stopped_at_ != 0 && generation <= stopped_at_)) {
    OV_THROW_INTERNAL(kGeneric, kOlderGenerationScheduled,
                      "attempting to schedule a older generation. gen=", Hex(generation),
                      "; in_use_gen_=", Hex(in_use_gen_), "; pending_encrypting_gen_=",
                      pending ? Hex(pending->generation) : "<nullptr>",
                      "; stopped_at_=", Hex(stopped_at_));
  }

  // A pending one that is due is in use by now, whether or not a call has asked since, and is
  // replaced as such: it still decrypts for its retention. The host may hand the same key over
  // again: the generation in use stays in use, and its own schedule retires nothing.
  checkAndSwitchLocked();
  if (generation == in_use_gen_) return;
  if (delay == delay.zero()) return replaceInUserGenLocked(generation);
  if (pending && pending->generation != generation) newly_retired_.push_back(pending->generation);
  pending = {generation, clock_.load(std::memory_order_relaxed)->UTCnow() +
                             std::min<std::chrono::nanoseconds>(delay, kLongestDelay)};
}

uint32_t EncryptKeyScheduler::GetGenerationForEncrypt() {
  if (const std::optional<uint32_t> steady = steadyValue(steady_encrypt_); steady && steadyNow()) {
    return *steady;
  }
  const Locked lock(*this);
  checkAndSwitchLocked();
  return in_use_gen_;
}

std::vector<uint32_t> EncryptKeyScheduler::GetGenerationsForPPKEncrypt() {
  const Locked lock(*this);
  checkAndSwitchLocked();
  if (!pending_encrypting_gen_) return {in_use_gen_};
  return {in_use_gen_, pending_encrypting_gen_->generation};
}

void EncryptKeyScheduler::CheckGenerationForDecrypt(uint32_t generation) {
  const Locked lock(*this);
  checkAndSwitchLocked();
  checkGenerationForDecryptLocked(generation);
}

bool EncryptKeyScheduler::IsAheadOfSchedule(uint32_t generation) {
  const Locked lock(*this);
  checkAndSwitchLocked();
  return isAheadOfScheduleLocked(generation);
}

void EncryptKeyScheduler::CheckGenerationForPacketDecrypt(uint32_t generation) {
  // Only a pass is taken from the published value; whatever it does not pass is looked at under
  // the mutex, and refused there with the reason.
  const std::optional<uint32_t> from = steadyValue(steady_decrypt_from_);
  if (from && generation >= *from && steadyNow()) return;
  const Locked lock(*this);
  checkAndSwitchLocked();
  if (!isAheadOfScheduleLocked(generation)) checkGenerationForDecryptLocked(generation);
}

void EncryptKeyScheduler::StopEncrypting() {
  const Locked lock(*this);
  checkAndSwitchLocked();
  if (in_use_gen_ == 0 && !pending_encrypting_gen_) return;
  stopped_at_ = std::max(
      stopped_at_, pending_encrypting_gen_ ? pending_encrypting_gen_->generation : in_use_gen_);
  replaceInUserGenLocked(0);
}

void EncryptKeyScheduler::Reset() {
  const Locked lock(*this);
  in_use_gen_ = 0;
  stopped_at_ = 0;
  pending_encrypting_gen_.reset();
  retired_until_.clear();
  newly_retired_.clear();
}

void EncryptKeyScheduler::SetClock(IClock* clock) {
  const Locked lock(*this);
  clock_.store(clock, std::memory_order_relaxed);
}

void EncryptKeyScheduler::checkAndSwitchLocked() {
  // Most packets come when nothing waits for a time, and need not read the clock.
  if (!pending_encrypting_gen_ && retired_until_.empty()) return;
  const UtcTime now = clock_.load(std::memory_order_relaxed)->UTCnow();
  if (pending_encrypting_gen_ && pending_encrypting_gen_->switch_time <= now) {
    replaceInUserGenLocked(pending_encrypting_gen_->generation);
  }
  // Each by its own expiry: a generation replaced later may be a lower one, such as the none in use
  // after a stop.
  std::erase_if(retired_until_, [&](const auto& retired) {
    if (retired.second >= now) return false;
    newly_retired_.push_back(retired.first);
    return true;
  });
}

void EncryptKeyScheduler::replaceInUserGenLocked(uint32_t generation) {
  if (pending_encrypting_gen_ && pending_encrypting_gen_->generation != generation) {
    newly_retired_.push_back(pending_encrypting_gen_->generation);
  }
  retired_until_[in_use_gen_] = clock_.load(std::memory_order_relaxed)->UTCnow() + kRetention;
  in_use_gen_ = generation;
  pending_encrypting_gen_.reset();
}

// With no generation pending, which generations decrypt and which one encrypts changes only in a
// call under the mutex, and that publishes again. A replaced generation's retirement does not
// change it either, but the listener has to hear of it in time, so the packet's calls read the
// clock until then and leave it to a call under the mutex.
void EncryptKeyScheduler::publishLocked() {
  if (pending_encrypting_gen_) {
    // Every call while one is pending comes here: only the first one writes.
    if (steady_encrypt_.load(std::memory_order_relaxed) != 0) {
      steady_encrypt_.store(0, std::memory_order_release);
      steady_decrypt_from_.store(0, std::memory_order_release);
    }
    return;
  }
  // The earliest retirement, which checkAndSwitchLocked carries out.
  int64_t until = kForever;
  for (const auto& [generation, expiry] : retired_until_) {
    until = std::min(until, ToUnixNanos(expiry));
  }
  steady_until_.store(until, std::memory_order_release);
  steady_encrypt_.store(kSteady | in_use_gen_, std::memory_order_release);

  // Whatever is above both the generation in use and the stop decrypts, and the one in use does
  // too unless a stop has taken it out of use.
  const uint32_t highest = std::max(in_use_gen_, stopped_at_);
  uint64_t from = uint64_t{highest} + 1;
  if (in_use_gen_ == highest && (in_use_gen_ != 0 || stopped_at_ == 0)) from = highest;
  const bool fits = from <= std::numeric_limits<uint32_t>::max();
  steady_decrypt_from_.store(fits ? kSteady | from : 0, std::memory_order_release);
}

bool EncryptKeyScheduler::steadyNow() const {
  const int64_t until = steady_until_.load(std::memory_order_acquire);
  if (until == kForever) return true;
  // Retirement is due once the time has passed it, as checkAndSwitchLocked counts.
  return ToUnixNanos(clock_.load(std::memory_order_relaxed)->UTCnow()) <= until;
}

std::optional<uint32_t> EncryptKeyScheduler::steadyValue(const std::atomic<uint64_t>& published) {
  const uint64_t value = published.load(std::memory_order_acquire);
  if ((value & kSteady) == 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool EncryptKeyScheduler::IsStopped(uint32_t generation) {
  const std::lock_guard lock(mutex_);
  return stopped_at_ != 0 && generation <= stopped_at_;
}

std::vector<uint32_t> EncryptKeyScheduler::NoLongerDecrypting(std::vector<uint32_t> generations) {
  const std::lock_guard lock(mutex_);
  std::erase_if(generations, [&](uint32_t generation) {
    return isAheadOfScheduleLocked(generation) || decryptsLocked(generation);
  });
  return generations;
}

bool EncryptKeyScheduler::decryptsLocked(uint32_t generation) const {
  // Another sender may have switched before us.
  const uint32_t newest =
      pending_encrypting_gen_ ? pending_encrypting_gen_->generation : in_use_gen_;
  // Once stopped, nothing is in use, and only what comes after the stop counts as about to be.
  const bool after_stop = in_use_gen_ != 0 || stopped_at_ == 0 || generation > stopped_at_;
  return (in_use_gen_ <= generation && generation <= newest && after_stop) ||
         retired_until_.contains(generation);
}

void EncryptKeyScheduler::checkGenerationForDecryptLocked(uint32_t generation) const {
  if (decryptsLocked(generation)) return;
  OV_THROW_INTERNAL(kTransient, kMeetingKeyTooOld, "meeting key gen=0x", Hex(generation),
                    " is too old to be used for decryption: in_use_gen: 0x", Hex(in_use_gen_));
}

bool EncryptKeyScheduler::isAheadOfScheduleLocked(uint32_t generation) const {
  const uint32_t newest =
      pending_encrypting_gen_ ? pending_encrypting_gen_->generation : in_use_gen_;
  return generation > std::max(newest, stopped_at_);
}

}  // namespace orvane
