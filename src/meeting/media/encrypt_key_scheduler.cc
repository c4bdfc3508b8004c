#include "meeting/media/encrypt_key_scheduler.h"

#include <algorithm>
#include <string>

#include "core/exceptions.h"
#include "core/hex.h"

namespace orvane {
namespace {

std::string Hex(uint32_t generation) { return hexEncode(ToBigEndian(generation)); }

}  // namespace

void EncryptKeyScheduler::Schedule(uint32_t generation, std::chrono::nanoseconds delay) {
  const std::lock_guard lock(mutex_);
  std::optional<Pending>& pending = pending_encrypting_gen_;
  if (generation < in_use_gen_ || (pending && generation < pending->generation)) {
    OV_THROW_INTERNAL(kGeneric, kOlderGenerationScheduled,
                      "attempting to schedule a older generation. gen=", Hex(generation),
                      "; in_use_gen_=", Hex(in_use_gen_), "; pending_encrypting_gen_=",
                      pending ? Hex(pending->generation) : "<nullptr>");
  }

  if (delay == delay.zero()) {
    replaceInUserGenLocked(generation);
    return;
  }
  checkAndSwitchLocked();
  pending = {generation,
             clock_->UTCnow() + std::min<std::chrono::nanoseconds>(delay, kLongestDelay)};
}

uint32_t EncryptKeyScheduler::GetGenerationForEncrypt() {
  const std::lock_guard lock(mutex_);
  checkAndSwitchLocked();
  return in_use_gen_;
}

std::vector<uint32_t> EncryptKeyScheduler::GetGenerationsForPPKEncrypt() {
  const std::lock_guard lock(mutex_);
  checkAndSwitchLocked();
  if (!pending_encrypting_gen_) return {in_use_gen_};
  return {in_use_gen_, pending_encrypting_gen_->generation};
}

void EncryptKeyScheduler::CheckGenerationForDecrypt(uint32_t generation) {
  const std::lock_guard lock(mutex_);
  checkAndSwitchLocked();
  // Another sender may have switched before us.
  const uint32_t newest =
      pending_encrypting_gen_ ? pending_encrypting_gen_->generation : in_use_gen_;
  if ((in_use_gen_ <= generation && generation <= newest) || retired_until_.contains(generation)) {
    return;
  }
  OV_THROW_INTERNAL(kTransient, kMeetingKeyTooOld, "meeting key gen=0x", Hex(generation),
                    " is too old to be used for decryption: in_use_gen: 0x", Hex(in_use_gen_));
}

void EncryptKeyScheduler::StopEncrypting() {
  const std::lock_guard lock(mutex_);
  checkAndSwitchLocked();
  if (in_use_gen_ != 0 || pending_encrypting_gen_) replaceInUserGenLocked(0);
}

void EncryptKeyScheduler::SetClock(IClock* clock) {
  const std::lock_guard lock(mutex_);
  clock_ = clock;
}

void EncryptKeyScheduler::checkAndSwitchLocked() {
  const UtcTime now = clock_->UTCnow();
  if (pending_encrypting_gen_ && pending_encrypting_gen_->switch_time <= now) {
    replaceInUserGenLocked(pending_encrypting_gen_->generation);
  }
  while (!retired_until_.empty() && retired_until_.begin()->second < now) {
    retired_until_.erase(retired_until_.begin());
  }
}

void EncryptKeyScheduler::replaceInUserGenLocked(uint32_t generation) {
  retired_until_[in_use_gen_] = clock_->UTCnow() + kRetention;
  in_use_gen_ = generation;
  pending_encrypting_gen_.reset();
}

}  // namespace orvane
