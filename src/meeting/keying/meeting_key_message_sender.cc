/*
 * Turns meeting keys into crypto messages and queues one task per session and key. A key goes at
 * once to the sessions that are open and is then kept with its delay and send time, from which a
 * session that opens later is served. One mutex covers both paths, so a key and a session that
 * arrive together still meet exactly once.
 */
#include "meeting/keying/meeting_key_message_sender.h"

#include <algorithm>
#include <utility>

#include "core/proto_util.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "proto/client_dynamic/meeting_crypto.pb.h"

namespace orvane::lpl {

MeetingKeyMessageSender::MeetingKeyMessageSender(GlobalContext* gctx, IWexaMeetingApp* app,
                                                 const MeetingDesc& desc,
                                                 const MeetingParticipant& me,
                                                 StillDecrypts still_decrypts, Stopped stopped)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "lpl::MeetingKeyMessageSender"),
      app_(app),
      desc_(desc),
      me_(me),
      still_decrypts_(std::move(still_decrypts)),
      stopped_(std::move(stopped)) {}

void MeetingKeyMessageSender::SendMeetingKey(const ContextPtr& ctx, uint32_t generation,
                                             ByteView key, uint64_t delay_ms) {
  const std::lock_guard lock(mutex_);
  for (const uint64_t session : sessions_) sendLocked(ctx, generation, key, delay_ms, session);
  // Kept after the sends, so a refused task leaves the key out of keys_. Sending a generation
  // again also restarts the time its delay is counted from.
  keys_.insert_or_assign(generation, Kept{SecretBytes(key), delay_ms, GetClock()->MonotonicTime()});
  forgetRetiredLocked();
}

void MeetingKeyMessageSender::SessionInitiated(const ContextPtr& ctx, uint64_t session) {
  const std::lock_guard lock(mutex_);
  forgetRetiredLocked();
  const MonoTime now = GetClock()->MonotonicTime();
  // The map is ordered by generation, so the newest key is queued last.
  for (const auto& [generation, kept] : keys_) {
    if (stopped_(generation)) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - kept.sent);
    const uint64_t elapsed_ms = std::max<int64_t>(elapsed.count(), 0);
    // A delay of 5000 ms sent 2000 ms ago leaves 3000. After 7000 ms the min gives 5000 - 5000 =
    // 0, where a plain unsigned subtraction would wrap.
    sendLocked(ctx, generation, kept.key, kept.delay_ms - std::min(kept.delay_ms, elapsed_ms),
               session);
  }
  // Added last, so a session whose sends threw is not counted as open.
  sessions_.insert(session);
}

void MeetingKeyMessageSender::SessionDestructed(const ContextPtr&, uint64_t session) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(session);
}

// The predicate runs under mutex_, which is not recursive, so it must not call back into the
// sender.
void MeetingKeyMessageSender::forgetRetiredLocked() {
  std::erase_if(keys_, [this](const auto& entry) { return !still_decrypts_(entry.first); });
}

void MeetingKeyMessageSender::sendLocked(const ContextPtr& ctx, uint32_t generation, ByteView key,
                                         uint64_t delay_ms, uint64_t session) {
  client_dynamic::MeetingCryptoMessage message;
  client_dynamic::MeetingCryptoMessageE2EEMeetingKey& fields = *message.mutable_e2ee_mk();
  fields.set_meeting_key(key.data(), key.size());
  // Declared after `message`, so it is destroyed first and wipes the field while that still
  // exists.
  const ScopedWipe wipe_field(*fields.mutable_meeting_key());
  fields.set_generation(generation);
  fields.set_delay_ms(delay_ms);
  fields.set_meeting_id(desc_.meeting_id);
  fields.set_meeting_uuid(desc_.meeting_uuid);

  Bytes serialized = protoSerializeToBytes(message);
  const ScopedWipe wipe_serialized(serialized);
  GetManager()->PushNewTask<SendMCMCryptoSessionMessageTask>(ctx, app_, desc_, me_,
                                                             ToString(serialized), session);
}

}  // namespace orvane::lpl
