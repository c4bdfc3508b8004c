#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/meeting_app.h"
#include "platform/bytes.h"

namespace orvane::lpl {

// Gives each of the host's media crypto sessions every meeting-key message of the meeting, in
// order, however late the session opens. Thread-safe.
class MeetingKeyMessageSender : public Contextified, public LabelingLogger {
 public:
  MeetingKeyMessageSender(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                          const MeetingParticipant& me);

  // These two throw if the Manager refuses their tasks.
  void SendMeetingKeyMessage(const ContextPtr& ctx, ByteView message);
  void SessionInitiated(const ContextPtr& ctx, uint64_t session);

  // What has been queued for the session is still delivered.
  void SessionDestructed(const ContextPtr& ctx, uint64_t session);

 private:
  void sendLocked(const ContextPtr& ctx, ByteView message, uint64_t session);

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;

  std::mutex mutex_;
  std::set<uint64_t> sessions_;
  std::vector<SecretBytes> messages_;
};

}  // namespace orvane::lpl
