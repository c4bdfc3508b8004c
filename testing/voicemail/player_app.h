// The part of a test host that keeps recordings and plays them, for any `Interface` that includes
// IVoicemailDecryptionApp.
//
//   app.Connect(service);
//   app.Store("session", recording.ciphertext);
//   ...  // Open "session".
//   const std::string audio = Require(app.Read("session").Audio());

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/voicemail.h"
#include "testing/host/test_app.h"

namespace orvane::test {

// The arguments of one ReadCiphertext.
struct Fetch {
  std::string session_id;
  std::string call_id;
  uint64_t offset;
  uint64_t length;
};

// The answers to one ReadPlaintext.
struct Playback {
  ErrorOrResult<std::string> Audio() const {
    if (error) return *error;
    std::string audio;
    for (const auto& piece : pieces) audio += piece.plaintext;
    return audio;
  }

  std::vector<voicemail::ReadPlaintextResult> pieces;
  std::optional<ErrorDesc> error;
};

enum class Serving {
  kInline,      // From inside ReadCiphertext.
  kMainThread,  // When the main thread next pumps.
  kByHand,      // Only through Serve.
};

template <typename Interface>
class PlayerApp : public TestApp<Interface> {
 public:
  using Id = const std::string&;
  using Piece = ErrorOrResult<voicemail::ReadPlaintextResult>;
  using Range = voicemail::GetCiphertextRangeResult;

  using TestApp<Interface>::TestApp;

  void Connect(voicemail::IVoicemailDecryptionSession& library) { library_ = &library; }

  // What the session's fetches are answered from. Where there is nothing, they fail.
  void Store(Id session_id, std::optional<std::string> ciphertext) {
    const std::lock_guard lock(mutex_);
    stored_[session_id] = std::move(ciphertext);
  }
  Status Serve(const Fetch& fetch) {
    const std::optional<std::string> bytes = lookUp(fetch);
    return library_->OnReadCiphertext(fetch.session_id, fetch.call_id, bytes.has_value(),
                                      bytes ? *bytes : "");
  }

  // These pump until the request has been answered in full.

  Playback Read(Id session_id, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
    const std::string request_id = this->answers.NewRequestId();
    library_->ReadPlaintext(session_id, request_id, offset, length);
    return AwaitRead(request_id);
  }
  Playback AwaitRead(Id request_id) {
    Playback playback;
    while (!playback.error && (playback.pieces.empty() || !playback.pieces.back().is_last)) {
      const Piece piece = this->answers.template Take<Piece>(request_id);
      if (piece.IsError()) {
        playback.error = piece.GetError();
      } else {
        playback.pieces.push_back(piece.GetResult());
      }
    }
    return playback;
  }
  ErrorOrResult<uint64_t> Length(Id session_id) {
    return this->answers.template Ask<uint64_t>(
        [&](Id id) { library_->GetPlaintextLength(session_id, id); });
  }
  ErrorOrResult<Range> CiphertextRange(Id session_id, uint64_t offset, uint64_t length) {
    return this->answers.template Ask<Range>(
        [&](Id id) { library_->GetCiphertextRange(session_id, id, offset, length); });
  }
  Status Close(Id session_id) {
    const std::string request_id = this->answers.NewRequestId();
    const Status queued = library_->CloseDecryptionSession(session_id, request_id);
    return queued.IsError() ? queued : this->answers.template Take<Status>(request_id);
  }

  // Hands `ask` one request of each kind on the open sessions "a" and "b", the last a close of "b"
  // behind its read, each with a way to await its whole answer: ask(request, await).
  template <typename Ask>
  void AskOfEachKind(const Ask& ask) {
    ask([this] { library_->ReadPlaintext("a", "read a", 0, UINT64_MAX); },
        [this] { AwaitRead("read a"); });
    ask([this] { library_->GetPlaintextLength("a", "length"); },
        [this] { this->answers.template Take<ErrorOrResult<uint64_t>>("length"); });
    ask([this] { library_->GetCiphertextRange("a", "range", 0, 100); },
        [this] { this->answers.template Take<ErrorOrResult<Range>>("range"); });
    ask([this] { library_->ReadPlaintext("b", "read b", 0, UINT64_MAX); },
        [this] { AwaitRead("read b"); });
    ask([this] { (void)library_->CloseDecryptionSession("b", "close"); },
        [this] { this->answers.template Take<Status>("close"); });
  }

  void ReadCiphertext(Id session_id, Id call_id, uint64_t offset, uint64_t length) override {
    const Fetch fetch{session_id, call_id, offset, length};
    const Serving how = serving;
    fetches.Add(fetch);
    if (on_fetch) on_fetch(fetch);
    if (how == Serving::kInline) Serve(fetch);
    if (how != Serving::kMainThread) return;
    this->post([this, fetch, alive = std::weak_ptr(alive_)] {
      if (!alive.expired()) Serve(fetch);
    });
  }
  void CancelReadCiphertext(Id, Id call_id) override { cancelled_fetches.Add(call_id); }
  void OnReadPlaintext(Id, Id id, const Piece& r) override { put(id, r); }
  void OnGetPlaintextLength(Id, Id id, const ErrorOrResult<uint64_t>& r) override { put(id, r); }
  void OnGetCiphertextRange(Id, Id id, const ErrorOrResult<Range>& r) override { put(id, r); }
  void OnCloseDecryptionSession(Id, Id id, const Status& r) override { put(id, r); }

  std::atomic<Serving> serving = Serving::kInline;
  Recorder<Fetch> fetches{"a request for ciphertext"};
  Recorder<std::string> cancelled_fetches{"the withdrawal of a request for ciphertext"};

  // For throwing or calling back in: they run inside the callback, after it has been recorded, on
  // any thread. Set them before the first request.
  std::function<void(const Fetch&)> on_fetch;
  std::function<void(Id)> on_answer;

  // An answer can be taken as soon as it is recorded, before its on_answer has run: this pumps
  // until every callback that has recorded one has also returned.
  void AwaitAnswerHooks() {
    PumpUntil([this] { return answering_ == 0; }, "the answer callbacks to return");
  }

 protected:
  template <typename Answer>
  void put(Id id, const Answer& answer) {
    // Counted out however on_answer leaves, a throw included.
    struct Answering {
      explicit Answering(std::atomic<int>& count) : count(count) { ++count; }
      ~Answering() { --count; }
      Answering(const Answering&) = delete;
      Answering& operator=(const Answering&) = delete;
      std::atomic<int>& count;
    } answering(answering_);
    this->answers.Put(id, answer);
    if (on_answer) on_answer(id);
  }

 private:
  std::optional<std::string> lookUp(const Fetch& fetch) {
    const std::lock_guard lock(mutex_);
    const std::optional<std::string>& stored = stored_[fetch.session_id];
    if (!stored) return std::nullopt;
    return stored->substr(std::min<uint64_t>(fetch.offset, stored->size()), fetch.length);
  }

  voicemail::IVoicemailDecryptionSession* library_ = nullptr;
  // The main thread's queue outlives this host.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>();
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> stored_;
  std::atomic<int> answering_ = 0;
};

}  // namespace orvane::test
