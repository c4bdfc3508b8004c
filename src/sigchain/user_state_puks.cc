// Per-user key generations: what the chain advertises, and when it has to bring a new one.

#include <algorithm>
#include <limits>

#include "core/hex.h"
#include "core/manifest_checks.h"
#include "platform/bucket_hash.h"
#include "sigchain/commitment.h"
#include "sigchain/refusal.h"
#include "sigchain/spare_slots.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;

namespace {

constexpr size_t kKIDSize = wexabox::encryption::asymmetric::PublicKey::kSize;
constexpr size_t kHashSize = sizeof(Hash32);

bool is_among(const DeviceEntry& device, const DeviceIDs& ids) {
  return std::ranges::find(ids, device.device_id().device_id(), &v1::DeviceID::device_id) !=
         ids.end();
}

// The annex is outside the hash of its link. It is bound to it by this hash alone.
void check_annex_hash(const v1::PerUserKey& puk) {
  if (!puk.has_annex_1() && puk.trailing_bytes().empty()) return;
  if (puk.trailing_bytes() != ToStringView(woofSha256(puk.annex_1()))) {
    OV_THROW_AS("check_puk", kInvalidSigchain, kPerUserKeyAnnexMismatch,
                "hash mismatch on PUK annex");
  }
}

void check_puk_sizes(const v1::PerUserKey& puk) {
  check_size(puk.encryption().kid(), kKIDSize, "puk.encryption");
  if (puk.has_email_encryption())
    check_size(puk.email_encryption().kid(), kKIDSize, "puk.email_encryption");
  if (puk.has_email_randomization_commitment()) {
    check_size(puk.email_randomization_commitment().value(), kHashSize,
               "puk.email_randomization_commitment");
  }

  const v1::PerUserKeyAnnex1& annex = puk.annex_1();
  if (const std::string& commitment = annex.randomization_commitment().value();
      !commitment.empty()) {
    check_size(commitment, kHashSize, "user randomization commitment");
  }
  // The name is made only for the key that is refused.
  for (int i = 0; i < annex.application_encryption_size(); ++i) {
    if (const std::string& kid = annex.application_encryption(i).kid(); kid.size() != kKIDSize)
      check_size(kid, kKIDSize, "user application_key[" + std::to_string(i) + "] KID");
  }
  if (const std::string hash = spare::kPQPartHash.get(annex.spare_fields()); !hash.empty()) {
    check_size(hash, kHashSize, "PUK PQ part WOOF-hash");
  }
}

// The generations that a device of class `since` should be able to read: those made since its
// class began.
std::vector<uint32_t> generations_for(uint64_t since, const client::UserChainState& state) {
  std::vector<uint32_t> generations;
  for (const client::PerUserKeyEntry& puk : state.puks()) {
    if (puk.seqno().seqno() >= since) generations.push_back(puk.generation().value());
  }
  return generations;
}

}  // namespace

std::vector<PUKPublicHalf> State::GetPUKs() const {
  bring_record_up_to_date();
  return std::vector<PUKPublicHalf>(state_->puks().begin(), state_->puks().end());
}

std::optional<PUKPublicHalf> State::GetLatestPUKPublicHalf() const {
  if (state_->puks().empty()) return std::nullopt;
  return GetPUKPublicHalf(GetNumPUKs());
}

std::optional<PUKPublicHalf> State::GetPUKPublicHalf(uint32_t generation) const {
  if (generation == 0 || generation > std::numeric_limits<int32_t>::max()) {
    OV_THROW(kGeneric, kNone, "Invalid generation=", generation);
  }
  if (generation > GetNumPUKs()) return std::nullopt;
  bring_record_up_to_date();
  return PUKPublicHalf(state_->puks(static_cast<int>(generation - 1)));
}

std::optional<PUK> State::GetPUKWithSeed(uint32_t generation) const {
  const auto secret = state_->puk_secrets().find(generation);
  if (secret == state_->puk_secrets().end()) return std::nullopt;
  bring_record_up_to_date();
  return PUK(secret->second,
             ProtoAt(state_->puks(), generation - 1, "GetPUKWithSeed state_->puks()"));
}

