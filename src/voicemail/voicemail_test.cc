// What only the service's creator can bring about. tests/voicemail_test.cc has the host's view.

#include "voicemail/voicemail.h"

#include <gmock/gmock.h>

#include <atomic>
#include <optional>
#include <utility>

#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/no_room_for_threads.h"
#include "testing/voicemail/recording.h"
#include "testing/voicemail/voicemail_app.h"
#include "voicemail/sigchain_voicemail_key_finder.h"
#include "voicemail/tasks.h"

namespace orvane::voicemail {
namespace {

using test::FailsWith;
using test::Succeeds;
using test::ThrowsError;

// A service on the laptop of the colleagues, with a host app to take its answers. It is not
// initialized until Start, so that a test can first give it a key finder.
class VoicemailServiceTest : public testing::Test, public test::Colleagues {
 protected:
  VoicemailServiceTest() {
    service.SetGlobalContext(laptop.gctx());
    service.SetDeviceKeyProvider(&laptop.keys());
  }
  // Runs before the members are destroyed, so the sessions end while the app that they answer and
  // the laptop that they borrow from still exist. A test may have called Uninit already, which
  // makes this the second call.
  ~VoicemailServiceTest() override { service.Uninit(); }

  // A failed ASSERT here leaves only Start, not the test that called it.
  void Start() {
    ASSERT_THAT(service.Init(&app), Succeeds());
    ASSERT_THAT(service.InitUserPersistentAuthSync(laptop.MainCtx(), {}), Succeeds());
  }
  // Opens a session named "s" on a fresh recording. The open itself returns nothing: its outcome
  // goes to the app, filed under the session id, and is taken from there.
  Status Open() {
    service.OpenDecryptionSession("s", test::RecordFor(server, alice, "hello").manifest);
    return app.answers.Take<Status>("s");
  }

