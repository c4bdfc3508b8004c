/*
 * Drives a real DecryptionSession against a fake host app that stores a recording, serves fetches
 * of its ciphertext and collects the answers. A request goes from the test or the app to the
 * session, whose thread asks the app for ciphertext; the bytes come back through OnReadCiphertext.
 * The app serves fetches by itself (kInline) or leaves them to the test (kByHand), which lets a
 * test hold the session at a chosen point. The tests cover which chunks are fetched, bounds,
 * altered ciphertext, failing hosts, cancelling and shutdown.
 */
#include "voicemail/decryption_session.h"

#include <gmock/gmock.h>

#include "testing/host/test_manager.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"
#include "testing/voicemail/recording.h"
#include "testing/voicemail/voicemail_app.h"

namespace orvane::voicemail {
namespace {

using test::FailsWith;
using test::Fetch;
using test::Playback;
using test::Serving;
using test::Succeeds;
using test::ThrowsError;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr char kId[] = "session";
constexpr size_t kPrefix = 56;
constexpr size_t kChunk = 16384;
// A sealed chunk is 16 bytes longer than its plaintext, so chunk i starts at 56 + i * 16400 in the
// ciphertext: chunk 1 at 16456, chunk 2 at 32856.
constexpr size_t kSealed = 16400;

auto WasShutDown() { return FailsWith(ErrorCode::kGeneric, "shut down before the request"); }
// For errors thrown back at the caller, as opposed to FailsWith, which looks at an answer
// delivered to the host.
auto IsRefusedCall(const char* text) {
  return ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailUnexpectedAnswer, text);
}

// The host's calls go straight to the session, so that they arrive in order.
class DecryptionSessionTest : public testing::Test, public IVoicemailDecryptionSession {
 protected:
  using Id = const std::string&;

  DecryptionSessionTest() {
    manager->SetVoicemailApp(&app);
    gctx.setManager(manager.get());
    gctx.SetLog(&log);
    app.Connect(*this);
    Open(recording.entry, recording.ciphertext);
  }
  ~DecryptionSessionTest() override {
    // The session goes first, because its destructor may still answer requests, and those answers
    // need the manager and the app.
    session.reset();
    manager->Shutdown(ctx);
  }

  // Replaces any earlier session. Fetches are cleared after that and before Start, so a test sees
  // those of the new session alone.
  void Open(const ManifestEntry& entry, const std::string& ciphertext) {
    session.emplace(&gctx, kId, entry, std::make_shared<std::atomic<uint64_t>>(0));
    app.Store(kId, ciphertext);
    app.fetches.Clear();
    session->Start();
  }

  // Lists fetches in the order they were made, including those already taken with Next.
  std::vector<uint64_t> FetchedOffsets() const {
    std::vector<uint64_t> offsets;
    for (const Fetch& fetch : app.fetches.All()) offsets.push_back(fetch.offset);
    return offsets;
  }

  // Leaves the request "read" waiting for its first chunk.
  Fetch StallARead() {
    // Needs a session that has not yet read its prefix: the first fetch taken is the prefix, the
    // second is chunk 0. Serving stays by hand afterwards, so a test that wants automatic answers
    // must switch it back.
    app.serving = Serving::kByHand;
    session->ReadPlaintext(ctx, "read", 0, UINT64_MAX);
    app.Serve(app.fetches.Next());
    return app.fetches.Next();
  }

  void ReadPlaintext(Id, Id id, uint64_t offset, uint64_t length) override {
    session->ReadPlaintext(ctx, id, offset, length);
  }
  void GetPlaintextLength(Id, Id id) override { session->GetPlaintextLength(ctx, id); }
  void GetCiphertextRange(Id, Id id, uint64_t offset, uint64_t length) override {
    session->GetCiphertextRange(ctx, id, offset, length);
  }
  Status OnReadCiphertext(Id, Id call_id, bool success, const std::string& bytes) override {
    session->OnReadCiphertext(ctx, call_id, bytes, success);
    return kSuccess;
  }

