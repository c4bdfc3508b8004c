// A session's queue and thread, and how that thread gets ciphertext from the host.

#include "voicemail/decryption_session.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/hex.h"
#include "host/manager.h"
#include "voicemail/tasks.h"

namespace orvane::voicemail {

DecryptionSession::DecryptionSession(GlobalContext* gctx, std::string session_id,
                                     const ManifestEntry& entry, CallCounter calls)
    : Contextified(gctx),
      LabelingLogger(gctx->HasLog() ? gctx->GetLog() : nullptr, "DecryptionSession"),
      session_id_(std::move(session_id)),
      decrypter_(entry),
      calls_(std::move(calls)) {}

DecryptionSession::CallCounter DecryptionSession::ProcessCalls() {
  // Created on the first call, which the language makes thread-safe. It is atomic because sessions
  // count on it under different mutexes.
  static const CallCounter calls = std::make_shared<std::atomic<uint64_t>>(0);
  return calls;
}

DecryptionSession::~DecryptionSession() {
  std::unique_lock lock(mutex_);
  if (thread_) stopThread(lock);
}

void DecryptionSession::Start() {
  const std::lock_guard lock(mutex_);
  // stopThread empties thread_, so shutdown_ is tested too: a closed session cannot be started
  // again.
  if (thread_ || shutdown_) {
    OV_THROW(kGeneric, kVoicemailCiphertext, "DecryptionSession is already started");
  }
  constexpr SourceApplication kApp = SourceApplication::OV_VOICEMAIL;
  CancelableThread thread(kApp);
  // The new thread first blocks on the mutex held here, so it takes no request before thread_id_
  // and thread_ are set.
  thread_id_ = thread.SetThread(Context::NewWorkerThreadContext(kApp), "decryption_session",
                                [this](const ContextPtr& ctx) { innerThread(ctx); });
  thread_.emplace(std::move(thread));
}

bool DecryptionSession::IsOwnThread() const {
  const std::lock_guard lock(mutex_);
  return thread_id_ == std::this_thread::get_id();
}

void DecryptionSession::Shutdown(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  if (shutdown_) return;
  if (!thread_) OV_THROW(kGeneric, kVoicemailCiphertext, "DecryptionSession hasn't been started");
  // Taken under the same lock that sets shutdown_, so a request is either here, already with the
  // thread, or turned away by enqueue, and is not answered twice.
  const std::deque<QueuedRequest> unhandled = std::exchange(requests_, {});
  stopThread(lock);
  for (const QueuedRequest& request : unhandled) answerShutDown(ctx, request);
}

// Releases the lock.
void DecryptionSession::stopThread(std::unique_lock<std::mutex>& lock) {
  shutdown_ = true;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): its callers have checked there is one
  CancelableThread thread = std::move(*thread_);
  thread_.reset();
  // Must come before Join: the thread needs the mutex to see shutdown_ and leave its wait, so
  // joining under the lock would deadlock.
  lock.unlock();
  cv_.notify_one();
  thread.Join();
}

void DecryptionSession::ReadPlaintext(const ContextPtr& ctx, const std::string& request_id,
                                      uint64_t offset, uint64_t length) {
  enqueue(ctx, {request_id, PlaintextReadRequest{offset, length}});
}

void DecryptionSession::GetPlaintextLength(const ContextPtr& ctx, const std::string& request_id) {
  enqueue(ctx, {request_id, PlaintextLengthRequest{}});
}

void DecryptionSession::GetCiphertextRange(const ContextPtr& ctx, const std::string& request_id,
                                           uint64_t offset, uint64_t length) {
  enqueue(ctx, {request_id, CiphertextRangeRequest{offset, length}});
}

void DecryptionSession::enqueue(const ContextPtr& ctx, QueuedRequest request) {
  std::unique_lock lock(mutex_);
  if (shutdown_) {
    lock.unlock();
    return answerShutDown(ctx, request);
  }
  requests_.push_back(std::move(request));
  lock.unlock();
  cv_.notify_one();
}

