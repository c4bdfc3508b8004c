#include "meeting/keying/meeting_key_message_sender.h"

#include "host/manager.h"
#include "host/meeting_tasks.h"

namespace orvane::lpl {

MeetingKeyMessageSender::MeetingKeyMessageSender(GlobalContext* gctx, IWexaMeetingApp* app,
                                                 const MeetingDesc& desc,
                                                 const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "lpl::MeetingKeyMessageSender"),
      app_(app),
      desc_(desc),
      me_(me) {}

void MeetingKeyMessageSender::SendMeetingKeyMessage(const ContextPtr& ctx, ByteView message) {
  const std::lock_guard lock(mutex_);
  for (const uint64_t session : sessions_) sendLocked(ctx, message, session);
  messages_.emplace_back(message);
}

void MeetingKeyMessageSender::SessionInitiated(const ContextPtr& ctx, uint64_t session) {
  const std::lock_guard lock(mutex_);
  for (const SecretBytes& message : messages_) sendLocked(ctx, message, session);
  sessions_.insert(session);
}

void MeetingKeyMessageSender::SessionDestructed(const ContextPtr&, uint64_t session) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

void MeetingKeyMessageSender::sendLocked(const ContextPtr& ctx, ByteView message,
                                         uint64_t session) {
  GetManager()->PushNewTask<SendMCMCryptoSessionMessageTask>(ctx, app_, desc_, me_,
                                                             ToString(message), session);
}

}  // namespace orvane::lpl
