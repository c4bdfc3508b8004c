// Tokens that entitle their bearer to fetch someone's chains.

#pragma once

#include <string>

#include "proto/orvaned/v1/common.pb.h"

namespace client {
class DeviceKeyAnnouncement;
}

namespace orvane::sigchain_utils {

orvaned::v1::SigchainToken make_sigchain_token(orvaned::v1::SigchainToken_TokenType type,
                                               const std::string& token);

// The token for the chains of the meeting participant who made `announcement`: 32 hex digits.
std::string derive_meeting_sigchain_access_token(const client::DeviceKeyAnnouncement& announcement);

}  // namespace orvane::sigchain_utils