void DecryptionSession::CancelReadPlaintext(const ContextPtr& ctx, const std::string& request_id) {
  std::unique_lock lock(mutex_);
  // Between requests the optional is empty and equals no ID, so the search goes on to the queue.
  if (current_request_id_ == request_id) {
    // For the current request a cancel just sets a flag, which beginRead and awaitRead look at. A
    // second cancel finds it set and throws.
    const bool repeated = std::exchange(cancel_requested_, true);
    lock.unlock();
    if (!repeated) return cv_.notify_one();
    OV_LOG_ERROR(ctx, "already canceled");
    OV_THROW(kGeneric, kVoicemailUnexpectedAnswer,
             "ReadPlaintext request was already canceled, call_id=", request_id);
  }
  const auto queued = std::ranges::find(requests_, request_id, &QueuedRequest::id);
  if (queued == requests_.end()) {
    OV_THROW(kGeneric, kVoicemailUnexpectedAnswer,
             "Can't find ReadPlaintext request with call_id=", request_id);
  }
  requests_.erase(queued);
}

void DecryptionSession::OnReadCiphertext(const ContextPtr&, const std::string& call_id,
                                         std::string ciphertext, bool success) {
  std::unique_lock lock(mutex_);
  // A late answer to a read that was given up finds nothing pending, or another call_id, and is
  // refused.
  if (!pending_read_ || pending_read_->call_id != call_id) {
    OV_THROW(kGeneric, kVoicemailUnexpectedAnswer, "Invalid call_id=", call_id);
  }
  // The thread may not have woken yet to collect the first answer, which a second must not
  // replace.
  if (pending_read_->answer) {
    OV_THROW(kGeneric, kVoicemailUnexpectedAnswer, "OnReadCiphertext with call_id=", call_id,
             " was already received");
  }
  // A failure is stored like an answer and thrown later by readCiphertextSync on the session's
  // thread, not at the host's caller.
  if (success) {
    pending_read_->answer.emplace(std::move(ciphertext));
  } else {
    pending_read_->answer.emplace(
        ErrorDesc(ErrorCode::kCiphertextReadFailed,
                  "success = false in OnReadCiphertext, indicating failure getting ciphertext"));
  }
  lock.unlock();
  cv_.notify_one();
}

void DecryptionSession::innerThread(const ContextPtr& ctx) {
  // One request is finished before the next is taken; std::visit picks the `handle` overload by
  // the request's type.
  while (const std::optional<QueuedRequest> next = getRequestSync()) {
    std::visit([&](const auto& request) { handle(ctx, next->id, request); }, next->request);
  }
}

std::optional<DecryptionSession::QueuedRequest> DecryptionSession::getRequestSync() {
  std::unique_lock lock(mutex_);
  // The previous request ends here: a cancel for it is refused from now on, and one that came too
  // late does not carry over to the next.
  current_request_id_.reset();
  cancel_requested_ = false;
  // The condition is tested before waiting, so requests queued before Start, or during the last
  // request, need no new notification.
  cv_.wait(lock, [this] { return shutdown_ || !requests_.empty(); });
  // Shutdown wins over a queue that still has requests, as it may when the destructor stops the
  // thread.
  if (shutdown_) return std::nullopt;
  QueuedRequest next = std::move(requests_.front());
  requests_.pop_front();
  current_request_id_ = next.id;
  return next;
}

std::string DecryptionSession::readCiphertextSync(const ContextPtr& ctx,
                                                  const CiphertextRange& range,
                                                  Cancellable cancellable) {
  // A blocking read in three steps: register it, ask the host, then wait until OnReadCiphertext
  // delivers the answer.
  const std::string call_id = beginRead(cancellable);
  try {
    host().ReadCiphertext(session_id_, call_id, range.offset, range.length);
  } catch (...) {
    // Nobody will wait for this read, so it is withdrawn, along with any answer the host gave
    // before it threw. A missing voicemail app ends here too.
    std::unique_lock lock(mutex_);
    pending_read_.reset();
    lock.unlock();
    rethrowForeignException(ctx, __func__, "IVoicemailApp::ReadCiphertext");
  }
  ErrorOrResult<std::string> answer = awaitRead(ctx, cancellable);
  if (answer.IsError()) {
    ThrowClientException(__func__, answer.GetError().get_error_code(), ExtCode::kVoicemailRead,
                         answer.GetError().get_error_msg());
  }
  return std::move(answer).GetResult();
}

