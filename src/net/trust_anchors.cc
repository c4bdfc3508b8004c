/*
 * Chooses the PEM text of the roots and keeps the pool parsed from it until a call finds a
 * different text.
 */
#include "net/trust_anchors.h"

#include <mutex>
#include <string>
#include <string_view>

#include "orvane/settings.h"

namespace orvane {
namespace {

constexpr std::string_view kPinnedRootsPEM =
#include "pinned_roots.inc"
    ;

struct ParsedAnchors {
  std::mutex mutex;
  std::string pem;
  ovtls::CertPool pool;
};

}  // namespace

ovtls::Result<ovtls::CertPool> GetTrustAnchors() {
  // Never destroyed: a worker may still be verifying while the process exits.
  static auto& parsed = *new ParsedAnchors;

  // Held until the return, since `pem` may point into it.
  const auto settings = GetSettings();
  const std::string_view pem =
      settings->trust_anchors_pem.empty() ? kPinnedRootsPEM : settings->trust_anchors_pem;

  std::lock_guard lock(parsed.mutex);
  if (parsed.pem != pem) {
    ovtls::CertPool pool;
    // The previous pool and its text stay as they were, so the next call with this text tries
    // again.
    if (const auto added = pool.AddFromPEM(pem); !added) return added.error();
    parsed.pool = std::move(pool);
    parsed.pem = pem;
  }
  return parsed.pool;
}

}  // namespace orvane