std::set<uint32_t> State::GetPUKWithSeedGenerations() const {
  std::set<uint32_t> generations;
  for (const auto& [generation, secret] : state_->puk_secrets()) generations.insert(generation);
  return generations;
}

std::optional<uint32_t> State::GetEarliestAccessiblePUKGeneration(uint64_t seqno) const {
  bring_record_up_to_date();
  for (int i = 0; i < state_->puks_size(); ++i) {
    if (state_->puks(i).latest_seqno_with_access().seqno() >= seqno) return i + 1;
  }
  return std::nullopt;
}

std::optional<PUKPublicHalf> State::GetEarliestAccessiblePUK(uint64_t seqno) const {
  const std::optional<uint32_t> generation = GetEarliestAccessiblePUKGeneration(seqno);
  return generation ? GetPUKPublicHalf(*generation) : std::nullopt;
}

bool State::MayBeHeldByRevokedDevice(uint32_t generation) const {
  if (generation == 0 || generation > GetNumPUKs()) {
    OV_THROW(kGeneric, kNone, "Invalid generation=", generation);
  }
  const uint64_t made = state_->puks(static_cast<int>(generation - 1)).seqno().seqno();
  return cache_.revoked_since_could_read(made);
}

bool State::HasAccessiblePUKs(const OVDeviceID& id) const {
  return HasAccessiblePUKs(find_device_by_id(id, ShouldAllowRevoked::kNo));
}

bool State::HasAccessiblePUKs(const DeviceEntry& device) const {
  return !FirstMissingAccessiblePUK(device).has_value();
}

// Asked on every load of the signed-in user, cached or not: it finds where the device's
// generations begin by halving, and the first seed lacking among them with one look-up.
//
// Lockdown is entered only while every active device is of one class, and is not left while a
// device awaits approval: an active device that it keeps out came after it began, and every
// generation made since then was boxed for the admitted class alone. Such a device lacks none that
// it is owed until an approval takes it in, and hands it the history.
std::optional<uint32_t> State::FirstMissingAccessiblePUK(const DeviceEntry& device) const {
  if (device.active() && !lockdown_admits(device)) return std::nullopt;
  const uint64_t since = class_of(device);
  // Generations are made in the order of their links.
  const auto first = std::ranges::partition_point(
      state_->puks(),
      [since](const client::PerUserKeyEntry& puk) { return puk.seqno().seqno() < since; });
  if (first == state_->puks().end()) return std::nullopt;
  return cache_.first_unseeded(first->generation().value());
}

std::vector<PUK> State::GetAccessiblePUKs(const OVDeviceID& id,
                                          ShouldAllowRevoked allow_revoked) const {
  std::vector<PUK> puks;
  for (const uint32_t generation :
       generations_for(class_of(find_device_by_id(id, allow_revoked)), *state_)) {
    std::optional<PUK> puk = GetPUKWithSeed(generation);
    if (!puk) {
      OV_THROW(kTransient, kUserKeys, "missing PUK gen=", generation,
               ", expected it to be accessible");
    }
    puks.push_back(std::move(*puk));
  }
  return puks;
}

std::vector<PUK> State::GetHeldAccessiblePUKs(const OVDeviceID& id,
                                              ShouldAllowRevoked allow_revoked,
                                              std::vector<uint32_t>* lacking) const {
  std::vector<PUK> puks;
  for (const uint32_t generation :
       generations_for(class_of(find_device_by_id(id, allow_revoked)), *state_)) {
    if (std::optional<PUK> puk = GetPUKWithSeed(generation)) {
      puks.push_back(std::move(*puk));
    } else if (lacking) {
      lacking->push_back(generation);
    }
  }
  return puks;
}

bool State::IsOwedPUK(const DeviceEntry& device, uint32_t generation) const {
  OwedSearch search(device);
  return is_owed_puk(search, generation);
}

std::vector<uint32_t> State::OwedPUKs(const DeviceEntry& device,
                                      const std::vector<uint32_t>& generations) const {
  OwedSearch search(device);
  std::vector<uint32_t> owed;
  for (const uint32_t generation : generations) {
    if (is_owed_puk(search, generation)) owed.push_back(generation);
  }
  return owed;
}