  const ContextPtr ctx = Context::NewMainThreadContext(SourceApplication::OV_VOICEMAIL);
  // 40000 bytes make two full chunks of 16384 and a final one of 7232, so there is a first, a
  // middle and a last chunk to test.
  const test::Recording recording = test::RecordFor({}, test::Audio(40'000));
  // Declaration order matters from here on: app is built on machine, manager on both, and session,
  // declared last, is destroyed before what it uses.
  test::Machine machine;
  test::VoicemailApp app{machine};
  test::RecordingLogger log;
  const std::shared_ptr<Manager> manager = std::make_shared<test::TestManager>(
      std::make_shared<LooperMainThreadRunner>(), static_cast<IAppCommon*>(&app), &machine.secrets);
  GlobalContext gctx;
  std::optional<DecryptionSession> session;
};

TEST_F(DecryptionSessionTest, FetchesOnlyWhatAReadNeeds) {
  const std::string& audio = recording.audio;
  EXPECT_THAT(app.Read(kId, 16000, 100).pieces,
              ElementsAre(FieldsAre(audio.substr(16000, 100), 16000, true)));
  // The read crosses a chunk boundary: 16384 - 16000 = 384 bytes come from chunk 0, which is still
  // held, and the other 616 from chunk 1.
  EXPECT_THAT(app.Read(kId, 16000, 1000).pieces,
              ElementsAre(FieldsAre(audio.substr(16000, 384), 16000, false),
                          FieldsAre(audio.substr(kChunk, 616), kChunk, true)));
  // A length of 0 is answered with one empty piece marked as last.
  EXPECT_THAT(app.Read(kId, 20000, 0).pieces, ElementsAre(FieldsAre("", 20000, true)));
  // Three reads cost three fetches: the prefix, chunk 0 and chunk 1. The final chunk is not asked
  // for, since no read started more than one chunk beyond those already decrypted.
  EXPECT_THAT(
      app.fetches.All(),
      ElementsAre(FieldsAre(kId, "decs-call-0000000000000001", 0, kPrefix),
                  FieldsAre(kId, "decs-call-0000000000000002", kPrefix, kSealed),
                  FieldsAre(kId, "decs-call-0000000000000003", kPrefix + kSealed, kSealed)));
}

TEST_F(DecryptionSessionTest, ASeekIsCheckedAgainstTheAuthenticatedLength) {
  // On a new session an offset in chunk 1 is a seek, so the final chunk is fetched ahead of chunk
  // 1 to learn the length. The two calls after it reuse that length and fetch nothing.
  EXPECT_THAT(app.Read(kId, 20000, 10).Audio(), Succeeds());
  EXPECT_THAT(app.Read(kId, UINT64_MAX).Audio(), FailsWith(1, "plaintext len: 40000"));
  EXPECT_EQ(app.Length(kId).GetResult(), 40'000);
  EXPECT_THAT(FetchedOffsets(), ElementsAre(0, kPrefix + 2 * kSealed, kPrefix + kSealed));

  // Chunk 2 has been decrypted by now, so this offset passes the seek check and is refused inside
  // the chunk: 40000 - 32768 = 7232, which is exactly where the chunk ends.
  EXPECT_THAT(app.Read(kId, 40'000).Audio(),
              FailsWith(1, "within chunk: 7232, chunk length: 7232"));
  // Chunk 3 is one past the highest decrypted chunk, so it also skips the length check; working
  // out its ciphertext range is what fails.
  EXPECT_THAT(app.Read(kId, 3 * kChunk).Audio(), FailsWith(1, "past ciphertext length"));
}

TEST_F(DecryptionSessionTest, RangesAreWholeChunksAndEndsDoNotWrap) {
  EXPECT_THAT(app.CiphertextRange(kId, 0, 0), FailsWith(1, "length can't be 0"));
  EXPECT_THAT(app.fetches.All(), IsEmpty());
  EXPECT_THAT(app.CiphertextRange(kId, 40'000, 1), FailsWith(1, "out of range at: 40000"));

  const uint64_t second = kPrefix + kSealed;
  EXPECT_THAT(app.CiphertextRange(kId, 0, kChunk).GetResult(), FieldsAre(kPrefix, kSealed));
  // Two bytes from 16383 touch the last byte of chunk 0 and the first of chunk 1, so both chunks
  // are covered.
  EXPECT_THAT(app.CiphertextRange(kId, kChunk - 1, 2).GetResult(), FieldsAre(kPrefix, 2 * kSealed));
  EXPECT_THAT(app.CiphertextRange(kId, 20000, 100).GetResult(), FieldsAre(second, kSealed));
  // The ends are 40000, exactly the end of the recording; UINT64_MAX, the largest that fits; and
  // one that would wrap round to 19999. All three must give the rest of the recording.
  for (const uint64_t length : {uint64_t{20'000}, UINT64_MAX - 20'000, UINT64_MAX}) {
    EXPECT_THAT(app.CiphertextRange(kId, 20000, length).GetResult(),
                FieldsAre(second, recording.ciphertext.size() - second));
    EXPECT_EQ(app.Read(kId, 20000, length).Audio().GetResult(), recording.audio.substr(20000));
  }
}

TEST_F(DecryptionSessionTest, NoByteOfABadChunkReachesTheHost) {
  const std::string& good = recording.ciphertext;
  const auto flipped = [&](size_t position) {
    std::string bad = good;
    bad[position] ^= 1;
    return bad;
  };
  const auto chunk = [&](size_t index) { return good.substr(kPrefix + index * kSealed, kSealed); };
  const std::string prefix = good.substr(0, kPrefix);
  // good_chunks is the number of pieces the host should get before the error. A claimed_length of
  // 0 means that the manifest entry states the length of the unaltered ciphertext, which is how a
  // shortened stream comes to disagree with it.
  const struct {
    std::string stream;
    int ext;
    const char* message;
    size_t good_chunks;
    uint64_t claimed_length = 0;
  } attacks[] = {
      {good.substr(0, 55), 168, "55 bytes, expected: 56", 0},
      {flipped(30), 171, "Failed to initialize", 0},
      {test::RecordFor({}, recording.audio).ciphertext, 171, "Failed to initialize", 0},
      {flipped(kPrefix), 170, "Failed to decrypt non-final", 0},
      {flipped(kPrefix + 2 * kSealed - 1), 170, "Failed to decrypt non-final", 1},
      {prefix + chunk(1) + chunk(0) + chunk(2), 170, "Failed to decrypt non-final", 0},
      {flipped(good.size() - 20), 170, "Failed to decrypt final", 2},
      {good.substr(0, good.size() - 1), 170, "Failed to decrypt final", 2},
      {prefix + chunk(0), 170, "empty chunk for chunk index 1", 1},
      {prefix + chunk(0) + "tiny", 170, "4 which is too small", 1},
      {prefix + chunk(0) + chunk(2), 170, "short chunk for chunk index 1", 1},
      // The manifest is cut to match.
      {prefix + chunk(0) + chunk(2), 170, "Failed to decrypt final", 1, good.size() - kSealed},
      {good, 170, "full chunk for chunk index 1", 1, kPrefix + 2 * kSealed},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(&attack - attacks);
    Open({recording.entry.key, attack.claimed_length ? attack.claimed_length : good.size()},
         attack.stream);
    const Playback playback = app.Read(kId);
    // A fatal assertion, because the next check dereferences playback.error.
    ASSERT_THAT(playback.Audio(), FailsWith(ErrorCode::kGeneric, attack.message));
    EXPECT_EQ(playback.error->get_info_as<InternalErrorExceptionInfo>()->get_ext_code(),
              ExtCode(attack.ext));
    EXPECT_THAT(playback.pieces, SizeIs(attack.good_chunks));
  }

  Open(recording.entry, good);
  // The host answers a fetch of 16400 bytes with one byte more, which must be refused too.
  session->OnReadCiphertext(ctx, StallARead().call_id, chunk(0) + "!", true);
  EXPECT_THAT(app.AwaitRead("read").Audio(), FailsWith(1, "16401 which is bigger"));
}

TEST_F(DecryptionSessionTest, TheNextReadWorksAfterTheHostHasFailed) {
  // First the prefix fails, then a chunk.
  for (int round = 0; round < 2; ++round) {
    // In the second round the prefix is already held, and the chunk kept from the last read is the
    // final one, so reading from the start has to fetch chunk 0 and fails there.
    app.Store(kId, std::nullopt);
    EXPECT_THAT(app.Read(kId).Audio(), FailsWith(ErrorCode::kCiphertextReadFailed));
    app.Store(kId, recording.ciphertext);
    EXPECT_EQ(app.Read(kId).Audio().GetResult(), recording.audio);
  }
}

TEST_F(DecryptionSessionTest, OutlivesAHostThatThrowsFromEveryCallback) {
  app.on_answer = [](Id) { throw std::runtime_error("no room"); };
  app.on_fetch = [](const Fetch& fetch) {
    // Only the first call fails. The next request fetches the prefix again under a new id, which
    // gets through.
    if (fetch.call_id.ends_with("01")) throw std::runtime_error("no disk");
  };
  EXPECT_THAT(app.Length(kId), FailsWith(1, "ReadCiphertext threw an exception: no disk"));
  // A call whose fetch threw is forgotten, so a late answer to it is refused.
  EXPECT_THAT([&] { app.Serve(app.fetches.Next()); }, IsRefusedCall("Invalid call_id"));
  EXPECT_THAT(app.CiphertextRange(kId, 0, 0), FailsWith(1, "can't be 0"));

  const Playback playback = app.Read(kId);
  EXPECT_THAT(playback.pieces, SizeIs(1));
  EXPECT_THAT(playback.Audio(), FailsWith(1, "OnReadPlaintext threw an exception: no room"));

  // Called directly, because two answers arrive for this one id: the length, and then an error
  // because the callback threw on the first.
  session->GetPlaintextLength(ctx, "length");
  EXPECT_THAT(app.answers.Take<ErrorOrResult<uint64_t>>("length"), Succeeds());
  EXPECT_THAT(app.answers.Take<ErrorOrResult<uint64_t>>("length"), FailsWith(1, "no room"));
  EXPECT_TRUE(log.Contains("OnGetCiphertextRange threw an exception: no room"));
}

TEST_F(DecryptionSessionTest, TakesOneAnswerForTheCallThatItMade) {
  app.serving = Serving::kByHand;
  app.on_fetch = [&](const Fetch& fetch) {
    // on_fetch runs inside the host's ReadCiphertext, so these answers arrive before that call has
    // returned. An answer with an unknown id must not disturb the pending call, and a second one
    // for the right id must not replace the first.
    EXPECT_THAT([&] { app.Serve({kId, "other", 0, 1}); }, IsRefusedCall("Invalid call_id=other"));
    app.Serve(fetch);
    EXPECT_THAT([&] { app.Serve(fetch); }, IsRefusedCall("already received"));
  };
  EXPECT_EQ(app.Read(kId).Audio().GetResult(), recording.audio);
}

TEST_F(DecryptionSessionTest, ACancelledReadIsNeverAnswered) {
  const Fetch stalled = StallARead();
  // The stalled read occupies the session, so this one is still in the queue when it is cancelled.
  // Cancelling removes it, which is why the second attempt can't find it.
  session->ReadPlaintext(ctx, "queued", 0, 1);
  session->CancelReadPlaintext(ctx, "queued");
  EXPECT_THAT([&] { session->CancelReadPlaintext(ctx, "queued"); }, IsRefusedCall("Can't find"));

  session->CancelReadPlaintext(ctx, "read");
  EXPECT_EQ(app.cancelled_fetches.Next(), stalled.call_id);
  EXPECT_THAT([&] { app.Serve(stalled); }, IsRefusedCall("Invalid call_id"));

  session->GetPlaintextLength(ctx, "length");
  app.fetches.Next();
  // Silence is for reads alone: a length request cancelled during its chunk fetch is answered with
  // an error. Taking the fetch first makes sure that the request is already waiting.
  session->CancelReadPlaintext(ctx, "length");
  EXPECT_THAT(app.answers.Take<ErrorOrResult<uint64_t>>("length"), FailsWith(1, "read canceled"));

  app.serving = Serving::kInline;
  EXPECT_EQ(app.Read(kId).Audio().GetResult(), recording.audio);
  EXPECT_EQ(app.answers.size(), 0);
}

TEST_F(DecryptionSessionTest, CancellingWaitsForThePrefixAndStopsBeforeTheNextChunk) {
  app.serving = Serving::kByHand;
  session->ReadPlaintext(ctx, "read", 0, UINT64_MAX);
  const Fetch prefix = app.fetches.Next();
  session->CancelReadPlaintext(ctx, "read");
  EXPECT_THAT([&] { session->CancelReadPlaintext(ctx, "read"); }, IsRefusedCall("already"));
  // Switched before the prefix is served, so that any later fetch is answered without the test's
  // help.
  app.serving = Serving::kInline;
  app.Serve(prefix);

  EXPECT_THAT(app.Length(kId), Succeeds());
  // No fetch of chunk 0 appears between the two, so the cancelled read ended once the prefix had
  // come; the length request then reused that prefix.
  EXPECT_THAT(FetchedOffsets(), ElementsAre(0, kPrefix + 2 * kSealed));
  EXPECT_TRUE(app.cancelled_fetches.empty());
  EXPECT_EQ(app.answers.size(), 0);
}

TEST_F(DecryptionSessionTest, ShutdownAnswersEveryRequestEvenALaterOne) {
  // The host calls back in, from the session's thread and from the one that shuts it down.
  app.on_answer = [&](Id id) {
    // The condition stops the recursion: answers to the \"after\" requests make no further
    // request.
    if (id == "read" || id == "length") session->GetPlaintextLength(ctx, "after " + id);
  };
  const Fetch stalled = StallARead();
  session->ReadPlaintext(ctx, "queued", 0, 1);
  session->GetPlaintextLength(ctx, "length");
  session->GetCiphertextRange(ctx, "range", 0, 1);
  session->Shutdown(ctx);
  // A second shutdown must do no harm and give no second answer; the count at the end would show
  // one.
  session->Shutdown(ctx);

  EXPECT_THAT(app.cancelled_fetches.All(), ElementsAre(stalled.call_id));
  for (const char* id : {"read", "queued"}) EXPECT_THAT(app.AwaitRead(id).Audio(), WasShutDown());
  for (const char* id : {"length", "after read", "after length"}) {
    EXPECT_THAT(app.answers.Take<ErrorOrResult<uint64_t>>(id), WasShutDown());
  }
  EXPECT_THAT(app.answers.Take<ErrorOrResult<CiphertextRange>>("range"), WasShutDown());
  EXPECT_THAT(app.Read(kId).Audio(), WasShutDown());
  EXPECT_EQ(app.answers.size(), 0);
}

TEST_F(DecryptionSessionTest, RunsOnceFromStartUntilItIsDestroyed) {
  // Replaces the fixture's session with one that has not been started.
  session.emplace(&gctx, kId, recording.entry, std::make_shared<std::atomic<uint64_t>>(0));
  EXPECT_THAT([&] { session->Shutdown(ctx); }, ThrowsError(1, "hasn't been started"));
  app.serving = Serving::kByHand;
  session->ReadPlaintext(ctx, "early", 0, 1);
  session->Start();
  EXPECT_THAT([&] { session->Start(); }, ThrowsError(1, "already started"));

  // Waits until the early request has asked for the prefix, so that it is in progress when the
  // session is destroyed.
  app.fetches.Next();
  session.reset();
  // Destroying the session without calling Shutdown is enough, and the answer is there by the time
  // the destructor returns.
  EXPECT_EQ(app.answers.size(), 1);
  EXPECT_THAT(app.AwaitRead("early").Audio(), WasShutDown());
}

}  // namespace
}  // namespace orvane::voicemail
