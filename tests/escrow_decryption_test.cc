// An administrator reads escrowees' mail and voicemail, and holds their keys no longer than that.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "escrow/app_proxies.h"
#include "escrow/escrowees.h"
#include "orvane/event_loop.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "session/push_topics.h"
#include "storage/load_user_arg.h"
#include "tests/escrow_fixture.h"
#include "user/user_actor.h"
#include "voicemail/manifest.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class EscrowDecryptionTest : public EscrowedUsersFixture {
 protected:
  void TearDown() override { EXPECT_THAT(admin.app.errors.All(), IsEmpty()); }

  uint64_t Open(const Mail& mail) {
    return Require(Require(admin.OpenMail(mail.mailbox, {mail})).at(0));
  }
  void Open(const UserID& owner, const std::string& session_id, const Recording& recording) {
    Require(Require(admin.OpenVoicemail(owner, {{session_id, recording}})).at(0).result);
  }

  // A key that an instance has not seen sends it to the key server.
  Recording RecordUnderANewKey() {
    Require(bob.RotatePUK());
    return RecordFor(server, bob.uid, Audio(100));
  }

  // Leaves the session waiting for a chunk. The fetch of the stream's prefix cannot be cancelled.
  Fetch StartStalledRead(const std::string& session_id) {
    admin.app.serving = Serving::kInline;
    Require(admin.app.Read(session_id, recording.audio.size() - 1, 1).Audio());
    admin.app.fetches.Clear();
    admin.app.serving = Serving::kByHand;
    admin.service().ReadPlaintext(session_id, "stalled", 0, UINT64_MAX);
    return admin.app.fetches.Next();
  }

  const Mail mail = Send(alice, kBob, "For Bob");
  const Recording recording = RecordFor(server, bob.uid, Audio(40'000));
};

TEST_F(EscrowDecryptionTest, TwoUsersMailIsReadUnderDistinctIdsUntilTheLastClose) {
  MailDevice carol = NewUser("carol", /*pq=*/false);
  const Mail carols = Send(alice, kCarol, "For Carol");
  const uint64_t first = Open(mail), other = Open(carols), second = Open(mail);
  EXPECT_EQ(std::set({first, other, second}).size(), 3u);

  const auto entries = Require(admin.service().GetManifestEntries(other));
  EXPECT_EQ(Require(admin.service().DecryptAndVerifyByHash(other, entries.at(0).ciphertext_hash,
                                                           carols.pieces[0])),
            "For Carol");
  const ReadMail read = Require(ReadAndClose(admin.service(), first, mail));
  EXPECT_THAT(read.pieces, ElementsAre("For Bob"));
  EXPECT_EQ(read.verification.status, wmail::EmailVerificationStatus::SUCCESS);
  EXPECT_THAT(admin.service().Size(first),
              FailsWith(1, StrCat("Invalid DecrypterSessionID: ", first)));

  admin.service().CloseDecrypterSession(first);
  EXPECT_THAT(ReadAndClose(admin.service(), second, mail), Succeeds());
  AwaitUnloaded(bob.uid);
  EXPECT_TRUE(IsLoaded(carol.uid));
  EXPECT_THAT(admin.Read(mail), Succeeds());
}

// Bob's address changes while a mail to his old one is open. His one mail instance serves both
// addresses, each batch read under the address that it names: mail to the new one opens beside the
// old, and goes on once the old session has been closed.
TEST_F(EscrowDecryptionTest, TwoAddressesOfOneEscroweeAreReadSideBySide) {
  const uint64_t old_address = Open(mail);
  server.SetEmail(bob.uid, "robert@example.com");
  const Mail later = Send(alice, "robert@example.com", "For Robert");
  ASSERT_THAT(admin.Read(later), Succeeds());
  const uint64_t new_address = Open(later);

  admin.service().CloseDecrypterSession(old_address);
  EXPECT_THAT(admin.Read(later), Succeeds());
  EXPECT_THAT(ReadAndClose(admin.service(), new_address, later), Succeeds());
  AwaitUnloaded(bob.uid);
}

TEST_F(EscrowDecryptionTest, TwoUsersVoicemailIsPlayedUntilTheLastClose) {
  MailDevice carol = NewUser("carol");
  const Recording carols = RecordFor(server, carol.uid, Audio(100));
  Open(bob.uid, "bob's", recording);
  Open(carol.uid, "carol's", carols);
  EXPECT_THAT(admin.OpenVoicemail(carol.uid, {{"a new one", carols}, {"carol's", carols}}),
              FailsWith(1, "duplicate session id found in request batch"));

  EXPECT_EQ(Require(admin.app.Length("bob's")), recording.audio.size());
  EXPECT_GT(Require(admin.app.CiphertextRange("carol's", 0, 100)).length, 100u);
  EXPECT_EQ(Require(admin.app.Read("bob's").Audio()), recording.audio);
  EXPECT_EQ(Require(admin.app.Read("carol's").Audio()), carols.audio);

  EXPECT_THAT(admin.app.Close("bob's"), Succeeds());
  AwaitUnloaded(bob.uid);
  EXPECT_TRUE(IsLoaded(carol.uid));
  EXPECT_THAT(admin.app.Read("bob's").Audio(), FailsWith(1, "Invalid SessionID: bob's"));
  EXPECT_THAT(admin.app.Close("a new one"), FailsWith(1, "Invalid SessionID: a new one"));
}

TEST_F(EscrowDecryptionTest, NothingIsReadWithoutConsent) {
  const auto denied = FailsWith(ErrorCode::kEscrowAccessDenied);
  const Mail alices = Send(bob, kAlice);
  EXPECT_THAT(admin.Read(alices), denied);
  EXPECT_THAT(admin.OpenVoicemail(alice.uid, {}), denied);
  EXPECT_THAT(admin.CanDecrypt(server.EscrowAdmin("acme"), {}), denied);
  AwaitUnloaded(alice.uid);

  alice.Review();
  EXPECT_THAT(admin.Read(alices), Succeeds());
}

TEST_F(EscrowDecryptionTest, AWithdrawnConsentOpensNothing) {
  EXPECT_THAT(admin.Read(mail), Succeeds());
  AwaitUnloaded(bob.uid);

  // The account names no administrator any more, and Bob's own review revokes the escrow device.
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  const IdentityAndDevices bobs = Require(bob.GetIdentityAndDevices());
  EXPECT_FALSE(std::ranges::any_of(bobs.devices, &BasicUserDeviceInfo::is_active_escrow_device));

  const auto denied = FailsWith(ErrorCode::kEscrowAccessDenied);
  // Alice's copy of Bob is still fresh, so this goes to the per-user key that the revocation has
  // replaced, which the escrow device holds.
  const Mail later = Send(alice, kBob, "After the withdrawal");
  EXPECT_THAT(admin.Read(mail), denied);
  EXPECT_THAT(admin.Read(later), denied);
  EXPECT_THAT(admin.OpenVoicemail(bob.uid, {{"session", recording}}), denied);
  EXPECT_THAT(admin.CanDecrypt(bob.uid, {recording.manifest}), denied);
}

// What an earlier consent let in, and is still in use, does not outlive the withdrawal.
TEST_F(EscrowDecryptionTest, AWithdrawnConsentEndsWhatIsInUse) {
  Open(bob.uid, "session", recording);
  const uint64_t opened = Open(mail);
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();

  // By now the administrator's copy of Bob's chain has to be brought up to date.
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
  const auto denied = FailsWith(ErrorCode::kEscrowAccessDenied);
  EXPECT_THAT(admin.Read(mail), denied);
  EXPECT_THAT(admin.OpenVoicemail(bob.uid, {{"another", recording}}), denied);
  EXPECT_THAT(admin.CanDecrypt(bob.uid, {recording.manifest}), denied);
  AwaitUnloaded(bob.uid);
  EXPECT_THAT(admin.app.Read("session").Audio(), FailsWith(1, "Invalid SessionID: session"));
  EXPECT_THAT(admin.service().Size(opened),
              FailsWith(1, StrCat("Invalid DecrypterSessionID: ", opened)));
}

// Bob's escrow device is replaced while a session keeps his runtime, and no request of the
// administrator's comes in between: after a withdrawal and a new consent, or by his own device once
// the administrator's per-user key has rotated. What he has encrypted since opens only with the new
// escrow device's keys: the next request ends the sessions on the runtime of the old one, and
// reads on a runtime made anew.
TEST_F(EscrowDecryptionTest, AnEscrowDeviceReplacedWhileARuntimeIsKeptIsReadWithItsOwnKeys) {
  const UserID escrow_admin = server.EscrowAdmin("acme");
  const struct {
    const char* replaced;
    std::function<void()> replace;
  } cases[] = {
      {"by a new consent",
       [&] {
         server.SetEscrowAdmin("acme", UserID());
         bob.Review();
         server.SetEscrowAdmin("acme", escrow_admin);
         bob.Review();
       }},
      {"after the administrator's key rotated",
       [&] {
         const ContextPtr ctx = internals().mainThreadCtx()->CloneToWorker();
         Require(OnWorker([&] { return internals().GCtx()->GetUserActor()->RotatePUK(ctx, {}); }));
         clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
         bob.Review();
       }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.replaced);
    Open(bob.uid, "session", recording);
    const uint64_t opened_mail = Open(mail);
    const auto escrow_device = [&] {
      return server.ChainState(bob.uid).GetActiveEscrowDevice()->device_id().device_id();
    };
    const std::string before = escrow_device();
    one.replace();
    ASSERT_NE(escrow_device(), before);

    clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
    const Mail since =
        Deliver(Require(bob.mail.Compose({.to = {kBob}, .pieces = {"Since"}})), kBob);
    EXPECT_THAT(admin.Read(since), Succeeds());
    const auto opened =
        admin.OpenVoicemail(bob.uid, {{"since", RecordFor(server, bob.uid, Audio(100))}});
    EXPECT_THAT(opened, Succeeds());
    if (!opened.IsError()) {
      EXPECT_THAT(opened.GetResult().at(0).result, Succeeds());
      (void)admin.app.Close("since");
    }
    EXPECT_THAT(admin.app.Read("session").Audio(), FailsWith(1, "Invalid SessionID: session"));
    EXPECT_THAT(admin.service().Size(opened_mail),
                FailsWith(1, StrCat("Invalid DecrypterSessionID: ", opened_mail)));
    AwaitUnloaded(bob.uid);
  }
}

// What an ended instance had under way is still answered: a read that waits for the host's
// ciphertext, and a request that waits for the key server.
TEST_F(EscrowDecryptionTest, AWithdrawalAnswersWhatItsInstanceHadUnderWay) {
  Open(bob.uid, "session", recording);
  StartStalledRead("session");
  const Recording newer = RecordUnderANewKey();
  admin.app.web.Inject(WebLink::Fault::kHoldAnswer, "sigchain");
  admin.service().VoicemailCanDecrypt("asked", bob.uid, {{newer.manifest}});
  PumpUntil([&] { return admin.app.web.held() == 1; });

  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
  EXPECT_THAT(admin.Read(mail), FailsWith(ErrorCode::kEscrowAccessDenied));
  AwaitUnloaded(bob.uid);
  // The instance's end stops its session and its workers; the route goes with the instance.
  EXPECT_THAT(admin.app.AwaitRead("stalled").Audio(),
              FailsWith(ErrorCode::kGeneric, "shut down before the request could be processed"));
  const auto answer = admin.app.answers.Take<ErrorOrResult<voicemail::CanDecryptResponse>>("asked");
  EXPECT_THAT(answer, FailsWith(ErrorCode::kCanceled));
  EXPECT_THAT(admin.app.Read("session").Audio(),
              FailsWith(ErrorCode::kGeneric, "Invalid SessionID: session"));
  admin.app.web.Release();
}

// A batch that the withdrawal found under way on its instance is answered under the host's request
// id.
TEST_F(EscrowDecryptionTest, ABatchUnderWayAtAWithdrawalIsAnsweredUnderItsRequestId) {
  Open(bob.uid, "session", recording);
  const Recording newer = RecordUnderANewKey();
  admin.app.web.Inject(WebLink::Fault::kHoldAnswer, "sigchain");
  admin.service().OpenVoicemailDecryptionSessionBatch("opening", bob.uid,
                                                      {{"newer", newer.manifest}});
  PumpUntil([&] { return admin.app.web.held() == 1; });

  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
  EXPECT_THAT(admin.Read(mail), FailsWith(ErrorCode::kEscrowAccessDenied));
  AwaitUnloaded(bob.uid);
  using Batch = ErrorOrResult<EscrowApp::VoicemailSessions>;
  EXPECT_THAT(admin.app.answers.Take<Batch>("opening"), FailsWith(ErrorCode::kCanceled));
  admin.app.web.Release();
}

// A server that answers with the chain from before the withdrawal cannot take back what the
// administrator has verified of an escrowee; it can only keep the withdrawal from one who has never
// seen it, as the security model says.
TEST_F(EscrowDecryptionTest, AChainRolledBackPastAWithdrawalThatWasSeenOpensNothing) {
  const auto consented = server.Save();
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  const auto withdrawn = server.Save();

  server.Restore(consented);
  EXPECT_THAT(admin.Read(mail), Succeeds());
  AwaitUnloaded(bob.uid);
  server.Restore(withdrawn);
  const auto denied = FailsWith(ErrorCode::kEscrowAccessDenied);
  EXPECT_THAT(admin.Read(mail), denied);
  AwaitUnloaded(bob.uid);

  server.Restore(consented);
  EXPECT_THAT(admin.Read(mail), denied);
  EXPECT_THAT(admin.OpenVoicemail(bob.uid, {{"session", recording}}), denied);
  // Nor after a restart, which keeps only what the database holds.
  desk.Restart();
  EscrowClient again(desk);
  again.Start();
  EXPECT_THAT(again.Read(mail), denied);
}

// The server answers Carol's address with Bob, who has consented too.
TEST_F(EscrowDecryptionTest, AnAddressOpensOnlyTheMailOfTheUserWhoseChainHoldsIt) {
  MailDevice carol = NewUser("carol");
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (results.contains(kCarol)) results[kCarol].mutable_response()->mutable_uid()->set_uid("bob");
  });
  EXPECT_THAT(admin.OpenMail(kCarol, {mail}), FailsWith(ErrorCode::kGeneric, "owns email"));
  EXPECT_THAT(admin.Read(mail), Succeeds());
}

