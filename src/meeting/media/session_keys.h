// The keys that packets are encrypted with: one for each meeting key, sender and derivation tag.

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/secret_key.h"
#include "orvane/participant.h"
#include "platform/bytes.h"

namespace orvane {

// Derives session keys and remembers them for the life of the process. Thread-safe, and never
// blocks a media thread: whoever finds the cache busy derives without it.
class CachedDeriveEncryptionKey {
 public:
  using SessionKey = wexabox::encryption::symmetric::SecretKey;

  static CachedDeriveEncryptionKey* Get();

  // Throws wexabox::CryptoException unless the meeting key has 32 bytes.
  SessionKey Do(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
                ByteView sender_muid, uint32_t derivation_tag);
  SessionKey Do(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
                const MeetingUserID& sender, uint32_t derivation_tag) {
    return Do(meeting_key, meeting_id, meeting_uuid, ByteView(sender.id), derivation_tag);
  }

  // Takes what ObfuscateMeetingKey has made in this process; anything else throws
  // wexabox::CryptoException.
  SessionKey DoObfuscated(ByteView obfuscated_key, std::string_view meeting_id,
                          std::string_view meeting_uuid, const MeetingUserID& sender,
                          uint32_t derivation_tag);

 private:
  // The cache owns its copy of the inputs, and is searched with views of the caller's.
  template <typename Key, typename Text>
  struct Inputs {
    Key meeting_key;
    Text meeting_id;
    Text meeting_uuid;
    Text sender_muid;
    uint32_t derivation_tag;

    operator Inputs<ByteView, std::string_view>() const requires(!std::same_as<Key, ByteView>) {
      return {meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag};
    }
  };
  using OwnedInputs = Inputs<Secret32, std::string>;
  using InputViews = Inputs<ByteView, std::string_view>;

  struct HashInputs {
    using is_transparent = void;
    size_t operator()(const InputViews& inputs) const;
  };
  struct SameInputs {
    using is_transparent = void;
    bool operator()(const InputViews& a, const InputViews& b) const;
  };

  CachedDeriveEncryptionKey() = default;

  static Hash32 sessionKeyWoof(const InputViews& inputs);
  static SessionKey deriveEncryptionKey(const InputViews& inputs);

  std::mutex busy_;  // Only ever tried.
  std::unordered_map<OwnedInputs, SessionKey, HashInputs, SameInputs> session_keys_;
};

// Throws wexabox::CryptoException unless it has 32 bytes. The derivation would take any length,
// even none, and give a key that everybody knows.
void CheckMeetingKeySize(ByteView meeting_key);

// A random key that never leaves this process.
wexabox::encryption::symmetric::SecretKey GetMeetingKeyObfuscator();

// The form in which the host holds a meeting key, so that a copy that strays out of the process, in
// a log for instance, is useless.
Bytes ObfuscateMeetingKey(ByteView meeting_key);

}  // namespace orvane
