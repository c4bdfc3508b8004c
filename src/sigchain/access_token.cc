/*
 * Builds the tokens sent with requests for chains, either by wrapping a given string with its type
 * or by deriving one from a meeting announcement.
 */
#include "sigchain/access_token.h"

#include "core/hex.h"
#include "crypto/labels.h"
#include "crypto/symmetric.h"
#include "proto/client/announcement.pb.h"

namespace orvane::sigchain_utils {

orvaned::v1::SigchainToken make_sigchain_token(orvaned::v1::SigchainToken_TokenType type,
                                               const std::string& token) {
  orvaned::v1::SigchainToken message;
  message.set_token(token);
  message.set_type(type);
  return message;
}

std::string derive_meeting_sigchain_access_token(
    const client::DeviceKeyAnnouncement& announcement) {
  constexpr size_t kTokenSize = 16;
  // The server's signature is the only input taken from the announcement, so equal signatures give
  // equal tokens.
  const auto key = wexabox::encryption::symmetric::derive_key(
      announcement.server_sig(), labels::kKdfSigchainAccessToken, Hash32{});
  return hexEncode(ByteView(key.bytes()).first(kTokenSize));
}

}  // namespace orvane::sigchain_utils
