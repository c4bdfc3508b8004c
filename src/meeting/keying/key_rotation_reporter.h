#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/keying/meeting_key_message_sender.h"
#include "meeting/media/standalone_meeting_crypto.h"
#include "orvane/meeting_app.h"

namespace orvane::lpl {

// Puts a new generation to use: in the meeting's media crypto, in the host's crypto sessions and in
// the host itself. The leader does so at once. A follower holds the rotation back until a verified
// heartbeat names the generation, so that it never encrypts for an audience that it has not been
// told of.
//
// The caller serialises the calls, except those to mk_message_sender().
class KeyRotationReporter : public Contextified, public LabelingLogger {
 public:
  // A generation's key must be registered with `meeting_crypto` before it is reported.
  KeyRotationReporter(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                      const MeetingParticipant& me,
                      std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto);

  // Reports now. A failure is logged and not thrown.
  void notifyKeyRotation(const ContextPtr& ctx, uint32_t generation,
                         std::chrono::milliseconds delay);

  // The delay starts to run now.
  void HoldBack(uint32_t generation, std::chrono::milliseconds delay);
  // Reports what has been held back up to `confirmed`, lowest first, with the rest of its delay.
  void notifyKeyGenerationFromHeartbeat(const ContextPtr& ctx, uint32_t confirmed);
  // Forgets what has been held back.
  void DropPending() { pending_generations_.clear(); }
  // The newest generation that the media crypto has been told to encrypt with; 0 before the
  // first. What is held back does not count: nothing encrypts under it yet.
  uint32_t LatestScheduled() const { return latest_scheduled_; }
  // The media crypto encrypts under nothing until the next report.
  void StopEncrypting() { meeting_crypto_->StopEncrypting(); }

  MeetingKeyMessageSender& mk_message_sender() { return mk_message_sender_; }

 private:
  struct Pending {
    MonoTime arrival;
    std::chrono::milliseconds delay;
  };

  void sendKeyToSessions(const ContextPtr& ctx, uint32_t generation, uint64_t delay_ms);

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto_;
  MeetingKeyMessageSender mk_message_sender_;
  std::multimap<uint32_t, Pending> pending_generations_;
  bool key_ready_reported_ = false;
  uint32_t latest_scheduled_ = 0;
};

}  // namespace orvane::lpl
