#include "mail/finder/delegate_box_cache.h"

#include <algorithm>
#include <exception>
#include <optional>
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

// A box of the delegator's seed for one generation: what is in it, or why it gave nothing.
struct Opened {
  std::optional<EmailSeed> seed;  // Set unless the box did not open.
  std::exception_ptr failure;     // Why it did not open.
};

Opened openBox(const v1::PerGroupKeyBox& box, const PUK& receiver, const PUKPublicHalf& half) {
  const uint32_t generation = half.Generation();
  std::optional<PGK> key;
  try {
    key.emplace(PGK::UnboxFromMember(box, receiver));
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
  // Anyone can make a box. Only the chain shows that the seed in it is the delegator's, and whether
  // it is post-quantum: the box's flag is its sender's word.
  EmailSeed seed(key->Seed(), generation, EmailKeyTypeOf(half));
  if (half.HasEmailEncryptionKey() && seed.X25519().PublicKey() == half.EmailEncryptionKey()) {
    return {std::move(seed), nullptr};
  }
  return {
      EmailSeed(KeyAccessError(ErrorCode::kKeyUnavailable,
                               StrCat("delegated seed does not match key generation ", generation)),
                generation, EmailKeyTypeOf(half)),
      nullptr};
}

// The seed of one generation from the boxes that the server sent for it. Each grant brings a box of
// every generation that its device held, for the delegatee's latest key at the time; the server
// keeps them all, and may add boxes of its own making anywhere among them. So no box stands in for
// another: the first that opens with a key this device holds and gives the seed that the chain
// advertises is the one used. Opening costs a key exchange, and a box for a key this device lacks
// costs none, so at most kMaxBoxesOpened of a generation are opened: genuine ones open at once.
EmailSeed seedFromBoxes(const ContextPtr& ctx, const std::vector<const v1::PerGroupKeyBox*>& boxes,
                        const PUKPublicHalf& half, const User& delegatee) {
  constexpr size_t kMaxBoxesOpened = 4;
  const uint32_t generation = half.Generation();
  const uint32_t newest_receiver = delegatee.GetCurrentPUKGeneration();
  std::optional<EmailSeed> refused;
  std::exception_ptr failure;
  const v1::PerGroupKeyBox* unheld = nullptr;
  size_t opened = 0;
  for (const v1::PerGroupKeyBox* box : boxes) {
    const std::optional<PUK> receiver = delegatee.GetPUKWithSeed(box->receiver_key_generation());
    if (!receiver) {
      // A key that the delegatee's chain does not have says nothing of what this device lacks.
      if (box->receiver_key_generation() >= 1 &&
          box->receiver_key_generation() <= newest_receiver &&
          (unheld == nullptr || unheld->receiver_key_generation() < box->receiver_key_generation()))
        unheld = box;
      continue;
    }
    if (opened == kMaxBoxesOpened) break;
    ++opened;
    ctx->ThrowOnCanceled();
    Opened result = openBox(*box, *receiver, half);
    if (result.seed && result.seed->is_valid()) return *std::move(result.seed);
    if (result.seed && !refused) refused = std::move(result.seed);
    if (result.failure && !failure) failure = result.failure;
  }
  if (refused) return *std::move(refused);
  if (failure) std::rethrow_exception(failure);
  // Only boxes for keys that this device does not hold: the newest of them says which it needs.
  ctx->ThrowOnCanceled();
  if (unheld == nullptr) {
    return {KeyAccessError(ErrorCode::kKeyUnavailable,
                           StrCat("delegated seed of key generation ", generation,
                                  " is boxed for no key of this user")),
            generation, EmailKeyTypeOf(half)};
  }
  return {delegatee.ComputeResolutionError(unheld->receiver_key_generation(), std::nullopt,
                                           delegatee.GCtx()->GetOVDeviceID()),
          generation, seedType(!unheld->pqc_kem_ciphertext().value().empty())};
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
  std::vector<std::vector<const v1::PerGroupKeyBox*>> boxes(last);
  uint32_t newest_receiver = 0;
  for (const v1::PerGroupKeyBox& box : response.boxes().boxes()) {
    if (const uint32_t generation = box.ad().g().value(); generation >= 1 && generation <= last)
      boxes[generation - 1].push_back(&box);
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
    const std::vector<const v1::PerGroupKeyBox*>& candidates = boxes[generation - 1];
    seeds.push_back(candidates.empty() ? seedWithoutBox(delegator, half)
                                       : seedFromBoxes(ctx, candidates, half, *delegatee));
  }
  return DelegateBoxCacheEntry{std::move(seeds), delegator.GetSeqno(), delegatee->GetSeqno(),
                               GetClock()->UTCnow()};
}

}  // namespace orvane::wmail
