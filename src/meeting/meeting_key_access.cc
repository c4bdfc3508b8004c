// The keys that a meeting hands to the host's media side, and the packets that it makes for it.

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "meeting/joined_meeting.h"
#include "meeting/media/session_keys.h"
#include "meeting/meeting.h"
#include "platform/orvane_ctx.h"
#include "proto/client_dynamic/meeting_crypto.pb.h"

namespace orvane {
namespace {

// Packets with this tag may be read under any generation that is still held, however old.
constexpr uint32_t kLongLivedDerivationTag = 2;

// Chooses between the pairwise key for `peer` and the key shared by the meeting, both for the
// given generation. The result is not in the form that ForHost makes.
Secret32 RawKey(const ContextPtr& ctx, const JoinedMeeting& meeting, uint32_t generation,
                const Meeting::Peer& peer) {
  return peer ? meeting.getPairwiseMeetingKey(ctx, *peer, generation)
              : meeting.getMeetingKey(generation);
}

// On a virtual desktop the media is handled by another process, which could not undo the
// obfuscation.
MeetingKey ForHost(const Secret32& key) {
  return wContext::OrvaneCtx::Get().is_vdi() ? ToBytes(key) : ObfuscateMeetingKey(key);
}

}  // namespace

void Meeting::InitiateMCMCryptoSession(const ContextPtr& ctx, uint64_t session) {
  joinedOrLeft()->lpl_runner().InitiateMCMCryptoSession(ctx, session);
}

void Meeting::EndMCMCryptoSession(const ContextPtr& ctx, uint64_t session) {
  joinedOrLeft()->lpl_runner().EndMCMCryptoSession(ctx, session);
}

// The outputs are written only after both checks have passed, so bytes that do not parse, or a
// message of another kind, leave them untouched.
Status Meeting::ExtractMeetingKeyFromMCMMessage(const ContextPtr& ctx, MeetingKey& key,
                                                uint32_t& generation, uint64_t& delay_ms,
                                                const std::string& message) const {
  client_dynamic::MeetingCryptoMessage parsed;
  // A parse failure is turned into a Status here, so that it can be logged and returned like the
  // other failure below.
  Status status = invokeWithErrorCapture(__func__, [&] { ParseProtoOrThrow(message, &parsed); });
  if (status.IsError()) {
    OV_LOG_ERROR(ctx, "failed to parse message: ", status.GetError().get_error_msg());
    return status;
  }
  if (!parsed.has_e2ee_mk()) {
    ErrorDesc error(ErrorCode::kGeneric, "not a meeting key message");
    OV_LOG_ERROR(ctx, error.get_error_msg());
    return error;
  }
  // This must follow the has_e2ee_mk check, since a mutable_ accessor creates the submessage if it
  // is absent. The guard is declared after `parsed` and so is destroyed before it, while the
  // string still exists. The caller's copy in `key` is the caller's to look after.
  const ScopedWipe wipe(*parsed.mutable_e2ee_mk()->mutable_meeting_key());
  key = ToBytes(parsed.e2ee_mk().meeting_key());
  generation = parsed.e2ee_mk().generation();
  delay_ms = parsed.e2ee_mk().delay_ms();
  return kSuccess;
}

uint32_t Meeting::GetLatestMeetingKeyGeneration() const {
  return joined()->GetLatestMeetingKeyGeneration();
}

MeetingKey Meeting::GetMeetingKey(uint32_t generation) const {
  return ForHost(joined()->getMeetingKey(generation));
}

// Uses the generation that encryption uses now, without telling the caller which one that was. A
// caller who must name it should use GetPairwiseMeetingKeyWithGen.
MeetingKey Meeting::GetPairwiseMeetingKey(const ContextPtr& ctx,
                                          const MeetingParticipant& peer) const {
  return GetPairwiseMeetingKeyWithGen(ctx, peer, meeting_crypto_->GetEncryptGeneration());
}

MeetingKey Meeting::GetPairwiseMeetingKeyWithGen(const ContextPtr& ctx,
                                                 const MeetingParticipant& peer,
                                                 uint32_t generation) const {
  return ForHost(joined()->getPairwiseMeetingKey(ctx, peer, generation));
}

std::pair<MeetingKey, uint32_t> Meeting::GetConfMgrEncryptKey(const ContextPtr& ctx,
                                                              const Peer& peer) const {
  // Read once, so that the key and the number returned with it belong together even if the
  // generation moves on in between.
  const uint32_t generation = meeting_crypto_->GetEncryptGeneration();
  return {ToBytes(RawKey(ctx, *joinedOrLeft(), generation, peer)), generation};
}

MeetingKey Meeting::GetConfMgrDecryptKey(const ContextPtr& ctx, uint32_t generation,
                                         const Peer& peer,
                                         std::optional<uint32_t> derivation_tag) const {
  return ToBytes(confMgrDecryptKey(ctx, *joinedOrLeft(), generation, peer, derivation_tag));
}

Secret32 Meeting::confMgrDecryptKey(const ContextPtr& ctx, const JoinedMeeting& meeting,
                                    uint32_t generation, const Peer& peer,
                                    std::optional<uint32_t> derivation_tag) const {
  // Only the shared key is subject to the check. For generation 3 without a peer, tag 2 skips it,
  // while tag 1 or no tag runs it, as an empty optional never equals 2. The call's result is not
  // used, so a refusal has to come as an exception, before any key is fetched.
  if (!peer && derivation_tag != kLongLivedDerivationTag) {
    meeting_crypto_->GetEKS()->CheckGenerationForDecrypt(generation);
  }
  return RawKey(ctx, meeting, generation, peer);
}

uint32_t Meeting::EncryptForConfMgr(const ContextPtr& ctx, std::string& out,
                                    const std::string& plaintext, const std::string& sender_muid,
                                    uint32_t derivation_tag, const Peer& peer) const {
  // Taken once, so the number returned is the one the packet was encrypted under.
  const uint32_t generation = meeting_crypto_->GetEncryptGeneration();
  EncryptForConfMgr(ctx, out, plaintext, generation, sender_muid, derivation_tag, peer);
  return generation;
}

void Meeting::EncryptForConfMgr(const ContextPtr& ctx, std::string& out,
                                const std::string& plaintext, uint32_t generation,
                                const std::string& sender_muid, uint32_t derivation_tag,
                                const Peer& peer) const {
  // The cipher call takes the key as a string, which makes another copy of the secret. The guard
  // on the next line covers that copy on the throwing path as well.
  std::string key = ToString(RawKey(ctx, *joined(), generation, peer));
  const ScopedWipe wipe(key);
  // DecryptForConfMgr passes the same sender, meeting and tag fields in the same order, so a
  // change on one side has to be made on the other.
  if (!aesgcm::EncryptForConfMgrE2EE(out, key, plaintext, sender_muid, meeting_desc_.meeting_id,
                                     meeting_desc_.meeting_uuid, derivation_tag)) {
    OV_LOG_ERROR(ctx, "failed to encrypt");
    OV_THROW_INTERNAL(kGeneric, kEncryption, "failed to encrypt for confmgr");
  }
}

void Meeting::DecryptForConfMgr(const ContextPtr& ctx, std::string& out,
                                const std::string& ciphertext, const std::string& sender_muid,
                                uint32_t derivation_tag, uint32_t generation,
                                const Peer& peer) const {
  // The key comes through confMgrDecryptKey, not straight from RawKey as in encryption, so the
  // generation check runs before any decryption.
  std::string key = ToString(confMgrDecryptKey(ctx, *joined(), generation, peer, derivation_tag));
  const ScopedWipe wipe(key);
  if (!aesgcm::DecryptForConfMgrE2EE(out, key, ciphertext, sender_muid, meeting_desc_.meeting_id,
                                     meeting_desc_.meeting_uuid, derivation_tag)) {
    OV_THROW_INTERNAL(kGeneric, kDecryption, "failed to decrypt for confmgr");
  }
}

// Returns one cryptor for each set of generation, sender, tag and peer, calling the factory only
// when none is held. The meeting owns every cryptor it hands out, including those that lost a
// race, so that a pointer the host already has stays valid.
IOwnedExternalCryptor* Meeting::CreateOwnedExternalCryptor(
    const std::function<IOwnedExternalCryptor*()>& factory, uint32_t generation,
    const std::string& sender_muid, uint32_t derivation_tag, const Peer& peer) {
  // Holding this pointer keeps the join's object alive, so a later join cannot reuse its address
  // and the comparison below can be relied on.
  const std::shared_ptr<JoinedMeeting> join = joined();
  const CryptorKey key(generation, sender_muid, derivation_tag,
                       peer ? std::optional(peer->ToMapKey()) : std::nullopt);
  {
    // An entry may exist and still be null, when an earlier factory returned nothing. It counts as
    // missing, so the factory is tried again.
    const std::lock_guard lock(cryptor_mutex_);
    const auto found = owned_cryptors_.find(key);
    if (found != owned_cryptors_.end() && found->second) return found->second.get();
  }
  // The host's factory may call back into the meeting, to make another cryptor or to leave and
  // join again, so it runs without the lock.
  std::unique_ptr<IOwnedExternalCryptor> made(factory());
  // Taken before `made` is moved from, after which made.get() would be null.
  IOwnedExternalCryptor* const handed = made.get();
  const std::lock_guard lock(cryptor_mutex_);
  // Made for a join that has ended meanwhile: kept for none of a later join's values.
  if (ifJoined() != join) {
    if (made) earlier_cryptors_.push_back(std::move(made));
    return handed;
  }
  // Looked up afresh, because the map may have changed while the lock was released. The subscript
  // adds a null entry if there is none.
  std::unique_ptr<IOwnedExternalCryptor>& cryptor = owned_cryptors_[key];
  if (!cryptor) {
    cryptor = std::move(made);
    return handed;
  }
  // One made meanwhile for the same values, from inside the factory or on another thread, is the
  // one kept for them. The host may hold this one all the same, until the meeting goes.
  if (made) earlier_cryptors_.push_back(std::move(made));
  // If two threads both miss for generation 5 and the first stores its cryptor, the second sets
  // its own aside and returns the first one's.
  return cryptor.get();
}

}  // namespace orvane
