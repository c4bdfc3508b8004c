/*
 * Brings a key generation into use by scheduling it in the media crypto, sending its key to the
 * sessions and then queueing tasks that tell the host. These steps share one try block, so a
 * generation that cannot be scheduled is neither sent nor reported. A held-back rotation waits in
 * a map ordered by generation and later takes the same path.
 */
#include "meeting/keying/key_rotation_reporter.h"

#include <algorithm>
#include <gsl/narrow>
#include <utility>

#include "host/manager.h"
#include "host/meeting_tasks.h"

namespace orvane::lpl {

using std::chrono::milliseconds;

KeyRotationReporter::KeyRotationReporter(
    GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
    const MeetingParticipant& me,
    std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LPL", StrCat(desc.printf_short(), ",", me.printf_short())),
      app_(app),
      desc_(desc),
      me_(me),
      meeting_crypto_(std::move(meeting_crypto)),
      mk_message_sender_(
          gctx, app, desc, me,
          [crypto = meeting_crypto_.get()](uint32_t generation) {
            // The check refuses by throwing, while the sender wants a yes or no. The raw pointer
            // stays valid because meeting_crypto_ is declared before the sender and so is
            // destroyed after it.
            try {
              crypto->GetEKS()->CheckGenerationForDecrypt(generation);
              return true;
            } catch (const std::exception&) {
              return false;
            }
          },
          [crypto = meeting_crypto_.get()](uint32_t generation) {
            return crypto->GetEKS()->IsStopped(generation);
          }) {}

void KeyRotationReporter::notifyKeyRotation(const ContextPtr& ctx, uint32_t generation,
                                            milliseconds delay) {
  try {
    // Throws on a negative delay, where a plain cast would wrap to a huge one.
    const auto delay_ms = gsl::narrow<uint64_t>(delay.count());
    meeting_crypto_->ScheduleMeetingKey(generation, delay_ms);
    latest_scheduled_ = std::max(latest_scheduled_, generation);
    sendKeyToSessions(ctx, generation, delay_ms);
    GetManager()->PushNewTask<OnKeyRotationTask>(ctx, app_, desc_, me_, generation, delay_ms);
    if (!key_ready_reported_) {
      GetManager()->PushNewTask<OnMeetingKeyReadyTask>(ctx, app_, desc_, me_);
      // Set after the push, so a push that throws is tried again at the next rotation.
      key_ready_reported_ = true;
    }
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to notify Wexa app about key rotation: ", e.what());
  }
}

void KeyRotationReporter::HoldBack(uint32_t generation, milliseconds delay) {
  pending_generations_.emplace(generation, Pending{GetClock()->MonotonicTime(), delay});
}

void KeyRotationReporter::notifyKeyGenerationFromHeartbeat(const ContextPtr& ctx,
                                                           uint32_t confirmed) {
  while (!pending_generations_.empty() && pending_generations_.begin()->first <= confirmed) {
    // Copied, since the erase below destroys the entry.
    const auto [generation, pending] = *pending_generations_.begin();
    pending_generations_.erase(pending_generations_.begin());
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(GetClock()->MonotonicTime() - pending.arrival);
    // A delay of 2000 ms after 500 ms of waiting leaves 1500; after 3500 ms it leaves 0, not a
    // negative value that would be refused.
    notifyKeyRotation(ctx, generation, std::max(pending.delay - elapsed, milliseconds(0)));
  }
}

void KeyRotationReporter::sendKeyToSessions(const ContextPtr& ctx, uint32_t generation,
                                            uint64_t delay_ms) {
  MeetingKey key = meeting_crypto_->GetMeetingKey(generation);
  const ScopedWipe wipe_key(key);
  mk_message_sender_.SendMeetingKey(ctx, generation, key, delay_ms);
}

}  // namespace orvane::lpl
