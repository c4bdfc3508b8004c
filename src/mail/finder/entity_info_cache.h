#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "host/contextified.h"
#include "keys/mail/address.h"
#include "orvane/errors.h"
#include "proto/orvaned/v1/lookup.pb.h"

namespace orvane::wmail {

struct EmailInfoCacheItem {
  orvaned::v1::GetUserInfoViaEmailResponse response;
  // In nanoseconds since the epoch; 0 for an answer that the call itself fetched.
  int64_t fetch_time = 0;
};

// What the key server says stands behind each address, remembered for five minutes. It is only the
// server's word: the user that it names must still be shown to own the address.
//
// Thread-safe. The lookups may ask the key server, so they block and want a worker context; no lock
// is held meanwhile.
class EntityInfoCache : public Contextified {
 public:
  using Results = std::map<NormalizedWmailAddress, ErrorOrResult<EmailInfoCacheItem>>;

  static constexpr uint32_t kDefaultBatchLimit = 200;
  static constexpr std::chrono::seconds kTimeToLive{300};

  // `batch_limit`, at least 1, is the most addresses that one request asks about.
  explicit EntityInfoCache(GlobalContext* gctx, uint32_t batch_limit = kDefaultBatchLimit);

  // An address that the server leaves out has no entry, and what it says of an address that it was
  // not asked about is dropped. Errors are not remembered, nor an answer that names another address
  // than the one it is filed under. Throws if a request fails as a whole.
  Results EmailToEntityInfoBatch(const ContextPtr& ctx,
                                 const std::vector<NormalizedWmailAddress>& addresses);
  // Throws the address's error too, and std::out_of_range if the server leaves it out.
  EmailInfoCacheItem EmailToEntityInfo(const ContextPtr& ctx,
                                       const NormalizedWmailAddress& address);

  void EvictFromCache(const std::vector<NormalizedWmailAddress>& addresses);
  void EvictIdleCacheEntries(const ContextPtr& ctx);

 private:
  int64_t now() const;
  // Returns the addresses that the cache has no fresh answer for.
  std::vector<NormalizedWmailAddress> serveFromCache(
      const std::vector<NormalizedWmailAddress>& addresses, Results& results);
  orvaned::v1::GetEntityInfoViaEmailBatchResponse fetch(
      const ContextPtr& ctx, std::span<const NormalizedWmailAddress> addresses) const;
  void remember(const orvaned::v1::GetEntityInfoViaEmailBatchResponse& answer, int64_t started_at);

  const uint32_t batch_limit_;
  std::mutex mutex_;
  std::map<NormalizedWmailAddress, EmailInfoCacheItem> cache_;
};

}  // namespace orvane::wmail
