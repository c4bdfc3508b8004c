#include "meeting/keying/seed_message_packager.h"

#include <algorithm>

#include "core/proto_util.h"
#include "crypto/crypto_exception.h"
#include "crypto/labels.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "keys/device_key.h"
#include "keys/domain_hashes.h"
#include "keys/secret_key_seed.h"
#include "meeting/keying/log_failure.h"
#include "proto/client/meeting_seed.pb.h"

namespace orvane {
namespace {

namespace pqc = wexabox::pqc;

constexpr char kUnpackage[] = "UnpackageMeetingSeedMessage";

// Each side goes by the other's key pack, here and in whether a box is wrapped in a message.
SecretKey::Algorithm BoxAlgorithmFor(const VerifiedKeyPack& peer) {
  const bool mlkem = peer.pqc_key && peer.pqc_key->mode() == pqc::Mode::MLKEM;
  return mlkem ? SecretKey::Algorithm::kAesGcm : SecretKey::Algorithm::kXChaCha20Poly1305;
}

Bytes Wrap(Bytes box, const std::optional<pqc::Ciphertext>& kem_ciphertext,
           const VerifiedKeyPack& recipient) {
  if (!recipient.pqc_key) return box;
  client::MeetingSeedMessagePayload payload;
  if (kem_ciphertext) payload.set_kem_ciphertext(kem_ciphertext->to_string());
  payload.set_ciphertext(ToString(box));
  return protoSerializeToBytes(payload);
}

// Tells which of a pair's first messages is the newer (see UnpackageMeetingSeedMessage).
uint32_t GenerationOf(ByteView plaintext) {
  auto seed = ParseProtoOrThrow<client::MeetingSeed>(plaintext);
  const ScopedWipe wipe(*seed.mutable_seed());
  return seed.generation();
}

client::MeetingSeedMessagePayload Unwrap(ByteView payload, const VerifiedKeyPack& sender) {
  if (sender.pqc_key) return ParseProtoOrThrow<client::MeetingSeedMessagePayload>(payload);
  client::MeetingSeedMessagePayload bare;
  bare.set_ciphertext(ToString(payload));
  return bare;
}

}  // namespace

MeetingSeedMessagePackager::MeetingSeedMessagePackager(IWexaMeetingApp* app, Manager* manager,
                                                       ILogger* logger, const MeetingDesc& desc,
                                                       const MeetingParticipant& me,
                                                       const Curve25519KeyPair& key_pair,
                                                       const pqc::KeyPair& pqc_key_pair)
    : LabelingLogger(logger, "MeetingSeedMessagePackager",
                     StrCat(desc.printf_short(), ",", me.printf_short())),
      app_(app),
      manager_(manager),
      desc_(desc),
      me_(me),
      key_pair_(key_pair),
      pqc_key_pair_(pqc_key_pair) {}

Bytes MeetingSeedMessagePackager::PackageAndSendMeetingSeedMessage(
    const ContextPtr& ctx, const client::MeetingSeed& seed, const Hash32& meta_hash,
    const VerifiedKeyPack& recipient_pkp, const MeetingParticipant& recipient) {
  const std::lock_guard lock(mutex_);
  SenderAndRecipient pair(key_pair_.PublicKey(), recipient_pkp.encryption_key);
  const auto cached = keys_.find(pair);
  if (cached != keys_.end()) ++cache_hits_;
  const auto [key, kem_ciphertext] = cached != keys_.end()
                                         ? SendingKey{cached->second, std::nullopt}
                                         : deriveSendingKey(ctx, recipient_pkp);

  Bytes plaintext = protoSerializeToBytes(seed);
  const ScopedWipe wipe(plaintext);
  Bytes payload = Wrap(key.Encrypt(labels::kSigEncryptionKeyMeetingSeed, meta_hash, plaintext,
                                   BoxAlgorithmFor(recipient_pkp)),
                       kem_ciphertext, recipient_pkp);

  manager_->PushNewTask<PostToUserTask>(
      ctx, app_, desc_, me_, BulletinBoardItem({}, kMeetingSeedItemType, payload), recipient);
  // A key that was found is already the one kept.
  if (cached == keys_.end()) keys_.emplace(std::move(pair), key);
  return payload;
}

SecretBytes MeetingSeedMessagePackager::UnpackageMeetingSeedMessage(
    const ContextPtr& ctx, ByteView payload, const Hash32& meta_hash,
    const VerifiedKeyPack& sender_pkp) {
  const std::lock_guard lock(mutex_);
  const client::MeetingSeedMessagePayload message = Unwrap(payload, sender_pkp);
  const SenderAndRecipient pair(sender_pkp.encryption_key, key_pair_.PublicKey());
  const auto kept = received_.find(pair);
  const std::string& kem_ciphertext = message.kem_ciphertext();
  const bool seen = kept != received_.end() &&
                    std::ranges::any_of(kept->second, [&](const ReceivedKey& received) {
                      return received.kem_ciphertext == kem_ciphertext;
                    });
  if (kept != received_.end() && (kem_ciphertext.empty() || seen)) {
    Bytes plaintext = openUnderKeptKeyLocked(ctx, kept->second, message, meta_hash, sender_pkp);
    const ScopedWipe wipe(plaintext);
    return SecretBytes(plaintext);
  }

  const SecretKey key = deriveReceivingKey(ctx, sender_pkp, kem_ciphertext);
  Bytes plaintext = LoggingFailure(*this, ctx, kUnpackage, "failed to decrypt meeting seed: ", [&] {
    return key.Decrypt(labels::kSigEncryptionKeyMeetingSeed, meta_hash, message.ciphertext(),
                       BoxAlgorithmFor(sender_pkp));
  });
  const ScopedWipe wipe(plaintext);

  // Only now, or anybody could displace the key with a KEM ciphertext of their own. The sender
  // boxes under the pair's newest key, and so the order that counts is the one that it made the
  // first messages in, which the board can change by holding some back. The generation inside
  // tells it: a leader's generations never go down, and one that is asked again answers with a
  // new one. The board can hand a message over again, but not seal another. So a message handed
  // late goes behind the newer keys, and once those fill the places its key is not kept.
  const uint32_t generation = GenerationOf(plaintext);
  ReceivedKeys& keys = received_[pair];
  const auto older = std::ranges::find_if(
      keys, [&](const ReceivedKey& received) { return received.generation <= generation; });
  keys.insert(older, ReceivedKey{key, kem_ciphertext, generation});
  if (keys.size() > kReceivedKeysKept) keys.pop_back();
  return SecretBytes(plaintext);
}

Bytes MeetingSeedMessagePackager::openUnderKeptKeyLocked(
    const ContextPtr& ctx, const ReceivedKeys& kept,
    const client::MeetingSeedMessagePayload& message, const Hash32& meta_hash,
    const VerifiedKeyPack& sender) {
  const auto open = [&](const ReceivedKey& received) {
    return received.key.Decrypt(labels::kSigEncryptionKeyMeetingSeed, meta_hash,
                                message.ciphertext(), BoxAlgorithmFor(sender));
  };
  // A message handed again opens under the key that its ciphertext brought.
  const std::string& kem_ciphertext = message.kem_ciphertext();
  if (!kem_ciphertext.empty()) {
    const auto same = std::ranges::find(kept, kem_ciphertext, &ReceivedKey::kem_ciphertext);
    ++cache_hits_;
    return LoggingFailure(*this, ctx, kUnpackage,
                          "failed to decrypt meeting seed: ", [&] { return open(*same); });
  }
  for (auto received = kept.begin(); received + 1 != kept.end(); ++received) {
    try {
      Bytes plaintext = open(*received);
      ++cache_hits_;
      return plaintext;
    } catch (const wexabox::CryptoException&) {  // NOLINT(bugprone-empty-catch): see below
      // Under an earlier key of the pair, or under none: the next is tried.
    }
  }
  Bytes plaintext = LoggingFailure(*this, ctx, kUnpackage, "failed to decrypt meeting seed: ", [&] {
    return open(kept.back());
  });
  ++cache_hits_;
  return plaintext;
}

uint64_t MeetingSeedMessagePackager::CacheHits() const {
  const std::lock_guard lock(mutex_);
  return cache_hits_;
}

void MeetingSeedMessagePackager::ForgetRecipient(const VerifiedKeyPack& recipient_pkp) {
  const std::lock_guard lock(mutex_);
  keys_.erase(SenderAndRecipient(key_pair_.PublicKey(), recipient_pkp.encryption_key));
}

void MeetingSeedMessagePackager::Clear() {
  const std::lock_guard lock(mutex_);
  keys_.clear();
  received_.clear();
}

MeetingSeedMessagePackager::SendingKey MeetingSeedMessagePackager::deriveSendingKey(
    const ContextPtr& ctx, const VerifiedKeyPack& recipient) const {
  const auto agreed = key_pair_.DiffieHellmanExchange(recipient.encryption_key).Seed();
  if (!recipient.pqc_key) {
    return {SecretKey::DeriveFrom(agreed, labels::kKdfKeyMeetingSeed, kZeroContext), std::nullopt};
  }
  const pqc::CombinedEncapsulation combined = pqc::encapsulate_and_combine_with_ecdh_secret(
      agreed, *recipient.pqc_key, combinationContext(ctx, /*sending=*/true, recipient),
      labels::kKdfCombinePQCAndDHMeetings);
  return {SecretKey::DeriveFrom(combined.key, labels::kKdfKeyMeetingSeedPQC, kZeroContext),
          combined.ciphertext};
}

SecretKey MeetingSeedMessagePackager::deriveReceivingKey(const ContextPtr& ctx,
                                                         const VerifiedKeyPack& sender,
                                                         ByteView kem_ciphertext) const {
  const auto agreed = key_pair_.DiffieHellmanExchange(sender.encryption_key).Seed();
  if (!sender.pqc_key) {
    return SecretKey::DeriveFrom(agreed, labels::kKdfKeyMeetingSeed, kZeroContext);
  }
  return LoggingFailure(*this, ctx, kUnpackage, "failed to derive key with PQC: ", [&] {
    const auto combined = pqc::decapsulate_and_combine_with_ecdh_secret(
        agreed, pqc::Ciphertext::from_string(kem_ciphertext), pqc_key_pair_.private_key,
        combinationContext(ctx, /*sending=*/false, sender), labels::kKdfCombinePQCAndDHMeetings,
        sender.pqc_key->mode());
    return SecretKey::DeriveFrom(combined, labels::kKdfKeyMeetingSeedPQC, kZeroContext);
  });
}

Hash32 MeetingSeedMessagePackager::combinationContext(const ContextPtr& ctx, bool sending,
                                                      const VerifiedKeyPack& peer) const {
  // NOLINTBEGIN(bugprone-unchecked-optional-access): asked only about a peer with a PQ key
  return pqcCombineADHash(sending, ctx->GetDeviceKey().PublicSigningKey(), key_pair_.PublicKey(),
                          pqc_key_pair_.public_key, peer.signing_key.PublicKey(),
                          peer.encryption_key, *peer.pqc_key);
  // NOLINTEND(bugprone-unchecked-optional-access)
}

}  // namespace orvane