// The read is pending before the host hears of it, so the host may answer from inside the call.
std::string DecryptionSession::beginRead(Cancellable cancellable) {
  const std::lock_guard lock(mutex_);
  // Notices a shutdown or cancel that came between two reads, before the host is asked for more.
  if (shutdown_) throw ShutdownException();
  if (isCancelledLocked(cancellable)) throw ReadCancelledException();
  // With the counter at 0, the first ID is decs-call-0000000000000001.
  pending_read_ = PendingRead{.call_id = "decs-call-" + hexEncode(ToBigEndian(++*calls_))};
  return pending_read_->call_id;
}

ErrorOrResult<std::string> DecryptionSession::awaitRead(const ContextPtr& ctx,
                                                        Cancellable cancellable) {
  std::unique_lock lock(mutex_);
  // NOLINTBEGIN(bugprone-unchecked-optional-access): a read is pending while it is awaited
  cv_.wait(lock,
           [&] { return pending_read_->answer || shutdown_ || isCancelledLocked(cancellable); });
  // Taking the read out under the lock settles the race: an answer that arrived is in `read`, and
  // a later one is refused.
  PendingRead read = *std::exchange(pending_read_, std::nullopt);
  // NOLINTEND(bugprone-unchecked-optional-access)
  const bool shut_down = shutdown_;
  // Copied while the lock is held, for use after it. A shutdown or a cancel outweighs an answer
  // that has arrived, which is then dropped.
  const bool cancelled = isCancelledLocked(cancellable);
  lock.unlock();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the wait ends with an answer otherwise
  if (!shut_down && !cancelled) return *std::move(read.answer);

  // With an answer in hand the host has nothing left to stop. A failure of the cancel call is
  // logged, so that the exceptions below still end the wait.
  if (!read.answer) {
    callAndLogFailure(ctx, "IVoicemailApp::CancelReadCiphertext", [&] {
      if (!shut_down) return host().CancelReadCiphertext(session_id_, read.call_id);
      // On shutdown the closing thread is blocked in Join until this one ends, so the cancel goes
      // to the manager as a task. It gets just the IDs, as the session may be gone when it runs.
      GetManager()->PushOrRunNewTask<CancelReadCiphertextTask>(ctx, session_id_, read.call_id);
    });
  }
  if (shut_down) throw ShutdownException();
  throw ReadCancelledException();
}

// The caller must hold mutex_. A read with kNo runs on despite a cancel, but a shutdown still ends
// it.
bool DecryptionSession::isCancelledLocked(Cancellable cancellable) const {
  return cancellable == Cancellable::kYes && cancel_requested_;
}

IVoicemailDecryptionApp& DecryptionSession::host() const {
  IVoicemailApp* app = GetManager()->GetVoicemailApp();
  if (app == nullptr) OV_THROW(kGeneric, kVoicemailRead, "there is no voicemail app");
  return *app;
}

// These two are for a catch block.

std::string DecryptionSession::logForeignException(const ContextPtr& ctx, const char* function,
                                                   const char* callee) const {
  const std::string text =
      StrCat(callee, " threw an exception: ", GetExceptionMessage(std::current_exception()));
  OV_LOG_AS(*this, function, ctx, kError, text);
  return text;
}

void DecryptionSession::rethrowForeignException(const ContextPtr& ctx, const char* function,
                                                const char* callee) const {
  // Whatever the host threw is logged and replaced by an error with kVoicemailRead that carries
  // its text, so foreign exception types go no further.
  OV_THROW(kGeneric, kVoicemailRead, logForeignException(ctx, function, callee));
}

}  // namespace orvane::voicemail