bool State::is_owed_puk(OwedSearch& search, uint32_t generation) const {
  if (generation == 0 || generation > GetNumPUKs()) {
    OV_THROW(kGeneric, kNone, "Invalid generation=", generation);
  }
  const DeviceEntry& device = search.device;
  const client::PerUserKeyEntry& puk = state_->puks(static_cast<int>(generation - 1));
  if (!puk.has_made_by() || !lockdown_admits(device)) return false;
  const uint64_t made_by = puk.made_by().seqno();
  const DeviceEntry* active_maker = entry_at(made_by, ShouldAllowRevoked::kNo);
  const bool users = (active_maker && class_of(*active_maker) <= class_of(device)) ||
                     side_vouched_for(search, made_by);
  // Asked last, as the first time it reads every key the chain has brought.
  return users && (!PUK::IsPQEntry(puk) || pq_boxes_reach(search, puk.seqno().seqno()));
}

bool State::pq_boxes_reach(OwedSearch& search, uint64_t made) const {
  const DeviceEntry& device = search.device;
  // A device that was there is boxed the generation for the key it has as it is made.
  if (made >= device.seqno().seqno()) return had_pq_key_at(search, device, made);
  // Without vouchers nothing tells which link handed an older generation on, nor so which key of
  // the device it was boxed for: it is owed only where every key that the device could have had
  // then was post-quantum, and the record keeps them all, the key it was added with, each one that
  // a rotation replaced, and the one it has now. A device that had a classical key at any time may
  // never have been boxed it.
  if (!state_->vouchers_kept()) {
    const auto is_pq = [](const client::SigchainDevicePublicKeys& keys) {
      return !keys.pq_public_key_hash().empty();
    };
    return std::ranges::all_of(device.previous_keys(), is_pq) && is_pq(device.keys());
  }
  if (!search.reached) {
    // A device's class at any link is that of the device it reached on its way up by then, and
    // that class began no later than that device. So a generation older than the device comes down
    // the way from the first device on it that was there when the generation was made: the latest
    // link on the way below that device boxed the history of the device that it approves, for the
    // key the approved device had then, and that history held the generation only where the latest
    // link below the approver, in turn, brought it to the approver, and so on down to the first
    // device. The links that hand it on are those later than every link after them on the way: a
    // stack of them, latest first, and with each whether its box and every one before it on the way
    // down was for a post-quantum key, serves every generation after one walk.
    struct Step {
      uint64_t link;
      size_t below;  // where on the way the device lies that this link approves
      bool pq_all_the_way;
    };
    std::vector<Step> handing;
    std::vector<const DeviceEntry*> way{&device};
    std::vector<OwedSearch::Reached>& reached = search.reached.emplace();
    const auto& devices = state_->devices();
    const size_t most = devices.size();
    uint64_t lowest = device.seqno().seqno();
    for (size_t steps = 0; steps < most && way.back()->has_vouched_by(); ++steps) {
      const DeviceEntry& at = *way.back();
      const auto voucher = devices.find(at.vouched_by().seqno());
      if (voucher == devices.end()) break;
      const uint64_t link = at.vouched_at().seqno();
      while (!handing.empty() && handing.back().link <= link) handing.pop_back();
      // The history that this link boxes reaches the device below it through the steps after it.
      const size_t receiver = handing.empty() ? 0 : handing.back().below + 1;
      const bool before = handing.empty() || handing.back().pq_all_the_way;
      handing.push_back(
          {link, way.size() - 1, before && had_pq_key_at(search, *way[receiver], link)});
      way.push_back(&voucher->second);
      const uint64_t seqno = voucher->second.seqno().seqno();
      if (seqno < lowest) {
        lowest = seqno;
        reached.push_back({seqno, &voucher->second, handing.back().pq_all_the_way});
      }
    }
  }
  const auto first = std::ranges::partition_point(
      *search.reached, [made](const OwedSearch::Reached& r) { return r.seqno > made; });
  // A way that never reaches so old a device leaves the key the device was added with.
  if (first == search.reached->end()) return had_pq_key_at(search, device, made);
  return first->pq_all_the_way && had_pq_key_at(search, *first->device, made);
}

