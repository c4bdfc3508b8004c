// The mail service's decrypter sessions.

#include "mail/service/manifest_batch.h"
#include "mail/service/tasks.h"
#include "mail/service/wmail.h"

namespace orvane::wmail {

// The one manifest is opened as a batch of one, so single and batched requests follow the same
// path, and OnlySession unpacks the answer.
void Wmail::OpenDecrypterSessionV2(const std::string& request_id, const std::string& manifest,
                                   const std::string& sender_address,
                                   const std::string& recipient_address,
                                   const std::string& bcc_header, const DecryptOptions& options) {
  std::vector<OpenDecryptionSessionRequest> requests{
      {manifest, sender_address, recipient_address, bcc_header}};
  // The requests are moved into the body, which then owns the strings it reads when it runs on its
  // own, after the caller's references may have gone.
  auto body = [this, requests = std::move(requests), options](
                  const ContextPtr& ctx) -> ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error> {
    return OnlySession(openDecrypterSessionBatch(ctx, requests, options, ownAddress()));
  };
  runAsync<OnOpenDecrypterSessionV2Task>(__func__, std::move(body), request_id);
}

void Wmail::OpenDecrypterSessionBatch(const std::string& request_id,
                                      const std::vector<OpenDecryptionSessionRequest>& requests,
                                      const DecryptOptions& options) {
  auto body = [=, this](const ContextPtr& ctx) {
    // The own address is read when the body runs, not when the request is made. The overload below
    // fixes the address at the time of the call.
    return openDecrypterSessionBatch(ctx, requests, options, ownAddress());
  };
  runAsync<OnOpenDecrypterSessionBatchTask>(__func__, std::move(body), request_id);
}

void Wmail::OpenDecrypterSessionBatch(const std::string& request_id,
                                      const std::vector<OpenDecryptionSessionRequest>& requests,
                                      const DecryptOptions& options,
                                      const NormalizedWmailAddress& own) {
  auto body = [=, this](const ContextPtr& ctx) {
    return openDecrypterSessionBatch(ctx, requests, options, own);
  };
  runAsync<OnOpenDecrypterSessionBatchTask>("OpenDecrypterSessionBatch", std::move(body),
                                            request_id);
}

// Failure can sit on two levels, the batch or its one session, and both become the same kind of
// error here. A batch that holds session 7 gives 7.
ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error> OnlySession(
    const ErrorOrResult<DecrypterSessionBatch>& batch) {
  if (batch.IsError()) return batch.GetError();
  // The batch answers each request, so an empty answer means that it is broken.
  if (batch.GetResult().empty()) return ErrorDesc(ErrorCode::kGeneric, "no decryption output");
  const auto& session = batch.GetResult().front();
  if (session.IsError()) return session.GetError();
  return session.GetResult();
}

// A manifest that cannot be opened puts its error in its own place and the loop goes on, so answer
// i belongs to request i. An exception, for example while the batch is being built, fails all the
// requests together.
ErrorOrResult<DecrypterSessionBatch> Wmail::openDecrypterSessionBatch(
    const ContextPtr& ctx, const std::vector<OpenDecryptionSessionRequest>& requests,
    const DecryptOptions& options, const NormalizedWmailAddress& own) {
  return invokeWithErrorCapture(ManifestBatch::kLabel, [&] {
    GCtx()->CheckMinManifestVersion();
    const ManifestBatch batch(ctx, *GCtx(), *this, own, requests);
    DecrypterSessionBatch sessions;
    for (size_t index = 0; index < requests.size(); ++index) {
      const ManifestBatch::Opened opened = batch.Open(index, options);
      if (opened.IsError()) {
        sessions.push_back(opened.GetError());
      } else {
        sessions.push_back(makeDecrypterSession(opened.GetResult()));
      }
    }
    return sessions;
  });
}

// The decrypter is kept in the session map under a new id, and from then on callers refer to it by
// that id until CloseDecrypterSession removes it.
uint64_t Wmail::makeDecrypterSession(std::shared_ptr<const PieceDecrypter> decrypter) {
  // The id is made before the lock is taken, so the mutex covers the map alone and does not guard
  // the generator.
  const uint64_t session_id = session_id_generator_->MakeSessionID();
  const std::lock_guard lock(decrypter_sessions_mutex_);
  // The id must not be in use, since this assignment would replace the open session that has it.
  decrypter_sessions_[session_id] = std::move(decrypter);
  return session_id;
}

// The caller gets its own share of the decrypter. A session closed in the meantime therefore stays
// usable until the running call ends, and the lock is held for the lookup only, not during a long
// decryption.
std::shared_ptr<const PieceDecrypter> Wmail::getDecrypter(uint64_t session_id) const {
  const std::lock_guard lock(decrypter_sessions_mutex_);
  const auto found = decrypter_sessions_.find(session_id);
  if (found == decrypter_sessions_.end()) {
    OV_THROW(kGeneric, kInvalidDecrypterSession, "Invalid DecrypterSessionID: ", session_id);
  }
  return found->second;
}

// Erasing an id that is not in the map does nothing, so a session may be closed twice.
void Wmail::CloseDecrypterSession(uint64_t session_id) {
  if (!isInitedAndAuthed()) return;
  const std::lock_guard lock(decrypter_sessions_mutex_);
  decrypter_sessions_.erase(session_id);
}

ErrorOrResult<size_t> Wmail::Size(uint64_t session_id) const {
  // An unknown session id makes getDecrypter throw, and runSync hands that back as the error of
  // the result. The other session methods below rely on the same.
  return runSync(__func__, [&]() -> size_t { return getDecrypter(session_id)->Size(); });
}

ErrorOrResult<EmailVerification> Wmail::VerificationStatus(uint64_t session_id) const {
  return runSync(__func__, [&] { return getDecrypter(session_id)->VerificationStatus(); });
}

ErrorOrResult<std::vector<ManifestEntry>> Wmail::GetManifestEntries(uint64_t session_id) const {
  // The lambda returns by value, so the entries do not refer into a decrypter that may be released
  // once the call is over.
  return runSync(__func__, [&] { return getDecrypter(session_id)->GetManifestEntries(); });
}

ErrorOrResult<std::string> Wmail::DecryptAndVerifyByIndex(uint64_t session_id, int index,
                                                          const std::string& ciphertext) const {
  return runSync(__func__, [&] {
    return getDecrypter(session_id)->DecryptAndVerifyByIndex(index, ciphertext);
  });
}

ErrorOrResult<std::string> Wmail::DecryptAndVerifyByHash(uint64_t session_id,
                                                         const std::array<uint8_t, 32>& hash,
                                                         const std::string& ciphertext) const {
  return runSync(
      __func__, [&] { return getDecrypter(session_id)->DecryptAndVerifyByHash(hash, ciphertext); });
}

}  // namespace orvane::wmail
