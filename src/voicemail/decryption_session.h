#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/cancelable_thread.h"
#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/voicemail.h"
#include "voicemail/chunk_decrypter.h"

namespace orvane::voicemail {

// These two end a wait for ciphertext, and never leave the session's thread.
class ShutdownException : public std::runtime_error {
 public:
  ShutdownException() : runtime_error("already shut down") {}
};
class ReadCancelledException : public std::runtime_error {
 public:
  ReadCancelledException() : runtime_error("read canceled") {}
};

// Plays one recording, whose ciphertext the host keeps, while holding no more than a chunk of it.
//
// A thread of its own takes the requests in order. It asks the voicemail host for the ciphertext
// that one needs, waits for that without a time limit, and calls the host with the answer. No lock
// is held during any call of the host.
//
// Thread-safe, but neither Shutdown nor the destructor is for the session's own thread.
class DecryptionSession : public Contextified, public LabelingLogger {
 public:
  // Numbers the session's requests for ciphertext from `calls`: a host's late answer to a closed
  // session must not fit a newer one of the same id. The host routes by session id alone, and a new
  // session of an id may belong to another service, an escrowee's included, or to a later run.
  using CallCounter = std::shared_ptr<std::atomic<uint64_t>>;
  // The one counter for every session that the process opens.
  static CallCounter ProcessCalls();

  // Throws ClientException for an entry that cannot describe a recording.
  DecryptionSession(GlobalContext* gctx, std::string session_id, const ManifestEntry& entry,
                    CallCounter calls);
  // Stops the thread. Only Shutdown answers the requests that are still queued.
  ~DecryptionSession() override;

  const std::string& id() const { return session_id_; }

  // Requests made earlier wait for it.
  void Start();
  // Whether the caller is the session's own thread, on which the host is asked for ciphertext. True
  // there also after Shutdown.
  bool IsOwnThread() const;
  // Waits for the thread to end. Every request that is outstanding, or made later, is answered with
  // an error; one that never began, through the main thread, since the caller may be a worker that
  // the host's Uninit would wait for. A second call returns at once.
  void Shutdown(const ContextPtr& ctx);

  void ReadPlaintext(const ContextPtr& ctx, const std::string& request_id, uint64_t offset,
                     uint64_t length);
  void GetPlaintextLength(const ContextPtr& ctx, const std::string& request_id);
  void GetCiphertextRange(const ContextPtr& ctx, const std::string& request_id, uint64_t offset,
                          uint64_t length);

  // Drops a queued request of any kind, or stops the current one at its next chunk. Only a length
  // or range request that had begun is still answered. Throws ClientException if there is nothing
  // to cancel.
  void CancelReadPlaintext(const ContextPtr& ctx, const std::string& request_id);

  // Throws ClientException unless the session is waiting for the answer to `call_id`.
  void OnReadCiphertext(const ContextPtr& ctx, const std::string& call_id, std::string ciphertext,
                        bool success);

 private:
  struct PlaintextReadRequest {
    uint64_t offset;
    uint64_t length;
  };
  struct PlaintextLengthRequest {};
  struct CiphertextRangeRequest {
    uint64_t offset;
    uint64_t length;
  };
  struct QueuedRequest {
    std::string id;
    std::variant<PlaintextReadRequest, PlaintextLengthRequest, CiphertextRangeRequest> request;
  };

  struct PendingRead {
    std::string call_id;
    std::optional<ErrorOrResult<std::string>> answer;
  };
  enum class Cancellable { kNo, kYes };

  // The queue and the thread.
  void enqueue(const ContextPtr& ctx, QueuedRequest request);
  void stopThread(std::unique_lock<std::mutex>& lock);
  void innerThread(const ContextPtr& ctx);
  // Empty once the session is shut down.
  std::optional<QueuedRequest> getRequestSync();

  // Calling the host.
  IVoicemailDecryptionApp& host() const;
  template <typename Call>
  void callAndLogFailure(const ContextPtr& ctx, const char* callee, const Call& call) const;
  [[noreturn]] void rethrowForeignException(const ContextPtr& ctx, const char* function,
                                            const char* callee) const;
  std::string logForeignException(const ContextPtr& ctx, const char* function,
                                  const char* callee) const;

  // Reading ciphertext.
  std::string readCiphertextSync(const ContextPtr& ctx, const CiphertextRange& range,
                                 Cancellable cancellable);
  std::string beginRead(Cancellable cancellable);
  ErrorOrResult<std::string> awaitRead(const ContextPtr& ctx, Cancellable cancellable);
  bool isCancelledLocked(Cancellable cancellable) const;

  // Answering requests.
  void handle(const ContextPtr& ctx, const std::string& id, const PlaintextReadRequest& request);
  void handle(const ContextPtr& ctx, const std::string& id, const PlaintextLengthRequest& request);
  void handle(const ContextPtr& ctx, const std::string& id, const CiphertextRangeRequest& request);
  void answerShutDown(const ContextPtr& ctx, const QueuedRequest& queued) const;
  ErrorDesc currentError(const ContextPtr& ctx, const char* handler, const char* log_prefix) const;
  void answerError(const ContextPtr& ctx, const std::string& id, const PlaintextReadRequest&,
                   const ErrorDesc& error) const;
  void answerError(const ContextPtr& ctx, const std::string& id, const PlaintextLengthRequest&,
                   const ErrorDesc& error) const;
  void answerError(const ContextPtr& ctx, const std::string& id, const CiphertextRangeRequest&,
                   const ErrorDesc& error) const;
  void validateReadOffset(const ContextPtr& ctx, uint64_t offset);
  void streamPieces(const ContextPtr& ctx, const std::string& id,
                    const PlaintextReadRequest& request);
  void callOnReadPlaintext(const ContextPtr& ctx, const std::string& id,
                           ReadPlaintextResult piece) const;
  void ensureChunkState(const ContextPtr& ctx);
  DecryptedChunk getChunkSync(const ContextPtr& ctx, uint64_t index);
  uint64_t obtainAuthenticatedPlaintextLength(const ContextPtr& ctx);

  const std::string session_id_;

  // For the session's thread only.
  ChunkDecrypter decrypter_;
  std::optional<DecryptedChunk> last_chunk_;  // The one that a read fetched last.
  const CallCounter calls_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;  // Only the session's thread waits on it.
  std::thread::id thread_id_;   // Kept when the thread is let go.
  bool shutdown_ = false;
  std::deque<QueuedRequest> requests_;
  std::optional<std::string> current_request_id_;
  bool cancel_requested_ = false;            // Of the current request.
  std::optional<PendingRead> pending_read_;  // The thread makes one at a time.
  std::optional<CancelableThread> thread_;
};

template <typename Call>
void DecryptionSession::callAndLogFailure(const ContextPtr& ctx, const char* callee,
                                          const Call& call) const {
  try {
    call();
  } catch (...) {
    logForeignException(ctx, __func__, callee);
  }
}

}  // namespace orvane::voicemail
