// The links of the list's chain and their entries. A link is named by its "tail": the hash of its
// state in hexadecimal. Checks throw HeartbeatException.

#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "crypto/signing.h"
#include "meeting/keying/pkp_hash.h"
#include "orvane/participant.h"
#include "proto/client/fwd.h"

namespace orvane::lpl {

// Begins the meeting-value keys of links, and also those of key challenges.
inline constexpr char kLinkKeyPrefix[] = "lpl_";

// An honest link is a thousand times smaller.
inline constexpr size_t kMaxLinkSize = 16 << 20;

std::string createTail(const client::LPLChainLink& link);

// The meeting value that holds the link.
std::string linkKey(const std::string& tail);

// Returns only if `link` is the one that `tail` names, with the predecessor that it was made with.
void verifyLink(const client::LPLChainLink& link, const std::string& tail);

// A keyed member is named by its key pack.
client::LPLMember toLPLMember(const ParticipantInfoUser& user, const PKPHash& hash);
PKPHash memberPKPHash(const client::LPLMember& member);
ParticipantProfile fromLPLMemberProfile(const client::LPLMemberProfile& profile);

// A past member is written out, since its key pack gets deleted.
client::LPLPastMember toLPLPastMember(const ParticipantInfoUser& user,
                                      const std::optional<wexabox::signing::PublicKey>& device_key);
ParticipantInfoUser fromLPLPastMember(const client::LPLPastMember& member);

}  // namespace orvane::lpl