bool State::side_vouched_for(OwedSearch& search, uint64_t maker) const {
  if (!state_->vouchers_kept()) return false;
  const auto& devices = state_->devices();
  const auto entry = [&](uint64_t seqno) -> const DeviceEntry* {
    const auto found = devices.find(seqno);
    return found == devices.end() ? nullptr : &found->second;
  };
  // Vouchers form a tree: each device gets one at most, and only from a device already there.
  // The walks are bounded all the same.
  const size_t most = devices.size();
  if (!search.origin) {
    // The side begins where the devices that added this one, in turn, end.
    const DeviceEntry* origin = &search.device;
    for (size_t steps = 0; origin && origin->has_vouched_by() &&
                           origin->vouched_at().seqno() == origin->seqno().seqno();
         ++steps) {
      origin = steps == most ? nullptr : entry(origin->vouched_by().seqno());
    }
    search.origin = origin;
    if (origin) search.since.emplace(origin->seqno().seqno(), 0);
  }
  if (!*search.origin) return false;
  const DeviceEntry* made = entry(maker);
  if (!made) return false;

  // The maker is on that side from the latest link on its way up to the origin: each device on the
  // way took the whole class of the one below into its own, while it was active. The way is walked
  // only up to a device whose own way an earlier answer found, so that all the answers together
  // walk each device once.
  std::vector<const DeviceEntry*> way;
  std::optional<uint64_t> above;
  for (const DeviceEntry* at = made;;) {
    const auto known = search.since.find(at->seqno().seqno());
    if (known != search.since.end()) {
      above = known->second;
      break;
    }
    way.push_back(at);
    if (way.size() > most || !at->has_vouched_by()) break;
    at = entry(at->vouched_by().seqno());
    if (!at) break;
  }
  for (auto below = way.rbegin(); below != way.rend(); ++below) {
    if (above) above = std::max(*above, (*below)->vouched_at().seqno());
    search.since.emplace((*below)->seqno().seqno(), above);
  }
  // A device revoked by then, or by that very link, was taken in as revoked.
  return above && (made->active() || made->revoked_seqno().seqno() > *above);
}

bool State::had_pq_key_at(OwedSearch& search, const DeviceEntry& device, uint64_t seqno) const {
  const uint64_t added = device.seqno().seqno();
  const std::vector<uint64_t>* rotations = nullptr;
  if (device.previous_keys_size() > 0) {
    if (!search.rotations) {
      // Each rotation of a device keeps the key bag that it replaces, oldest first. One pass over
      // the chain's keys serves every device asked of.
      auto& all = search.rotations.emplace();
      for (const auto& [link, owner] : state_->device_key_to_device()) {
        if (link != owner) all[owner].push_back(link);
      }
      for (auto& [owner, links] : all) std::ranges::sort(links);
    }
    const auto found = search.rotations->find(added);
    if (found != search.rotations->end()) rotations = &found->second;
  }
  const auto rotated =
      rotations ? std::ranges::upper_bound(*rotations, seqno) - rotations->begin() : 0;
  const client::SigchainDevicePublicKeys& keys =
      rotated < device.previous_keys_size() ? device.previous_keys(static_cast<int>(rotated))
                                            : device.keys();
  return !keys.pq_public_key_hash().empty();
}

std::vector<PUK> State::GetPUKsToHandOn(const OVDeviceID& id) const {
  const DeviceEntry& device = find_device_by_id(id, ShouldAllowRevoked::kNo);
  // One search for every generation lacked, so that the hand-on walks the chain once.
  OwedSearch search(device);
  std::vector<PUK> puks;
  for (const uint32_t generation : generations_for(class_of(device), *state_)) {
    if (std::optional<PUK> puk = GetPUKWithSeed(generation)) {
      puks.push_back(std::move(*puk));
    } else if (is_owed_puk(search, generation)) {
      OV_THROW(kTransient, kUserKeys, "missing PUK gen=", generation,
               ", which this device should have been sent: its boxes have not come yet");
    }
  }
  return puks;
}

bool State::ShouldHaveLatestPUK(const DeviceEntry& device) const {
  return device.active() && lockdown_admits(device);
}

