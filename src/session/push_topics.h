// The topics of the key server's push notices. A notice is not authenticated: it only ever makes
// the library ask the key server again.

#pragma once

#include <string_view>

namespace orvane::push_topics {

inline constexpr std::string_view kSelfUpdate = "/keyserver/sigchain/self/update";
inline constexpr std::string_view kAccountUpdate = "/keyserver/sigchain/account/update";
inline constexpr std::string_view kEscrowAdminUpdate = "/keyserver/sigchain/escrowAdmin/update";
inline constexpr std::string_view kCacheBust = "/keyserver/sigchain/cachebust";

// Whether the topic says that one of the user's chains has changed.
constexpr bool IsUpdate(std::string_view topic) {
  return topic == kSelfUpdate || topic == kAccountUpdate || topic == kEscrowAdminUpdate;
}

}  // namespace orvane::push_topics