TEST_F(EscrowDecryptionTest, FailedRequestsDoNotKeepTheKeysLoaded) {
  Mail broken = mail;
  broken.manifest = "junk";
  const auto opened = Require(admin.OpenMail(kBob, {broken, mail}));
  EXPECT_THAT(opened.at(0), Not(Succeeds()));
  admin.service().CloseDecrypterSession(Require(opened.at(1)));
  AwaitUnloaded(bob.uid);

  const Recording foreign = RecordFor(server, alice.uid, Audio(100));
  // A voicemail that failed to open is no session: the host has nothing to close.
  EXPECT_THAT(Require(admin.OpenVoicemail(bob.uid, {{"foreign", foreign}})).at(0).result,
              Not(Succeeds()));
  AwaitUnloaded(bob.uid);

  // A key that cannot be fetched fails only the voicemail boxed for it.
  Open(bob.uid, "session", recording);
  const Recording newer = RecordUnderANewKey();
  admin.app.web.Inject(WebLink::Fault::kFail, "sigchain", WebLink::kAlways);
  EXPECT_THAT(Require(admin.OpenVoicemail(bob.uid, {{"newer", newer}})).at(0).result,
              Not(Succeeds()));
  // So does a manifest that does not decode.
  Recording junk = newer;
  junk.manifest = "not Base64";
  EXPECT_THAT(Require(admin.OpenVoicemail(bob.uid, {{"junk", junk}})).at(0).result,
              Not(Succeeds()));
  // Closing the one session that opened leaves nothing loaded.
  Require(admin.app.Close("session"));
  AwaitUnloaded(bob.uid);
}

