// The exchange with the key server. Nothing that these functions return has been verified.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "crypto/signing.h"
#include "orvane/errors.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "sigchain/link_types.h"

namespace orvane {

class GlobalContext;

// By user id.
using UserRequests = google::protobuf::Map<std::string, v1::UserRequestArg>;

// Where the server is to put account chains.
enum class AccountChains { kOncePerAccount, kWithEachUser };

// One request, for at most kMaxUsersPerBatch users; none if there is nothing to ask. Blocks. The
// answer holds no field that this build does not know.
v1::GetSigchainBatchResponse fetchBatch(const ContextPtr& ctx, const GlobalContext* gctx,
                                        UserRequests requests, AccountChains account_chains);

// The error for one entry of an answer. `kind` is "user" or "account".
ErrorDesc ServerRefusal(std::string_view kind, const std::string& id,
                        const v1::SigchainBatchResponseError& error);
std::optional<ErrorDesc> BatchResultToError(const UserID& uid,
                                            const v1::SigchainBatchResult& result);

// For a server that announces more but sends nothing new.
[[noreturn]] void ThrowNoProgress(std::string_view operation);

// How far the pages of one read have taken a chain that the server may start again from a new
// root. Once the chain has started again, growing counts as progress only past the longest that
// the read's pages ever left it, and a second start never does: a server that starts the chain
// again and grows it back, in turn or beside another chain, cannot keep the read paging for ever.
// Where the read began is no mark: an honest start of a chain shorter than the one held still
// pages to its end.
class ChainReach {
 public:
  // Whether a page that left the chain `seqno` links long, having `restarted` it or not, and
  // `grew` it or not, took the read further.
  bool Advanced(bool restarted, bool grew, uint64_t seqno);

 private:
  bool restarted_ = false;
  uint64_t furthest_ = 0;
};

struct UserPages {
  std::vector<v1::SigchainBatchResponse> pages;
  uint64_t last_user_seqno = 0;
};

// The pages of a user's own chain up to `verified_seqno`, where this device has verified it, with
// the seed boxes of the device that has `device_signing_key`. Only links up to there count as
// progress: the read stops at the first page that claims links past it, so that the server's claims
// cannot make it page for longer; `last_user_seqno` then says so.
UserPages GetAllPagesForUser(const ContextPtr& ctx, const GlobalContext* gctx, const UserID& uid,
                             uint64_t verified_seqno,
                             const std::optional<wexabox::signing::PublicKey>& device_signing_key);

}  // namespace orvane