// A new generation is due whenever the set of keys that can read the latest one changes.
bool State::ShouldTriggerPUKRotate(const DeviceEntry* signer, LinkType type,
                                   const DeviceIDs& revoked) const {
  if (type == LinkType::USER_ROOT || type == LinkType::USER_PER_USER_KEY_ROTATE) return true;
  if (type == LinkType::USER_DEVICE_ADD && !IsLockdownEnabled()) return true;
  if (type == LinkType::USER_DEVICE_ROTATE) {
    if (!signer) {
      OV_THROW(kGeneric, kInvalidLink,
               "Programming error, originator ID must be specified for USER_DEVICE_ROTATE");
    }
    require_device_active(*signer);
    if (lockdown_admits(*signer)) return true;
  }
  if (revoked.empty()) return false;

  // Counted rather than listed: a revocation costs what it names, not what the chain has seen.
  const std::optional<uint64_t> admitted = LockdownModeApprovalClass();
  const uint64_t readers =
      admitted ? cache_.active_device_count(*admitted) : cache_.active_device_count();
  const auto reads_latest = [&](const v1::DeviceID& id) {
    const DeviceEntry* device = device_with_id(id.device_id(), ShouldAllowRevoked::kNo);
    return device && ShouldHaveLatestPUK(*device);
  };
  // One id needs no set to be counted once.
  size_t leaving = 0;
  if (revoked.size() == 1) {
    leaving = reads_latest(revoked[0]) ? 1 : 0;
  } else {
    std::unordered_set<std::string_view, TextBuckets> distinct;
    for (const v1::DeviceID& id : revoked) {
      if (reads_latest(id)) distinct.insert(id.device_id());
    }
    leaving = distinct.size();
  }
  if (leaving < readers) return leaving != 0;

  // Nobody is left to read a new generation, unless the signer approves others as it leaves.
  const bool approves =
      type == LinkType::USER_DEVICE_APPROVE || type == LinkType::USER_DEVICE_ADD_AND_APPROVE;
  return approves && signer && is_among(*signer, revoked);
}

// Whoever makes a generation knows its seed, and so must be entitled to it.
bool State::CanIntroduceNewPuk(const DeviceEntry* signer, LinkType type, const DeviceIDs& revoked,
                               bool allow_self_revoke) const {
  if (type == LinkType::USER_ROOT || type == LinkType::USER_DEVICE_ADD) return !IsLockdownEnabled();
  if (!signer) return false;
  const bool may_leave = allow_self_revoke && type == LinkType::USER_DEVICE_REVOKE;
  if (!may_leave && is_among(*signer, revoked)) return false;
  require_device_active(*signer);
  return lockdown_admits(*signer);
}

bool State::PUKRotateMustBeDeferred(const DeviceEntry* signer, const DeviceIDs& revoked,
                                    LinkType type) const {
  if (type == LinkType::USER_ROOT) return false;
  if (type == LinkType::USER_DEVICE_ADD) return IsLockdownEnabled();
  return !signer || !ShouldHaveLatestPUK(*signer) || is_among(*signer, revoked);
}

bool State::check_puk_rotation(const v1::UserInnerLinkBase& base, const v1::PerUserKey* puk,
                               LinkType type, const DeviceIDs& revoked) const {
  // A device that adds itself is not in the chain yet.
  const bool signer_known = base.has_kid() && type != LinkType::USER_DEVICE_ADD;
  const DeviceEntry* signer = signer_known ? &find_signer(base) : nullptr;
  const bool due = ShouldTriggerPUKRotate(signer, type, revoked);
  const bool entitled = CanIntroduceNewPuk(signer, type, revoked, /*allow_self_revoke=*/true);

  if (puk) {
    if (!base.has_kid()) refuse_user_link(__func__, "cannot rotate puk on unsigned ", type);
    check_puk(*puk);
    if (!entitled) {
      refuse_user_link(__func__, type,
                       " rotates PUK on link from device which should not have the latest PUK");
    }
  }

  if (!due) return false;
  if (PUKRotateMustBeDeferred(signer, revoked, type)) return true;
  if (puk) return false;
  // A revocation never has to wait for a key.
  if (type == LinkType::USER_DEVICE_REVOKE) return true;
  refuse_user_link(__func__, "This link of type ", type,
                   " should rotate the PUK, but no PUK was provided");
}