// A can-decrypt check for an escrowee answers what the known keys open when the key server cannot
// be reached for a generation that never existed.
TEST_F(EscrowDecryptionTest,
       AGenerationThatDoesNotExistFailsAloneWhileTheKeyServerCannotBeReached) {
  voicemail::ManifestTransport transport = voicemail::decode_manifest(recording.manifest);
  transport.mutable_recipient_boxes()
      ->mutable_boxes(0)
      ->mutable_recipient_encryption_kid()
      ->set_key_generation(9);
  const std::string future = voicemail::encode_manifest(transport);
  Open(bob.uid, "session", recording);
  admin.app.web.Inject(WebLink::Fault::kFail, "sigchain", WebLink::kAlways);
  const auto checked = admin.CanDecrypt(bob.uid, {future, recording.manifest});
  ASSERT_THAT(checked, Succeeds());
  EXPECT_NE(checked.GetResult().results.at(0).error_code, 0);
  EXPECT_EQ(checked.GetResult().results.at(1).error_code, 0);
  Require(admin.app.Close("session"));
}

// The host learns from the batch's answer which of its sessions opened, as from a voicemail
// service's. One that failed is not open: its id may be asked for again, and it holds no keys.
TEST_F(EscrowDecryptionTest, AVoicemailThatFailedToOpenMayBeOpenedAgainAndHoldsNoKeys) {
  const Recording foreign = RecordFor(server, alice.uid, Audio(100));
  EXPECT_THAT(Require(admin.OpenVoicemail(bob.uid, {{"s", foreign}})).at(0).result,
              Not(Succeeds()));
  const auto again = admin.OpenVoicemail(bob.uid, {{"s", recording}});
  ASSERT_THAT(again, Succeeds());
  ASSERT_THAT(again.GetResult().at(0).result, Succeeds());
  EXPECT_EQ(Require(admin.app.Read("s").Audio()), recording.audio);
  Require(admin.app.Close("s"));

  EXPECT_THAT(Require(admin.OpenVoicemail(bob.uid, {{"t", foreign}})).at(0).result,
              Not(Succeeds()));
  AwaitUnloaded(bob.uid);
}

