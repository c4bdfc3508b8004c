// Voicemail and escrow through the built module.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/base64.h"
#include "core/hex.h"
#include "glue/bridges/voicemail_downloader.h"
#include "glue/pbx/pbx.pb.h"
#include "orvane/escrow.h"
#include "orvane/module/escrow.h"
#include "testing/mail/mail_client.h"
#include "testing/module/module_fixture.h"
#include "testing/service/service_client.h"
#include "testing/voicemail/recording.h"

namespace WxJqHvCryptoNS {
namespace {

namespace fs = std::filesystem;
namespace pbx = com::tavix::pbx::proto;
using namespace std::string_literals;
using namespace orvane::test;
using orvane::EscrowCommandType;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using Text = Kvq::CStringT;
using Escrow = IWxHvEscrowService;
using Prompt = WxHvEscrowConsentPrompt;

// Serves one recording from inside the callbacks.
class Player : public IWxHvVoicemailCryptoSink {
 public:
  // Adds itself as a sink and waits until the voicemail sign-in is complete, so a constructed
  // Player can open sessions at once. The host's service has to be signed in already, because the
  // bridge is used without a null check.
  Player(ModuleHost& host, std::string ciphertext)
      : voicemail(host.service->GetVoicemailCrypto()),
        answers_(host.answers),
        ciphertext_(std::move(ciphertext)) {
    voicemail->AddSink(this);
    EXPECT_TRUE(voicemail->InitUserPersistentAuth());
    host.Await([this] { return voicemail->InitUserPersistentAuthComplete(); });
  }

  IWxHvVoicemailCrypto* const voicemail;

 protected:
  void ReadCiphertext(const Text& session, const Text& call, uint64_t offset,
                      uint64_t length) override {
    // Answers before the request for ciphertext has returned. The slice is cut at the end of the
    // recording, so a range that runs past it gets fewer bytes than it asked for.
    voicemail->OnReadCiphertext(session, call, 1, ciphertext_.substr(offset, length));
  }
  void OnOpenDecryptionSession(const Text& id, const bool* ok) override {
    // Answers are filed by request id and type. Opening a session has no request id of its own, so
    // its answer is filed under the session id.
    answers_.Put(id.bytes(), *ok);
  }
  void OnCanDecrypt(const Text& id, const WxHvCanDecryptResponse& r) override {
    answers_.Put(id.bytes(), r);
  }
  void OnReadPlaintext(const Text&, const Text& id, const WxHvReadPlaintextResult& r) override {
    answers_.Put(id.bytes(), r);
  }
  void OnGetPlaintextLength(const Text&, const Text& id,
                            const WxHvPlaintextLengthResult& r) override {
    answers_.Put(id.bytes(), r);
  }

