/*
 * Carries the callbacks of an escrowee's mail and voicemail instances over to the escrow host.
 * Answers that open sessions or check decryptability are first noted with the instances' registry,
 * held by weak pointer, and only then forwarded. Callbacks that belong to a running voicemail
 * session skip the registry and go through Call. Logging, main-thread work and read cancellation
 * reach the host's app directly, and are dropped when there is none.
 */
#include "escrow/app_proxies.h"

#include "escrow/tasks.h"
#include "host/common_tasks.h"
#include "voicemail/tasks.h"

namespace orvane {

void EscrowServiceAppCommonProxy::OnOrvaneError(const ErrorDesc& error) {
  host().Forward<OnOrvaneErrorTask>(error);
}

void EscrowServiceAppCommonProxy::OnOrvaneLog(const std::string& line, const LogLevel& level) {
  if (auto* const app = host().app()) app->OnOrvaneLog(line, level);
}

// Without an app, `fn` is dropped unrun, so a caller must not wait for its effects.
void EscrowServiceAppCommonProxy::RunOnMainThread(const std::function<void()>& fn) {
  if (auto* const app = host().app()) app->RunOnMainThread(fn);
}

void EscrowServiceWmailAppProxy::OnOpenDecrypterSessionBatch(
    const std::string& request_id, const ErrorOrResult<wmail::DecrypterSessionBatch>& result) {
  // Keeps the ids of the sessions that opened: results 7, an error and 9 give {7, 9}. If the batch
  // failed as a whole the list stays empty, yet the answer is still noted below.
  std::vector<uint64_t> opened;
  if (!result.IsError()) {
    for (const auto& session : result.GetResult()) {
      if (!session.IsError()) opened.push_back(session.GetResult());
    }
  }
  // Noted before forwarding because this reads `instances_` and `uid_`, which may be gone once the
  // host has been called. The locked pointer lives only within the `if`, so this method does not
  // hold the registry during the forward. If the registry has already gone, the host still gets
  // its answer.
  if (const auto instances = instances_.lock()) instances->NoteAnswer(uid_, opened);
  host().Forward<OnEmailOpenDecrypterSessionBatchTask>(request_id, result);
}

// Only the sessions that opened are routed, and each holds the escrowee's instance until the host
// closes it; the ids of those that failed are freed with the batch's reservation, to be asked for
// again. The instance was asked under the batch's own name, which the host's request id is part of.
void EscrowServiceVoicemailAppProxy::OnOpenDecryptionSessionBatch(
    const std::string& batch,
    const ErrorOrResult<std::vector<voicemail::OpenDecryptionSessionResponse>>& result) {
  std::vector<std::string> opened;
  if (!result.IsError()) {
    for (const auto& response : result.GetResult()) {
      if (!response.result.IsError()) opened.push_back(response.session_id);
    }
  }
  if (const auto instances = instances_.lock()) instances->NoteAnswer(uid_, opened, batch);
  // The host knows the request by its own id, so that id is taken back out of the batch name
  // before the answer goes on.
  host().Forward<OnVoicemailOpenDecrypterSessionBatchTask>(VoicemailInstances::RequestOf(batch),
                                                           result);
}

void EscrowServiceVoicemailAppProxy::OnCanDecrypt(
    const std::string& request_id, const ErrorOrResult<voicemail::CanDecryptResponse>& result) {
  // This answer opens no session and has no batch name, so only the escrowee is noted.
  if (const auto instances = instances_.lock()) instances->NoteAnswer(uid_);
  host().Forward<OnVoicemailCanDecryptTask>(request_id, result);
}

void EscrowServiceVoicemailAppProxy::ReadCiphertext(const std::string& session_id,
                                                    const std::string& call_id, uint64_t offset,
                                                    uint64_t length) {
  // Call, not Forward, here and in the session callbacks below: what the host throws has to come
  // back to the session that is calling, whereas the forwarded answers above report failures
  // through OnOrvaneError.
  host().Call<voicemail::ReadCiphertextTask>(session_id, call_id, offset, length);
}

// Not through its task, which knows only the voicemail host.
void EscrowServiceVoicemailAppProxy::CancelReadCiphertext(const std::string& session_id,
                                                          const std::string& call_id) {
  if (auto* const app = host().app()) app->CancelReadCiphertext(session_id, call_id);
}

void EscrowServiceVoicemailAppProxy::OnReadPlaintext(
    const std::string& session_id, const std::string& request_id,
    const ErrorOrResult<voicemail::ReadPlaintextResult>& result) {
  host().Call<voicemail::OnReadPlaintextTask>(session_id, request_id, result);
}

void EscrowServiceVoicemailAppProxy::OnGetPlaintextLength(const std::string& session_id,
                                                          const std::string& request_id,
                                                          const ErrorOrResult<uint64_t>& result) {
  host().Call<voicemail::OnGetPlaintextLengthTask>(session_id, request_id, result);
}

void EscrowServiceVoicemailAppProxy::OnGetCiphertextRange(
    const std::string& session_id, const std::string& request_id,
    const ErrorOrResult<voicemail::GetCiphertextRangeResult>& result) {
  host().Call<voicemail::OnGetCiphertextRangeTask>(session_id, request_id, result);
}

void EscrowServiceVoicemailAppProxy::OnCloseDecryptionSession(const std::string& session_id,
                                                              const std::string& request_id,
                                                              const Status& result) {
  host().Call<voicemail::OnCloseDecryptionSessionTask>(session_id, request_id, result);
}

}  // namespace orvane