TEST_F(EscrowDecryptionTest, ACleanUpDoesNotCancelCanDecrypt) {
  Open(bob.uid, "session", recording);
  const Recording newer = RecordUnderANewKey();
  admin.app.web.Inject(WebLink::Fault::kHoldAnswer, "sigchain");
  admin.service().VoicemailCanDecrypt("asked", bob.uid, {{newer.manifest}});
  PumpUntil([&] { return admin.app.web.held() == 1; });

  Require(admin.app.Close("session"));
  admin.app.web.Release();
  const auto answer = admin.app.answers.Take<ErrorOrResult<voicemail::CanDecryptResponse>>("asked");
  EXPECT_EQ(Require(answer).results.at(0).error_code, 0);
  // The answer leaves the instance idle, and that alone is enough for a clean-up.
  AwaitUnloaded(bob.uid);
}

// The escrow host fails as a voicemail host may, and is answered as one: the request that its
// failure stopped fails with it, and a read whose first piece it could not take is not complete.
TEST_F(EscrowDecryptionTest, AHostThatThrowsFromASessionsCallbackHasTheRequestAnswered) {
  Open(bob.uid, "session", recording);
  admin.app.on_fetch = [](const Fetch&) { throw std::runtime_error("no disk"); };
  const auto no_disk = FailsWith(1, "ReadCiphertext threw an exception: no disk");
  EXPECT_THAT(admin.app.Length("session"), no_disk);
  EXPECT_THAT(admin.app.Read("session").Audio(), no_disk);
  EXPECT_THAT(admin.app.CiphertextRange("session", 0, 100), no_disk);
  admin.app.on_fetch = nullptr;

  std::atomic<bool> thrown = false;
  admin.app.on_answer = [&](const std::string& id) {
    if (id == "refused" && !thrown.exchange(true)) throw std::runtime_error("no room");
  };
  admin.service().ReadPlaintext("session", "refused", 0, UINT64_MAX);
  const Playback playback = admin.app.AwaitRead("refused");
  EXPECT_EQ(playback.pieces.size(), 1u);
  EXPECT_THAT(playback.Audio(), FailsWith(1, "OnReadPlaintext threw an exception: no room"));
  admin.app.AwaitAnswerHooks();
  admin.app.on_answer = nullptr;
  EXPECT_EQ(Require(admin.app.Read("session").Audio()), recording.audio);
}

// The host routes an answer by session id alone. A late answer to a closed session of Bob's must
// not fit the first request of the next session of that id, be it Carol's or Bob's again.
TEST_F(EscrowDecryptionTest, ALateAnswerToAClosedSessionFitsNoLaterSessionOfItsId) {
  MailDevice carol = NewUser("carol");
  const Recording carols = RecordFor(server, carol.uid, Audio(100));
  const Recording bobs_next = RecordFor(server, bob.uid, Audio(100));
  const struct {
    const char* next;
    const UserID& owner;
    const Recording& played;
  } cases[] = {{"Carol's", carol.uid, carols}, {"Bob's again", bob.uid, bobs_next}};
  for (const auto& next : cases) {
    SCOPED_TRACE(next.next);
    // The run before left the fetches that were served as they came: each run takes its own.
    admin.app.fetches.Clear();
    Open(bob.uid, "s", recording);
    admin.app.serving = Serving::kByHand;
    admin.service().GetPlaintextLength("s", "abandoned");
    const Fetch late = admin.app.fetches.Next();
    Require(admin.app.Close("s"));
    EXPECT_THAT(admin.app.answers.Take<ErrorOrResult<uint64_t>>("abandoned"), Not(Succeeds()));
    // The answer to come is to the read that the closed session gave up.
    EXPECT_EQ(admin.app.cancelled_fetches.Next(), late.call_id);
    AwaitUnloaded(bob.uid);

    const Recording& played = next.played;
    Open(next.owner, "s", played);
    admin.service().GetPlaintextLength("s", "length");
    const Fetch genuine = admin.app.fetches.Next();
    EXPECT_NE(genuine.call_id, late.call_id);
    // The session makes one read at a time and now awaits this one, so nothing is on its way as
    // the host goes over to serving each read as the session asks for it, from here on.
    admin.app.serving = Serving::kInline;
    (void)admin.service().OnReadCiphertext("s", late.call_id, true,
                                           recording.ciphertext.substr(late.offset, late.length));
    Require(admin.app.Serve(genuine));
    EXPECT_EQ(Require(admin.app.answers.Take<ErrorOrResult<uint64_t>>("length")),
              played.audio.size());
    Require(admin.app.Close("s"));
  }
}

