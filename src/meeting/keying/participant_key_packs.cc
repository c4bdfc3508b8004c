/*
 * Finds, verifies and remembers key packs, and ties each participant to one pack hash. A request
 * goes to the cache first; what is missing is polled from the meeting values, verified against the
 * hash that named it and cached as unclaimed. Recording a participant's hash then claims the pack,
 * which takes it off the eviction list. Participants, cache and list share one mutex, which is
 * released for fetching and verifying, so the recording step has to cope with whatever changed in
 * between.
 */
#include "meeting/keying/participant_key_packs.h"

#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "meeting/keying/log_failure.h"
#include "proto/client/key_pack.pb.h"

namespace orvane {
namespace {

using PKP = ParticipantKeyPacks::PKP;

// Used after recordLocked, which hands back an earlier record instead of replacing it; the
// difference surfaces here as an exception.
void RequireSamePack(std::string_view operation, const PKPHash& recorded, const PKPHash& named) {
  if (recorded.Matches(named)) return;
  OV_THROW_INTERNAL(kGeneric, kKeyPackMappingChanged, operation, " mismatch: ", recorded.toString(),
                    " != ", named.toString());
}

}  // namespace

ParticipantKeyPacks::ParticipantKeyPacks(GlobalContext* gctx, IWexaMeetingApp* app,
                                         const MeetingDesc& desc, const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "PKPS", desc.printf_short()),
      app_(app),
      desc_(desc),
      me_(me),
      verifier_(gctx, desc) {}

PKP ParticipantKeyPacks::IncomingPKPMapping(const ContextPtr& ctx,
                                            const MeetingParticipant& participant,
                                            const client::ParticipantKeyPackMapping& mapping) {
  const PKPHash named(AnnexlessPKPHash{protoBytesToHash(mapping.pkp_hash())});
  // With nothing recorded, `named` is compared with itself and passes. Otherwise the recorded hash
  // is the one used further on, as it may hold the full hash, which a mapping does not carry.
  const PKPHash hash = recordedHash(participant).value_or(named);
  if (!hash.Matches(named)) {
    OV_THROW_INTERNAL(kGeneric, kKeyPackMappingChanged,
                      "non-first IncomingPKPMapping with unmatched pkp hash");
  }
  return getAndRecord(ctx, participant, hash);
}

void ParticipantKeyPacks::IncomingPKPData(const ContextPtr& ctx,
                                          const client::ParticipantKeyPackP2& pack,
                                          PKPVerifyMode mode) {
  // No hash is expected here: the participant and the hash both come out of the pack itself. If
  // that participant has another pack recorded, the check below throws and this one is not cached.
  const PKP pkp = verifier_.verifyParticipantKeyPack(ctx, pack, mode);

  const std::lock_guard lock(mutex_);
  RequireSamePack(__func__, recordLocked(pkp.ToMapKey(), pkp.hash, pkp, mode), pkp.hash);
}

PKP ParticipantKeyPacks::IncomingPKPHash(const ContextPtr& ctx, const PKPHash& hash,
                                         PKPVerifyMode mode) {
  return std::move(IncomingPKPHashes(ctx, {hash}, mode).front());
}

std::vector<PKP> ParticipantKeyPacks::IncomingPKPHashes(const ContextPtr& ctx,
                                                        const std::vector<PKPHash>& hashes,
                                                        PKPVerifyMode mode) {
  // Fetched before the lock is taken, since this may wait for the host.
  std::vector<PKP> pkps = GetWithPKPHashes(ctx, hashes, mode);

  const std::lock_guard lock(mutex_);
  // A mismatch stops the loop but undoes nothing: if the second of three hashes fails, the first
  // stays recorded and the third is not reached.
  for (size_t i = 0; i < hashes.size(); ++i) {
    PKPHash& recorded = recordLocked(pkps[i].ToMapKey(), hashes[i], pkps[i], mode);
    RequireSamePack(__func__, recorded, hashes[i]);
    // A record made from a hash without the full part gains it here. `recorded` refers into
    // participants_, so this write needs the lock.
    if (hashes[i].get_full()) recorded = hashes[i];
  }
  return pkps;
}

// A rekey asks for each participant's pack in turn, which is nearly always cached by then.
PKP ParticipantKeyPacks::GetWithPKPHash(const ContextPtr& ctx, const PKPHash& hash,
                                        PKPVerifyMode mode, const MeetingParticipant* expected) {
  std::optional<PKP> cached = lookupPKPCache(mode, hash);
  PKP pkp = cached ? *std::move(cached) : std::move(fetchAndVerify(ctx, {hash}, mode).front());
  // Checked for cached packs too. A fetched pack is already in the cache by now, so a mismatch
  // throws without removing it.
  if (expected != nullptr) RequireSameParticipant(__func__, *expected, pkp.participant);
  return pkp;
}

// The answer is put together from what this call has found and verified, and is not read back from
// the cache, where another thread may meanwhile have put a pack that was checked less.
std::vector<PKP> ParticipantKeyPacks::GetWithPKPHashes(const ContextPtr& ctx,
                                                       const std::vector<PKPHash>& hashes,
                                                       PKPVerifyMode mode) {
  // Holds one slot per requested hash, empty on a miss. For A, B, C with only B cached, the slots
  // are empty, B, empty and `missing` is A, C.
  std::vector<std::optional<PKP>> cached;
  std::vector<PKPHash> missing;
  for (const PKPHash& hash : hashes) {
    if (!cached.emplace_back(lookupPKPCache(mode, hash))) missing.push_back(hash);
  }

  std::vector<PKP> fetched = fetchAndVerify(ctx, missing, mode);
  auto next_fetched = fetched.begin();
  std::vector<PKP> pkps;
  pkps.reserve(hashes.size());
  // Each empty slot takes the next fetched pack, which restores the order A, B, C. `fetched` has
  // one pack per missing hash, so the iterator cannot run past its end, and a missing hash named
  // twice has two packs.
  for (std::optional<PKP>& hit : cached) pkps.push_back(std::move(hit ? *hit : *next_fetched++));
  return pkps;
}

PKP ParticipantKeyPacks::GetForMeetingParticipant(const ContextPtr& ctx,
                                                  const MeetingParticipant& participant) {
  // A recorded hash spares the question to the bulletin board.
  const std::optional<PKPHash> recorded = recordedHash(participant);
  return getAndRecord(
      ctx, participant,
      recorded ? *recorded : PKPHash(getPKPHashForMeetingParticipant(ctx, participant)));
}

PKPHash ParticipantKeyPacks::PKPHashForParticipant(const ContextPtr& ctx,
                                                   const ParticipantInfoUser& user) {
  // A carried hash is returned as it is, with no fetch and no comparison with the recorded one.
  if (!user.get_pkp_hash().empty()) return PKPHashForParticipantNoFetch(user);
  return GetForMeetingParticipant(ctx, user.get_participant()).hash;
}

PKPHash ParticipantKeyPacks::PKPHashForParticipantNoFetch(const ParticipantInfoUser& user) {
  if (user.get_pkp_hash().empty()) {
    OV_THROW_INTERNAL(kGeneric, kNone, "PKPHashForParticipantNoFetch empty pkp hash");
  }
  const AnnexlessPKPHash annexless{protoBytesToHash(user.get_pkp_hash())};
  // The full hash is optional, and without it the result names the pack by its annexless hash
  // alone.
  if (user.get_pkp_full_hash().empty()) return PKPHash(annexless);
  return {annexless, {protoBytesToHash(user.get_pkp_full_hash())}};
}

std::optional<PKP> ParticipantKeyPacks::lookupPKPCache(PKPVerifyMode mode, const PKPHash& hash) {
  const std::lock_guard lock(mutex_);
  const auto found = cache_.find(hash.get_annexless());
  if (found == cache_.end()) return std::nullopt;
  const CacheEntry& entry = found->second;
  // A pack cached with kSkipSignatures is a miss for a kFull request, so it is fetched and
  // verified again; a kFull one serves both.
  const bool checked_enough =
      mode == PKPVerifyMode::kSkipSignatures || entry.mode == PKPVerifyMode::kFull;
  // The cache is keyed by the annexless hash alone, so the rest of the hash still has to be
  // compared.
  if (!checked_enough || !entry.pkp.hash.Matches(hash)) return std::nullopt;
  // Moves the pack to the recently used end. Splicing keeps the list iterator valid, so the one
  // stored in the entry needs no update.
  if (entry.unclaimed) unclaimed_.splice(unclaimed_.end(), unclaimed_, *entry.unclaimed);
  return entry.pkp;
}

void ParticipantKeyPacks::rememberLocked(const PKP& pkp, PKPVerifyMode mode) {
  const AnnexlessPKPHash& key = pkp.hash.get_annexless();
  if (const auto found = cache_.find(key); found != cache_.end()) {
    CacheEntry& entry = found->second;
    // Pack and mode are replaced together, so the mode tells how the pack now held was checked.
    // This is how a kFull fetch upgrades an entry that was cached without signatures.
    entry.pkp = pkp;
    entry.mode = mode;
    if (entry.unclaimed) unclaimed_.splice(unclaimed_.end(), unclaimed_, *entry.unclaimed);
    return;
  }
  // Every recorded hash names a pack that is held already, so this one is nobody's yet.
  const Unclaimed::iterator position = unclaimed_.insert(unclaimed_.end(), key);
  cache_.emplace(key, CacheEntry{pkp, mode, position});
  // The new pack is at the back, so it is not the one dropped: the 1025th unclaimed pack pushes
  // out the least recently used. The cache entry goes first because its key is read from the
  // list's front.
  while (unclaimed_.size() > kMaxUnclaimedPacks) {
    cache_.erase(unclaimed_.front());
    unclaimed_.pop_front();
  }
}

PKPHash& ParticipantKeyPacks::recordLocked(const MeetingParticipant::MapKey& participant,
                                           const PKPHash& hash, const PKP& pkp,
                                           PKPVerifyMode mode) {
  // try_emplace leaves an earlier record untouched.
  PKPHash& recorded = participants_.try_emplace(participant, hash).first->second;
  // The participant already has another pack, so `pkp` must not be claimed for them. The caller
  // sees the difference in the returned hash.
  if (recorded.get_annexless() != pkp.hash.get_annexless()) return recorded;
  const auto found = cache_.find(recorded.get_annexless());
  // The pack can be absent because it was handed in directly, or because it was evicted after its
  // fetch, before this lock. It goes in without a list position, which exempts it from eviction.
  if (found == cache_.end()) {
    cache_.emplace(recorded.get_annexless(), CacheEntry{pkp, mode, std::nullopt});
  } else if (std::optional<Unclaimed::iterator>& position = found->second.unclaimed) {
    // Off the list, the pack no longer counts towards the limit. The position must be reset, as a
    // later lookup would otherwise splice through an erased iterator.
    unclaimed_.erase(*position);
    position.reset();
  }
  return recorded;
}

std::optional<PKPHash> ParticipantKeyPacks::recordedHash(
    const MeetingParticipant& participant) const {
  const std::lock_guard lock(mutex_);
  const auto found = participants_.find(participant.ToMapKey());
  // Returns a copy, because callers use it after the lock is gone.
  return found == participants_.end() ? std::nullopt : std::optional(found->second);
}

PKP ParticipantKeyPacks::getAndRecord(const ContextPtr& ctx, const MeetingParticipant& participant,
                                      const PKPHash& hash) {
  // Naming the participant makes a pack that belongs to someone else throw before anything is
  // recorded for them.
  PKP pkp = GetWithPKPHash(ctx, hash, PKPVerifyMode::kFull, &participant);
  const std::lock_guard lock(mutex_);
  recordLocked(participant.ToMapKey(), pkp.hash, pkp, PKPVerifyMode::kFull);
  return pkp;
}

std::vector<PKP> ParticipantKeyPacks::fetchAndVerify(const ContextPtr& ctx,
                                                     const std::vector<PKPHash>& hashes,
                                                     PKPVerifyMode mode) {
  if (hashes.empty()) return {};
  const std::vector<client::ParticipantKeyPackP2> packs = getPKPs(ctx, hashes);
  std::vector<PKP> pkps;
  pkps.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    // Each pack is checked against the hash at its own index. Nothing is cached until the loop is
    // done, so one failure leaves the whole batch out.
    pkps.push_back(verifier_.verifyParticipantKeyPack(ctx, packs[i], hashes[i], nullptr, mode));
  }

