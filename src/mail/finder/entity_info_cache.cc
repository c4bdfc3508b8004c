/*
 * Answers lookups from memory where it can and asks the key server in batches for the rest,
 * merging both into one result map. Each server answer is first filtered to the addresses asked
 * about, then stored, then turned into an item or an error per address. The mutex guards the map
 * for the read and again for the store, but not during the request between them, so two threads
 * may fetch the same address at once; the start time taken before the read lets the store step
 * settle which answer stays.
 */
#include "mail/finder/entity_info_cache.h"

#include <algorithm>
#include <stdexcept>

#include "core/exceptions.h"
#include "net/orvaned_client.h"
#include "sigchain/access_token.h"

namespace orvane::wmail {
namespace {

namespace v1 = orvaned::v1;

// A refusal of one address arrives inside a successful answer.
constexpr int kHttpOk = 200;

// An answer fetched after now came while the clock ran ahead: its age is unknown, so it is not
// fresh.
bool isFresh(const EmailInfoCacheItem& item, int64_t now) {
  // An entry stored at 100 s is fresh at 399 s but not at 400 s, when its age equals the limit.
  // Stored at 500 s and read at 400 s, it has an age of -100 s and is refused too.
  const std::chrono::nanoseconds age(now - item.fetch_time);
  return age >= std::chrono::nanoseconds::zero() && age < EntityInfoCache::kTimeToLive;
}

ErrorOrResult<EmailInfoCacheItem> toItem(const v1::EntityInfoBatchResult& result) {
  if (result.has_error()) {
    return APICodeToErrorDesc(static_cast<OrvanedErrorCode>(result.error().code()), kHttpOk,
                              result.error().message());
  }
  if (!result.has_response())
    return ErrorDesc(ErrorCode::kGeneric, "empty info response for entry");
  // The fetch time stays 0 here although the cached copy gets a real one, so a caller can tell a
  // fetched answer from a remembered one.
  return EmailInfoCacheItem{.response = result.response()};
}

// The server may answer about addresses that this request did not name. Nobody would check what it
// says of them, so it is neither handed on nor remembered.
v1::GetEntityInfoViaEmailBatchResponse askedOnly(v1::GetEntityInfoViaEmailBatchResponse answer,
                                                 std::span<const NormalizedWmailAddress> asked) {
  auto& results = *answer.mutable_results();
  for (auto entry = results.begin(); entry != results.end();) {
    // The server's key is normalized before the comparison, so another spelling of an address that
    // was asked about still counts as asked.
    const bool was_asked = std::ranges::count(asked, NormalizedWmailAddress(entry->first)) != 0;
    entry = was_asked ? std::next(entry) : results.erase(entry);
  }
  return answer;
}

}  // namespace

EntityInfoCache::EntityInfoCache(GlobalContext* gctx, uint32_t batch_limit)
    : Contextified(gctx), batch_limit_(batch_limit) {
  // With a limit of 0 the loop over the waiting addresses would take empty batches and never end.
  if (batch_limit == 0) OV_THROW(kGeneric, kProgrammingError, "the batch limit must be at least 1");
}

EntityInfoCache::Results EntityInfoCache::EmailToEntityInfoBatch(
    const ContextPtr& ctx, const std::vector<NormalizedWmailAddress>& addresses) {
  // Taken before the cache is read, so whatever another thread stores from here on counts as
  // possibly newer than what this call fetches.
  const int64_t started_at = now();
  Results results;
  const std::vector<NormalizedWmailAddress> missing = serveFromCache(addresses, results);

  // With a limit of 200, 450 missing addresses go out as 200, 200 and 50; with none missing, no
  // request is made. If a later request throws, the results gathered so far are lost to the
  // caller, but the earlier batches have already been stored.
  for (std::span waiting(missing); !waiting.empty();) {
    const size_t count = std::min<size_t>(batch_limit_, waiting.size());
    const std::span asked = waiting.first(count);
    const v1::GetEntityInfoViaEmailBatchResponse answer = askedOnly(fetch(ctx, asked), asked);
    waiting = waiting.subspan(count);
    remember(answer, started_at);
    for (const auto& [address, result] : answer.results()) {
      results.emplace(NormalizedWmailAddress(address), toItem(result));
    }
  }
  return results;
}

EmailInfoCacheItem EntityInfoCache::EmailToEntityInfo(const ContextPtr& ctx,
                                                      const NormalizedWmailAddress& address) {
  const Results results = EmailToEntityInfoBatch(ctx, {address});
  const auto found = results.find(address);
  if (found == results.end()) {
    throw std::out_of_range(
        StrCat("EmailToEntityInfo: the key server gave no answer for ", address.str()));
  }
  return found->second.GetResultOrRethrow();
}

void EntityInfoCache::EvictFromCache(const std::vector<NormalizedWmailAddress>& addresses) {
  const std::lock_guard lock(mutex_);
  for (const NormalizedWmailAddress& address : addresses) cache_.erase(address);
}

void EntityInfoCache::EvictIdleCacheEntries(const ContextPtr&) {
  const int64_t time = now();
  const std::lock_guard lock(mutex_);
  // Uses the same test as the lookups, so it drops just what a lookup at this moment would pass
  // over, entries dated in the future included.
  std::erase_if(cache_, [time](const auto& entry) { return !isFresh(entry.second, time); });
}

int64_t EntityInfoCache::now() const { return ToUnixNanos(GetClock()->UTCnow()); }

std::vector<NormalizedWmailAddress> EntityInfoCache::serveFromCache(
    const std::vector<NormalizedWmailAddress>& addresses, Results& results) {
  const int64_t time = now();
  std::vector<NormalizedWmailAddress> missing;
  const std::lock_guard lock(mutex_);
  for (const NormalizedWmailAddress& address : addresses) {
    const auto cached = cache_.find(address);
    if (cached != cache_.end() && isFresh(cached->second, time)) {
      results.emplace(address, cached->second);
    } else {
      // Stale entries stay in the map until they are overwritten or evicted. The caller's order is
      // kept, and so decides which addresses share a batch.
      missing.push_back(address);
    }
  }
  return missing;
}

v1::GetEntityInfoViaEmailBatchResponse EntityInfoCache::fetch(
    const ContextPtr& ctx, std::span<const NormalizedWmailAddress> addresses) const {
  const std::shared_ptr<IOrvanedClient> client = GetOVClient();
  v1::GetEntityInfoViaEmailBatchRequest request;
  for (const NormalizedWmailAddress& address : addresses) request.add_emails(address.str());
  *request.mutable_auth_token() =
      sigchain_utils::make_sigchain_token(v1::SigchainToken::WAK, client->GetAccessToken());
  request.add_options("allow_e2ee_downgrade");
  return client->GetEntityInfoViaEmailBatch(ctx, request);
}

void EntityInfoCache::remember(const v1::GetEntityInfoViaEmailBatchResponse& answer,
                               int64_t started_at) {
  // Read after the request, so the age of an answer counts from its arrival and not from the start
  // of the lookup.
  const int64_t time = now();
  const std::lock_guard lock(mutex_);
  for (const auto& [key, result] : answer.results()) {
    if (result.has_error() || !result.has_response()) continue;
    const NormalizedWmailAddress address(key);
    // An answer that speaks of another address is handed on for the caller to refuse, but it does
    // not stand for this one the next time it is asked about.
    if (NormalizedWmailAddress(result.response().email()) != address) continue;
    // What another thread has stored meanwhile may be the newer answer.
    const auto cached = cache_.find(address);
    // For a lookup begun at 100 s, an entry stored at 102 s stays and one from 90 s is replaced.
    // Without the freshness test, an entry dated in the future would pass as newer and block its
    // own replacement.
    if (cached != cache_.end() && cached->second.fetch_time >= started_at &&
        isFresh(cached->second, time))
      continue;
    cache_.insert_or_assign(address, EmailInfoCacheItem{result.response(), time});
  }
}

}  // namespace orvane::wmail