// The Service's pool starts and stops work by application alone: a second escrow service beside the
// first would be stopped by the first's Uninit while it still reports being signed in.
TEST_F(EscrowDecryptionTest, OneEscrowServiceWorksAtATime) {
  EscrowClient second(desk);
  const auto refused = FailsWith(1, "another escrow service of this Service is initialised");
  EXPECT_THAT(second.Init(), refused);
  EXPECT_THAT(admin.Read(mail), Succeeds());

  admin.service().Uninit();
  second.Start();
  EXPECT_THAT(admin.Init(), refused);
  EXPECT_THAT(second.Read(mail), Succeeds());
  EXPECT_THAT(second.CanDecrypt(bob.uid, {recording.manifest}), Succeeds());
  second.service().Uninit();
  admin.Start();
  EXPECT_THAT(admin.Read(mail), Succeeds());

  // The one working now was handed out first, and the Service's notices reach it.
  server.RevokeDevices(server.EscrowAdmin("acme"), {internals().GCtx()->GetOVDeviceID()});
  desk.service().OnWPNSPushData(PushNotice(push_topics::kEscrowAdminUpdate));
  EXPECT_EQ(admin.app.logouts.Next(), server.EscrowAdmin("acme"));
}

TEST_F(EscrowDecryptionTest, TheHostHearsOfAFetchThatIsNoLongerWanted) {
  Open(bob.uid, "session", recording);
  const Fetch cancelled = StartStalledRead("session");
  Require(admin.service().CancelReadPlaintext("session", "stalled"));
  EXPECT_EQ(admin.app.cancelled_fetches.Next(), cancelled.call_id);

  const Fetch abandoned = StartStalledRead("session");
  Require(admin.app.Close("session"));
  EXPECT_EQ(admin.app.cancelled_fetches.Next(), abandoned.call_id);
}

TEST_F(EscrowDecryptionTest, ANewAccessTokenReachesTheEscroweesRuntime) {
  Open(mail);
  desk.service().UpdateAccessToken(server.IssueToken(desk.uid));
  server.RevokeToken(desk.token);
  Require(bob.RotatePUK());
  Open(Deliver(Require(bob.mail.Compose({.to = {kBob}})), kBob));
}

TEST_F(EscrowDecryptionTest, TheHostMayCallBackInWhileAnInstanceEnds) {
  Open(bob.uid, "first", recording);
  admin.app.on_answer = [&](const std::string& id) {
    if (id != "closed") return;
    admin.service().CloseDecrypterSession(42);
    admin.service().OpenVoicemailDecryptionSessionBatch("reopened", bob.uid,
                                                        {{"first", recording.manifest}});
  };
  Require(admin.service().CloseDecryptionSession("first", "closed"));
  const auto again =
      admin.app.answers.Take<ErrorOrResult<EscrowApp::VoicemailSessions>>("reopened");
  EXPECT_THAT(Require(again).at(0).result, Succeeds());
  EXPECT_EQ(Require(admin.app.Read("first").Audio()), recording.audio);
}

TEST_F(EscrowDecryptionTest, TheLastSessionMayBeClosedFromItsOwnThread) {
  Open(bob.uid, "session", recording);
  admin.app.on_answer = [&](const std::string& id) {
    if (id == "length") admin.service().CloseDecryptionSession("session");
  };
  admin.service().GetPlaintextLength("session", "length");
  AwaitUnloaded(bob.uid);
}

// The same, watched without a lease: one taken to look would post a clean-up of its own when it
// goes, and so stand in for a notice that the close lost.
TEST_F(EscrowDecryptionTest, TheLastCloseFromItsOwnThreadIsNoticedWithoutAnyoneLooking) {
  Open(bob.uid, "session", recording);
  std::atomic<bool> closed = false;
  admin.app.on_answer = [&](const std::string& id) {
    if (id != "length") return;
    admin.service().CloseDecryptionSession("session");
    closed = true;
  };
  admin.service().GetPlaintextLength("session", "length");
  PumpUntil(
      [&] {
        return closed && !internals().GetServiceHandler()->NeedsGCtxCleanup() &&
               !internals().escrowees().voicemail().HasIdle();
      },
      "the clean-up after the last close");
  EXPECT_FALSE(IsLoaded(bob.uid));
}

