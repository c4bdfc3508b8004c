#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "crypto/pqc.h"
#include "keys/curve25519_key_pair.h"
#include "keys/secret_key.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/keying/key_pack.h"
#include "orvane/meeting_app.h"
#include "proto/client/meeting_seed.pb.h"

namespace orvane {

class Manager;

// The type of the board item that takes a seed to one participant.
inline constexpr char kMeetingSeedItemType[] = "mk";

// Boxes meeting seeds from one participant to another, and opens them.
//
// Nothing is signed: the sender is known by the X25519 key of their verified key pack, and the meta
// hash (meetingSeedMetaHash) ties the box to the meeting and to both ends. With a peer who has a
// KEM key, the box key also depends on an encapsulation. Both ends keep that key, and only the
// first message of a pair carries the KEM ciphertext, so the later ones do not open without it.
// A recipient whose first message was lost asks again, and the sender then forgets the pair's key
// (ForgetRecipient), so that the next message carries a ciphertext of its own. A pair may so have
// had several first messages, which the board can hand over again, late or in another order: a
// recipient keeps the keys of the newest few that it opened, by the generation of the seed that
// each carried, and one handed again or late displaces none of those.
//
// Thread-safe. An operation that throws has changed nothing. Contexts must carry the device key.
class MeetingSeedMessagePackager : public LabelingLogger {
 public:
  MeetingSeedMessagePackager(IWexaMeetingApp* app, Manager* manager, ILogger* logger,
                             const MeetingDesc& desc, const MeetingParticipant& me,
                             const Curve25519KeyPair& key_pair,
                             const wexabox::pqc::KeyPair& pqc_key_pair);

  // Queues the post and returns its payload.
  Bytes PackageAndSendMeetingSeedMessage(const ContextPtr& ctx, const client::MeetingSeed& seed,
                                         const Hash32& meta_hash,
                                         const VerifiedKeyPack& recipient_pkp,
                                         const MeetingParticipant& recipient);

  // The serialised client.MeetingSeed.
  SecretBytes UnpackageMeetingSeedMessage(const ContextPtr& ctx, ByteView payload,
                                          const Hash32& meta_hash,
                                          const VerifiedKeyPack& sender_pkp);

  uint64_t CacheHits() const;
  // Forgets the box key that we send to that recipient under, if any: our next message to it
  // carries a new KEM ciphertext, and the recipient replaces its key with the one that it derives.
  void ForgetRecipient(const VerifiedKeyPack& recipient_pkp);
  // Forgets the box keys, sent and received.
  void Clear();

  // How many of a sender's first messages, the newest, a recipient keeps the keys of.
  static constexpr size_t kReceivedKeysKept = 4;

  bool is_pqc_enabled() const { return true; }

 private:
  using EncryptionKey = wexabox::encryption::asymmetric::PublicKey;
  using SenderAndRecipient = std::pair<EncryptionKey, EncryptionKey>;
  struct PairBuckets {
    size_t operator()(const SenderAndRecipient& pair) const {
      std::array<uint8_t, 2 * EncryptionKey::kSize> both{};
      std::ranges::copy(pair.first.bytes(), both.begin());
      std::ranges::copy(pair.second.bytes(), both.begin() + EncryptionKey::kSize);
      return BucketHash(both);
    }
  };

  struct SendingKey {
    SecretKey key;
    std::optional<wexabox::pqc::Ciphertext> kem_ciphertext;
  };
  // A key that a first message of the sender's brought, that message's KEM ciphertext (none from
  // a sender without a KEM key), and the generation of the seed inside.
  struct ReceivedKey {
    SecretKey key;
    std::string kem_ciphertext;
    uint32_t generation;
  };
  // The newest first: by generation, and of two alike the one opened later.
  using ReceivedKeys = std::vector<ReceivedKey>;

  // Opens `message` under the keys kept for its sender, the newest first. Throws if none does.
  Bytes openUnderKeptKeyLocked(const ContextPtr& ctx, const ReceivedKeys& kept,
                               const client::MeetingSeedMessagePayload& message,
                               const Hash32& meta_hash, const VerifiedKeyPack& sender);
  SendingKey deriveSendingKey(const ContextPtr& ctx, const VerifiedKeyPack& recipient) const;
  SecretKey deriveReceivingKey(const ContextPtr& ctx, const VerifiedKeyPack& sender,
                               ByteView kem_ciphertext) const;
  Hash32 combinationContext(const ContextPtr& ctx, bool sending, const VerifiedKeyPack& peer) const;

  IWexaMeetingApp* const app_;
  Manager* const manager_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const Curve25519KeyPair key_pair_;
  const wexabox::pqc::KeyPair pqc_key_pair_;

  // Also held while a post is queued, which keeps the first message of a pair first.
  mutable std::mutex mutex_;
  // Hashed, as a rekey looks up the key of every participant.
  std::unordered_map<SenderAndRecipient, SecretKey, PairBuckets> keys_;
  // Of the senders that we have opened a message of.
  std::unordered_map<SenderAndRecipient, ReceivedKeys, PairBuckets> received_;
  uint64_t cache_hits_ = 0;
};

}  // namespace orvane
