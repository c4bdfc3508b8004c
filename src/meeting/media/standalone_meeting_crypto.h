#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <unordered_map>
#include <vector>

#include "meeting/media/encrypt_key_scheduler.h"
#include "meeting/media/session_keys.h"
#include "orvane/meeting_crypto.h"
#include "platform/bytes.h"

namespace orvane::aesgcm {

// The media crypto of a meeting, and of a media process that has only the meeting's key messages.
// Such a process keys only the join whose messages it is fed: a message that no earlier message's
// join could send (see isOfAnotherJoin) makes it forget every key first.
//
// Session keys are derived with the meeting id and UUID of the last such message. A meeting's own
// instance never gets one and derives with empty ids; its peers do the same, so this cannot change.
//
// Thread-safe.
class StandaloneE2EEMeetingCrypto : public IE2EEMeetingCrypto {
 public:
  using Log = std::function<void(const char*)>;

  // `log` may be empty. Without a scheduler it makes one on the system clock.
  explicit StandaloneE2EEMeetingCrypto(Log log);
  StandaloneE2EEMeetingCrypto(Log log, std::unique_ptr<EncryptKeyScheduler> scheduler);
  // Its keys leave the process-wide cache of session keys.
  ~StandaloneE2EEMeetingCrypto() override;
  StandaloneE2EEMeetingCrypto(const StandaloneE2EEMeetingCrypto&) = delete;
  StandaloneE2EEMeetingCrypto& operator=(const StandaloneE2EEMeetingCrypto&) = delete;

  void MessageFromIMeeting(const uint8_t* message, uint32_t length) override;
  bool ExtractMeetingKeyFromMCMMessage(std::string& key, uint32_t& generation, uint64_t& delay_ms,
                                       const uint8_t* message, uint32_t length) override;
  bool Encrypt(uint8_t* out, uint32_t& out_length, const uint8_t* plaintext, uint32_t length,
               const uint8_t* sender_muid, uint32_t sender_muid_length, uint32_t derivation_tag,
               uint32_t width) override;
  bool Decrypt(uint8_t* out, uint32_t& out_length, const uint8_t* packet, uint32_t length,
               const uint8_t* sender_muid, uint32_t sender_muid_length, uint32_t derivation_tag,
               uint32_t width) override;
  uint32_t GetEncryptGeneration() override;
  uint32_t GetLatestGeneration() override;
  uint32_t GetGeneration(const uint8_t* packet, uint32_t length, uint32_t width) override;
  bool CiphertextSizeEstimate(uint32_t& size, uint32_t plaintext_length, uint32_t width) override;
  bool PlaintextSizeEstimate(uint32_t& size, const uint8_t* packet, uint32_t length,
                             uint32_t width) override;
  MeetingKey GetMeetingKey(uint32_t generation) override;
  void ScheduleMeetingKey(uint32_t generation, uint64_t delay_ms) override;

  // Stores the key without scheduling it. Throws wexabox::CryptoException unless it has 32 bytes,
  // and InternalError for generation 0 and for another key under a generation that is held.
  void RegisterMeetingKey(ByteView key, uint32_t generation);
  bool HasMeetingKey(uint32_t generation) const;
  // Until the next ScheduleMeetingKey.
  void StopEncrypting() { scheduler_->StopEncrypting(); }
  // Back to the state of a new instance, for a meeting that starts again: no key, no generation,
  // and none of their session keys kept.
  void ForgetAll();

  EncryptKeyScheduler* GetEKS() const { return scheduler_.get(); }

 private:
  using SharedKey = CachedDeriveEncryptionKey::SharedKey;
  using SessionKey = CachedDeriveEncryptionKey::SessionKey;

  // What a session key is derived from, taken under the mutex at once.
  struct KeyAndMeeting {
    SharedKey key;
    std::shared_ptr<const MeetingDesc> meeting;

    SessionKey Derive(ByteView sender_muid, uint32_t tag) const;
    void Keep(ByteView sender_muid, uint32_t tag, const SessionKey& session_key) const;
  };

  // The session key of a packet, if the cache has it; if not, what derives it, for the caller to
  // derive it once the packet may be handled, and to keep it once it should be.
  struct PacketKey {
    std::optional<SessionKey> session_key;
    std::optional<KeyAndMeeting> source;
  };

  // A session key of this instance's own packets, which the host names the sender of. It sends
  // under a few tags, so the last few are kept here, apart from the cache of everybody's, whose
  // lookup has to withstand senders that others choose.
  struct OwnKey {
    uint32_t generation;
    uint32_t tag;
    std::string sender;
    SessionKey key;
  };
  static constexpr size_t kOwnKeys = 4;

  void onRetired(uint32_t generation);
  // Whether a key message names a key that cannot come from the join whose keys are held.
  bool isOfAnotherJoin(ByteView key, uint32_t generation) const;

  // Throw InternalError (kKeyGenerationNotFound) for a generation whose key is not held.
  PacketKey packetKeyOf(uint32_t generation, ByteView sender_muid, uint32_t tag) const;
  PacketKey packetKeyLocked(uint32_t generation, ByteView sender_muid, uint32_t tag) const;
  // For a packet of our own. `meeting` is set when the key is not kept here yet: the meeting that
  // it is derived for, which ownKeyFound compares with the one then held.
  PacketKey ownKeyOf(uint32_t generation, ByteView sender_muid, uint32_t tag,
                     std::shared_ptr<const MeetingDesc>& meeting) const;
  void ownKeyFound(uint32_t generation, ByteView sender_muid, uint32_t tag, const SessionKey& key,
                   const std::shared_ptr<const MeetingDesc>& meeting);
  const SharedKey& keyLocked(uint32_t generation) const;
  void setMeeting(MeetingDesc meeting);

  // Runs `step`. If that throws, logs the exception after `failure_text` and returns false.
  template <typename Step>
  bool attempt(const char* operation, const char* failure_text, Step step,
               std::source_location where = std::source_location::current()) const;
  void log(const char* operation, const std::string& text,
           std::source_location where = std::source_location::current()) const;

  const Log log_;
  const std::unique_ptr<EncryptKeyScheduler> scheduler_;

  // Taken before the cache's lock of session keys, which is only ever tried under it.
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, SharedKey> keys_;
  uint32_t latest_generation_ = 0;
  std::shared_ptr<const MeetingDesc> meeting_ = std::make_shared<const MeetingDesc>();
  std::vector<OwnKey> own_keys_;  // Of meeting_, the newest last.
  std::set<uint32_t> retired_;    // Generations that the scheduler has retired.
};

}  // namespace orvane::aesgcm