// The last close may find the instance, or its runtime, still held on another thread: by a call
// that has handed over its request and not yet returned, or by a lease. Whichever use goes last,
// and on whatever thread, the keys go with it, and not with the periodic clean-up.
TEST_F(EscrowDecryptionTest, TheKeysGoWithTheLastUseOnWhateverThread) {
  using Held = std::shared_ptr<const void>;
  const auto hold = [](auto use) -> Held {
    return std::make_shared<const decltype(use)>(std::move(use));
  };
  const auto lease = [&] {
    return hold(internals().GetServiceHandler()->getUserGCtx(internals().mainThreadCtx(), bob.uid));
  };
  const struct {
    const char* held;
    std::function<Held()> close_while_held;
  } cases[] = {
      {"the mail instance",
       [&] {
         const uint64_t session = Open(mail);
         Held held = hold(Require(internals().escrowees().wmail().Route(session)));
         admin.service().CloseDecrypterSession(session);
         return held;
       }},
      {"the voicemail instance",
       [&] {
         Open(bob.uid, "session", recording);
         Held held = hold(Require(internals().escrowees().voicemail().Route("session")));
         Require(admin.app.Close("session"));
         return held;
       }},
      {"the runtime",
       [&] {
         Open(bob.uid, "session", recording);
         Held held = lease();
         Require(admin.app.Close("session"));
         return held;
       }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.held);
    Held held = one.close_while_held();
    PumpPending();
    EXPECT_TRUE(IsLoaded(bob.uid));
    std::thread([&held] { held.reset(); }).join();
    PumpPending();
    EXPECT_FALSE(IsLoaded(bob.uid));
  }
}

// Two threads let go at once of the last uses, the instance's and the runtime's: whichever goes
// last has the keys go, and nobody needs to look for that.
TEST_F(EscrowDecryptionTest, TwoThreadsLettingGoAtOnceEndTheKeys) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Open(bob.uid, "session", recording);
    auto instance =
        std::make_optional(Require(internals().escrowees().voicemail().Route("session")));
    auto lease = std::make_optional(
        internals().GetServiceHandler()->getUserGCtx(internals().mainThreadCtx(), bob.uid));
    Require(admin.app.Close("session"));
    PumpPending();
    std::atomic<bool> go = false;
    std::thread first([&] {
      while (!go) {
      }
      instance.reset();
    });
    std::thread second([&] {
      while (!go) {
      }
      lease.reset();
    });
    go = true;
    first.join();
    second.join();
    PumpUntil(
        [&] {
          return !internals().GetServiceHandler()->NeedsGCtxCleanup() &&
                 !internals().escrowees().voicemail().HasIdle();
        },
        "the clean-up after both let go");
    EXPECT_FALSE(IsLoaded(bob.uid));
  }
}

TEST_F(EscrowDecryptionTest, TheHostMayCallUninitFromAnInstancesCallback) {
  admin.app.on_answer = [&](const std::string& id) {
    if (id == "last") admin.service().Uninit();
  };
  admin.service().OpenEmailDecrypterSessionBatch("last", kBob, {mail.ToRequest()}, {});
  Require(admin.app.answers.Take<ErrorOrResult<EscrowApp::MailSessions>>("last"));

  admin.Start();
  Open(bob.uid, "session", recording);
  Require(admin.service().CloseDecryptionSession("session", "last"));
  Require(admin.app.answers.Take<Status>("last"));
  EXPECT_FALSE(admin.service().InitUserPersistentAuthComplete());
}

// The host may end the escrow service, or the service that it came from, from inside an escrowee
// session's request for ciphertext. That session cannot wait there for its own end, and must not be
// freed under it.
TEST_F(EscrowDecryptionTest, NeitherServiceEndsOnTheThreadOfAnEscroweesSession) {
  const struct {
    const char* end;
    std::function<void()> run;
    std::function<bool()> logged;
  } ends[] = {
      {"the escrow service", [&] { admin.service().Uninit(); },
       [&] { return admin.app.HasLogged("refused on the thread of decryption session session"); }},
      {"the service", [&] { desk.service().Uninit(); },
       [&] { return desk.app().HasLogged("refused on the thread of decryption session session"); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.end);
    Open(bob.uid, "session", recording);
    std::atomic<bool> once = false;
    admin.app.on_fetch = [&](const Fetch&) {
      if (!once.exchange(true)) end.run();
    };
    EXPECT_EQ(Require(admin.app.Read("session").Audio()), recording.audio);
    EXPECT_TRUE(end.logged());
    EXPECT_TRUE(admin.service().InitUserPersistentAuthComplete());
    Require(admin.app.Close("session"));
    admin.app.on_fetch = nullptr;
  }
}

// A withdrawal is ending the escrowee's instance while its session's thread is inside
// ReadCiphertext, where the host ends the escrow service. That thread is still the session's.
TEST_F(EscrowDecryptionTest, EscrowCannotBeEndedFromASessionThatAWithdrawalIsEnding) {
  Open(bob.uid, "session", recording);
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));

  std::atomic<bool> once = false, done = false;
  Event asked;
  admin.app.on_fetch = [&](const Fetch&) {
    if (once.exchange(true)) return;
    asked.Set();
    // Until the withdrawal has taken the session's route, on its way to ending the instance.
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (!admin.service().CancelReadPlaintext("session", "none").IsError() &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    admin.service().Uninit();
    done = true;
  };
  admin.service().ReadPlaintext("session", "read", 0, UINT64_MAX);
  asked.Await();
  admin.service().OpenEmailDecrypterSessionBatch("denied", kBob, {mail.ToRequest()}, {});
  EXPECT_THAT(admin.app.answers.Take<ErrorOrResult<EscrowApp::MailSessions>>("denied"),
              FailsWith(ErrorCode::kEscrowAccessDenied));
  PumpUntil([&] { return done.load(); }, "the host's Uninit");
  AwaitUnloaded(bob.uid);
  EXPECT_TRUE(admin.app.HasLogged("refused on the thread of decryption session session"));
  EXPECT_TRUE(admin.service().InitUserPersistentAuthComplete());
  admin.app.on_fetch = nullptr;
}

