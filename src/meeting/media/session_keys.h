// The keys that packets are encrypted with: one for each meeting key, sender and derivation tag.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/secret_key.h"
#include "orvane/participant.h"
#include "platform/bytes.h"

namespace orvane {

// Derives session keys and remembers them. Thread-safe, and never blocks a media thread on a
// packet: whoever finds the cache busy derives without it.
//
// A packet names its sender, and anybody can send one, so a key is remembered only once a packet
// has opened under it, or for a sender whom the host names itself. The owner of a meeting key
// forgets it when the key has gone out of use, and the whole cache has a limit besides.
class CachedDeriveEncryptionKey {
 public:
  using SessionKey = wexabox::encryption::symmetric::SecretKey;

  // A real meeting has a few keys for each participant; more are dropped all at once.
  static constexpr size_t kMaxKeys = 1 << 14;
  // Nothing bounds a sender's id but the packet, and whoever holds a meeting key names it: the ids
  // that the kept keys are filed under are bounded too, at 128 bytes for each of the kMaxKeys on
  // average. More are dropped all at once as well; a key whose ids alone take more is derived for
  // each packet and never kept.
  static constexpr size_t kMaxKeptIdBytes = kMaxKeys * 128;

  static CachedDeriveEncryptionKey* Get();

  // A meeting key with the hash that the cache files its session keys under, taken once for the
  // many packets under it. Wiped on destruction.
  class HashedKey {
   public:
    // Throws wexabox::CryptoException unless the key has 32 bytes.
    explicit HashedKey(ByteView meeting_key);

    const Secret32& bytes() const { return bytes_; }
    size_t hash() const { return hash_; }

   private:
    friend class CachedDeriveEncryptionKey;

    Secret32 bytes_;
    size_t hash_;
    // Set by Forget, under the cache's lock: a session key derived from this object before then,
    // on a thread that only hands it in now, is not kept.
    mutable bool forgotten_ = false;
  };
  // The cache keeps the object with the session keys that it derives, and knows it again by its
  // address: only another object with the same key has its bytes compared.
  using SharedKey = std::shared_ptr<const HashedKey>;

  // Throws wexabox::CryptoException unless the meeting key has 32 bytes. The key is remembered.
  SessionKey Do(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
                ByteView sender_muid, uint32_t derivation_tag);
  SessionKey Do(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
                const MeetingUserID& sender, uint32_t derivation_tag) {
    return Do(meeting_key, meeting_id, meeting_uuid, ByteView(sender.id), derivation_tag);
  }

  // For a packet that has yet to open. `known` is false for a key that is derived now; the
  // caller hands it to Keep if the packet opens.
  struct Found {
    SessionKey key;
    bool known;
  };
  Found Peek(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
             ByteView sender_muid, uint32_t derivation_tag);
  void Keep(ByteView meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
            ByteView sender_muid, uint32_t derivation_tag, const SessionKey& key);

  // The same for the holder of a meeting key, who hashes it once for all its packets. Find derives
  // nothing: it returns nothing if the key is not kept or the cache is busy.
  std::optional<SessionKey> Find(const HashedKey& meeting_key, std::string_view meeting_id,
                                 std::string_view meeting_uuid, ByteView sender_muid,
                                 uint32_t derivation_tag);
  SessionKey Derive(const HashedKey& meeting_key, std::string_view meeting_id,
                    std::string_view meeting_uuid, ByteView sender_muid, uint32_t derivation_tag);
  void Keep(const SharedKey& meeting_key, std::string_view meeting_id,
            std::string_view meeting_uuid, ByteView sender_muid, uint32_t derivation_tag,
            const SessionKey& key);

  // Drops every key derived from this meeting key. Waits for the cache, briefly.
  void Forget(ByteView meeting_key);
  // The same, and keeps none derived from this object from now on, whichever thread hands it in.
  void Forget(const HashedKey& meeting_key);

  size_t Size();

  // Takes what ObfuscateMeetingKey has made in this process; anything else throws
  // wexabox::CryptoException.
  SessionKey DoObfuscated(ByteView obfuscated_key, std::string_view meeting_id,
                          std::string_view meeting_uuid, const MeetingUserID& sender,
                          uint32_t derivation_tag);

 private:
  // The cache owns its inputs, sharing a meeting key's object with its holder, and is searched with
  // views of the caller's.
  template <typename Key, typename Text>
  struct Inputs {
    Key meeting_key;
    Text meeting_id;
    Text meeting_uuid;
    Text sender_muid;
    uint32_t derivation_tag;

    operator Inputs<const HashedKey*, std::string_view>() const
        requires(std::same_as<Key, SharedKey>) {
      return {meeting_key.get(), meeting_id, meeting_uuid, sender_muid, derivation_tag};
    }
  };
  using OwnedInputs = Inputs<SharedKey, std::string>;
  using InputViews = Inputs<const HashedKey*, std::string_view>;

  struct HashInputs {
    using is_transparent = void;
    size_t operator()(const InputViews& inputs) const;
  };
  struct SameInputs {
    using is_transparent = void;
    bool operator()(const InputViews& a, const InputViews& b) const;
  };

  CachedDeriveEncryptionKey() = default;

  static InputViews viewsOf(const HashedKey& meeting_key, std::string_view meeting_id,
                            std::string_view meeting_uuid, ByteView sender_muid,
                            uint32_t derivation_tag);
  void keepLocked(const InputViews& inputs, SharedKey owned_key, const SessionKey& key);
  void forgetLocked(ByteView meeting_key);

  static Hash32 sessionKeyWoof(const InputViews& inputs);
  static SessionKey deriveEncryptionKey(const InputViews& inputs);

  std::mutex busy_;  // Only ever tried on a packet's way.
  std::unordered_map<OwnedInputs, SessionKey, HashInputs, SameInputs> session_keys_;
  size_t kept_id_bytes_ = 0;  // Of the three ids of every key kept.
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