void State::check_puk(const v1::PerUserKey& puk) const {
  check_annex_hash(puk);
  check_puk_sizes(puk);

  const auto require_new = [&](const std::string& identifier, const auto&... name) {
    if (const std::optional<uint64_t> seqno = cache_.find_puk_by_key(identifier)) {
      refuse_user_link("check_puk", "reused ", name..., ": ", hexEncode(identifier), " (old seqno ",
                       *seqno, ")");
    }
  };
  const v1::PerUserKeyAnnex1& annex = puk.annex_1();
  require_new(puk.encryption().kid(), "puk.encryption");
  require_new(puk.email_encryption().kid(), "puk.email_encryption");
  require_new(puk.email_randomization_commitment().value(), "puk.email_randomization_commitment");
  require_new(annex.randomization_commitment().value(), "puk.randomization_commitment");
  for (int i = 0; i < annex.application_encryption_size(); ++i) {
    require_new(annex.application_encryption(i).kid(), "puk.application_key[", i, "] puk");
  }
}

void State::update_puks(const v1::PerUserKey& puk, const v1::Seqno& seqno, PUKMaker maker) {
  client::PerUserKeyEntry& entry = *state_->add_puks();
  *entry.mutable_seqno() = seqno;
  entry.mutable_made_by()->set_seqno(maker.seqno);
  entry.mutable_made_by_class()->set_seqno(maker.approval_class);
  entry.mutable_generation()->set_value(GetNumPUKs());
  entry.mutable_latest_seqno_with_access()->set_seqno(max_active_device_seqno());
  reach_.add(entry.generation().value() - 1, max_active_device_seqno());
  cache_.note_unseeded(entry.generation().value());
  *entry.mutable_encryption() = puk.encryption();
  *entry.mutable_email_encryption() = puk.email_encryption();
  *entry.mutable_email_randomization_commitment() = puk.email_randomization_commitment();
  if (puk.has_annex_1()) {
    const v1::PerUserKeyAnnex1& annex = puk.annex_1();
    *entry.mutable_randomization_commitment() = annex.randomization_commitment();
    *entry.mutable_application_encryption() = annex.application_encryption();
    if (std::string hash = spare::kPQPartHash.get(annex.spare_fields()); !hash.empty()) {
      entry.set_pq_part_hash(std::move(hash));
    }
  }
  cache_.update_puk_map(entry);
}

// The flag describes the latest such link alone: it does not carry over from earlier ones.
void State::settle_puk_rotation(const v1::PerUserKey* puk, const v1::Seqno& seqno, bool pending,
                                std::optional<PUKMaker> maker) {
  if (puk) {
    // Only a signed link brings a generation, and its signer made it.
    if (!maker) OV_THROW(kGeneric, kInvalidLink, "programming error: a new PUK with no maker");
    update_puks(*puk, seqno, *maker);
  }
  state_->set_needs_puk_rotation(pending);
}

void State::check_divulged_generations(const v1::InnerLinkPerUserKeyRotate& inner,
                                       const v1::DivulgedSeedPreimage& divulged,
                                       const v1::Seqno& seqno) const {
  const auto commitment =
      ParseProtoOrThrow<v1::Commitment>(spare::kDivulgedCommitment.get(inner.spare_fields()));
  check_commitment(commitment, divulged, seqno, "divulged_seed_gens");
  for (const v1::PerUserKeyGeneration& generation : divulged.value().generations()) {
    if (generation.value() == 0 || generation.value() > GetNumPUKs()) {
      refuse_user_link("append_puk_rotate", "Invalid generation in divulged key gens");
    }
  }
}

void State::update_divulged_generations(const v1::KeyGenerationBatch& batch) {
  for (const auto& generation : batch.generations()) {
    if (cache_.note_divulged(generation.value())) {
      *state_->mutable_divulged_key_gens()->add_generations() = generation;
    }
  }
}

}  // namespace orvane::user_sigchain