  test::VoicemailApp app{laptop.machine};
  // Declared after the app, so it is destroyed before it.
  Voicemail service;
};

TEST_F(VoicemailServiceTest, KeepsTheKeyFinderThatItWasGiven) {
  struct FailingFinder : SigchainVoicemailKeyFinder {
    using SigchainVoicemailKeyFinder::SigchainVoicemailKeyFinder;
    EntityWithSecrets GetEntityWithSecrets(const ContextPtr&,
                                           const voicemail_proto::VoicemailEntityID&,
                                           const KeyFindOptions&) override {
      // The text comes back from Open, which shows whose finder was asked. If the manifest needs
      // only generation 1, findOwnSecretsFor passes this error straight on. For a later one it
      // looks up again, fails again and rethrows the first error, so the text is the same either
      // way.
      throw std::runtime_error("no keys here");
    }
  };
  service.setKeyFinder(std::make_unique<FailingFinder>(laptop.gctx()));
  Start();
  EXPECT_THAT([&] { service.setKeyFinder(nullptr); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailUnexpectedValue));
  EXPECT_THAT(Open(), FailsWith(ErrorCode::kGeneric, "no keys here"));
}

TEST_F(VoicemailServiceTest, ACallThatThePoolRefusesIsAnError) {
  Start();
  ASSERT_THAT(Open(), Succeeds());
  // Stopped only after the session is open, so that the calls below still find "s" and fail at the
  // push to the pool.
  laptop.gctx()->GetWorkerPoolOrNull()->StopAppType(service.mainThreadCtx());

  const auto refused = FailsWith(ErrorCode::kGeneric, "not running");
  EXPECT_THAT(service.CancelReadPlaintext("s", "read"), refused);
  EXPECT_THAT(service.OnReadCiphertext("s", "call", true, ""), refused);
  EXPECT_THAT(service.CloseDecryptionSession("s"), refused);
}

TEST_F(VoicemailServiceTest, ASessionThatCannotStartLeavesItsIdFree) {
  // On the first open, between its lookup and the start of its session, which is the only thread
  // that the service starts meanwhile.
  struct StarvingFinder : SigchainVoicemailKeyFinder {
    using SigchainVoicemailKeyFinder::SigchainVoicemailKeyFinder;
    EntityWithSecrets GetEntityWithSecrets(const ContextPtr& ctx,
                                           const voicemail_proto::VoicemailEntityID& id,
                                           const KeyFindOptions& options) override {
      // The real lookup comes first and succeeds, so that the shortage hits the start of the
      // session and not the lookup.
      EntityWithSecrets found = SigchainVoicemailKeyFinder::GetEntityWithSecrets(ctx, id, options);
      // Starves the first open only. The second has to find room, or it could not show that the id
      // is free.
      if (std::exchange(first, false)) no_room.emplace();
      return found;
    }
    bool first = true;
    std::optional<test::NoRoomForThreads> no_room;
  };
  auto finder = std::make_unique<StarvingFinder>(laptop.gctx());
  // Taken before the move. The finder stays at the same address when the service becomes its
  // owner.
  StarvingFinder& starving = *finder;
  service.setKeyFinder(std::move(finder));
  Start();

  EXPECT_THAT(Open(), FailsWith(ErrorCode::kGeneric));
  // Shows that the open got past the lookup before it failed.
  ASSERT_TRUE(starving.no_room.has_value());
  starving.no_room.reset();
  // Opens the same id "s" again, which works only if the failed start left nothing registered
  // under it.
  EXPECT_THAT(Open(), Succeeds());
}

// Shutting a session down from its own thread would free it under that thread.
TEST_F(VoicemailServiceTest, RefusesAnUninitOnASessionsOwnThread) {
  Start();
  app.Connect(service);
  const test::Recording recording = test::RecordFor(server, alice, "hello");
  app.Store("s", recording.ciphertext);
  // Atomic, because the session's thread counts while the test's thread reads.
  std::atomic<int> refused = 0;
  app.on_fetch = [&](const test::Fetch&) {
    service.Uninit();
    // An Uninit that had gone through would have signed the user out, so a user who is still
    // signed in means that it was refused.
    if (service.InitUserPersistentAuthComplete()) ++refused;
  };
  service.OpenDecryptionSession("s", recording.manifest);
  ASSERT_THAT(app.answers.Take<Status>("s"), Succeeds());

  // The refused Uninit must leave the session working, so the read that it interrupted still
  // yields the whole recording.
  const ErrorOrResult<std::string> audio = app.Read("s").Audio();
  ASSERT_THAT(audio, Succeeds());
  EXPECT_EQ(audio.GetResult(), "hello");
  EXPECT_GT(refused.load(), 0);
  EXPECT_TRUE(app.HasLogged("refused on the thread of decryption session s"));
}

TEST_F(VoicemailServiceTest, TheLogThatItLendsFallsSilentAtUninit) {
  // The laptop runs nothing meanwhile that would log.
  ILogger* const laptops_log = laptop.gctx()->GetLog();
  // With no log on the context, the service puts its own there at Start, and that is the log that
  // the borrower takes.
  laptop.gctx()->SetLog(nullptr);
  Start();
  // As a component that is made meanwhile takes it.
  const LabelingLogger borrower(laptop.gctx()->GetLog(), "Borrower");
  OV_LOG_AS(borrower, "test", laptop.MainCtx(), kError, "while in use");
  EXPECT_TRUE(app.HasLogged("while in use"));

  service.Uninit();
  EXPECT_FALSE(laptop.gctx()->HasLog());
  laptop.gctx()->SetLog(laptops_log);
  // The borrower still holds the lent log after the service has withdrawn it from the context.
  // Writing to it must do no harm and must not reach the app.
  OV_LOG_AS(borrower, "test", laptop.MainCtx(), kError, "after Uninit");
  EXPECT_FALSE(app.HasLogged("after Uninit"));
}

TEST(VoicemailTaskTest, ASessionTaskGoesToTheHostOfItsSourceApplication) {
  test::Machine machine;
  test::VoicemailApp voicemail_app(machine);
  test::PlayerApp<IWexaAppEscrowService> escrow_app(machine);
  // The counts add up over the runs. The escrow app's answer from the first run is still there in
  // the second, so a step from (0, 1) to (1, 1) means that only the voicemail app got a new one.
  const auto run = [&](SourceApplication source) {
    OnGetCiphertextRangeTask task("s", "range", GetCiphertextRangeResult{});
    task.SetCtx(Context::NewMainThreadContext(source));
    task.Run({.escrow_app = &escrow_app, .voicemail_app = &voicemail_app});
    return std::pair(voicemail_app.answers.size(), escrow_app.answers.size());
  };
  EXPECT_THAT(run(SourceApplication::OV_ESCROW_SERVICE), testing::Pair(0, 1));
  EXPECT_THAT(run(SourceApplication::OV_VOICEMAIL), testing::Pair(1, 1));
  EXPECT_THAT([&] { run(SourceApplication::OV_WMAIL); },
              ThrowsError(1, "unexpected source app context (OV_WMAIL) in OnGetCiphertextRange"));
}

// The batch answers every request, so nothing that it is given can make it answer none; the step
// from its answer to that of the single request is where a broken batch would be read past its end.
TEST(OnlyResponseTest, AnEmptyBatchIsAnErrorAndNotARead) {
  using Batch = std::vector<OpenDecryptionSessionResponse>;
  EXPECT_THAT(OnlyResponse(Batch{}), FailsWith(ErrorCode::kGeneric, "no decryption output"));
  // A null result is a success. The cases below tell apart an error of the one response from an
  // error of the batch, which has no responses at all.
  EXPECT_THAT(OnlyResponse(Batch{{.session_id = "s", .result = nullptr}}), Succeeds());
  EXPECT_THAT(
      OnlyResponse(Batch{{.session_id = "s", .result = ErrorDesc(ErrorCode::kGeneric, "its own")}}),
      FailsWith(ErrorCode::kGeneric, "its own"));
  EXPECT_THAT(OnlyResponse(ErrorDesc(ErrorCode::kGeneric, "the batch's")),
              FailsWith(ErrorCode::kGeneric, "the batch's"));
}

}  // namespace
}  // namespace orvane::voicemail