// Run by run, the administrator's host ends the escrow service, or the service that it came from,
// from inside the next of its callbacks (on the main thread or an escrowee session's own), with
// sessions reading and closing and other requests on their way, until a run has gone through
// without ending it. A session's thread is refused the end; elsewhere every request made before
// it is answered.
TEST_F(EscrowDecryptionTest, EitherServiceMayBeEndedFromInsideAnyCallback) {
  const std::thread::id main_thread = std::this_thread::get_id();
  // Shared with the callbacks, which a client's end may still make.
  struct Run {
    std::atomic<int> nth = 0;
    std::atomic<int> calls = 0;
    std::atomic<bool> ended = false;
    std::function<void()> end;
  };
  std::optional<EscrowClient> restarted;
  EscrowClient* client = &admin;
  for (const bool whole_service : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(StrCat(whole_service ? "the service" : "escrow", " ended in callback ", nth));
      if (!desk.service().InitUserPersistentAuthComplete(desk.uid)) {
        desk.Restart();
        restarted.reset();
        client = &restarted.emplace(desk);
      }
      if (!client->service().InitUserPersistentAuthComplete()) client->Start();
      EscrowApp& app = client->app;
      IEscrowService& service = client->service();
      const auto run = std::make_shared<Run>();
      run->nth = nth;
      run->end = whole_service ? std::function([&desk = desk] { desk.service().Uninit(); })
                               : std::function([&service] { service.Uninit(); });
      const auto count = [run, main_thread] {
        if (++run->calls != run->nth) return;
        run->end();
        if (std::this_thread::get_id() == main_thread) run->ended = true;
      };
      app.on_fetch = [count](const Fetch&) { count(); };
      app.on_answer = [count](const std::string&) { count(); };
      for (const char* session : {"a", "b"}) app.Store(session, recording.ciphertext);

      service.OpenVoicemailDecryptionSessionBatch(
          "open", bob.uid, {{"a", recording.manifest}, {"b", recording.manifest}});
      using Sessions = ErrorOrResult<EscrowApp::VoicemailSessions>;
      const Sessions opened = app.answers.Take<Sessions>("open");
      std::vector<std::function<void()>> awaited;
      const auto ask = [&](const std::function<void()>& request,
                           const std::function<void()>& await) {
        if (run->ended) return;
        request();
        awaited.push_back(await);
      };
      if (!opened.IsError()) {
        ask([&] { service.VoicemailCanDecrypt("can", bob.uid, {{recording.manifest}}); },
            [&] { app.answers.Take<ErrorOrResult<voicemail::CanDecryptResponse>>("can"); });
        ask([&] { service.OpenEmailDecrypterSessionBatch("mail", kBob, {mail.ToRequest()}, {}); },
            [&] { app.answers.Take<ErrorOrResult<EscrowApp::MailSessions>>("mail"); });
        app.AskOfEachKind(ask);
      }
      for (const auto& await : awaited) await();
      // Else an answer's own callback may not have been counted yet, and the runs stop early.
      app.AwaitAnswerHooks();
      PumpPending();
      const bool reached = run->calls >= nth;
      run->nth = 0;
      if (run->ended) {
        EXPECT_FALSE(service.InitUserPersistentAuthComplete());
        continue;
      }
      for (const char* session : {"a", "b"}) (void)service.CloseDecryptionSession(session);
      PumpPending();
      if (!reached) {
        EXPECT_GT(nth, 8) << "the run makes callbacks";
        break;
      }
      EXPECT_TRUE((whole_service ? static_cast<const AppState&>(desk.app()) : app)
                      .HasLogged("refused on the thread of decryption session"));
    }
  }
}

// The host chooses the ids. Of two escrowees' batches in flight that name one, only the first
// admitted opens it, and the other is told so; the id is free again once it is closed.
TEST_F(EscrowDecryptionTest, OneSessionIdOpensForOnlyOneOfTwoBatchesInFlight) {
  MailDevice carol = NewUser("carol");
  const Recording carols = RecordFor(server, carol.uid, Audio(100));
  // Both instances are there already, so that neither batch waits for one.
  Open(bob.uid, "bob's", recording);
  Open(carol.uid, "carol's", carols);

  admin.service().OpenVoicemailDecryptionSessionBatch("for bob", bob.uid,
                                                      {{"same", recording.manifest}});
  admin.service().OpenVoicemailDecryptionSessionBatch("for carol", carol.uid,
                                                      {{"same", carols.manifest}});
  using Batch = ErrorOrResult<EscrowApp::VoicemailSessions>;
  const Batch for_bob = admin.app.answers.Take<Batch>("for bob");
  const Batch for_carol = admin.app.answers.Take<Batch>("for carol");
  const auto opened = [](const Batch& batch) {
    return !batch.IsError() && !batch.GetResult().at(0).result.IsError();
  };
  ASSERT_NE(opened(for_bob), opened(for_carol));
  const bool bobs = opened(for_bob);
  EXPECT_THAT(bobs ? for_carol : for_bob,
              FailsWith(ErrorCode::kGeneric, "duplicate session id found in request batch"));
  const Recording& winner = bobs ? recording : carols;
  admin.app.Store("same", winner.ciphertext);
  EXPECT_EQ(Require(admin.app.Read("same").Audio()), winner.audio);

  Require(admin.app.Close("same"));
  const Recording& other = bobs ? carols : recording;
  Open(bobs ? carol.uid : bob.uid, "same", other);
  EXPECT_EQ(Require(admin.app.Read("same").Audio()), other.audio);
}

