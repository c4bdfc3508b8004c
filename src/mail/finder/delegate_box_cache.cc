#include "mail/finder/delegate_box_cache.h"

#include <algorithm>
#include <vector>

#include "core/proto_values.h"
#include "keys/pgk.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "storage/load_user_arg.h"
#include "user/key_types.h"
#include "user/user.h"

namespace orvane::wmail {
namespace {

KeyType seedType(bool is_pq) {
  return is_pq ? KeyType::PER_USER_EMAIL_PQC_SEED : KeyType::PER_USER_EMAIL_SEED;
}

// 0 for a user who is stranded.
uint32_t latestGeneration(const User& user) {
  const std::optional<PUKPublicHalf> half = user.GetLatestPUKPublicHalf(/*allow_stranded=*/false);
  return half ? half->Generation() : 0;
}

EmailSeed seedWithoutBox(const User& delegator, const PUKPublicHalf& half) {
  const std::optional<User::Device> escrow = delegator.GetActiveEscrowDevice();
  const OVDeviceID device = escrow ? FromProto(escrow->device_id()) : OVDeviceID();
  return {delegator.ComputeResolutionError(half, std::nullopt, device), half.Generation(),
          EmailKeyTypeOf(half)};
}

EmailSeed seedFromBox(const ContextPtr& ctx, const v1::PerGroupKeyBox& box,
                      const PUKPublicHalf& half, const User& delegatee) {
  const uint32_t generation = half.Generation();
  const std::optional<PUK> receiver = delegatee.GetPUKWithSeed(box.receiver_key_generation());
  if (!receiver) {
    ctx->ThrowOnCanceled();
    return {delegatee.ComputeResolutionError(box.receiver_key_generation(), std::nullopt,
                                             delegatee.GCtx()->GetOVDeviceID()),
            generation, seedType(!box.pqc_kem_ciphertext().value().empty())};
  }

  // Anyone can make a box. Only the chain shows that the seed in it is the delegator's, and whether
  // it is post-quantum: the box's flag is its sender's word.
  const PGK key = PGK::UnboxFromMember(box, *receiver);
  EmailSeed seed(key.Seed(), generation, EmailKeyTypeOf(half));
  if (half.HasEmailEncryptionKey() && seed.X25519().PublicKey() == half.EmailEncryptionKey()) {
    return seed;
  }
  return {KeyAccessError(ErrorCode::kKeyUnavailable,
                         StrCat("delegated seed does not match key generation ", generation)),
          generation, EmailKeyTypeOf(half)};
}

}  // namespace

std::optional<std::vector<EmailSeed>> DelegateBoxCache::GetSeeds(const ContextPtr& ctx,
                                                                 const User& delegator,
                                                                 const UserPtr& delegatee) {
  uint64_t clears = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(delegator.GetUserID());
    if (entry != entries_.end() && isCurrent(entry->second, delegator, *delegatee)) {
      return entry->second.seeds;
    }
    clears = clears_;
  }
  std::optional<DelegateBoxCacheEntry> fetched = fetch(ctx, delegator, delegatee);
  const std::lock_guard lock(mutex_);
  // An answer that was on its way when the cache was cleared serves this call only.
  if (clears != clears_) return fetched ? std::optional(fetched->seeds) : std::nullopt;
  if (!fetched) {
    if (const auto entry = entries_.find(delegator.GetUserID()); entry != entries_.end())
      eraseLocked(entry);
    return std::nullopt;
  }
  return storeLocked(delegator.GetUserID(), *std::move(fetched)).seeds;
}

void DelegateBoxCache::Clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
  without_seed_ = 0;
  ++clears_;
}

bool DelegateBoxCache::opensNothing(const DelegateBoxCacheEntry& entry) {
  return std::none_of(entry.seeds.begin(), entry.seeds.end(),
                      [](const EmailSeed& seed) { return seed.is_valid(); });
}

const DelegateBoxCache::DelegateBoxCacheEntry& DelegateBoxCache::storeLocked(
    const UserID& delegator, DelegateBoxCacheEntry entry) {
  if (const auto old = entries_.find(delegator); old != entries_.end()) eraseLocked(old);
  if (opensNothing(entry)) {
    if (without_seed_ == kMaxEntriesWithoutSeed) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (opensNothing(it->second) &&
            (oldest == entries_.end() || it->second.fetched_at < oldest->second.fetched_at))
          oldest = it;
      }
      eraseLocked(oldest);
    }
    ++without_seed_;
  }
  return entries_.emplace(delegator, std::move(entry)).first->second;
}

void DelegateBoxCache::eraseLocked(std::map<UserID, DelegateBoxCacheEntry>::iterator entry) {
  if (opensNothing(entry->second)) --without_seed_;
  entries_.erase(entry);
}

size_t DelegateBoxCache::Size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool DelegateBoxCache::isCurrent(const DelegateBoxCacheEntry& entry, const User& delegator,
                                 const User& delegatee) const {
  return entry.delegator_seqno == delegator.GetSeqno() &&
         entry.delegatee_seqno == delegatee.GetSeqno() &&
         (!entry.seeds.empty() || GetClock()->UTCnow() < entry.fetched_at + kEmptyEntryTimeToLive);
}

std::optional<DelegateBoxCache::DelegateBoxCacheEntry> DelegateBoxCache::fetch(
    const ContextPtr& ctx, const User& delegator, UserPtr delegatee) const {
  const v1::GetDelegateKeyBoxesResponse response =
      GetOVClient()->GetDelegateKeyBoxes(ctx, delegator.GetUserID());
  if (response.boxes().boxes().empty()) return std::nullopt;
  // Only the boxes of the delegator's own generations are of any use. The server may send as many
  // others as it likes, for generations that it picks: in a hashed table they could all share one
  // bucket, and each box would walk the ones before it.
  const uint32_t last = latestGeneration(delegator);
  std::vector<const v1::PerGroupKeyBox*> boxes(last, nullptr);
  uint32_t newest_receiver = 0;
  for (const v1::PerGroupKeyBox& box : response.boxes().boxes()) {
    if (const uint32_t generation = box.ad().g().value(); generation >= 1 && generation <= last)
      boxes[generation - 1] = &box;
    newest_receiver = std::max(newest_receiver, box.receiver_key_generation());
  }

  if (const uint32_t known = latestGeneration(*delegatee); known != 0 && known < newest_receiver) {
    delegatee =
        GetUserLoader()->LoadUser(ctx, LoadUserArg(delegatee->GetUserID()).SetForceLatest());
  }

  std::vector<EmailSeed> seeds;
  for (uint32_t generation = 1; generation <= last; ++generation) {
    // A chain has every generation up to its latest.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): and value() throws if it has not
    const PUKPublicHalf half = delegator.GetPUKPublicHalf(generation).value();
    const v1::PerGroupKeyBox* box = boxes[generation - 1];
    seeds.push_back(box == nullptr ? seedWithoutBox(delegator, half)
                                   : seedFromBox(ctx, *box, half, *delegatee));
  }
  return DelegateBoxCacheEntry{std::move(seeds), delegator.GetSeqno(), delegatee->GetSeqno(),
                               GetClock()->UTCnow()};
}

}  // namespace orvane::wmail