 private:
  Answers& answers_;
  const std::string ciphertext_;
};

using ModuleVoicemail = ModuleFixture;

TEST_F(ModuleVoicemail, PlaysARangeOfARecording) {
  // Alice is enrolled too, so that a recording can be made for her which Bob's device has no key
  // to.
  ModuleHost host(server, bob, "laptop"), stranger(server, alice, "laptop");
  host.Enroll();
  stranger.Enroll();
  const auto recording = RecordFor(server, bob, Audio(40'000));
  // Reads 100 bytes from the middle of the 40'000, which shows that a session can start away from
  // the beginning of the recording.
  const auto read_range = [&](Player& player) {
    player.voicemail->OpenDecryptionSession("session", recording.manifest);
    ASSERT_TRUE(host.Take<bool>("session"));
    player.voicemail->ReadPlaintext("session", "read", 20'000, 100);
    EXPECT_EQ(host.Take<WxHvReadPlaintextResult>("read").plaintext,
              recording.audio.substr(20'000, 100));
  };
  {
    Player player(host, recording.ciphertext);
    const auto items =
        host.Ask<WxHvCanDecryptResponse>(
                player.voicemail, &IWxHvVoicemailCrypto::CanDecrypt,
                HostStrings{recording.manifest, RecordFor(server, alice, "").manifest})
            .items;
    // The items come in the order of the manifests asked about: Bob's own first, then Alice's.
    ASSERT_EQ(items.size(), 2);
    EXPECT_TRUE(items[0].can_decrypt);
    EXPECT_FALSE(items[1].can_decrypt);

    read_range(player);
    player.voicemail->GetPlaintextLength("session", "length");
    EXPECT_EQ(host.Take<WxHvPlaintextLengthResult>("length").length, 40'000);
    // A session that was not opened is answered with a failure, not with silence, or the Take
    // below would wait in vain.
    player.voicemail->GetPlaintextLength("another", "length");
    EXPECT_FALSE(host.Take<WxHvPlaintextLengthResult>("length").success);
  }

  // The bridge of a module object started anew in the same process plays it as well.
  host.Stop();
  host.Start();
  host.SignIn();
  Player player(host, recording.ciphertext);
  // Opens "session" again; the id was in use before the restart, and nothing of that earlier
  // session may stand in the way.
  read_range(player);
  host.Stop();
}

// A sink that uninitialises the module from inside its call, as a host may.
class Ender : public IWxHvVoicemailCryptoSink, public IWxHvEscrowServiceSink {
 public:
  // Implements both sink interfaces, so that one object can end the module from a voicemail
  // callback or from an escrow one.
  explicit Ender(ModuleHost& host) : host_(host) {}
  bool ended = false;

 private:
  void OnOpenDecryptionSession(const Text&, const bool*) override { end(); }
  void OnDeviceIsProvisionedAndApproved(const Text&, const WxHvBoolResult&) override { end(); }
  void OnEmailOpenDecrypterSessionBatch(const Text&, const std::vector<uint64_t>*, bool) override {
    end();
  }
  void end() {
    // Set before the call, so it records that the callback came, not that UninitService has
    // returned.
    ended = true;
    host_.service->UninitService();
  }

  ModuleHost& host_;
};

TEST_F(ModuleVoicemail, ASinkMayEndTheModuleFromInsideItsCall) {
  ModuleHost host(server, bob, "laptop");
  host.Enroll();
  const auto recording = RecordFor(server, bob, Audio(100));
  Ender ender(host);
  IWxHvVoicemailCrypto* const voicemail = host.service->GetVoicemailCrypto();
  voicemail->AddSink(&ender);
  ASSERT_TRUE(voicemail->InitUserPersistentAuth());
  host.Await([&] { return voicemail->InitUserPersistentAuthComplete(); }, "the sign-in");
  voicemail->OpenDecryptionSession("session", recording.manifest);
  // The wait polls the flag instead of an answer, because this sink files none.
  host.Await([&] { return ender.ended; }, "the answer");
  // The service object itself is still there to be asked, but it has no bridge to give.
  EXPECT_EQ(host.service->GetVoicemailCrypto(), nullptr);

  host.Stop();
  host.Start();
  host.SignIn();
  // A full restart after such an end has to give a bridge that works, so a session is opened on
  // the new one.
  Player player(host, recording.ciphertext);
  player.voicemail->OpenDecryptionSession("session", recording.manifest);
  EXPECT_TRUE(host.Take<bool>("session"));
}

// The sink of a bridge that UninitService ends hears the last answers, and asks the service for its
// bridges from there, or starts the service again first. Nothing made on the ending service
// outlives UninitService; what the started one made stays.
TEST_F(ModuleVoicemail, NoBridgeThatASinkAsksForDuringUninitServiceOutlivesIt) {
  // The callback is a std::function that is set later, since it needs the host and the variables
  // that are declared after the sink.
  struct Asking : IWxHvVoicemailCryptoSink {
    void OnCanDecrypt(const Text&, const WxHvCanDecryptResponse&) override { on_answer(); }
    std::function<void()> on_answer;
  };
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "started again" : "asked");
    // Each round has a user of its own, so the second does not start with the devices and keys of
    // the first.
    const orvane::UserID uid(restart ? "restarting" : "asking");
    server.AddUser({.uid = uid, .email = uid.str() + "@example.com"});
    ModuleHost host(server, uid, "laptop");
    host.Enroll();
    const auto recording = RecordFor(server, uid, Audio(100));
    IWxHvVoicemailCrypto* const voicemail = host.service->GetVoicemailCrypto();
    Asking sink;
    voicemail->AddSink(&sink);
    ASSERT_TRUE(voicemail->InitUserPersistentAuth());
    host.Await([&] { return voicemail->InitUserPersistentAuthComplete(); }, "the sign-in");

    bool answered = false;
    IWxHvVoicemailCrypto* asked_voicemail = nullptr;
    IWxHvWmailCrypto* asked_mail = nullptr;
    // Runs inside UninitService. Without a restart both bridges have to be refused; after one,
    // they belong to the started service.
    sink.on_answer = [&] {
      answered = true;
      if (restart) host.service->InitService(&host);
      asked_voicemail = host.service->GetVoicemailCrypto();
      asked_mail = host.service->GetWmailCrypto();
    };
    // Nothing is pumped between the request and the end of the service, so the answer is left for
    // UninitService to deliver.
    voicemail->CanDecrypt("can", HostStrings{recording.manifest});
    host.service->UninitService();
    ASSERT_TRUE(answered) << "the answer came inside UninitService";
    if (restart) {
      EXPECT_NE(asked_voicemail, nullptr);
    } else {
      EXPECT_EQ(asked_voicemail, nullptr);
      EXPECT_EQ(asked_mail, nullptr);
      // The round without a restart has to start the service here, before it can sign in. The
      // other round already did so from inside the callback.
      host.service->InitService(&host);
    }

    host.SignIn();
    IWxHvVoicemailCrypto* const again = host.service->GetVoicemailCrypto();
    ASSERT_NE(again, nullptr);
    // The same pointer shows that UninitService, when it went on after the callback, did not take
    // down the bridge of the new run. The mail bridge below is held to the same.
    if (restart) EXPECT_EQ(again, asked_voicemail);
    ASSERT_TRUE(again->InitUserPersistentAuth());
    host.Await([&] { return again->InitUserPersistentAuthComplete(); }, "the voicemail sign-in");
    IWxHvWmailCrypto* const mail = host.service->GetWmailCrypto();
    ASSERT_NE(mail, nullptr);
    if (restart) EXPECT_EQ(mail, asked_mail);
    host.Stop();
  }
}

// The session whose thread asks for ciphertext cannot wait there for its own end, nor may the
// module free it, or the bridge that it calls, under that thread: UninitService and TermModule
// are refused there.
TEST_F(ModuleVoicemail, TheEndOfTheServiceIsRefusedInsideReadCiphertext) {
  ModuleHost host(server, bob, "laptop");
  host.Enroll();
  const auto recording = RecordFor(server, bob, Audio(40'000));
  // Serves ciphertext like Player, but first tries to end the service from the thread that is
  // asking for it.
  struct Ending : Player {
    Ending(ModuleHost& host, const std::string& ciphertext)
        : Player(host, ciphertext), host(host) {}
    void ReadCiphertext(const Text& session, const Text& call, uint64_t offset,
                        uint64_t length) override {
      // The exchange lets one attempt through per round; later requests for ciphertext in the same
      // read are simply served.
      if (end && !std::exchange(ended, true)) end();
      Player::ReadCiphertext(session, call, offset, length);
    }
    ModuleHost& host;
    std::function<void()> end;
    bool ended = false;
  } player(host, recording.ciphertext);
  IWxHvVoicemailCrypto* const voicemail = player.voicemail;
  voicemail->OpenDecryptionSession("session", recording.manifest);
  ASSERT_TRUE(host.Take<bool>("session"));

  int32_t terminated = 0;
  // Two ways to the same end. The second goes through the loaded module's own function and keeps
  // its return value for the check after the loop.
  const std::vector<std::pair<const char*, std::function<void()>>> ends = {
      {"UninitService", [&] { host.service->UninitService(); }},
      {"TermModule", [&] { terminated = LoadedModule::Get().TermModule(host.module); }},
  };
  // Each far from what the last one read, so that its session asks for ciphertext again.
  uint64_t offset = 0;
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    // Both have to be set again before the read: with `ended` still true from the last round, no
    // attempt would be made.
    player.ended = false;
    player.end = end;
    const Text read = "read at " + std::to_string(offset);
    voicemail->ReadPlaintext("session", read, offset, 100);
    // The read still succeeds, so the refused end did not disturb the session that was in the
    // middle of asking for data.
    EXPECT_EQ(host.Take<WxHvReadPlaintextResult>(read).plaintext,
              recording.audio.substr(offset, 100));
    EXPECT_TRUE(player.ended);
    // The same pointer as before: the bridge was neither freed nor replaced.
    EXPECT_EQ(host.service->GetVoicemailCrypto(), voicemail);
    // The first read starts at 0 and the second at 30'000, which is still within the 40'000 bytes.
    offset += 30'000;
  }
  // The code by which TermModule says that it left the module alone.
  EXPECT_EQ(terminated, -2);
  // An empty function switches the attempts off, so that whatever the session still asks for is
  // just served.
  player.end = nullptr;
  voicemail->GetPlaintextLength("session", "length");
  EXPECT_EQ(host.Take<WxHvPlaintextLengthResult>("length").length, 40'000);
  host.Stop();
}

// A bridge's sink starts the service again from inside UninitService. The answers that the run
// which is ending gives meanwhile, code 3 for the request that it cancels, reach none of the
// sinks, not even those that the restart added.
TEST_F(ModuleVoicemail, AnswersOfTheEndedRunReachNoSinkThatARestartAdds) {
  // Another sink whose reaction is set after construction, here to start the service again.
  struct Restarting : IWxHvVoicemailCryptoSink {
    void OnCanDecrypt(const Text&, const WxHvCanDecryptResponse&) override { on_answer(); }
    std::function<void()> on_answer;
  };
  ModuleHost host(server, bob, "laptop");
  host.Enroll();
  const auto recording = RecordFor(server, bob, Audio(100));
  IWxHvVoicemailCrypto* const voicemail = host.service->GetVoicemailCrypto();
  Restarting sink;
  voicemail->AddSink(&sink);
  ASSERT_TRUE(voicemail->InitUserPersistentAuth());
  host.Await([&] { return voicemail->InitUserPersistentAuthComplete(); }, "the sign-in");

  bool restarted = false;
  sink.on_answer = [&] {
    // The guard keeps the restart to one, however many answers this sink hears.
    if (!std::exchange(restarted, true)) host.service->InitService(&host);
  };
  // This answer arrives during UninitService and triggers the restart, while the two requests
  // below are still unanswered.
  voicemail->CanDecrypt("can", HostStrings{recording.manifest});
  // On a worker, waiting for the key server, when the run ends.
  host.service->GetIdentityAndDevices("of the ended run");
  host.service->EnsureDeviceIsProvisioned("ensured by the ended run");
  host.service->UninitService();
  ASSERT_TRUE(restarted) << "the answer came inside UninitService";
  // TryTake does not wait, so it tells whether an answer had been filed by the time UninitService
  // returned.
  EXPECT_FALSE(host.answers.TryTake<WxHvIdentityAndDevicesResult>("of the ended run"));
  EXPECT_FALSE(
      host.answers.TryTake<WxHvEnsureDeviceIsProvisionedResult>("ensured by the ended run"));

  host.SignIn();
  // The new run has to answer the same kind of request that was cancelled in the old one.
  const auto identity =
      host.Ask<WxHvIdentityAndDevicesResult>(host.service, &IWxHvService::GetIdentityAndDevices);
  EXPECT_TRUE(identity.success) << identity.error.message.bytes();
  host.Stop();
}

// A sink that the end of the module calls starts the service again: that is refused, since the
// service would outlive the module object, which is its host.
TEST_F(ModuleVoicemail, NoServiceStartsWhileTheModuleIsDestroyed) {
  struct Restarting : IWxHvVoicemailCryptoSink {
    void OnCanDecrypt(const Text&, const WxHvCanDecryptResponse&) override { on_answer(); }
    std::function<void()> on_answer;
  };
  ModuleHost host(server, bob, "laptop");
  host.Enroll();
  const auto recording = RecordFor(server, bob, Audio(100));
  IWxHvService* const service = host.service;
  IWxHvVoicemailCrypto* const voicemail = service->GetVoicemailCrypto();
  Restarting sink;
  voicemail->AddSink(&sink);
  ASSERT_TRUE(voicemail->InitUserPersistentAuth());
  host.Await([&] { return voicemail->InitUserPersistentAuthComplete(); }, "the sign-in");

  bool restarted = false;
  IWxHvVoicemailCrypto* asked = nullptr;
  // Tries the restart and then asks for a bridge at once. InitService returns nothing that is
  // looked at here, so the null bridge is the sign of the refusal.
  sink.on_answer = [&] {
    restarted = true;
    service->InitService(&host);
    asked = service->GetVoicemailCrypto();
  };
  voicemail->CanDecrypt("can", HostStrings{recording.manifest});
  // Not pumped since the request, so the answer has to come while the module is being destroyed.
  host.Stop();
  ASSERT_TRUE(restarted) << "the answer came inside TermModule";
  EXPECT_EQ(asked, nullptr) << "a service started on the module object that is being destroyed";
}

// An administrator who has been set up through the prompts, and Bob, who has consented.
class ModuleEscrow : public ModuleFixture, public IWxHvEscrowServiceSink {
 protected:
  // The same content as Prompt under another type. Answers are taken by type, so this is how a
  // test can tell which of the two prompt callbacks delivered one.
  struct DelegationPrompt : Prompt {};
  using Opened = std::pair<std::vector<uint64_t>, bool>;

  // Walks the administrator through the set-up once for each test. The bridge is absent before the
  // sign-in; afterwards, the first prompt is confirmed and so is each one that follows, with empty
  // data, until one reports SUCCESS. Bob's device is enrolled last, when there is an administrator
  // to consent to.
  void SetUp() override {
    EXPECT_EQ(host.service->GetEscrowService(), nullptr) << "before the sign-in";
    EXPECT_FALSE(host.has_web_sinks());
    host.SignIn();
    // The device is not ready for it, so the bridge starts the set-up.
    StartEscrow(R"({"escrow_action": "ea-review"})");
    // The bridge chose this request id, so the test has to learn it first: the inner Take gives
    // the id, the outer one the prompt filed under it.
    Prompt prompt = host.Take<Prompt>(host.Take<Text>("a prompt"));
    EXPECT_TRUE(prompt.host_setting);
    while (prompt.command_type != static_cast<uint64_t>(EscrowCommandType::SUCCESS)) {
      // A failed prompt ends the set-up here; otherwise the loop would go on confirming something
      // that cannot reach SUCCESS.
      ASSERT_TRUE(prompt.success) << prompt.error.message.bytes();
      prompt = Confirm<Prompt>(prompt);
    }
    ModuleHost(server, bob, "laptop").Enroll();
  }
  void TearDown() override { host.Stop(); }

  // Needs a signed-in service. The sink and the pending input are in place before the sign-in
  // starts, so that the first prompt finds both. Tests call it again after a restart, because the
  // old bridge pointer is then no longer good.
  void StartEscrow(const std::string& pending_input) {
    escrow = host.service->GetEscrowService();
    ASSERT_NE(escrow, nullptr);
    escrow->AddSink(this);
    escrow->SetPendingWebInput(pending_input);
    escrow->InitUserPersistentAuth();
  }

  template <typename Answer = Prompt>
  Answer Input(const std::string& json) {
    // The type of the answer selects the callback that is expected: a discovery, a delegation
    // prompt or a plain one.
    return host.Ask<Answer>(escrow, &Escrow::WebInput, json);
  }

  template <typename Answer>
  Answer Confirm(const Prompt& prompt, const WxHvEscrowUIData& data = {}) {
    // Passes the prompt's own `request` back, which tells the bridge what is being confirmed. With
    // the default data nothing is revoked.
    return host.Ask<Answer>(escrow, &Escrow::OnDisplayConsentPrompt, prompt.request, data);
  }

  // Answered under the request id "discovery".
  void Discover(const std::string& query) {
    // Takes two steps: the input brings a prompt, and confirming it starts the discovery. The
    // query is put into the JSON without escaping, so it must hold no quote or backslash; base64
    // text has neither.
    const Prompt prompt =
        Input(R"({"escrow_action": "voicemail-discovery", "discovery_query": ")" + query + "\"}");
    escrow->OnDisplayConsentPrompt("discovery", prompt.request, {});
  }

  // Packs the voicemails into the serialised list that the bridge expects as its query. `type`
  // decides whether they are offered for playback or downloaded.
  void Discover(const std::string& type, const std::vector<pbx::PBXVoiceMailEx>& voicemails) {
    pbx::PBXEscrowEncryptedEx list;
    list.set_type(type);
    for (const auto& voicemail : voicemails) *list.add_voicemails() = voicemail;
    Discover(orvane::base64::encode_standard(list.SerializeAsString()));
  }

  // A voicemail of Bob's on the phone system.
  pbx::PBXVoiceMailEx Publish(const std::string& url, const std::string& manifest,
                              const std::string& ciphertext) {
    // One URL serves as the voicemail's id, its download address and its playback address.
    // Publishing under the same URL again, as some tests do, replaces what the phone system serves
    // there.
    host.phone_system.Publish(url, ciphertext);
    pbx::PBXVoiceMailEx voicemail;
    voicemail.set_id(url);
    voicemail.set_partneruserid(bob.str());
    voicemail.set_encryptmetainfo(manifest);
    voicemail.add_attachments()->set_uri(url);
    voicemail.mutable_attachments(0)->set_playuri(url);
    return voicemail;
  }

  // Well-formed, but not for Bob.
  std::string ForeignManifest() {
    // Alice needs keys before a recording can be made for her. Her host is a temporary and ends
    // with this statement.
    ModuleHost(server, alice, "laptop").Enroll();
    return RecordFor(server, alice, "").manifest;
  }

  // The sink files these under one fixed name whatever the download's id, so a test counts the
  // downloads by taking repeatedly. Finished works the same way.
  WxHvStatusResult Started() { return host.Take<WxHvStatusResult>("started"); }
  WxHvTextResult Finished() { return host.Take<WxHvTextResult>("finished"); }

  // The order is that of the directory, so tests compare several names without regard to order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform.downloads))
      names.push_back(entry.path().filename());
    return names;
  }

  std::string Content(const std::string& name) const {
    // Binary mode, since the audio is compared byte by byte. A file that cannot be opened reads as
    // empty.
    std::ifstream file(platform.downloads / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

  // Returns once a download has both its files open and has asked the library for the length of
  // the plaintext. That answer goes on over the main thread, which has not been pumped since, so
  // nothing has been decrypted yet.
  void StartDownload() {
    const auto recording = RecordFor(server, bob, Audio(50'000));
    Discover("VOICEMAIL_DOWNLOAD", {Publish("url", recording.manifest, recording.ciphertext)});
    // The voicemail has no creation time, so its name is the user id with a 0 after it. Awaiting
    // the second of the two names is not enough by itself, so the line below checks that exactly
    // both are there.
    host.Await([&] { return fs::exists(platform.downloads / "bob_0.tmp"); }, "the open files");
    ASSERT_THAT(Files(), UnorderedElementsAre("bob_0.enc", "bob_0.tmp"));
  }

  ModuleHost host{server, admin, "desk"};
  Escrow* escrow = nullptr;
  // The id of the download whose start was reported last, which is what RemoveVoicemailDownload
  // needs.
  Text last_download;

 private:
  void DisplayConsentPrompt(const Text& id, const Prompt& prompt) override {
    host.answers.Put(id.bytes(), prompt);
    // An id that starts with a brace has the form that NewGuid gives, which a test cannot know in
    // advance. It is filed under a fixed name as well, so that SetUp and others can look it up.
    if (id.bytes().starts_with('{')) host.answers.Put("a prompt", id);
  }
  void DisplayDelegationConsentPrompt(const Text& id, const Prompt& prompt) override {
    // Wrapped in the other type, since the argument has the same type as in the callback above.
    host.answers.Put(id.bytes(), DelegationPrompt{prompt});
  }
  void EmailDiscovery(const Text& id, const WxHvEmailDiscoveryResult& r) override {
    host.answers.Put(id.bytes(), r);
  }
  void VoicemailDiscovery(const Text& id, const WxHvVoicemailDiscoveryResult& r) override {
    host.answers.Put(id.bytes(), r);
  }
  void OnVoicemailPlaybackReady(const Text& id, const WxHvTextResult& r) override {
    host.answers.Put(id.bytes(), r);
  }
  void OnVoicemailOpenDecryptionSessionBatch(const Text& id,
                                             const WxHvVoicemailSessionBatchResult& r) override {
    host.answers.Put(id.bytes(), r);
  }
  void OnEmailOpenDecrypterSessionBatch(const Text& id, const std::vector<uint64_t>* sessions,
                                        bool ok) override {
    // Copies the ids, because the pointer is the caller's and the answer is read later.
    host.answers.Put(id.bytes(), Opened{*sessions, ok});
  }
  void OnVoicemailDownloadStarted(const Text& id, const WxHvStatusResult& r) override {
    // Set before the answer is filed, so the id is there once Started has returned.
    last_download = id;
    host.answers.Put("started", r);
  }
  void OnVoicemailDownloadFinished(const Text&, const WxHvTextResult& r) override {
    host.answers.Put("finished", r);
  }
  void OnLogoutAndDeprovision(const Text& user_id) override {
    host.answers.Put("escrow logout", user_id);
  }
  void OnDeviceIsProvisionedAndApproved(const Text& id, const WxHvBoolResult& r) override {
    host.answers.Put(id.bytes(), r);
  }
};

// The sink after the one that ends the module still hears the answer.
TEST_F(ModuleEscrow, ASinkMayEndTheModuleFromInsideItsCall) {
  Ender ender(host);
  // Puts the ender in front by removing this sink and adding it again behind. It then waits for
  // the answer, checks that the module has ended, and brings the service and the bridge back up
  // for the next use.
  const auto ask_with_ender_first = [&](const std::function<void()>& ask) {
    escrow->RemoveSink(this);
    escrow->AddSink(&ender);
    escrow->AddSink(this);
    // Ask comes back with the answer that the fixture's sink files. It can do so only if that sink
    // is still called after the ender has ended the module.
    ask();
    EXPECT_TRUE(ender.ended);
    EXPECT_EQ(host.service->GetEscrowService(), nullptr);
    host.Stop();
    host.Start();
    host.SignIn();
    // No pending input this time, so the test waits for the sign-in itself instead of for a
    // prompt.
    StartEscrow("");
    host.Await([&] { return escrow->InitUserPersistentAuthComplete(); }, "the escrow sign-in");
    // Cleared for the next round, whose check would otherwise pass on the old value.
    ender.ended = false;
  };

  // A batch without any requests is enough: it is answered all the same, and the answer is what
  // sets the ender off.
  ask_with_ender_first([&] {
    host.Ask<Opened>(escrow, &Escrow::OpenEmailDecrypterSessionBatch, Text("bob@example.com"),
                     std::vector<orvane::wmail::OpenDecryptionSessionRequest>(),
                     orvane::wmail::DecryptOptions{orvane::wmail::MailboxType::INCOMING});
  });
  ask_with_ender_first(
      [&] { host.Ask<WxHvBoolResult>(escrow, &Escrow::DeviceIsProvisionedAndApproved); });
}

TEST_F(ModuleEscrow, RoutesPromptsAndSendsThePendingInputAfterARestart) {
  host.Stop();
  host.Start();
  host.SignIn();
  // The input is handed over before the sign-in, so the bridge has to keep it until it is ready.
  StartEscrow(R"({"escrow_action": "email-discovery", "discovery_query": "from:bob"})");
  // The bridge confirms an e-mail discovery by itself.
  EXPECT_EQ(host.Take<WxHvEmailDiscoveryResult>(host.Take<Text>("a prompt")).text, "from:bob");

  // Both parties of the delegation have to exist with devices; Bob's came from SetUp.
  ModuleHost(server, alice, "laptop").Enroll();
  const auto delegation = Input<DelegationPrompt>(R"({"escrow_action": "grant-delegation-access",
      "delegator_email": "bob@example.com", "delegatee_email": "alice@example.com"})");
  EXPECT_EQ(delegation.delegatee_email.bytes(), "alice@example.com")
      << delegation.error.message.bytes();
  // The list of ids fails to decode as a whole, and the failure comes back through the delegation
  // callback, not the plain one.
  EXPECT_FALSE(Confirm<DelegationPrompt>(delegation, {.to_revoke = {"not hex"}}).success);
  // Five thousand open brackets, none of them closed. Input this deeply nested has to come back as
  // an ordinary failure.
  EXPECT_FALSE(Input(std::string(5000, '[')).success);
}

TEST_F(ModuleEscrow, RunsNoReviewWithADeviceIdThatIsNotHex) {
  platform.dedicated_secrets.erase("DedicatedSecreteStorebob");
  ModuleHost(server, bob, "phone").Enroll();
  const Prompt prompt = Input(R"({"escrow_action": "account-recovery", "uid": "bob"})");
  ASSERT_TRUE(prompt.success) << prompt.error.message.bytes();
  // Noted before the first attempt: an unchanged number shows that nothing was written to Bob's
  // account.
  const uint64_t seqno = server.Seqno(bob);

  // Refused because of the id. The same prompt is confirmed again below without ids and succeeds,
  // so the refused attempt did not use it up.
  EXPECT_FALSE(Confirm<Prompt>(prompt, {.to_revoke = {"not hex"}}).success);
  EXPECT_EQ(server.Seqno(bob), seqno);
  EXPECT_TRUE(Confirm<Prompt>(prompt).success);
  // The second confirmation does change the account, which proves that the earlier comparison
  // could have noticed a write.
  EXPECT_GT(server.Seqno(bob), seqno);
}

TEST_F(ModuleEscrow, OpensMailAndClosesTheSessionsAfterAFailedOne) {
  ServiceClient alices(server, alice);
  alices.Enroll();
  MailClient sender(alices);
  sender.Start();
  // The message as delivered to Bob, who has consented, so the administrator can open it for him.
  const Mail mail =
      Deliver(Require(sender.Compose({.to = {"bob@example.com"}})), "bob@example.com");

  using Requests = std::vector<orvane::wmail::OpenDecryptionSessionRequest>;
  // Gives the ids of the opened sessions and whether the whole batch succeeded.
  const auto open = [&](const Requests& requests) {
    return host.Ask<Opened>(escrow, &Escrow::OpenEmailDecrypterSessionBatch,
                            Text("bob@example.com"), requests,
                            orvane::wmail::DecryptOptions{orvane::wmail::MailboxType::INCOMING});
  };
  // Reads the first piece of the mail. `plaintext` starts out empty and stays so if the session is
  // not open, which is how a closed session is recognised.
  const auto read = [&](uint64_t session) {
    Text plaintext;
    escrow->DecryptAndVerifyByIndex(session, 0, mail.pieces.at(0), plaintext);
    return plaintext.bytes();
  };

  // Ids are consecutive, which tells us the one that the host is never given.
  const auto [both, all_opened] = open({mail.ToRequest(), mail.ToRequest()});
  ASSERT_TRUE(all_opened);
  // Makes sure of the numbering that the last check of this test relies on.
  ASSERT_EQ(both.at(1), both.at(0) + 1);

  // The junk stands between two good requests. The answer reports the session opened before it and
  // nothing for the one after it.
  const auto [before_junk, ok] = open({mail.ToRequest(), {.manifest = "junk"}, mail.ToRequest()});
  EXPECT_FALSE(ok);
  ASSERT_EQ(before_junk.size(), 1);
  EXPECT_EQ(read(before_junk[0]), "Hello");
  // The next number after the reported session, which a later one of the batch would have
  // received. Reading nothing there shows that no session was left open without the host knowing.
  EXPECT_EQ(read(before_junk[0] + 1), "");
}

TEST_F(ModuleEscrow, ReturnsEachOpenedVoicemailWithItsManifest) {
  const Text manifest = RecordFor(server, bob, Audio(100)).manifest;
  const Text foreign = ForeignManifest();
  const auto batch = host.Ask<WxHvVoicemailSessionBatchResult>(
      escrow, &Escrow::OpenVoicemailDecryptionSessionBatch, Text(bob.str()),
      std::vector<WxHvVoicemailOpenRequest>{{"good", manifest}, {"bad", foreign}});
  // Matches one session by its id, its manifest and its success flag, and passes over the first
  // field.
  const auto session = [](const Text& id, const Text& text, int success) {
    return testing::FieldsAre(testing::_, id, text, testing::Field(&WxHvOutcome::success, success));
  };
  // One foreign voicemail does not spoil the batch: each has its own result, and both carry the
  // manifest they were asked with.
  EXPECT_THAT(batch.sessions,
              UnorderedElementsAre(session("good", manifest, 1), session("bad", foreign, 0)));
  EXPECT_TRUE(escrow->CloseDecryptionSession("good"));
  // The first close removed the session, so the second finds nothing to close.
  EXPECT_FALSE(escrow->CloseDecryptionSession("good"));
}

TEST_F(ModuleEscrow, AFailedBatchLeavesNoManifestForTheNextOpen) {
  const Text manifest = RecordFor(server, bob, Audio(100)).manifest;
  // Both calls use the session id "reused" but different owners and texts, so a manifest left over
  // from the first would show in the second answer.
  const auto open = [&](const orvane::UserID& owner, const Text& text) {
    return host.Ask<WxHvVoicemailSessionBatchResult>(
        escrow, &Escrow::OpenVoicemailDecryptionSessionBatch, Text(owner.str()),
        std::vector<WxHvVoicemailOpenRequest>{{"reused", text}});
  };
  // Alice has not consented, so this batch fails as a whole before it has a session.
  EXPECT_FALSE(open(alice, "of a batch without consent").success);
  const auto batch = open(bob, manifest);
  ASSERT_EQ(batch.sessions.size(), 1);
  EXPECT_EQ(batch.sessions[0].manifest, manifest);
}

// Two batches in flight with one session id: whichever is answered first, each answers with its own
// manifest, and the one that fails drops nothing of the other's.
TEST_F(ModuleEscrow, BatchesInFlightWithOneSessionIdKeepTheirOwnManifests) {
  const Text manifest = RecordFor(server, bob, Audio(100)).manifest;
  // Does not wait for the answer, unlike Ask, so that the second batch goes out while the first is
  // unanswered.
  const auto send = [&](const Text& request, const orvane::UserID& owner, const Text& text) {
    escrow->OpenVoicemailDecryptionSessionBatch(request, Text(owner.str()),
                                                std::vector<WxHvVoicemailOpenRequest>{{"s", text}});
  };
  send("refused", alice, "of a batch without consent");
  send("opened", bob, manifest);
  // Answers are filed by request id, so taking the refused one first says nothing about which came
  // first.
  EXPECT_FALSE(host.Take<WxHvVoicemailSessionBatchResult>("refused").success);
  const auto batch = host.Take<WxHvVoicemailSessionBatchResult>("opened");
  ASSERT_EQ(batch.sessions.size(), 1);
  EXPECT_EQ(batch.sessions[0].manifest, manifest);
}

TEST_F(ModuleEscrow, ListsVoicemailsAndFetchesThemForPlayback) {
  // This query cannot be read as a list of voicemails, so the answer carries kHostUnparsable, 28.
  Discover("AAAA/w==");
  EXPECT_EQ(host.Take<WxHvVoicemailDiscoveryResult>("discovery").error.host_code, 28);

  auto gone = Publish("gone", "", "");
  // Points playback at a URL where nothing is published, while the voicemail itself stays
  // well-formed.
  gone.mutable_attachments(0)->set_playuri("nowhere");
  Discover("VOICEMAIL_PLAY", {Publish("there", "", ""), gone});
  // Listing does not fetch any recording, so the one that cannot be played is listed as well.
  EXPECT_EQ(host.Take<WxHvVoicemailDiscoveryResult>("discovery").voicemails.size(), 2);

  const auto play = [&](const Text& id) {
    return host.Ask<WxHvTextResult>(escrow, &Escrow::StartVoicemailPlayback, id);
  };
  EXPECT_EQ(play("there").text.bytes(), "stream of there");
  // The phone system's failure becomes host code 1, kHostRequestFailed, in
  // VoicemailPlayer::OnFetched.
  EXPECT_EQ(play("gone").error.host_code, 1);
  // An id that was not discovered has no play task, so the call itself returns false and the test
  // does not wait for an answer.
  EXPECT_FALSE(escrow->StartVoicemailPlayback("play", "unknown"));
}

TEST_F(ModuleEscrow, DownloadsVoicemailsOfOneSecondIntoFilesOfTheirOwn) {
  const auto first = RecordFor(server, bob, Audio(50'000)),
             second = RecordFor(server, bob, Audio(100));
  std::vector voicemails{Publish("first", first.manifest, first.ciphertext),
                         Publish("second", second.manifest, second.ciphertext)};
  // Both voicemails now lead to the same base name: the colons and the fraction of the second are
  // left out, giving bob_2024-03-05T070809.
  for (auto& voicemail : voicemails) voicemail.set_createtime("2024-03-05T07:08:09.123Z");
  // A finished file of an earlier time has the first one's name. It is replaced, not avoided.
  std::ofstream(platform.downloads / "bob_2024-03-05T070809") << "an older download";
  // A leftover of 1000 bytes, longer than the second recording's 100. If it were written over
  // without being emptied first, old bytes would remain at the end.
  std::ofstream(platform.downloads / "bob_2024-03-05T070809_1.tmp") << std::string(1000, 'x');

  Discover("VOICEMAIL_DOWNLOAD", voicemails);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Started().success);
    // Finished reports the folder, not the single file.
    EXPECT_EQ(Finished().text.bytes(), platform.downloads);
  }
  // The number after the name keeps the two apart, and no working file remains next to them.
  EXPECT_THAT(Files(), UnorderedElementsAre("bob_2024-03-05T070809", "bob_2024-03-05T070809_1"));
  EXPECT_TRUE(Content("bob_2024-03-05T070809") == first.audio);
  EXPECT_TRUE(Content("bob_2024-03-05T070809_1") == second.audio);
}

TEST_F(ModuleEscrow, AFailedDownloadIsReportedAndLeavesNoFile) {
  const auto recording = RecordFor(server, bob, Audio(50'000));
  std::string flipped = recording.ciphertext;
  // Changes one bit in the middle. The altered recording is published like any other, and the
  // table expects the library to notice it when decrypting.
  flipped[20'000] ^= 1;
  const fs::path final_path = platform.downloads / "bob_0";

  // `cause` spoils the voicemail, the phone system or the folder just before the download.
  // `found_by_library` tells whether the error has to carry a code of the library's own.
  struct Fault {
    const char* name;
    std::function<void(pbx::PBXVoiceMailEx&)> cause;
    bool found_by_library = false;
  };
  const Fault faults[] = {
      {"unknown URL", [](auto& v) { v.mutable_attachments(0)->set_uri("nowhere"); }},
      {"wrong checksum",
       [&](auto&) { host.phone_system.Publish("url", recording.ciphertext).md5[0] ^= 1; }},
      {"no manifest", [](auto& v) { v.clear_encryptmetainfo(); }},
      {"bad manifest", [](auto& v) { v.set_encryptmetainfo("junk"); }},
      {"no consent", [&](auto& v) { v.set_partneruserid(alice.str()); }, true},
      {"foreign manifest", [&](auto& v) { v.set_encryptmetainfo(ForeignManifest()); }},
      {"flipped byte", [&](auto&) { host.phone_system.Publish("url", flipped); }, true},
      {"full disk", [&](auto&) { fs::create_symlink("/dev/full", final_path.string() + ".tmp"); }},
      {"failed rename", [&](auto&) { fs::create_directory(final_path); }}};
  // The faults share one bridge, so each round also shows that the failure before it left the
  // downloader usable.
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Published afresh each time, which undoes what an earlier fault changed on the phone system.
    auto voicemail = Publish("url", recording.manifest, recording.ciphertext);
    fault.cause(voicemail);
    Discover("VOICEMAIL_DOWNLOAD", {voicemail});

    const WxHvTextResult result = Finished();
    EXPECT_FALSE(result.success);
    // A failure that the library found keeps its code; one found by the module has 0 there and the
    // general host code 100 instead.
    EXPECT_EQ(result.error.library_code != 0, fault.found_by_library)
        << result.error.message.bytes();
    if (!fault.found_by_library) EXPECT_EQ(result.error.host_code, 100);
    // The directory was put there by the test to make the rename fail, so the test takes it away
    // before it looks for leftovers.
    if (fs::is_directory(final_path)) fs::remove(final_path);
    EXPECT_THAT(Files(), IsEmpty());
  }
}

TEST_F(ModuleEscrow, SkipsAUserIdThatLeavesTheFolderAndStopsAtARefusedRequest) {
  const auto recording = RecordFor(server, bob, Audio(100));
  // Six copies, of which four are altered below: the first three by user id, the fifth by having
  // no attachment. The fourth and sixth stay good.
  std::vector voicemails(6, Publish("url", recording.manifest, recording.ciphertext));
  voicemails[0].set_partneruserid("../bob");
  voicemails[1].set_partneruserid("..\\bob");
  voicemails[2].set_partneruserid("bob\0"s);
  voicemails[4].clear_attachments();

  Discover("VOICEMAIL_DOWNLOAD", voicemails);
  // Three skipped user ids, one start, then the voicemail without an attachment, which is refused
  // and ends the list.
  for (const int host_code : {1, 1, 1, 0, 1}) EXPECT_EQ(Started().error.host_code, host_code);
  EXPECT_TRUE(Finished().success);
  // The sixth voicemail is good but is not even tried, so there is no further report.
  EXPECT_FALSE(host.answers.TryTake<WxHvStatusResult>("started"));
  // The ids with path separators or a NUL created nothing, here or under a shortened name.
  EXPECT_THAT(Files(), ElementsAre("bob_0"));
}

// The list is outside data. Thousands of voicemails of one user and one second cost the main thread
// little, and only so many of them are fetched.
// All of one user and one second: each name is tried against every other.
TEST_F(ModuleEscrow, ACraftedListRunsAndKeepsABoundedNumberOfDownloads) {
  using Downloader = WxJqHvCryptoNS::VoicemailDownloader;
  const auto recording = RecordFor(server, bob, Audio(100));
  // One more than can run and wait together, so exactly one is turned away.
  std::vector voicemails(Downloader::kMaxRunning + Downloader::kMaxWaiting + 1,
                         Publish("url", recording.manifest, recording.ciphertext));
  for (auto& voicemail : voicemails) voicemail.set_createtime("2024-03-05T07:08:09.123Z");
  // With the downloads held none can end, so no place becomes free while the list is being worked
  // through.
  host.phone_system.HoldDownloads();

  Discover("VOICEMAIL_DOWNLOAD", voicemails);
  for (size_t i = 0; i < Downloader::kMaxRunning; ++i) ASSERT_TRUE(Started().success) << i;
  // The report for the one that found no room, with code 1. It bears the id of the discovery, as
  // the next line checks, and not that of a download.
  EXPECT_EQ(Started().error.host_code, 1);
  EXPECT_EQ(last_download.bytes(), "discovery");
  host.Await([&] { return host.phone_system.held_downloads() == Downloader::kMaxRunning; },
             "the download requests");
  // Those that wait are not reported as started.
  EXPECT_FALSE(host.answers.TryTake<WxHvStatusResult>("started"));
  // Has to drop the waiting voicemails along with the running ones. Otherwise the releases below
  // would free places and further starts would follow.
  EXPECT_TRUE(escrow->ClearVoicemailDownloads());
  host.phone_system.ReleaseDownloads();
  host.Await([&] { return host.phone_system.idle(); }, "the phone system's answers");
  EXPECT_FALSE(host.answers.TryTake<WxHvStatusResult>("started"));
}

TEST_F(ModuleEscrow, VoicemailsBeyondThoseRunningAreFetchedAsTheyEnd) {
  const size_t running = WxJqHvCryptoNS::VoicemailDownloader::kMaxRunning, more = 20;
  const auto recording = RecordFor(server, bob, Audio(100));
  // Twenty more than can run at once, all with the same user and no creation time, so they compete
  // for names too.
  const std::vector voicemails(running + more,
                               Publish("url", recording.manifest, recording.ciphertext));
  host.phone_system.HoldDownloads();

  Discover("VOICEMAIL_DOWNLOAD", voicemails);
  for (size_t i = 0; i < running; ++i) ASSERT_TRUE(Started().success) << i;
  host.Await([&] { return host.phone_system.held_downloads() == running; },
             "the download requests");
  // The twenty that wait stay silent until a place is free.
  EXPECT_FALSE(host.answers.TryTake<WxHvStatusResult>("started"));

  host.phone_system.ReleaseDownloads();
  // Ending downloads make room, so the remaining twenty starts come without another request from
  // the host.
  for (size_t i = 0; i < more; ++i) ASSERT_TRUE(Started().success) << i;
  for (size_t i = 0; i < running + more; ++i) ASSERT_TRUE(Finished().success) << i;
  // As many files as voicemails: none was written over by a later one of the same name.
  EXPECT_EQ(Files().size(), running + more);
}

// The first and the last voicemail share a user and a second. The last waits, and starts only once
// the first has finished: it must not take the first one's file.
TEST_F(ModuleEscrow, AVoicemailThatWaitedKeepsItsOwnFile) {
  const size_t running = WxJqHvCryptoNS::VoicemailDownloader::kMaxRunning;
  const auto first = RecordFor(server, bob, Audio(100)), last = RecordFor(server, bob, Audio(200)),
             other = RecordFor(server, bob, Audio(50));
  std::vector voicemails(running + 1, Publish("other", other.manifest, other.ciphertext));
  // The first gets a place at once, and the last is the one beyond the limit. The others in
  // between carry no creation time, so their names do not collide with these two.
  voicemails.front() = Publish("first", first.manifest, first.ciphertext);
  voicemails.back() = Publish("last", last.manifest, last.ciphertext);
  for (auto* voicemail : {&voicemails.front(), &voicemails.back()})
    voicemail->set_createtime("2024-03-05T07:08:09.123Z");
  host.phone_system.HoldDownloads();

  Discover("VOICEMAIL_DOWNLOAD", voicemails);
  for (size_t i = 0; i < running; ++i) ASSERT_TRUE(Started().success) << i;
  host.Await([&] { return host.phone_system.held_downloads() == running; },
             "the download requests");
  // Lets just the first voicemail through, whose place the last one then takes.
  host.phone_system.ReleaseOldestDownload();
  ASSERT_TRUE(Finished().success);
  // The last one starts when the first one's file already has its final name, so its own name has
  // to be settled against that.
  ASSERT_TRUE(Started().success);

  host.phone_system.ReleaseDownloads();
  for (size_t i = 0; i < running; ++i) ASSERT_TRUE(Finished().success) << i;
  EXPECT_EQ(Files().size(), running + 1);
  // Different lengths, 100 and 200 bytes, so a mix-up of the two files cannot go unnoticed.
  EXPECT_TRUE(Content("bob_2024-03-05T070809") == first.audio);
  EXPECT_TRUE(Content("bob_2024-03-05T070809_1") == last.audio);
}

TEST_F(ModuleEscrow, RemovingADownloadLeavesNoUnfinishedFile) {
  StartDownload();
  // The id comes from the start that was reported last.
  EXPECT_TRUE(escrow->RemoveVoicemailDownload(last_download));
  // Checked without pumping: both open files have to be gone when the call returns.
  EXPECT_THAT(Files(), IsEmpty());

  // The removed download says nothing more, and the next one runs as usual.
  const auto recording = RecordFor(server, bob, Audio(100));
  // Uses the same user and no creation time, so it can show that the removed download's name is
  // free again.
  Discover("VOICEMAIL_DOWNLOAD", {Publish("next", recording.manifest, recording.ciphertext)});
  EXPECT_TRUE(Started().success);
  EXPECT_TRUE(Finished().success);
  // One finish was taken above; a second would have to come from the removed download.
  EXPECT_FALSE(host.answers.TryTake<WxHvTextResult>("finished"));
  EXPECT_THAT(Files(), ElementsAre("bob_0"));
  EXPECT_TRUE(Content("bob_0") == recording.audio);
}

TEST_F(ModuleEscrow, TermModuleInMidDownloadLeavesNothingBehind) {
  StartDownload();
  // Stops the module while both files of the download are open and nothing has been decrypted.
  host.Stop();
  EXPECT_THAT(Files(), IsEmpty());
  // A sink left registered with the host's web or phone service would be called after the bridge
  // is gone.
  EXPECT_FALSE(host.has_web_sinks() || host.phone_system.has_sinks());
}

// A download ends by closing its session and starting one that waits, and a sink may end the module
// in either: the bridge lasts until the download has done.
TEST_F(ModuleEscrow, ASinkMayEndTheModuleAsADownloadEnds) {
  // Ends the module from one of two callbacks, chosen by `on_close`, and ignores the other.
  struct Ender : IWxHvEscrowServiceSink {
    Ender(ModuleHost& host, bool on_close) : host(&host), on_close(on_close) {}
    void OnCloseDecryptionSession(const Text&, const Text&, const WxHvStatusResult&) override {
      if (on_close) end();
    }
    void OnVoicemailDownloadStarted(const Text&, const WxHvStatusResult&) override {
      if (!on_close) end();
    }
    void end() {
      // `armed` holds it back while the first downloads start, since their reports come through
      // the same callback. The exchange keeps the end to one.
      if (armed && !std::exchange(ended, true)) host->service->UninitService();
    }
    ModuleHost* const host;
    const bool on_close;
    bool armed = false;
    bool ended = false;
  };
  const size_t running = WxJqHvCryptoNS::VoicemailDownloader::kMaxRunning;
  const auto recording = RecordFor(server, bob, Audio(100));
  // Alice has not consented, so her download fails when its session is opened.
  auto alices = Publish("alice's", recording.manifest, recording.ciphertext);
  alices.set_partneruserid(alice.str());
  // The first road has one voicemail and nothing waiting, so the close is what is left to end it.
  // The second has Alice's in front and one more than can run, so her failure frees the place that
  // starts the last.
  const struct {
    const char* road;
    bool on_close;
    std::vector<pbx::PBXVoiceMailEx> voicemails;
  } roads[] = {
      {"the close of a session that failed to open", true, {alices}},
      {"the start of a download that waited", false,
       [&] {
         std::vector voicemails(running + 1,
                                Publish("url", recording.manifest, recording.ciphertext));
         voicemails.front() = alices;
         return voicemails;
       }()},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    Ender ender(host, road.on_close);
    escrow->AddSink(&ender);
    host.phone_system.HoldDownloads();
    Discover("VOICEMAIL_DOWNLOAD", road.voicemails);
    // Takes the reports of those that start at once: one on the first road, kMaxRunning on the
    // second.
    for (size_t i = 0; i < std::min(running, road.voicemails.size()); ++i) Started();
    host.Await([&] { return host.phone_system.held_downloads() > 0; }, "a download request");
    // Armed only now, when the first starts have been reported.
    ender.armed = true;
    // The oldest request is Alice's on both roads, so the download that ends is the one that
    // fails.
    host.phone_system.ReleaseOldestDownload();
    host.Await([&] { return ender.ended; }, "the end of the module");
    EXPECT_EQ(host.service->GetEscrowService(), nullptr);

    // The other recordings arrive when there is no bridge to take them, and this has to pass
    // without harm.
    host.phone_system.ReleaseDownloads();
    host.Await([&] { return host.phone_system.idle(); }, "the phone system's answers");
    // The module was ended by the sink, so a fresh one with a new bridge is brought up for the
    // next road.
    host.Stop();
    host.Start();
    host.SignIn();
    StartEscrow("");
    host.Await([&] { return escrow->InitUserPersistentAuthComplete(); }, "the escrow sign-in");
  }
}

TEST_F(ModuleEscrow, ALogoutInMidDownloadEndsTheBridge) {
  // Asked for just to learn the administrator's current device: the host has its id as hex, and
  // the server wants the bytes.
  const Prompt review = Input(R"({"escrow_action": "ea-review"})");
  const orvane::OVDeviceID device(
      orvane::hexDecodeToString(review.identity_and_devices.current_device.device_id.bytes()));
  const orvane::UserID escrow_admin = server.EscrowAdmin("acme");
  // The logout has to be pumped through, so the download waits where pumping cannot move it on.
  host.phone_system.HoldDownloads();
  const auto recording = RecordFor(server, bob, Audio(50'000));
  Discover("VOICEMAIL_DOWNLOAD", {Publish("url", recording.manifest, recording.ciphertext)});
  host.Await([&] { return host.phone_system.held_downloads() == 1; }, "the download request");

  // The revocation happens on the server alone; the notice that follows makes the library look and
  // find itself logged out.
  server.RevokeDevices(escrow_admin, {device});
  host.service->OnWPNSPushData(PushNotice("/keyserver/sigchain/escrowAdmin/update"));
  // Taking the answer pumps the events until the logout has reached the sink, which gets the
  // escrow administrator's user id.
  EXPECT_EQ(host.Take<Text>("escrow logout").bytes(), escrow_admin.str());
  EXPECT_FALSE(escrow->InitUserPersistentAuthComplete());
  // The bridge has let go of its registrations even though its download was still waiting for the
  // recording.
  EXPECT_FALSE(host.has_web_sinks() || host.phone_system.has_sinks());

  // The recording arrives after the bridge has gone, and nobody takes it.
  host.phone_system.ReleaseDownloads();
  host.Await([&] { return host.phone_system.idle(); }, "the phone system's answers");
  EXPECT_THAT(Files(), IsEmpty());
  EXPECT_FALSE(host.answers.TryTake<WxHvTextResult>("finished"));
}

}  // namespace
}  // namespace WxJqHvCryptoNS
