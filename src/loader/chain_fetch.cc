#include "loader/chain_fetch.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "host/global_context.h"
#include "loader/request_generator.h"
#include "loader/user_loader.h"
#include "net/orvaned_client.h"

namespace orvane {
namespace {

constexpr uint32_t kLinksPerPage = 1000;
constexpr int kHttpOk = 200;

// Moves `seqno` to the last of `links`, which are consecutive. Returns whether it rose.
bool Advance(uint64_t& seqno, const FetchedLinks& links) {
  if (links.empty()) return false;
  const uint64_t last = links[0].outer().seqno().seqno() + static_cast<uint64_t>(links.size()) - 1;
  if (last <= seqno) return false;
  seqno = last;
  return true;
}

}  // namespace

v1::GetSigchainBatchResponse fetchBatch(const ContextPtr& ctx, const GlobalContext* gctx,
                                        UserRequests requests, AccountChains account_chains) {
  if (requests.size() > kMaxUsersPerBatch) {
    OV_THROW(kGeneric, kUserLoader, "sigchain batch request has too many users");
  }
  if (requests.empty()) return {};

  v1::GetSigchainBatchRequest request;
  *request.mutable_requests() = std::move(requests);
  request.set_page_size(kLinksPerPage);
  if (account_chains == AccountChains::kOncePerAccount) request.set_use_account_results(true);
  request.set_option_6(true);
  request.set_option_7(true);
  auto answer = gctx->GetOVClient()->GetSigchainBatch(ctx, request);
  // No hash or signature covers a field that this build does not know, so the server could add
  // one of any size beside a signed value, and the chain states would keep it with the value.
  answer.DropUnknownFields();
  return answer;
}

ErrorDesc ServerRefusal(std::string_view kind, const std::string& id,
                        const v1::SigchainBatchResponseError& error) {
  return APICodeToErrorDesc(static_cast<OrvanedErrorCode>(error.code()), kHttpOk,
                            StrCat("Request for ", kind, ": ", id, " failed with error: ",
                                   error.message(), ", code=", error.code()));
}

std::optional<ErrorDesc> BatchResultToError(const UserID& uid,
                                            const v1::SigchainBatchResult& result) {
  if (!result.has_error()) return std::nullopt;
  return ServerRefusal("user", uid.str(), result.error());
}

void ThrowNoProgress(std::string_view operation) {
  OV_THROW_AS(operation, kGeneric, kUserLoader,
              "Made no progress on this batch; avoiding infinite loop");
}

bool ChainReach::Advanced(bool restarted, bool grew, uint64_t seqno) {
  if (!restarted && !grew) return false;
  const uint64_t furthest = std::exchange(furthest_, std::max(furthest_, seqno));
  if (restarted) return !std::exchange(restarted_, true) && grew;
  return grew && (!restarted_ || seqno > furthest);
}

UserPages GetAllPagesForUser(const ContextPtr& ctx, const GlobalContext* gctx, const UserID& uid,
                             uint64_t verified_seqno,
                             const std::optional<wexabox::signing::PublicKey>& device_signing_key) {
  // Only the user's own chain is asked for, so links of any other chain are no progress.
  const RequestGenerator generator(gctx, LoadUserArg(uid),
                                   {.device_signing_key = device_signing_key});
  ChainPositions positions;
  std::vector<v1::SigchainBatchResponse> pages;
  do {
    UserRequests requests;
    requests[uid.str()] = generator.MakeRequestArg(positions);
    auto answer = fetchBatch(ctx, gctx, std::move(requests), AccountChains::kWithEachUser);

    const auto found = answer.mutable_results()->find(uid.str());
    if (found == answer.mutable_results()->end()) detail::ThrowKeyNotFound(uid.str(), __func__);
    if (const auto error = BatchResultToError(uid, found->second)) RethrowErrorDesc(*error);

    const auto& page = pages.emplace_back(std::move(*found->second.mutable_response()));
    const bool progress = Advance(positions.user, page.user_chain());
    // Past the verified chain the read can only find it changed, however many links it claims.
    if (positions.user > verified_seqno) break;
    if (!progress && page.more()) ThrowNoProgress(__func__);
  } while (pages.back().more());
  return {std::move(pages), positions.user};
}

}  // namespace orvane