TEST_F(EscrowDecryptionTest, NoSessionOutlivesUninit) {
  const uint64_t session = Open(mail);
  Open(bob.uid, "session", recording);
  StartStalledRead("session");
  AskToRecover(bob.uid);
  admin.service().Uninit();
  EXPECT_THAT(admin.app.AwaitRead("stalled").Audio(), Not(Succeeds()));

  admin.Start();
  EXPECT_FALSE(IsLoaded(bob.uid));
  EXPECT_THAT(admin.service().Size(session), FailsWith(1, "Invalid DecrypterSessionID"));
  Open(bob.uid, "session", recording);
}

// The host may still hold a mail session's id from before Uninit: no session of a later run has it.
TEST_F(EscrowDecryptionTest, AMailSessionIdOfAnEarlierRunNamesNoLaterSession) {
  const uint64_t earlier = Open(mail);
  admin.service().Uninit();
  admin.Start();
  MailDevice carol = NewUser("carol");
  const uint64_t later = Open(Send(alice, kCarol, "For Carol"));
  EXPECT_NE(later, earlier);
  EXPECT_THAT(admin.service().Size(earlier),
              FailsWith(1, StrCat("Invalid DecrypterSessionID: ", earlier)));
}

// The Service hands out a new escrow service once the first has ended; the host may still hold a
// mail session id of the first.
TEST_F(EscrowDecryptionTest, AMailSessionIdOfAnEndedServiceNamesNoSessionOfTheNext) {
  const uint64_t earlier = Open(mail);
  admin.service().Uninit();
  EscrowClient next(desk);
  next.Start();
  MailDevice carol = NewUser("carol");
  const Mail carols = Send(alice, kCarol, "For Carol");
  const uint64_t later = Require(Require(next.OpenMail(carols.mailbox, {carols})).at(0));
  EXPECT_NE(later, earlier);
  EXPECT_THAT(next.service().Size(earlier),
              FailsWith(1, StrCat("Invalid DecrypterSessionID: ", earlier)));
  next.service().CloseDecrypterSession(later);
}

TEST_F(EscrowDecryptionTest, AProxyDropsWhatReachesItOnceTheHostIsDetached) {
  // Borrows the service's Manager, which stays usable throughout.
  const std::shared_ptr<Manager> manager(internals().GetManager(), [](Manager*) {});
  const auto host = std::make_shared<EscrowHost>(&admin.app, manager);
  EscrowServiceVoicemailAppProxy proxy(host, {}, bob.uid);
  const auto call_host = [&] {
    proxy.OnCloseDecryptionSession("session", "closed", kSuccess);
    proxy.CancelReadCiphertext("session", "fetch");
  };
  call_host();
  Require(admin.app.answers.Take<Status>("closed"));
  EXPECT_EQ(admin.app.cancelled_fetches.Next(), "fetch");

  host->Detach();
  call_host();
  EXPECT_EQ(admin.app.answers.size(), 0u);
  EXPECT_EQ(admin.app.cancelled_fetches.size(), 1u);
}

TEST_F(EscrowDecryptionTest, AFunctionWhoseWorkerWasCancelledIsDroppedUncalled) {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_ESCROW_SERVICE);
  const auto calls = std::make_shared<int>(0);
  PumpPending();
  auto worker = std::async(std::launch::async, [&] {
    return LambdaTask<int>::RunSync(*internals().GetManager(), ctx, [calls] { return ++*calls; });
  });
  WaitForEvents(std::chrono::seconds(5));
  ctx->Cancel();
  EXPECT_THROW(worker.get(), ContextCanceledException);

  PumpUntil([&] { return calls.use_count() == 1; });
  EXPECT_EQ(*calls, 0);
}

TEST_F(EscrowDecryptionTest, UninitEndsARequestAtAnyStage) {
  // Each round lets the request get one main-thread turn further, until one is answered before
  // Uninit. Every one of them is answered by the time Uninit returns.
  bool answered_before = false;
  for (int turns = 0; !answered_before; ++turns) {
    SCOPED_TRACE(StrCat(turns, " turns"));
    const std::string request = StrCat("open ", turns);
    admin.service().OpenEmailDecrypterSessionBatch(request, kBob, {mail.ToRequest()}, {});
    for (int turn = 0; turn < turns && admin.app.answers.size() == 0; ++turn) {
      PumpPending();
      WaitForEvents(std::chrono::milliseconds(20));
    }
    answered_before = admin.app.answers.size() != 0;
    admin.service().Uninit();
    const auto answer = admin.app.answers.TryTake<ErrorOrResult<EscrowApp::MailSessions>>(request);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    EXPECT_EQ(admin.app.answers.size(), 0u);
    admin.Start();
  }
  EXPECT_THAT(admin.Read(mail), Succeeds());
}

TEST_F(EscrowDecryptionTest, TheServiceEndsCleanlyAfterALogoutWithSessionsOpen) {
  MailDevice carol = NewUser("carol");
  Open(mail);
  Open(bob.uid, "session", recording);
  StartStalledRead("session");

  server.RevokeDevices(server.EscrowAdmin("acme"), {internals().GCtx()->GetOVDeviceID()});
  admin.service().OnWPNSPushData(PushNotice(push_topics::kSelfUpdate));
  admin.app.logouts.Next();
  EXPECT_THAT(admin.CanDecrypt(carol.uid, {}), Not(Succeeds()));
  desk.Quit();
  EXPECT_THAT(admin.app.AwaitRead("stalled").Audio(), Not(Succeeds()));
}

}  // namespace
}  // namespace orvane::test