  const std::lock_guard lock(mutex_);
  for (const PKP& pkp : pkps) rememberLocked(pkp, mode);
  return pkps;
}

std::vector<client::ParticipantKeyPackP2> ParticipantKeyPacks::getPKPs(
    const ContextPtr& ctx, const std::vector<PKPHash>& hashes) const {
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const PKPHash& hash : hashes) keys.push_back(hash.toMeetingValueKey());
  const std::vector<Bytes> values =
      LoggingFailure(*this, ctx, __func__, "failed to get meeting values: ", [&] {
        // The timeout is read on every call, so a change applies from the next fetch on.
        return GetMeetingValuesTask::Poll(*GetManager(), ctx, app_, desc_, me_, keys,
                                          poll_for_meeting_value_timeout.load());
      });

  std::vector<client::ParticipantKeyPackP2> packs(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    try {
      // at() throws if the host gave fewer values than keys; the catch below does not cover that.
      ParseProtoOrThrow(values.at(i), &packs[i]);
    } catch (const ProtobufParseException&) {
      OV_LOG_ERROR(ctx, "failed to parse PKP: hash: ", hashes[i].get_annexless().toString(),
                   " len: ", values[i].size());
      throw;
    }
  }
  return packs;
}

AnnexlessPKPHash ParticipantKeyPacks::getPKPHashForMeetingParticipant(
    const ContextPtr& ctx, const MeetingParticipant& participant) const {
  const Bytes mapping = getFromBoard(ctx, kPKPItemType, participant);
  // A board without an item and an item without data both arrive here as empty bytes, and both are
  // reported as transient.
  if (mapping.empty()) {
    OV_LOG_ERROR(ctx, "ParticipantKeyPackMapping from ", participant.printf(), " empty");
    OV_THROW(kTransient, kKeyPackMappingEmpty, "ParticipantKeyPackMapping empty");
  }
  // This is merely what the board claims. GetForMeetingParticipant relies on the pack fetched
  // under this hash to show whose it is.
  return {
      protoBytesToHash(ParseProtoOrThrow<client::ParticipantKeyPackMapping>(mapping).pkp_hash())};
}

Bytes ParticipantKeyPacks::getFromBoard(const ContextPtr& ctx, const std::string& category,
                                        const MeetingParticipant& participant) const {
  const std::vector<BulletinBoardItem> items = GetFromBoardTask::RunSync(
      *GetManager(), ctx, app_, desc_, me_, {.type = &category, .from = &participant});
  if (items.empty()) return {};

  // Only the first item is used. Its type and sender are compared with the request, so an answer
  // that ignored the filter throws.
  const BulletinBoardItem& first = items.front();
  if (first.type != category) {
    OV_THROW(kGeneric, kBoardItemMismatch, "category mismatch on board fetch");
  }
  if (first.from != participant) {
    OV_THROW(kGeneric, kBoardItemMismatch, "user mismatch on board fetch");
  }
  return first.data;
}

}  // namespace orvane
