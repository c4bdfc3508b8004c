#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/signing.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "sigchain/link_types.h"
#include "storage/load_user_arg.h"

namespace orvane {

class GlobalContext;

// How much of a chain the client holds.
struct ChainPosition {
  uint64_t seqno = 0;
  // Left out of the request when the server is to find the chain through the user.
  std::optional<std::string> iden = std::nullopt;
};

// An absent position asks for the chain from its start.
struct ChainPositions {
  uint64_t user = 0;
  std::optional<ChainPosition> email = std::nullopt;
  std::optional<ChainPosition> account = std::nullopt;
};

// Makes what one load asks the key server about its user, page after page. Immutable.
class RequestGenerator {
 public:
  // What the loader asks for on top of what its caller does.
  struct InternalRequestOptions {
    bool need_escrow_device_key = false;
    bool need_pq_parts = false;
    bool all_chains = false;
    // The account's chain, or the address's, whether or not the caller needs it.
    bool account_chain = false;
    bool email_chain = false;
    // Asks for the seed boxes of this device in place of the own device's.
    std::optional<wexabox::signing::PublicKey> device_signing_key = std::nullopt;
  };

  // Throws InvalidLoadUserArgException if `arg` contradicts itself.
  RequestGenerator(const GlobalContext* gctx, const LoadUserArg& arg,
                   const InternalRequestOptions& options);

  v1::UserRequestArg MakeRequestArg(const ChainPositions& positions) const;
  bool RequestedChain(ChainType type) const;

 private:
  v1::UserRequestArg base_request_arg_;
};

}  // namespace orvane
