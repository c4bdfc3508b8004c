#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/meeting_app.h"
#include "platform/bytes.h"

namespace orvane::lpl {

// Gives each of the host's media crypto sessions the meeting keys, however late the session opens.
// An open session is sent every key as it is put to use. One that opens late is sent only the keys
// that still decrypt, oldest first, each with what is left of its delay, so that it encrypts at
// once under the key that the meeting encrypts with and still reads what peers may send under the
// one before. None that the meeting has stopped encrypting with goes to it: a key message tells a
// session to encrypt with its key, and a stopped one may be a leaver's, so such a session
// encrypts under nothing until the meeting names a later generation. Thread-safe.
class MeetingKeyMessageSender : public Contextified, public LabelingLogger {
 public:
  // Whether the meeting still decrypts a generation. Called under the sender's lock.
  using StillDecrypts = std::function<bool(uint32_t generation)>;
  // Whether the meeting has stopped encrypting with a generation for good. Called likewise.
  using Stopped = std::function<bool(uint32_t generation)>;

  MeetingKeyMessageSender(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                          const MeetingParticipant& me, StillDecrypts still_decrypts,
                          Stopped stopped);

  // These two throw if the Manager refuses their tasks. A key sent again under its generation
  // replaces the one kept.
  void SendMeetingKey(const ContextPtr& ctx, uint32_t generation, ByteView key, uint64_t delay_ms);
  void SessionInitiated(const ContextPtr& ctx, uint64_t session);

  // What has been queued for the session is still delivered.
  void SessionDestructed(const ContextPtr& ctx, uint64_t session);

 private:
  struct Kept {
    SecretBytes key;
    uint64_t delay_ms;
    MonoTime sent;
  };

  void forgetRetiredLocked();
  void sendLocked(const ContextPtr& ctx, uint32_t generation, ByteView key, uint64_t delay_ms,
                  uint64_t session);

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const StillDecrypts still_decrypts_;
  const Stopped stopped_;

  std::mutex mutex_;
  std::set<uint64_t> sessions_;
  std::map<uint32_t, Kept> keys_;  // Only those that still decrypt.
};

}  // namespace orvane::lpl
