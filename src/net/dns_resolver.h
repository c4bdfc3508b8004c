#pragma once

#include <string>
#include <vector>

#include "core/fqdn.h"
#include "core/logging.h"
#include "core/url.h"
#include "host/contextified.h"
#include "net/curly.h"

namespace orvane::dns {

// `text` with "*****" in place of `domain`. The host's account of a failure may quote what was
// asked for, and a domain names the user's organisation.
std::string MaskDomain(std::string text, const std::string& domain);

// Looks up TXT records at a DNS-over-HTTPS resolver that answers in JSON. For one worker thread at
// a time; nothing is cached.
class ResolverOverHTTPSJSON : public Contextified, public LabelingLogger {
 public:
  // The query of `resolver` is replaced for each lookup.
  ResolverOverHTTPSJSON(GlobalContext* gctx, ICurly& curly, const URL& resolver);

  // Tunnels the lookups through a proxy, which wants them signed with the device key.
  void SetProxyURL(const std::string& proxy) { proxy_ = proxy; }
  // The number of attempts for each lookup.
  void SetRetryCount(int count) { retry_count_ = count; }

  // The records in the resolver's order, possibly none. Malformed entries are skipped; an error
  // status or an answer without a list of entries throws.
  std::vector<std::string> ResolveTXT(const ContextPtr& ctx, const FQDN& domain);

 private:
  CurlyHTTPRequest buildRequest(const ContextPtr& ctx, const FQDN& domain) const;
  // The body of the first answer with status 200.
  std::string makeRequest(const ContextPtr& ctx, const FQDN& domain);

  ICurly& curly_;
  URL resolver_;
  std::string proxy_;
  int retry_count_ = 5;
};

}  // namespace orvane::dns
