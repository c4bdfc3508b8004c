#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/keying/key_pack.h"
#include "meeting/keying/key_pack_verifier.h"
#include "orvane/meeting_app.h"

namespace orvane {

// The verified key packs of one meeting, and which participant uses which. A participant's first
// pack is their only one: naming another throws InternalError (kKeyPackMappingChanged).
//
// A pack that is not known yet is fetched from the meeting values, for which a worker waits and the
// main thread does not. What fails to arrive or to verify throws and is not remembered.
//
// A pack that is some participant's recorded one is kept for the meeting's life. Any other verified
// pack (one that a heartbeat claims as its signer's, a past member's, a second pack that a
// participant may not switch to) is only a saving: at most kMaxUnclaimedPacks of those are kept,
// the least recently used dropped first, and one that was dropped is fetched again when named.
//
// Thread-safe. The mutex is never held while the host is asked or a pack is verified.
class ParticipantKeyPacks : public Contextified, public LabelingLogger {
 public:
  using PKP = VerifiedKeyPack;

  // Room for the packs of the 500 past members that a participant list keeps, twice over.
  static constexpr size_t kMaxUnclaimedPacks = 1024;

  // For the whole process.
  static inline std::atomic<std::chrono::milliseconds> poll_for_meeting_value_timeout{
      std::chrono::seconds(4)};

  ParticipantKeyPacks(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                      const MeetingParticipant& me);

  static PKPHash MakeHash(const client::ParticipantKeyPackP2& pack) {
    return PKPHash::CreateFromKeyPack(pack);
  }

  // These also record whose pack it is. The results are in the order of the request.
  PKP IncomingPKPMapping(const ContextPtr& ctx, const MeetingParticipant& participant,
                         const client::ParticipantKeyPackMapping& mapping);
  void IncomingPKPData(const ContextPtr& ctx, const client::ParticipantKeyPackP2& pack,
                       PKPVerifyMode mode);
  PKP IncomingPKPHash(const ContextPtr& ctx, const PKPHash& hash, PKPVerifyMode mode);
  std::vector<PKP> IncomingPKPHashes(const ContextPtr& ctx, const std::vector<PKPHash>& hashes,
                                     PKPVerifyMode mode);

  // A pack that was accepted without its signatures is verified again when they are asked for.
  PKP GetWithPKPHash(const ContextPtr& ctx, const PKPHash& hash, PKPVerifyMode mode,
                     const MeetingParticipant* expected = nullptr);
  std::vector<PKP> GetWithPKPHashes(const ContextPtr& ctx, const std::vector<PKPHash>& hashes,
                                    PKPVerifyMode mode);

  // Fully verified. Asks the bulletin board about a participant who is not known yet.
  PKP GetForMeetingParticipant(const ContextPtr& ctx, const MeetingParticipant& participant);

  // The hash that `user` carries, or else that of GetForMeetingParticipant.
  PKPHash PKPHashForParticipant(const ContextPtr& ctx, const ParticipantInfoUser& user);
  // Throws InternalError if `user` carries none.
  static PKPHash PKPHashForParticipantNoFetch(const ParticipantInfoUser& user);

 private:
  using Unclaimed = std::list<AnnexlessPKPHash>;  // Least recently used first.
  struct CacheEntry {
    PKP pkp;
    PKPVerifyMode mode;
    // Empty once a participant's recorded hash names the pack.
    std::optional<Unclaimed::iterator> unclaimed;
  };

  std::optional<PKP> lookupPKPCache(PKPVerifyMode mode, const PKPHash& hash);
  // These want mutex_ held. Puts the pack in place of what its hash names, if anything.
  void rememberLocked(const PKP& pkp, PKPVerifyMode mode);
  // Records `hash` as the participant's unless one is recorded, and returns the recorded one. The
  // pack that the recorded hash names is kept from then on; `pkp` is that pack if they match.
  PKPHash& recordLocked(const MeetingParticipant::MapKey& participant, const PKPHash& hash,
                        const PKP& pkp, PKPVerifyMode mode);
  std::optional<PKPHash> recordedHash(const MeetingParticipant& participant) const;
  PKP getAndRecord(const ContextPtr& ctx, const MeetingParticipant& participant,
                   const PKPHash& hash);
  std::vector<PKP> fetchAndVerify(const ContextPtr& ctx, const std::vector<PKPHash>& hashes,
                                  PKPVerifyMode mode);

  // What these return is not verified.
  std::vector<client::ParticipantKeyPackP2> getPKPs(const ContextPtr& ctx,
                                                    const std::vector<PKPHash>& hashes) const;
  AnnexlessPKPHash getPKPHashForMeetingParticipant(const ContextPtr& ctx,
                                                   const MeetingParticipant& participant) const;
  Bytes getFromBoard(const ContextPtr& ctx, const std::string& category,
                     const MeetingParticipant& participant) const;

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  const KeyPackVerifier verifier_;

  mutable std::mutex mutex_;
  // Hashed, as a rekey looks each participant up in both.
  std::unordered_map<MeetingParticipant::MapKey, PKPHash, MapKeyBuckets> participants_;
  std::unordered_map<AnnexlessPKPHash, CacheEntry, AnnexlessPKPHashBuckets> cache_;
  Unclaimed unclaimed_;  // What cache_ holds that no participant's recorded hash names.
};

}  // namespace orvane
