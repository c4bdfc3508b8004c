// Reading an escrowee's mail and voicemail: each call finds its way to that escrowee's instance.

#include "escrow/escrow_service.h"
#include "escrow/escrowees.h"
#include "voicemail/tasks.h"

namespace orvane {
namespace {

ContextPtr CallContext() {
  return Context::NewMainThreadContext(SourceApplication::OV_ESCROW_SERVICE);
}

// What `call` makes of the instance, or the reason why there is none.
template <typename Handle, typename Call>
auto CallOn(const ErrorOrResult<Handle>& instance, const Call& call)
    -> decltype(call(instance.GetResult())) {
  if (instance.IsError()) return instance.GetError();
  return call(instance.GetResult());
}

// The host may close a session from that session's own thread, which the clean-up would wait for.
void CleanUpAfterClose(Escrowees& escrowees) {
  if (escrowees.GetManager()->GetMainThreadRunner()->OnSameThread()) {
    escrowees.appCleanup(CallContext());
  } else {
    escrowees.dispatchAppCleanup(CallContext());
  }
}

}  // namespace

std::shared_ptr<Escrowees> EscrowService::escroweesIfSignedIn() const {
  const std::lock_guard lock(init_mutex_);
  return isInitedAndAuthedLocked() ? escrowees_ : nullptr;
}

template <typename ResultTask, typename Find, typename Ask, typename Refused>
void EscrowService::askInstance(const std::string& request_id, const char* label, const Find& find,
                                const Ask& ask, const Refused& refused) const {
  dispatch<ResultTask>(request_id, label, [=, this](const ContextPtr& ctx) {
    // The instance may have been ended since it was found: then it answers nothing, and we do.
    // The handle goes before the clean-up, which ends only what nobody uses.
    const Status asked = [&]() -> Status {
      const auto instance = find(ctx);
      if (instance.IsError()) return instance.GetError();
      const Status queued = instance.GetResult().Queue([&] {
        instance.GetResult().ExpectAnswer();
        ask(instance.GetResult());
      });
      if (queued.IsError()) refused();
      return queued;
    }();
    if (asked.IsError()) {
      OV_LOG_ERROR(ctx, asked.GetError().printf());
      GetManager()->PushNewTask<ResultTask>(ctx, request_id, asked.GetError());
    }
    escrowees().dispatchAppCleanup(ctx);
  });
}

// Mail.

auto EscrowService::routeMail(uint64_t session_id) const {
  const auto escrowees = escroweesIfSignedIn();
  return escrowees ? escrowees->wmail().Route(session_id) : NotSignedIn();
}

void EscrowService::OpenEmailDecrypterSessionBatch(
    const std::string& request_id, const std::string& escrowee_address,
    const std::vector<wmail::OpenDecryptionSessionRequest>& requests,
    const wmail::DecryptOptions& options) {
  askInstance<OnEmailOpenDecrypterSessionBatchTask>(
      request_id, __func__,
      [=, this](const auto& ctx) { return escrowees().getOrCreateWmail(ctx, escrowee_address); },
      [=](const auto& mail) {
        mail->OpenDecrypterSessionBatch(request_id, requests, options,
                                        NormalizedWmailAddress(escrowee_address));
      });
}

ErrorOrResult<size_t> EscrowService::Size(uint64_t session_id) const {
  return CallOn(routeMail(session_id), [&](const auto& mail) { return mail->Size(session_id); });
}

ErrorOrResult<wmail::EmailVerification> EscrowService::VerificationStatus(
    uint64_t session_id) const {
  return CallOn(routeMail(session_id),
                [&](const auto& mail) { return mail->VerificationStatus(session_id); });
}

ErrorOrResult<std::vector<wmail::ManifestEntry>> EscrowService::GetManifestEntries(
    uint64_t session_id) const {
  return CallOn(routeMail(session_id),
                [&](const auto& mail) { return mail->GetManifestEntries(session_id); });
}

ErrorOrResult<std::string> EscrowService::DecryptAndVerifyByIndex(
    uint64_t session_id, int index, const std::string& ciphertext) const {
  return CallOn(routeMail(session_id), [&](const auto& mail) {
    return mail->DecryptAndVerifyByIndex(session_id, index, ciphertext);
  });
}

ErrorOrResult<std::string> EscrowService::DecryptAndVerifyByHash(
    uint64_t session_id, const std::array<uint8_t, 32>& hash, const std::string& ciphertext) const {
  return CallOn(routeMail(session_id), [&](const auto& mail) {
    return mail->DecryptAndVerifyByHash(session_id, hash, ciphertext);
  });
}

void EscrowService::CloseDecrypterSession(uint64_t session_id) {
  const auto escrowees = escroweesIfSignedIn();
  if (!escrowees) return;
  if (const auto mail = escrowees->wmail().Unroute(session_id); mail.IsError()) {
    OV_LOG_ERROR(CallContext(), mail.GetError().printf());
  } else {
    mail.GetResult()->CloseDecrypterSession(session_id);
  }
  CleanUpAfterClose(*escrowees);
}

// Voicemail.

auto EscrowService::routeVoicemail(const std::string& session_id) const {
  const auto escrowees = escroweesIfSignedIn();
  return escrowees ? escrowees->voicemail().Route(session_id) : NotSignedIn();
}

template <typename AnswerTask>
void EscrowService::refuse(const std::string& session_id, const std::string& request_id,
                           const ErrorDesc& error) const {
  std::unique_lock lock(init_mutex_);
  const std::shared_ptr<const EscrowHost> host = host_;
  lock.unlock();
  if (host) host->Forward<AnswerTask>(session_id, request_id, error);
}

template <typename AnswerTask, typename Call>
void EscrowService::stream(const char* name, const std::string& session_id,
                           const std::string& request_id, const Call& call) const {
  const auto instance = routeVoicemail(session_id);
  const Status asked = instance.IsError()
                           ? Status(instance.GetError())
                           : instance.GetResult().Queue([&] { call(instance.GetResult()); });
  if (!asked.IsError()) return;
  OV_LOG_AS(*this, name, CallContext(), kError, asked.GetError().printf());
  refuse<AnswerTask>(session_id, request_id, asked.GetError());
}

void EscrowService::VoicemailCanDecrypt(const std::string& request_id, const UserID& escrowee,
                                        const voicemail::CanDecryptRequest& request) {
  askInstance<OnVoicemailCanDecryptTask>(
      request_id, __func__,
      [=, this](const auto& ctx) { return escrowees().getOrCreateVoicemail(ctx, escrowee); },
      [=](const auto& voicemail) { voicemail->CanDecrypt(request_id, request); });
}

void EscrowService::OpenVoicemailDecryptionSessionBatch(
    const std::string& request_id, const UserID& escrowee,
    const std::vector<voicemail::OpenDecryptionSessionRequest>& requests) {
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (const auto& request : requests) ids.push_back(request.session_id);
  // The ids are held from here until the instance answers, which routes them, and the instance is
  // asked under the name that holds them. A batch that its escrowee's consent does not admit holds
  // none. The three steps run one after another on one worker.
  const auto batch = std::make_shared<std::string>();
  const auto find = [=, this](const ContextPtr& ctx) -> ErrorOrResult<VoicemailInstances::Handle> {
    auto instance = escrowees().getOrCreateVoicemail(ctx, escrowee);
    if (instance.IsError()) return instance;
    std::optional<std::string> held = escrowees().voicemail().Reserve(escrowee, request_id, ids);
    if (!held) return ErrorDesc(ErrorCode::kGeneric, "duplicate session id found in request batch");
    *batch = std::move(*held);
    return instance;
  };
  askInstance<OnVoicemailOpenDecrypterSessionBatchTask>(
      request_id, __func__, find,
      [=](const auto& voicemail) { voicemail->OpenDecryptionSessionBatch(*batch, requests); },
      [=, this] { escrowees().voicemail().Unreserve(escrowee, *batch); });
}

void EscrowService::ReadPlaintext(const std::string& session_id, const std::string& request_id,
                                  uint64_t offset, uint64_t length) {
  stream<voicemail::OnReadPlaintextTask>(__func__, session_id, request_id, [&](const auto& owner) {
    owner->ReadPlaintext(session_id, request_id, offset, length);
  });
}

void EscrowService::GetPlaintextLength(const std::string& session_id,
                                       const std::string& request_id) {
  stream<voicemail::OnGetPlaintextLengthTask>(
      __func__, session_id, request_id,
      [&](const auto& owner) { owner->GetPlaintextLength(session_id, request_id); });
}

void EscrowService::GetCiphertextRange(const std::string& session_id, const std::string& request_id,
                                       uint64_t offset, uint64_t length) {
  stream<voicemail::OnGetCiphertextRangeTask>(
      __func__, session_id, request_id, [&](const auto& owner) {
        owner->GetCiphertextRange(session_id, request_id, offset, length);
      });
}

Status EscrowService::CancelReadPlaintext(const std::string& session_id,
                                          const std::string& request_id) {
  return CallOn(routeVoicemail(session_id), [&](const auto& owner) {
    return owner->CancelReadPlaintext(session_id, request_id);
  });
}

Status EscrowService::OnReadCiphertext(const std::string& session_id, const std::string& call_id,
                                       bool success, const std::string& ciphertext) {
  return CallOn(routeVoicemail(session_id), [&](const auto& owner) {
    return owner->OnReadCiphertext(session_id, call_id, success, ciphertext);
  });
}

Status EscrowService::CloseDecryptionSession(const std::string& session_id) {
  return CloseDecryptionSession(session_id, "");
}

Status EscrowService::CloseDecryptionSession(const std::string& session_id,
                                             const std::string& request_id) {
  const auto escrowees = escroweesIfSignedIn();
  if (!escrowees) return NotSignedIn();
  Status closed = kSuccess;
  // The handle goes before the clean-up, which ends only what nobody uses.
  const Status asked = [&]() -> Status {
    const auto owner = escrowees->voicemail().Unroute(session_id);
    if (owner.IsError()) return owner.GetError();
    return owner.GetResult().Queue(
        [&] { closed = owner.GetResult()->CloseDecryptionSession(session_id, request_id); });
  }();
  if (asked.IsError()) {
    refuse<voicemail::OnCloseDecryptionSessionTask>(session_id, request_id, asked.GetError());
    return asked.GetError();
  }
  CleanUpAfterClose(*escrowees);
  return closed;
}

}  // namespace orvane
