// The host's calls on an open session.

#include <utility>

#include "core/push_task.h"
#include "voicemail/decryption_session.h"
#include "voicemail/tasks.h"
#include "voicemail/voicemail.h"

namespace orvane::voicemail {

// For a request that the session answers itself. `AnswerTask` carries only a failure to reach it.
template <typename AnswerTask, typename Forward>
void Voicemail::queueOnSession(const char* name, const std::string& session_id,
                               const std::string& request_id, Forward forward) const {
  // The same refusal serves two failures: the one that dispatch meets when it does not admit the
  // request, and the one that the job below meets when it cannot reach the session.
  const Refusal refuse = refuseThrough<AnswerTask>(session_id, request_id);
  const auto work = [this, name, session_id, forward, refuse](const ContextPtr& ctx) {
    // The lookup runs inside the capture, so what getSession throws becomes the request's answer,
    // just like what `forward` throws. The pointer that getSession returns lives until the end of
    // the statement, which keeps the session alive through the call even if it is closed
    // meanwhile.
    const Status queued =
        invokeWithErrorCapture(name, [&] { forward(ctx, *getSession(session_id)); });
    if (queued.IsError()) refuse(ctx, queued.GetError());
  };
  dispatch(name, work, refuse);
}

// For a call that returns whether its job was queued. What the job throws is only logged.
template <typename Job>
Status Voicemail::runOnSession(const char* name, const std::string& session_id, Job job) const {
  return runSync(name, [&] {
    // The session is looked up here, on the caller's thread, so that a failed lookup reaches the
    // host as the returned Status. The job then owns a share of the session: a close that runs
    // first may take it out of the registry, but cannot free it under this job.
    auto work = [this, name, session = getSession(session_id),
                 job = std::move(job)](const ContextPtr& ctx) mutable {
      try {
        job(ctx, *session);
      } catch (const std::exception& e) {
        OV_LOG_AS(*this, name, ctx, kError, e.what());
      }
    };
    const ContextPtr ctx = mainThreadCtx();
    // A pool that does not take the job makes this throw, and runSync turns that into the Status
    // that the host gets.
    PushTaskOrThrow(*GetWorkerPool(ctx), ctx, std::move(work));
  });
}

void Voicemail::ReadPlaintext(const std::string& session_id, const std::string& request_id,
                              uint64_t offset, uint64_t length) {
  // The lambda copies the request id and the range, because the job may run after the host's call
  // has returned and its arguments are gone.
  queueOnSession<OnReadPlaintextTask>(__func__, session_id, request_id,
                                      [=](const ContextPtr& ctx, DecryptionSession& session) {
                                        session.ReadPlaintext(ctx, request_id, offset, length);
                                      });
}

void Voicemail::GetPlaintextLength(const std::string& session_id, const std::string& request_id) {
  queueOnSession<OnGetPlaintextLengthTask>(__func__, session_id, request_id,
                                           [=](const ContextPtr& ctx, DecryptionSession& session) {
                                             session.GetPlaintextLength(ctx, request_id);
                                           });
}

void Voicemail::GetCiphertextRange(const std::string& session_id, const std::string& request_id,
                                   uint64_t offset, uint64_t length) {
  queueOnSession<OnGetCiphertextRangeTask>(
      __func__, session_id, request_id, [=](const ContextPtr& ctx, DecryptionSession& session) {
        session.GetCiphertextRange(ctx, request_id, offset, length);
      });
}

Status Voicemail::CancelReadPlaintext(const std::string& session_id,
                                      const std::string& request_id) {
  return runOnSession(__func__, session_id, [=](const ContextPtr& ctx, DecryptionSession& session) {
    session.CancelReadPlaintext(ctx, request_id);
  });
}

Status Voicemail::OnReadCiphertext(const std::string& session_id, const std::string& call_id,
                                   bool success, const std::string& ciphertext) {
  // The bytes are copied once from the host's string and then moved into the session, which is why
  // the lambda is mutable. It can deliver only once, since a second run would pass on a string
  // that was moved from.
  auto deliver = [call_id, success, bytes = ciphertext](const ContextPtr& ctx,
                                                        DecryptionSession& session) mutable {
    session.OnReadCiphertext(ctx, call_id, std::move(bytes), success);
  };
  return runOnSession(__func__, session_id, std::move(deliver));
}

Status Voicemail::CloseDecryptionSession(const std::string& session_id) {
  return CloseDecryptionSession(session_id, /*request_id=*/"");
}

Status Voicemail::CloseDecryptionSession(const std::string& session_id,
                                         const std::string& request_id) {
  // Taken outside the lambdas, where __func__ would be the name of their call operator.
  const char* const name = __func__;
  const auto close = [this, name, request_id](const ContextPtr& ctx, DecryptionSession& session) {
    // The session is forgotten only once its shutdown has succeeded. If Shutdown throws, it stays
    // registered under its id, and the answer carries the error.
    const Status outcome = invokeWithErrorCapture(name, [&] {
      session.Shutdown(ctx);
      forgetSession(session);
    });
    if (outcome.IsError()) OV_LOG_AS(*this, name, ctx, kError, outcome.GetError().printf());
    // Sent after success and failure alike. The session can still be asked for its id after it was
    // forgotten, because runOnSession's job holds a share of it.
    GetManager()->PushNewTask<OnCloseDecryptionSessionTask>(ctx, session.id(), request_id, outcome);
  };
  return runOnSession(name, session_id, close);
}

}  // namespace orvane::voicemail
