// Handing out chains, honestly or not.

#include <algorithm>

#include "crypto/labels.h"
#include "crypto/signing.h"
#include "crypto/woof_hasher.h"
#include "proto/email_crypto/access_token.pb.h"
#include "testing/keyserver/user_answer.h"

namespace orvane::test {
namespace {

constexpr size_t kMaxUsersPerBatch = 200;

// The response is cleared first, because FailUser applies this to results that may already hold an
// answer.
void SetError(v1::SigchainBatchResult& result, OrvanedErrorCode code, const std::string& message) {
  result.clear_response();
  result.mutable_error()->set_code(static_cast<uint32_t>(code));
  result.mutable_error()->set_message(message);
}

}  // namespace

void KeyServer::addChainFetchEndpoints() {
  AddEndpoint<v1::GetSigchainBatchRequest>(
      "GET", "2.0", "sigchainBatch",
      [this](const ApiCall& call, const v1::GetSigchainBatchRequest& request) {
        return sigchainBatch(call, request);
      });

  AddEndpoint<v1::GetEmailSigchainRequest>(
      "GET", "2.0", "emailSigchain",
      [this](const ApiCall& call, const v1::GetEmailSigchainRequest& request) {
        if (!call.signer || !IsKnownDevice(*call.signer)) throw ApiError::Denied("unknown device");
        v1::GetEmailSigchainResponse response;
        // The chains are keyed by the normalised address, as SetEmail stores them, so the lookup
        // has to normalise too. An address that never had a chain gives an empty response.
        const auto chain = records_->email_chains.find(Normalized(request.iden()));
        if (chain != records_->email_chains.end()) {
          *response.mutable_email_chain() = LinksAfter(chain->second.links, request.low().seqno());
        }
        return response;
      });
}

v1::GetSigchainBatchResponse KeyServer::sigchainBatch(
    const ApiCall& call, const v1::GetSigchainBatchRequest& request) const {
  if (request.requests().empty() || request.requests().size() > kMaxUsersPerBatch) {
    throw ApiError::BadRequest("a batch has 1 to 200 users");
  }
  if (request.page_size() == 0) throw ApiError::BadRequest("no page size");
  // The smaller of the server's and the client's limit wins: with SetPageSize(3), a request for
  // 100 links gets pages of 3. Comparing in 64 bits comes before the cast, so a large request
  // cannot overflow the int.
  const auto page_size = static_cast<int>(std::min<int64_t>(page_size_, request.page_size()));

  v1::GetSigchainBatchResponse response;
  auto* accounts = request.use_account_results() ? response.mutable_account_results() : nullptr;
  for (const auto& [id, arg] : request.requests()) {
    const UserID uid(id);
    v1::SigchainBatchResult& result = (*response.mutable_results())[id];
    // The try is inside the loop so that a refusal marks only this user's result, and the rest of
    // the batch is still answered.
    try {
      checkMayRead(call, uid, arg.sigchain_token());
      // An unknown user gets an empty response, not an error, once the permission check has
      // passed.
      const UserRecord* user = records_->FindUser(uid);
      *result.mutable_response() =
          user ? AnswerForUser(*records_, {*user, arg, call.signer, page_size}, accounts)
               : v1::SigchainBatchResponse();
    } catch (const ApiError& error) {
      SetError(result, error.code, error.message);
    }
    // Editors run last and also on results that hold an error, so a test can replace a refusal as
    // well as an answer.
    if (const auto edit = user_editors_.find(uid); edit != user_editors_.end())
      edit->second(result);
  }
  return response;
}

void KeyServer::checkMayRead(const ApiCall& call, const UserID& uid,
                             const v1::SigchainToken& token) const {
  // This type needs a valid access token, of whichever user, and no device signature. The other
  // types need a known device, and the two email types have a further check of their own below.
  if (token.type() == v1::SigchainToken::WAK) {
    RequireToken(token.token());
    return;
  }
  if (!call.signer || !IsKnownDevice(*call.signer)) {
    throw ApiError{403, OrvanedErrorCode::kSigchainAccessDenied, "unknown device"};
  }
  if (token.type() == v1::SigchainToken::EMAIL_RECIPIENT_TOKEN) checkRecipientToken(uid, token);
  const UserRecord* user = records_->FindUser(uid);
  // An address that the user has lost makes the token stale. If the user gets it back,
  // assignAddress takes it off the former addresses and the token passes again. An unknown user is
  // let through, for the caller to answer.
  if (token.type() == v1::SigchainToken::EMAIL_SENDER_TOKEN && user &&
      user->former_addresses.contains(Normalized(token.token()))) {
    throw ApiError{403, OrvanedErrorCode::kSigchainStaleEntity, "the address has moved"};
  }
}

// A mail's token, which its signer made for the recipient: it opens only the signer's chain, and
// only under a key of one of the signer's devices.
void KeyServer::checkRecipientToken(const UserID& uid, const v1::SigchainToken& token) const {
  // Each failure below throws this same error, so the client does not learn which check refused
  // the token.
  const ApiError refused{403, OrvanedErrorCode::kSigchainAccessDenied, "bad recipient token"};
  email_crypto::RecipientSigchainAccessTokenTransport parsed;
  if (!parsed.ParseFromString(token.token())) throw refused;
  const auto& sigmat = parsed.sigmat();
  if (sigmat.signer_id().id() != uid.str()) throw refused;
  const std::string& key = sigmat.public_signing_key().key();
  // The key comes from the token itself, so its signature proves nothing until the key is known to
  // belong to this user.
  if (!IsKnownDevice({uid, key})) throw refused;
  try {
    wexabox::signing::verify_hash(wexabox::signing::PublicKey::from_string(key),
                                  labels::kSigEmailRecipientSigchainAccessToken, woofSha256(sigmat),
                                  parsed.signature().sig());
  } catch (const std::exception&) {
    throw refused;
  }
}

void KeyServer::SetPageSize(int links) {
  const auto held = lock();
  page_size_ = links;
}

// There is one editor for each user, and a new one replaces the old. FailUser, StallUser and
// CorruptUser therefore do not add up: the last one set is in force.
void KeyServer::TamperWithUser(const UserID& uid,
                               std::function<void(v1::SigchainBatchResult&)> edit) {
  const auto held = lock();
  user_editors_[uid] = std::move(edit);
}

void KeyServer::FailUser(const UserID& uid, OrvanedErrorCode code) {
  TamperWithUser(uid, [code](auto& result) { SetError(result, code, "the user is unavailable"); });
}

void KeyServer::StallUser(const UserID& uid) {
  // The answer promises one more link but delivers none. Asking again gives the same, so a client
  // that loops until nothing more is promised makes no progress.
  TamperWithUser(uid, [](v1::SigchainBatchResult& result) {
    result.Clear();
    result.mutable_response()->set_more(true);
    result.mutable_response()->set_more_count(1);
  });
}

void KeyServer::CorruptUser(const UserID& uid) {
  TamperWithUser(uid, [](v1::SigchainBatchResult& result) {
    // Only the lowest bit of each signature's first byte flips, so 0x41 becomes 0x40. The
    // signatures keep their length and the links their content, which leaves the failure to the
    // client's signature check.
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      for (v1::LinkSignature& signature : *link.mutable_link_signatures()->mutable_signatures()) {
        signature.mutable_sig()->mutable_sig()->front() ^= 1;
      }
    }
  });
}

void KeyServer::ServeUserHonestly(const UserID& uid) {
  const auto held = lock();
  user_editors_.erase(uid);
}

}  // namespace orvane::test
