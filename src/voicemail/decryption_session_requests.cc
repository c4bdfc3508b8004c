// How a session answers the three kinds of request. Nothing that a handler meets ends the thread.

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/exceptions.h"
#include "crypto/chunk_layout.h"
#include "host/manager.h"
#include "voicemail/decryption_session.h"
#include "voicemail/tasks.h"

namespace orvane::voicemail {
namespace {

using chunk_aes::kChunkSize;

constexpr char kReadHandler[] = "handlePlaintextReadRequest";
constexpr char kRangeHandler[] = "handleCiphertextRangeRequest";
constexpr char kOnReadPlaintext[] = "IVoicemailApp::OnReadPlaintext";

// Used for a request that was already running when the shutdown came (currentError) and for one
// that never began (answerShutDown), so the host sees the same text either way.
ErrorDesc shutdownError() {
  return ErrorDesc(ErrorCode::kGeneric,
                   "DecryptionSession was shut down before the request could be processed");
}

}  // namespace

// A cancelled read gets no further callback for its id. Any other exception becomes an error
// answer, even when some pieces have already gone out, so the host must be ready for an error
// after good data.
void DecryptionSession::handle(const ContextPtr& ctx, const std::string& id,
                               const PlaintextReadRequest& request) {
  try {
    ensureChunkState(ctx);
    validateReadOffset(ctx, request.offset);
    streamPieces(ctx, id, request);
  } catch (const ReadCancelledException&) {  // NOLINT(bugprone-empty-catch): see below
    // The host wants to hear no more of it.
  } catch (...) {
    answerError(ctx, id, request, currentError(ctx, kReadHandler, "DecryptionSession error: "));
  }
}

// Reading from the start, or on from where earlier reads have got to, must not wait for the end of
// a recording that is still downloading. Only a seek is checked against the length.
void DecryptionSession::validateReadOffset(const ContextPtr& ctx, uint64_t offset) {
  // Counted in chunks, not bytes. Before any chunk has been read, only offsets in chunk 0 pass
  // unchecked. Once a read has decrypted chunk 0 alone, the limit is 1: with chunks of 16384
  // bytes, offset 20000 (chunk 1) passes and 40000 (chunk 2) is checked.
  const uint64_t last_unchecked = last_chunk_ ? decrypter_.maxDecryptedChunk() + 1 : 0;
  if (offset / kChunkSize <= last_unchecked) return;
  if (const uint64_t length = obtainAuthenticatedPlaintextLength(ctx); offset >= length) {
    OV_THROW(kGeneric, kVoicemailCiphertext,
             "auth'ed length, start position is out of bounds (offset: ", offset,
             ", plaintext len: ", length, ")");
  }
}

// It counts down what remains and never computes the end, which need not fit in 64 bits.
void DecryptionSession::streamPieces(const ContextPtr& ctx, const std::string& id,
                                     const PlaintextReadRequest& request) {
  uint64_t position = request.offset;
  uint64_t remaining = request.length;
  for (bool is_last = false; !is_last;) {
    const uint64_t index = position / kChunkSize;
    // last_chunk_ outlives the request, so successive small reads in one chunk fetch it once. It
    // is replaced only after getChunkSync has returned; a failed or cancelled fetch leaves the
    // earlier chunk in place.
    if (!last_chunk_ || last_chunk_->index != index) last_chunk_ = getChunkSync(ctx, index);
    const std::string& plaintext = last_chunk_->plaintext;

    // A read may run into an empty final chunk, but not begin there.
    const size_t within = position % kChunkSize;
    // Starting exactly at the end of the chunk is refused too, even for a length of 0. The check
    // also keeps the subtraction below from wrapping; later passes begin at 0 within their chunk.
    if (position == request.offset && within >= plaintext.size()) {
      OV_THROW_AS(kReadHandler, kGeneric, kVoicemailCiphertext,
                  "read chunk but start position is out of bounds (offset: ", position,
                  ", within chunk: ", within, ", chunk length: ", plaintext.size(), ")");
    }
    const size_t size = std::min<uint64_t>(plaintext.size() - within, remaining);
    remaining -= size;
    // A request of length 0 still makes one pass and gives one empty piece marked as last. A
    // length that overruns the recording ends with the final chunk.
    is_last = last_chunk_->is_final || remaining == 0;
    // The piece is a copy, so last_chunk_ keeps its plaintext for the next read.
    callOnReadPlaintext(ctx, id, {plaintext.substr(within, size), position, is_last});
    position += size;
  }
}

void DecryptionSession::callOnReadPlaintext(const ContextPtr& ctx, const std::string& id,
                                            ReadPlaintextResult piece) const {
  try {
    host().OnReadPlaintext(session_id_, id, std::move(piece));
  } catch (...) {
    // The exception goes on to the read handler under the callback's name, and the handler then
    // answers the same id with an error.
    rethrowForeignException(ctx, __func__, kOnReadPlaintext);
  }
}

void DecryptionSession::handle(const ContextPtr& ctx, const std::string& id,
                               const PlaintextLengthRequest& request) {
  try {
    ensureChunkState(ctx);
    const uint64_t length = obtainAuthenticatedPlaintextLength(ctx);
    // This runs inside the try: a host that throws on being given the length is called again for
    // the same id, this time with the error.
    host().OnGetPlaintextLength(session_id_, id, length);
  } catch (...) {
    answerError(ctx, id, request,
                currentError(ctx, "handlePlaintextLengthRequest", "GetPlaintextLength error: "));
  }
}

void DecryptionSession::handle(const ContextPtr& ctx, const std::string& id,
                               const CiphertextRangeRequest& request) {
  try {
    // Tested before anything is fetched, so this refusal costs the host no ciphertext read.
    if (request.length == 0) {
      OV_THROW_AS(kRangeHandler, kGeneric, kVoicemailRead, "GetCiphertextRange length can't be 0");
    }
    ensureChunkState(ctx);
    // Only the start must lie inside the recording, which leaves an empty recording with no valid
    // offset. An end beyond the recording is not an error; rangeCovering gets offset and length
    // separately and cuts the range short.
    if (const uint64_t length = obtainAuthenticatedPlaintextLength(ctx); request.offset >= length) {
      OV_THROW_AS(kRangeHandler, kGeneric, kVoicemailRead,
                  "plaintext offset is out of range at: ", request.offset,
                  " (plaintext length: ", length, ")");
    }
    host().OnGetCiphertextRange(session_id_, id,
                                decrypter_.rangeCovering(request.offset, request.length));
  } catch (...) {
    answerError(ctx, id, request, currentError(ctx, kRangeHandler, ""));
  }
}

void DecryptionSession::ensureChunkState(const ContextPtr& ctx) {
  if (decrypter_.hasPrefix()) return;
  // The wait for the prefix ignores cancelling, because later requests need the prefix as well. If
  // the read fails, hasPrefix stays false and the next request tries again.
  decrypter_.initializeWithPrefix(
      readCiphertextSync(ctx, {.offset = 0, .length = chunk_aes::kPrefixSize}, Cancellable::kNo));
}

// Decrypting also updates what decrypter_ knows: the highest chunk so far and, from the final
// chunk, the authenticated length. Callers must store the result in last_chunk_ themselves if they
// want it kept.
DecryptedChunk DecryptionSession::getChunkSync(const ContextPtr& ctx, uint64_t index) {
  return decrypter_.decryptChunk(
      index, readCiphertextSync(ctx, decrypter_.rangeOfChunk(index), Cancellable::kYes));
}

uint64_t DecryptionSession::obtainAuthenticatedPlaintextLength(const ContextPtr& ctx) {
  // The decrypted chunk is dropped here, so a seek into the final chunk fetches it twice: once for
  // the length, once for its bytes.
  if (!decrypter_.authenticPlaintextLength()) getChunkSync(ctx, decrypter_.finalChunkIndex());
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the final chunk, once read, gives it
  return decrypter_.authenticPlaintextLength().value();
}

// For a catch block.
ErrorDesc DecryptionSession::currentError(const ContextPtr& ctx, const char* handler,
                                          const char* log_prefix) const {
  try {
    // Rethrowing lets one function sort the exceptions of all three handlers. With no exception
    // being handled, a bare throw would terminate the process.
    throw;
  } catch (const ShutdownException&) {
    return shutdownError();
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc(handler, std::current_exception());
    OV_LOG_AS(*this, handler, ctx, kError, log_prefix, error.printf());
    return error;
  }
}

// The unnamed request parameter only selects the overload, and with it the host callback. As this
// runs inside a handler's catch block, an exception from the host is logged here and goes no
// further.
void DecryptionSession::answerError(const ContextPtr& ctx, const std::string& id,
                                    const PlaintextReadRequest&, const ErrorDesc& error) const {
  callAndLogFailure(ctx, kOnReadPlaintext, [&] { host().OnReadPlaintext(session_id_, id, error); });
}

void DecryptionSession::answerError(const ContextPtr& ctx, const std::string& id,
                                    const PlaintextLengthRequest&, const ErrorDesc& error) const {
  callAndLogFailure(ctx, "IVoicemailApp::OnGetPlaintextLength",
                    [&] { host().OnGetPlaintextLength(session_id_, id, error); });
}

void DecryptionSession::answerError(const ContextPtr& ctx, const std::string& id,
                                    const CiphertextRangeRequest&, const ErrorDesc& error) const {
  callAndLogFailure(ctx, "IVoicemailApp::OnGetCiphertextRange",
                    [&] { host().OnGetCiphertextRange(session_id_, id, error); });
}

// A request that never began is answered on the main thread. The caller may be a worker of the
// pool, which the host's Uninit, called from inside the answer, would wait for.
void DecryptionSession::answerShutDown(const ContextPtr& ctx, const QueuedRequest& queued) const {
  callAndLogFailure(ctx, "IVoicemailApp's answer", [&] {
    // The type of the queued request picks the task. Any type not named below falls through to the
    // range task, so a further kind of request needs its own branch.
    std::visit(
        [&]<typename Request>(const Request&) {
          using Answer = std::conditional_t<
              std::is_same_v<Request, PlaintextReadRequest>, OnReadPlaintextTask,
              std::conditional_t<std::is_same_v<Request, PlaintextLengthRequest>,
                                 OnGetPlaintextLengthTask, OnGetCiphertextRangeTask>>;
          GetManager()->PushOrRunNewTask<Answer>(ctx, session_id_, queued.id, shutdownError());
        },
        queued.request);
  });
}

}  // namespace orvane::voicemail
