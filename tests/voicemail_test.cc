// Receiving voicemail, from the first call of the host to the last.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "testing/host/pump.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/waiting.h"
#include "testing/voicemail/voicemail_client.h"
#include "voicemail/manifest.h"

namespace orvane::test {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::HasSubstr;

auto HasNoSession() { return FailsWith(ErrorCode::kGeneric, "Can't find decryption session"); }

class VoicemailTest : public testing::Test {
 protected:
  VoicemailTest() { desktop.Enroll(); }

  UserID AddUser(const std::string& name) {
    server.AddUser({.uid = UserID(name), .email = name + "@example.com"});
    return UserID(name);
  }
  Recording Record(size_t size = 40'000) { return RecordFor(server, desktop.uid, Audio(size)); }
  std::string ManifestOf(const std::vector<voicemail::ManifestEntry>& entries) {
    return voicemail::encrypt_manifest({VoicemailRecipient(server, desktop.uid)}, entries);
  }
  static std::string ManifestForNobody() { return RecordFor({}, "").manifest; }

  KeyServer server;
  ServiceClient desktop{server, AddUser("bob"), {.name = "desktop"}};
  VoicemailClient bob{desktop};
};

TEST_F(VoicemailTest, ClassicalAndPostQuantumRecipientsPlayRecordingsOfAnySize) {
  ServiceClient tablet(server, AddUser("carol"), {.name = "tablet", .pq = false});
  tablet.Enroll();
  VoicemailClient carol(tablet);
  bob.Start();
  carol.Start();
  carol.app.serving = Serving::kMainThread;

  for (const size_t size : {16'383, 16'384, 40'000, 0}) {
    const Recording recording =
        RecordFor({VoicemailRecipient(server, desktop.uid), VoicemailRecipient(server, tablet.uid)},
                  Audio(size));
    for (VoicemailClient* user : {&bob, &carol}) {
      SCOPED_TRACE(StrCat(size, " bytes for ", user->service().GetUserID()));
      VoicemailApp& app = user->app;
      app.Store("s", recording.ciphertext);
      ASSERT_THAT(Require(user->OpenBatch({{"s", recording.manifest}})),
                  ElementsAre(FieldsAre("s", Succeeds(), /*is_pqc=*/user == &bob)));

      EXPECT_EQ(Require(app.Length("s")), size);
      if (size == 0) {
        EXPECT_THAT(app.Read("s").Audio(), FailsWith(1, "start position is out of bounds"));
        EXPECT_THAT(app.CiphertextRange("s", 0, 1), FailsWith(1, "offset is out of range"));
      } else {
        EXPECT_EQ(Require(app.Read("s", 0, size).Audio()), recording.audio);
        EXPECT_EQ(Require(app.Read("s", 1, UINT64_MAX).Audio()), recording.audio.substr(1));
        EXPECT_THAT(Require(app.CiphertextRange("s", 1, UINT64_MAX)),
                    FieldsAre(56, recording.ciphertext.size() - 56));
      }
      EXPECT_THAT(app.Close("s"), Succeeds());
      EXPECT_EQ(app.answers.size(), 0) << "a piece came after the last one";
    }
  }
}

TEST_F(VoicemailTest, EachRequestOfABatchStandsAlone) {
  bob.Start();
  const Recording recording = Record();
  // Anyone can send a voicemail whose manifest is no manifest at all.
  const std::string no_transport = base64::encode_standard(std::string("\xff\xff"));
  EXPECT_THAT(
      Require(bob.OpenBatch({{"x", "not Base64"}, {"y", recording.manifest}, {"z", no_transport}})),
      ElementsAre(FieldsAre("x", FailsWith(ErrorCode::kGeneric, "base 64 decode error"), false),
                  FieldsAre("y", Succeeds(), true),
                  FieldsAre("z", FailsWith(ErrorCode::kProtobufParse), false)));
  bob.app.Store("y", recording.ciphertext);
  EXPECT_EQ(Require(bob.app.Read("y").Audio()), recording.audio);

  const voicemail::ManifestEntry short_key{Bytes(5), 72};
  EXPECT_THAT(Require(bob.OpenBatch({{"a", ManifestOf({recording.entry, short_key})},
                                     {"a", recording.manifest},
                                     {"b", ManifestForNobody()},
                                     {"b", ManifestOf({})},
                                     {"b", ManifestOf({short_key})},
                                     {"b", recording.manifest}})),
              ElementsAre(FieldsAre("a", Succeeds(), true),
                          FieldsAre("a", FailsWith(1, "Duplicate Session ID: a"), true),
                          FieldsAre("b", FailsWith(ErrorCode::kNoRecipientBox), false),
                          FieldsAre("b", FailsWith(1, "Manifest has no entries"), true),
                          FieldsAre("b", FailsWith(1, "Invalid key"), true),
                          FieldsAre("b", Succeeds(), true)));
  bob.app.Store("a", recording.ciphertext);
  EXPECT_EQ(Require(bob.app.Read("a").Audio()), recording.audio);
}

TEST_F(VoicemailTest, AClosedSessionIsUnknown) {
  bob.Start();
  Require(bob.Open("s", Record()));
  EXPECT_THAT(bob.service().OnReadCiphertext("s", "stray", true, ""), Succeeds());
  bob.app.AwaitLog("Invalid call_id=stray");
  Require(bob.service().CloseDecryptionSession("s"));
  EXPECT_THAT(bob.app.answers.Take<Status>(""), Succeeds());

  EXPECT_THAT(bob.app.Read("s").Audio(), HasNoSession());
  EXPECT_THAT(bob.app.Length("s"), HasNoSession());
  EXPECT_THAT(bob.app.CiphertextRange("s", 0, 1), HasNoSession());
  EXPECT_THAT(bob.service().CancelReadPlaintext("s", "read"), HasNoSession());
  EXPECT_THAT(bob.service().OnReadCiphertext("s", "call", true, ""), HasNoSession());
  EXPECT_THAT(bob.app.Close("s"), HasNoSession());
}

// Of two closes, the one that waits for the session's thread may end after the id has been reused.
TEST_F(VoicemailTest, ALateCloseLeavesANewerSessionOfTheSameIdAlone) {
  bob.Start();
  const Recording recording = Record();
  Require(bob.Open("s", recording));
  Event let_go;
  bob.app.serving = Serving::kByHand;
  bob.app.on_fetch = [&](const Fetch&) { let_go.Await(); };
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  bob.app.fetches.Next();

  const std::vector<std::string> closes{"one close", "another close"};
  for (const std::string& close : closes) Require(bob.service().CloseDecryptionSession("s", close));
  std::string late;
  PumpUntil(
      [&] {
        for (const std::string& close : closes) {
          if (const auto answer = bob.app.answers.TryTake<Status>(close)) {
            EXPECT_THAT(*answer, Succeeds());
            late = close == closes[0] ? closes[1] : closes[0];
            return true;
          }
        }
        return false;
      },
      "the close that does not wait");
  ASSERT_THAT(bob.Open("s", recording), Succeeds());

  let_go.Set();
  EXPECT_THAT(bob.app.answers.Take<Status>(late), Succeeds());
  EXPECT_THAT(bob.app.AwaitRead("read").Audio(), FailsWith(1, "shut down"));
  bob.app.serving = Serving::kInline;
  EXPECT_EQ(Require(bob.app.Read("s").Audio()), recording.audio);
}

// The host may end the whole service from inside a request for ciphertext. The session whose
// thread asked cannot wait there for its own end, and must not be freed under it.
TEST_F(VoicemailTest, TheServiceCanBeEndedFromASessionsOwnThread) {
  bob.Start();
  const Recording recording = Record();
  Require(bob.Open("s", recording));
  Event ended;
  std::atomic<bool> once = false;
  bob.app.on_fetch = [&](const Fetch&) {
    if (once.exchange(true)) return;
    desktop.service().Uninit();
    ended.Set();
  };
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  ended.Await();
  EXPECT_EQ(Require(bob.app.AwaitRead("read").Audio()), recording.audio);
  EXPECT_TRUE(desktop.app().HasLogged("refused on the thread of decryption session s"));
  EXPECT_THAT(desktop.DeviceIsProvisioned(), Succeeds());
}

// While a session's thread keeps asking the service to end, and is refused, the main thread hands
// out more voicemail and escrow services: the refusal looks at the services handed out.
TEST_F(VoicemailTest, AnEndRefusedOnASessionsThreadMayMeetServicesBeingHandedOut) {
  bob.Start();
  const Recording recording = Record();
  Require(bob.Open("s", recording));
  std::atomic<bool> once = false;
  std::atomic<bool> handed_out = false;
  bob.app.on_fetch = [&](const Fetch&) {
    if (once.exchange(true)) return;
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    do {
      desktop.service().Uninit();
    } while (!handed_out && std::chrono::steady_clock::now() < limit);
  };
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  desktop.app().AwaitLog("refused on the thread of decryption session s");
  for (int i = 0; i < 500; ++i) {
    ASSERT_NE(desktop.service().CreateVoicemailShared(), nullptr);
    if (i % 20 == 0) ASSERT_NE(desktop.service().CreateEscrowServiceShared(), nullptr);
  }
  handed_out = true;
  EXPECT_EQ(Require(bob.app.AwaitRead("read").Audio()), recording.audio);
  EXPECT_THAT(desktop.DeviceIsProvisioned(), Succeeds());
}

// The main thread ends voicemail while a session's thread is inside ReadCiphertext, where the host
// ends the service too. That thread is still the session's while the session is being shut down.
TEST_F(VoicemailTest, TheServiceCannotBeEndedFromASessionThatVoicemailIsEnding) {
  bob.Start();
  const Recording recording = Record();
  Require(bob.Open("s", recording));
  std::atomic<bool> once = false;
  Event asked, done;
  bob.app.on_fetch = [&](const Fetch&) {
    if (once.exchange(true)) return;
    asked.Set();
    // Until the main thread's Uninit has begun.
    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    while (bob.service().InitUserPersistentAuthComplete() &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    desktop.service().Uninit();
    done.Set();
  };
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  asked.Await();
  bob.service().Uninit();
  done.Await();
  EXPECT_TRUE(desktop.app().HasLogged("refused on the thread of decryption session s"));
  EXPECT_THAT(desktop.DeviceIsProvisioned(), Succeeds());
}

// A close answers what was queued behind the read through the main thread, so the host may end the
// service from inside that answer.
TEST_F(VoicemailTest, TheServiceCanBeEndedFromAnAnswerThatACloseGives) {
  bob.Start();
  Require(bob.Open("s", Record()));
  bob.app.serving = Serving::kByHand;
  bob.app.on_answer = [&](const std::string& id) {
    if (id == "length") bob.service().Uninit();
  };
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  bob.app.fetches.Next();
  bob.service().GetPlaintextLength("s", "length");
  Require(bob.service().CloseDecryptionSession("s", "close"));

  EXPECT_THAT(bob.app.answers.Take<ErrorOrResult<uint64_t>>("length"), testing::Not(Succeeds()));
  EXPECT_FALSE(bob.service().InitUserPersistentAuthComplete());
  EXPECT_THAT(bob.app.AwaitRead("read").Audio(), FailsWith(1, "shut down"));
}

// Run by run, the host ends the voicemail service, or the service that it came from, from inside
// the next of its callbacks (on the main thread or a session's own), with sessions reading and
// closing and other requests on their way, until a run has gone through without ending it. A
// session's thread is refused the end; elsewhere every request made before it is answered.
TEST_F(VoicemailTest, EitherServiceMayBeEndedFromInsideAnyCallback) {
  const Recording recording = Record(100);
  const std::thread::id main_thread = std::this_thread::get_id();
  for (const bool whole_service : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(StrCat(whole_service ? "the service" : "voicemail", " ended in callback ", nth));
      if (!desktop.service().InitUserPersistentAuthComplete(desktop.uid)) desktop.Restart();
      // They outlive the client, whose end may still call back.
      std::atomic<int> calls = 0;
      std::atomic<bool> ended = false;
      // An answer given on a session's thread can be taken as soon as it is recorded, while its
      // hook is still trying the end there: the checks wait for the hook to have tried it.
      Recorder<bool> tried{"the end asked for from inside a callback"};
      VoicemailClient client(desktop);
      client.Start();
      VoicemailApp& app = client.app;
      const auto count = [&] {
        if (++calls != nth) return;
        whole_service ? desktop.service().Uninit() : client.service().Uninit();
        if (std::this_thread::get_id() == main_thread) ended = true;
        tried.Add(true);
      };
      app.on_fetch = [count](const Fetch&) { count(); };
      app.on_answer = [count](const std::string&) { count(); };
      for (const char* session : {"a", "b"}) app.Store(session, recording.ciphertext);

      voicemail::IVoicemail& service = client.service();
      service.OpenDecryptionSessionBatch("open",
                                         {{"a", recording.manifest}, {"b", recording.manifest}});
      using Sessions = ErrorOrResult<VoicemailApp::Sessions>;
      const Sessions opened = app.answers.Take<Sessions>("open");
      std::vector<std::function<void()>> awaited;
      const auto ask = [&](const std::function<void()>& request,
                           const std::function<void()>& await) {
        if (ended) return;
        request();
        awaited.push_back(await);
      };
      if (!opened.IsError()) {
        ask([&] { service.CanDecrypt("can", {{recording.manifest}}); },
            [&] { app.answers.Take<ErrorOrResult<voicemail::CanDecryptResponse>>("can"); });
        app.AskOfEachKind(ask);
      }
      for (const auto& await : awaited) await();
      // Else an answer's own callback may not have been counted yet, and the runs stop early.
      app.AwaitAnswerHooks();
      if (calls < nth) {
        EXPECT_GT(nth, 8) << "the run makes callbacks";
        break;
      }
      tried.Next();
      PumpPending();
      if (ended) {
        EXPECT_FALSE(service.InitUserPersistentAuthComplete());
      } else {
        EXPECT_TRUE((whole_service ? static_cast<const AppState&>(desktop.app()) : app)
                        .HasLogged("refused on the thread of decryption session"));
      }
    }
  }
}

// The host's late answer to a closed session's request for ciphertext must not fit the first
// request of the next session of that id.
TEST_F(VoicemailTest, ALateAnswerToAClosedSessionIsNotTakenByTheNextOfItsId) {
  bob.Start();
  const Recording first = Record(), second = Record(100);
  Require(bob.Open("s", first));
  bob.app.serving = Serving::kByHand;
  bob.service().ReadPlaintext("s", "abandoned", 0, UINT64_MAX);
  const Fetch late = bob.app.fetches.Next();
  EXPECT_THAT(bob.app.Close("s"), Succeeds());
  EXPECT_THAT(bob.app.AwaitRead("abandoned").Audio(), FailsWith(1, "shut down"));

  Require(bob.Open("s", second));
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  const Fetch genuine = bob.app.fetches.Next();
  EXPECT_NE(genuine.call_id, late.call_id);
  bob.app.Store("s", first.ciphertext);
  Require(bob.app.Serve(late));
  bob.app.AwaitLog("Invalid call_id=" + late.call_id);
  bob.app.Store("s", second.ciphertext);
  bob.app.serving = Serving::kInline;
  Require(bob.app.Serve(genuine));
  EXPECT_EQ(Require(bob.app.AwaitRead("read").Audio()), second.audio);
}

// The same, with the next session in another voicemail service of the device, after the first's
// end.
TEST_F(VoicemailTest, ALateAnswerToAnEndedServicesSessionIsNotTakenByTheNextServices) {
  const Recording first = Record(), second = Record(100);
  Fetch late{};
  {
    VoicemailClient earlier(desktop);
    earlier.Start();
    Require(earlier.Open("s", first));
    earlier.app.serving = Serving::kByHand;
    earlier.service().ReadPlaintext("s", "abandoned", 0, UINT64_MAX);
    late = earlier.app.fetches.Next();
    earlier.service().Uninit();
    EXPECT_THAT(earlier.app.AwaitRead("abandoned").Audio(), FailsWith(1, "shut down"));
  }
  bob.Start();
  Require(bob.Open("s", second));
  bob.app.serving = Serving::kByHand;
  bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
  const Fetch genuine = bob.app.fetches.Next();
  EXPECT_NE(genuine.call_id, late.call_id);
  bob.app.Store("s", first.ciphertext);
  Require(bob.app.Serve(late));
  bob.app.Store("s", second.ciphertext);
  bob.app.serving = Serving::kInline;
  Require(bob.app.Serve(genuine));
  EXPECT_EQ(Require(bob.app.AwaitRead("read").Audio()), second.audio);
}

TEST_F(VoicemailTest, ANewDeviceLearnsWhoCanGiveItTheOlderKeys) {
  const Recording older = Record();
  ServiceClient phone(server, desktop.uid, {.name = "phone"});
  phone.Enroll();
  VoicemailClient on_phone(phone);
  on_phone.Start();
  const Recording newer = Record();

  const auto results =
      Require(on_phone.CanDecrypt({newer.manifest, ManifestForNobody(), older.manifest})).results;
  ASSERT_EQ(results.size(), 3);
  EXPECT_THAT(results[0], FieldsAre(0, "", testing::IsEmpty(), /*is_pqc=*/true));
  EXPECT_EQ(results[1].error_code, ErrorCode::kNoRecipientBox);
  EXPECT_EQ(results[2].error_code, ErrorCode::kNeedsDeviceApproval);
  EXPECT_THAT(results[2].approvers,
              ElementsAre(testing::Field(&BasicUserDeviceInfo::name, "desktop")));
  EXPECT_THAT(on_phone.Open("s", older), FailsWith(ErrorCode::kNeedsDeviceApproval));
  const auto with_junk = Require(on_phone.CanDecrypt({newer.manifest, "*"})).results;
  ASSERT_EQ(with_junk.size(), 2);
  EXPECT_EQ(with_junk[0].error_code, 0);
  EXPECT_NE(with_junk[1].error_code, 0);
  EXPECT_THAT(with_junk[1].error_msg, HasSubstr("Voicemail::CanDecrypt"));

  // The desktop finds the phone while it looks for the new key, and holds back until it is
  // reviewed.
  bob.Start();
  const auto needs_review = FailsWith(ErrorCode::kApprovalFlowIncomplete);
  EXPECT_THAT(bob.CanDecrypt({newer.manifest}), needs_review);
  const size_t prompts = desktop.app().review_prompts.size();
  EXPECT_THAT(bob.Open("s", older), needs_review);
  EXPECT_EQ(desktop.app().review_prompts.size(), prompts + 1);

  desktop.Approve(phone);
  on_phone.app.approvals.Next();
  EXPECT_THAT(bob.Open("s", newer), Succeeds());
  Require(on_phone.Open("s", older));
  EXPECT_EQ(Require(on_phone.app.Read("s").Audio()), older.audio);
}

// Anyone can send a voicemail, and box it for a generation of the user's keys that never existed.
TEST_F(VoicemailTest, AGenerationThatDoesNotExistFailsOnlyItsOwnManifest) {
  bob.Start();
  const Recording recording = Record();
  voicemail::ManifestTransport transport = voicemail::decode_manifest(recording.manifest);
  transport.mutable_recipient_boxes()
      ->mutable_boxes(0)
      ->mutable_recipient_encryption_kid()
      ->set_key_generation(9);
  const std::string future = voicemail::encode_manifest(transport);

  const auto results = Require(bob.CanDecrypt({future, recording.manifest})).results;
  EXPECT_EQ(results.at(0).error_code, ErrorCode::kKeyUnavailable);
  EXPECT_EQ(results.at(1).error_code, 0);
  const auto beyond_keys = FailsWith(ErrorCode::kGeneric, "does not meet NeedKeyGeneration");
  EXPECT_THAT(Require(bob.OpenBatch({{"a", future}, {"b", recording.manifest}, {"c", future}})),
              ElementsAre(FieldsAre("a", beyond_keys, false), FieldsAre("b", Succeeds(), true),
                          FieldsAre("c", beyond_keys, false)));
  bob.app.Store("b", recording.ciphertext);
  EXPECT_EQ(Require(bob.app.Read("b").Audio()), recording.audio);
  EXPECT_THAT(Require(bob.OpenBatch({{"d", future}})),
              ElementsAre(FieldsAre("d", beyond_keys, false)));

  // What each such manifest costs: the chain is loaded once for a can-decrypt, and once for a
  // batch (a chain just verified that lacks the generation is not read again from scratch for it).
  const size_t loads = server.CallCount("sigchainBatch");
  Require(bob.CanDecrypt({future}));
  EXPECT_EQ(server.CallCount("sigchainBatch") - loads, 1u);
  Require(bob.OpenBatch({{"e", future}}));
  EXPECT_EQ(server.CallCount("sigchainBatch") - loads, 2u);
}

// A sender may box each of many voicemails for a different generation that never existed: a batch
// or a check costs the key server the same loads however many of them it holds.
TEST_F(VoicemailTest, ManyGenerationsThatDoNotExistCostABatchNoMoreLoadsThanOne) {
  bob.Start();
  const Recording recording = Record();
  const auto boxed_for = [&](uint32_t generation) {
    voicemail::ManifestTransport transport = voicemail::decode_manifest(recording.manifest);
    transport.mutable_recipient_boxes()
        ->mutable_boxes(0)
        ->mutable_recipient_encryption_kid()
        ->set_key_generation(generation);
    return voicemail::encode_manifest(transport);
  };
  std::vector<std::string> manifests;
  std::vector<voicemail::OpenDecryptionSessionRequest> batch;
  for (uint32_t generation = 9; generation < 19; ++generation) {
    manifests.push_back(boxed_for(generation));
    batch.push_back({std::to_string(generation), manifests.back()});
  }

  const auto loads_for = [&](const auto& call) {
    const size_t before = server.CallCount("sigchainBatch");
    call();
    return server.CallCount("sigchainBatch") - before;
  };
  EXPECT_EQ(loads_for([&] { Require(bob.CanDecrypt(manifests)); }),
            loads_for([&] { Require(bob.CanDecrypt({manifests.front()})); }));
  EXPECT_EQ(loads_for([&] { Require(bob.OpenBatch(batch)); }),
            loads_for([&] { Require(bob.OpenBatch({batch.front()})); }));
}

// A manifest boxed for a generation that never existed sends the reader to the key server. When
// that load fails, the manifests that the known keys open must still be answered, by a check as by
// a batch.
TEST_F(VoicemailTest, AGenerationThatDoesNotExistFailsAloneWhileTheKeyServerCannotBeReached) {
  bob.Start();
  const Recording recording = Record();
  voicemail::ManifestTransport transport = voicemail::decode_manifest(recording.manifest);
  transport.mutable_recipient_boxes()
      ->mutable_boxes(0)
      ->mutable_recipient_encryption_kid()
      ->set_key_generation(9);
  const std::string future = voicemail::encode_manifest(transport);
  Require(bob.CanDecrypt({recording.manifest}));

  desktop.app().web.Inject(WebLink::Fault::kFail, "sigchain", WebLink::kAlways);
  EXPECT_EQ(Require(bob.CanDecrypt({recording.manifest})).results.at(0).error_code, 0);
  const auto checked = bob.CanDecrypt({future, recording.manifest});
  ASSERT_THAT(checked, Succeeds());
  EXPECT_NE(checked.GetResult().results.at(0).error_code, 0);
  EXPECT_EQ(checked.GetResult().results.at(1).error_code, 0);
  EXPECT_THAT(Require(bob.OpenBatch({{"a", future}, {"b", recording.manifest}})).at(1).result,
              Succeeds());
}

TEST_F(VoicemailTest, TakesRequestsOnlyWhileSignedIn) {
  voicemail::IVoicemail& service = bob.service();
  const auto refused = FailsWith(ErrorCode::kUninitialized);
  const Recording recording = Record();
  for (int life = 0; life < 2; ++life) {
    service.OpenDecryptionSession("dropped", recording.manifest);
    EXPECT_THAT(service.CancelReadPlaintext("s", "read"), refused);
    EXPECT_EQ(service.GetUserID(), "");

    Require(service.Init(&bob.app));
    bob.app.on_answer = [&](const std::string&) {
      EXPECT_FALSE(service.InitUserPersistentAuthComplete());
    };
    service.OpenDecryptionSession("early", recording.manifest);
    EXPECT_THAT(bob.app.answers.TryTake<Status>("early"), testing::Optional(refused));
    bob.app.on_answer = nullptr;

    service.InitUserPersistentAuth(UserID("ignored"), "", "", "", {});
    EXPECT_THAT(bob.app.sign_ins.Next(), FieldsAre(desktop.uid, desktop.machine.hardware_id,
                                                   desktop.token, testing::_, true, ""));
    EXPECT_TRUE(service.InitUserPersistentAuthComplete(desktop.uid));
    EXPECT_THAT(bob.Open("s", recording), Succeeds());
    service.Uninit();
    EXPECT_EQ(bob.app.answers.size(), 0);
  }
}

// A long read is under way, and the host serves the chunk that it waits for at once, later or
// never; the chunk after that one it never serves, so the read cannot end by itself.
class VoicemailInterruptionTest : public VoicemailTest,
                                  public testing::WithParamInterface<Serving> {
 protected:
  static constexpr uint64_t kHeldChunk = 56 + 2 * 16400;

  VoicemailInterruptionTest() {
    bob.Start();
    Require(bob.Open("s", recording));
    // Each sets how the next fetch is served. The fetch is recorded before this runs, so the test
    // awaits `held` and not the fetch: its own settings of `serving` must come after these.
    bob.app.on_fetch = [this](const Fetch& fetch) {
      if (fetch.offset == kHeldChunk - 16400) bob.app.serving = GetParam();
      if (fetch.offset == kHeldChunk) {
        bob.app.serving = Serving::kByHand;
        held.Add(fetch.offset);
      }
    };
    // A host may call back in from any answer, also while the service is going.
    bob.app.on_answer = [this](const std::string&) {
      EXPECT_TRUE(bob.service().CancelReadPlaintext("other", "read").IsError());
    };
    bob.service().ReadPlaintext("s", "read", 0, UINT64_MAX);
    held.Next();
  }
  ~VoicemailInterruptionTest() override { bob.service().Uninit(); }

  // The read was still under way when the session was ended, and is answered by the time that
  // has returned.
  void ExpectTheReadHasEnded() {
    const size_t answers = bob.app.answers.size();
    const Playback playback = bob.app.AwaitRead("read");
    EXPECT_EQ(playback.pieces.size() + playback.error.has_value(), answers);
    EXPECT_THAT(playback.Audio(), FailsWith(1, "shut down before the request"));
    EXPECT_FALSE(!playback.pieces.empty() && playback.pieces.back().is_last);
    if (GetParam() == Serving::kByHand) EXPECT_EQ(bob.app.cancelled_fetches.size(), 1);
  }

  const Recording recording = Record(2'000'000);
  Recorder<uint64_t> held{"the fetch of the held chunk"};
};

TEST_P(VoicemailInterruptionTest, Cancel) {
  Require(bob.service().CancelReadPlaintext("s", "read"));
  if (GetParam() == Serving::kByHand) bob.app.cancelled_fetches.Next();
  bob.app.serving = Serving::kInline;
  EXPECT_EQ(Require(bob.app.Length("s")), recording.audio.size());

  std::string heard;
  while (const auto piece = bob.app.answers.TryTake<VoicemailApp::Piece>("read")) {
    heard += Require(*piece).plaintext;
    EXPECT_EQ(piece->GetResult().is_last, heard.size() == recording.audio.size());
  }
  EXPECT_TRUE(recording.audio.starts_with(heard));
}

TEST_P(VoicemailInterruptionTest, Close) {
  EXPECT_THAT(bob.app.Close("s"), Succeeds());
  ExpectTheReadHasEnded();
}

TEST_P(VoicemailInterruptionTest, Uninit) {
  bob.service().Uninit();
  ExpectTheReadHasEnded();
}

TEST_P(VoicemailInterruptionTest, Quit) {
  desktop.Quit();
  ExpectTheReadHasEnded();
}

INSTANTIATE_TEST_SUITE_P(Hosts, VoicemailInterruptionTest,
                         testing::Values(Serving::kInline, Serving::kMainThread, Serving::kByHand));

}  // namespace
}  // namespace orvane::test
