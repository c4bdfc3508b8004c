/*
 * Builds one base request from the caller's arguments and the loader's options, then stamps a copy
 * of it with the chain positions for each page. The token and the set of chains are fixed at
 * construction, where arguments that contradict each other throw. RequestedChain reads the same
 * list that MakeRequestArg sends, so the two cannot disagree.
 */
#include "loader/request_generator.h"

#include <algorithm>

#include "core/exceptions.h"
#include "host/global_context.h"
#include "net/orvaned_client.h"
#include "sigchain/access_token.h"

namespace orvane {
namespace {

using sigchain_utils::make_sigchain_token;

void SetMeetingIdentity(const LoadUserArg& arg, v1::UserRequestArg& request) {
  const std::string meeting_user_id = arg.GetMeetingUserID().toString();
  if (meeting_user_id.empty()) {
    throw InvalidLoadUserArgException("token type is MEETING_TOKEN but MeetingUserID is empty");
  }
  *request.mutable_id_visibility() = arg.GetIdentityVisibility();
  request.mutable_meeting_user_id()->set_id(meeting_user_id);
}

// The access token goes out only with a request for the signed-in user, unless the caller names it.
void SetToken(const GlobalContext& gctx, const LoadUserArg& arg, v1::UserRequestArg& request) {
  v1::SigchainToken& token = *request.mutable_sigchain_token();
  // A token in `arg` is passed over for the signed-in user unless its use is forced. If it is
  // forced but `arg` has none, the last branch applies and the access token stays out.
  if (arg.GetUID() == gctx.GetUID() && !arg.ForceSigchainTokenUse()) {
    token = make_sigchain_token(v1::SigchainToken::WAK, gctx.GetOVClient()->GetAccessToken());
  } else if (arg.HasSigchainToken()) {
    token = arg.GetSigchainToken();
    // Only a meeting token that is really sent needs a meeting user ID; one passed over above is
    // not checked.
    if (token.type() == v1::SigchainToken::MEETING_TOKEN) SetMeetingIdentity(arg, request);
  } else {
    token = make_sigchain_token(v1::SigchainToken::DEVICE_AUTH_TOKEN, "");
  }
}

v1::SigchainBatchRequestArg& AddChain(ChainType type, v1::UserRequestArg& request) {
  v1::SigchainBatchRequestArg& chain = *request.add_chains();
  chain.mutable_chain_type()->set_value(static_cast<int64_t>(type));
  return chain;
}

ChainType TypeOf(const v1::SigchainBatchRequestArg& chain) {
  return parse_chain_type(chain.chain_type().value());
}

void SetPosition(const ChainPosition& position, v1::SigchainBatchRequestArg& chain) {
  chain.mutable_low()->set_seqno(position.seqno);
  // Without an iden the chain keeps what it had: the user chain holds its UID from the base
  // request and gains only a seqno here.
  if (position.iden) chain.set_iden(*position.iden);
}

v1::UserRequestArg createBaseRequestArg(const GlobalContext& gctx, const LoadUserArg& arg,
                                        const RequestGenerator::InternalRequestOptions& options) {
  if (!arg.GetEmailsToLoad().empty() && !arg.HasUID()) {
    throw InvalidLoadUserArgException("email included but no matching uid provided");
  }

  v1::UserRequestArg request;
  SetToken(gctx, arg, request);
  if (options.device_signing_key) {
    request.mutable_device_signing_key()->set_kid(options.device_signing_key->to_string());
  }

  AddChain(ChainType::USER, request).set_iden(arg.GetUID().str());
  if (options.all_chains || options.email_chain || arg.NeedEmailImplied()) {
    AddChain(ChainType::EMAIL, request);
  }
  // The membership chain is never asked for without the account's, so one condition adds both.
  if (options.all_chains || options.account_chain || arg.NeedAccountImplied()) {
    AddChain(ChainType::ACCOUNT, request);
    AddChain(ChainType::MEMBERSHIP, request);
  }

  request.set_need_escrow_device_key(options.need_escrow_device_key);
  for (const int type : arg.PQKeyTypes()) {
    request.add_pq_key_types(static_cast<v1::PUKPQKeyType>(type));
  }
  request.set_need_puk_pq_parts(options.need_pq_parts);
  return request;
}

}  // namespace

// `gctx` is read only here and not kept, so a later change of access token does not reach this
// generator's requests.
RequestGenerator::RequestGenerator(const GlobalContext* gctx, const LoadUserArg& arg,
                                   const InternalRequestOptions& options)
    : base_request_arg_(createBaseRequestArg(*gctx, arg, options)) {}

// Walks the requested chains, not the positions: with user 12 and account 5 but no account chain
// requested, only the user's `low` is set, to 12, and the 5 is dropped.
v1::UserRequestArg RequestGenerator::MakeRequestArg(const ChainPositions& positions) const {
  v1::UserRequestArg request = base_request_arg_;
  // The membership chain has no position: the server sends the one link that added the user.
  for (v1::SigchainBatchRequestArg& chain : *request.mutable_chains()) {
    const ChainType type = TypeOf(chain);
    if (type == ChainType::USER) SetPosition({.seqno = positions.user}, chain);
    if (type == ChainType::EMAIL && positions.email) SetPosition(*positions.email, chain);
    if (type == ChainType::ACCOUNT && positions.account) SetPosition(*positions.account, chain);
  }
  return request;
}

// Also true for chains that `arg` implied, not just those that the options named.
bool RequestGenerator::RequestedChain(ChainType type) const {
  return std::ranges::any_of(base_request_arg_.chains(),
                             [&](const auto& chain) { return TypeOf(chain) == type; });
}

}  // namespace orvane
