// The built module, loaded and driven as the host application does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/str_cat.h"
#include "orvane/module/mail.h"
#include "testing/host/pump.h"
#include "testing/module/module_fixture.h"
#include "testing/runtime/heap.h"

namespace WxJqHvCryptoNS {
namespace {

using namespace std::string_literals;
using orvane::test::HostAnswer;
using orvane::test::LoadedModule;
using orvane::test::ModuleHost;
using testing::ElementsAre;
using Module = orvane::test::ModuleFixture;
using Text = Kvq::CStringT;

// Says whether the wanted name is its own and leaves the text it was asked to fill untouched. That
// is enough for the message tests, which turn on whether a field is there and not on its value.
struct OneField : Kvq::IKvqArchive {
  explicit OneField(std::string name) : name(std::move(name)) {}
  bool ReadField(const std::string& wanted, Text*) const override { return wanted == name; }
  std::string name;
};

// Keeps the identity and drops the rest of the result, so a request that failed shows up just in
// the caller's checks on the fields. A test that expects a refusal has to ask for the whole result
// itself.
WxHvIdentityAndDevices Identity(ModuleHost& host) {
  return host.Ask<WxHvIdentityAndDevicesResult>(host.service, &IWxHvService::GetIdentityAndDevices)
      .identity;
}

// Sends and takes under the one fixed id "review", so one review has to be answered before the
// next is sent. The last argument leaves the loss of access unacknowledged.
WxHvStatusResult Review(ModuleHost& host, uint64_t seqno, const HostStrings& to_revoke) {
  host.service->ReviewIdentityAndDevices("review", seqno, to_revoke, false);
  return host.Take<WxHvStatusResult>("review");
}

TEST_F(Module, AnswersTheHostsMessageQueue) {
  ModuleHost host(server, alice, "laptop");
  Kvq::IKvqMessageQueueClient& module = *host.module;
  EXPECT_STREQ(module.GetModuleName(), "com.Tavix.module.hv.jq.crypto");
  // Interface names match by case: the lower-case spelling of a known name gives null, as does a
  // null name, and neither is an error that the host has to handle.
  EXPECT_EQ(module.GetAPIInterface("wexa.class.IWexaHVCryptoServiceAPI"), host.service);
  EXPECT_EQ(module.GetAPIInterface("wexa.class.iwexahvcryptoserviceapi"), nullptr);
  EXPECT_EQ(module.GetAPIInterface(nullptr), nullptr);

  const OneField reason("Reason"), app_name("AppName");
  // Message names match by case too. The spelling "appactive" is a message that the module does
  // not know and gives 0 even without an archive, while the exact name gives 7 when the archive is
  // null or has no "Reason" field. A null name gives 4 although the archive would have the field.
  EXPECT_EQ(module.OnMessage(nullptr, nullptr, &reason), 4);
  EXPECT_EQ(module.OnMessage("com.Wexa.app.mainboard.appactive", nullptr, nullptr), 0);
  EXPECT_EQ(module.OnMessage("com.Wexa.app.mainboard.appActive", nullptr, &reason), 0);
  EXPECT_EQ(module.OnMessage("com.Wexa.app.mainboard.appActive", nullptr, &app_name), 7);
  EXPECT_EQ(module.OnMessage("com.Wexa.app.mainboard.appActive", nullptr, nullptr), 7);
  // ElementsAre also pins the count: one schema is registered, and the field it names is the one
  // whose absence gave 7 above.
  EXPECT_THAT(
      platform.schemas.All(),
      ElementsAre(testing::FieldsAre("com.Wexa.app.mainboard.appActive", 20007, 10000, "Reason")));

  // TermModule answers for the pointer it is given: null is refused with -1, and what InitModule
  // returned is accepted with 0.
  EXPECT_EQ(LoadedModule::Get().TermModule(nullptr), -1);
  EXPECT_EQ(LoadedModule::Get().TermModule(LoadedModule::Get().InitModule()), 0);
}

TEST_F(Module, ProvisionsReviewsAndRevokesDevicesAcrossARestart) {
  ModuleHost laptop(server, alice, "laptop");
  // Asked before the sign-in, the service still answers, with an error under the request's id, so
  // a host that waits for the answer is not left hanging.
  EXPECT_EQ(laptop.Ask<HostAnswer<bool>>(laptop.service, &IWxHvService::DeviceIsProvisioned)
                .error.host_code,
            1011);
  // Registered ahead of Enroll so that no sign-in is missed. The vector must hold exactly one true
  // after both Enroll and SignIn, so a callback that fired twice would fail here as well.
  std::vector<bool> sign_ins;
  laptop.service->SetInitUserPersistentAuthCallback([&](bool ok) { sign_ins.push_back(ok); });
  laptop.Enroll();
  laptop.SignIn();
  EXPECT_THAT(sign_ins, ElementsAre(true));
  const Text laptop_id = Identity(laptop).current_device.device_id;
  // A device id reaches the host as 32 lower-case hex digits, which is 16 bytes. The same form
  // goes back in when a device is revoked, and text that is not hex is turned away.
  EXPECT_THAT(laptop_id.bytes(), testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(platform.log.All().at(0).text, testing::StartsWith("[HvCryptoService]>>>"));

  // The platform is shared and its dedicated store has one entry for each user, so only one of a
  // user's devices may run at a time.
  laptop.Stop();
  // Cleared twice, since both devices belong to alice and share her one entry: now so that the
  // phone does not start from the laptop's secret, and after the phone so that the laptop does not
  // find the phone's. The id check further down shows that the laptop still comes back as the same
  // device.
  platform.dedicated_secrets.clear();
  // The host is a temporary, destroyed at the end of this statement, so the phone has stopped
  // before the laptop starts again. What remains of it is its enrolment on the server.
  ModuleHost(server, alice, "phone").Enroll();
  platform.dedicated_secrets.clear();
  laptop.Start();
  laptop.SignIn();

  const WxHvIdentityAndDevices shown = Identity(laptop);
  EXPECT_EQ(shown.current_device.device_id, laptop_id);
  // The current device is not in this list: alice has two devices by now, and the one entry is the
  // phone, still waiting for a review.
  ASSERT_EQ(shown.devices.size(), 1);
  EXPECT_TRUE(shown.devices[0].needs_review);
  // The seqno ties a review to the state that the host was shown. One less than the shown number
  // is refused with 1001 and changes nothing that matters here, as the review with the right
  // number goes through afterwards.
  EXPECT_EQ(Review(laptop, shown.seqno - 1, {}).error.host_code, 1001);

  // Running without the bad id would approve the phone.
  laptop.service->ReviewIdentityAndDevices("dropped", shown.seqno, {"not hex"}, false);
  EXPECT_TRUE(Review(laptop, shown.seqno, {shown.devices[0].device_id}).success);
  // Revoking does not take a device off the list: the phone is still entry 0, now with active
  // false.
  EXPECT_FALSE(Identity(laptop).devices.at(0).active);
  // Checked last, after later requests have been answered, so an answer to the request with the
  // bad id would have had time to come. The adapter returns as soon as the ids fail to convert, so
  // the service does not see that request.
  EXPECT_FALSE(laptop.answers.TryTake<WxHvStatusResult>("dropped"));
}

TEST_F(Module, ApprovesFromABackupKey) {
  ModuleHost laptop(server, alice, "laptop");
  laptop.Enroll();
  // The key is made on the laptop and used on the phone while the laptop is stopped, so the phone
  // is approved by the key alone and not by another running device.
  const Text key =
      laptop.Ask<WxHvBackupKeyExResult>(laptop.service, &IWxHvService::GenerateBackupKey)
          .result.backup_key;

  laptop.Stop();
  platform.dedicated_secrets.clear();
  ModuleHost phone(server, alice, "phone");
  phone.Enroll();
  // Reads the seqno anew for each call: the first approval that succeeds may move it, and a stale
  // number would then be the reason for a refusal. HostStrings() is spelled out because a template
  // cannot deduce a type from empty braces.
  const auto approve = [&](const Text& text) {
    return phone.Ask<WxHvStatusResult>(phone.service, &IWxHvService::ApproveFromBackupKey, text,
                                       static_cast<uint64_t>(Identity(phone).seqno), HostStrings(),
                                       false);
  };
  // Looks at what the key would approve without approving it. The phone finds itself on the list,
  // since it is the device that waits for approval.
  const auto waiting = phone.Ask<WxHvDevicesToReviewResult>(
      phone.service, &IWxHvService::GetDevicesToReviewForBackupKey, key);
  EXPECT_TRUE(waiting.success) << waiting.error.message.bytes();
  EXPECT_THAT(waiting.devices, testing::Contains(testing::Field(&WxHvDeviceInfo::name, "phone")));
  // Text that is no backup key gets an error of its own, and the approval with the real key right
  // after it shows that the failed try has no lasting effect.
  EXPECT_EQ(approve("nonsense").error.host_code, 20002);
  EXPECT_TRUE(approve(key).success);
  EXPECT_TRUE(approve(key).success) << "nothing is left to approve";
}

TEST_F(Module, AnswersTheWithdrawnOperationsWithAnError) {
  ModuleHost host(server, alice, "laptop");
  // All four requests carry the same id, so their answers can be taken without regard to order.
  // The loop takes four, one for each request, and a request that went unanswered would leave the
  // last Take without anything to return.
  host.service->GetProvisioningIdentityChanges("old");
  host.service->ProvisioningReviewIdentityChanges("old", "laptop", 1, {}, false);
  host.service->GetIdentityChanges("old");
  host.service->ReviewIdentityChanges("old", 1, {}, false);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(host.Take<WxHvStatusResult>("old").error.library_code, 1);
}

// The host's mail client, signed in.
class MailClient : public IWxHvWmailCryptoSink {
 public:
  using Error = WxHvErrorInfo;
  using Opened = std::pair<std::vector<uint64_t>, std::vector<Error>>;

  // Passes itself as the sink, so the bridge must not outlive this object. The host has to be
  // signed in by now, since a bridge set up earlier is refused, and the constructor expects true.
  explicit MailClient(ModuleHost& host) : host(host), mail(host.service->GetWmailCrypto()) {
    mail->Init(host.user.user_id, host.user.hardware_id, host.user.access_token,
               host.user.keyserver_address, host.email, this);
    // OnInitUserPersistentAuthEx puts its result under this same key. The sign-in carries no
    // request id, so the text stands in for one.
    EXPECT_TRUE(host.Take<bool>("mail sign-in"));
  }
  // Frees the bridge that still points here as its sink. As the service keeps one mail bridge at a
  // time, a second client on the same host would share it and lose it here, so clients must follow
  // one another.
  ~MailClient() override { host.service->ReleaseWmailCrypto(); }

  // T has to be the type that the matching sink method stores: Text for most operations, Opened
  // for a batch of sessions and HostStrings for a batch of labels.
  template <typename T = Text, typename Operation, typename... Arguments>
  HostAnswer<T> Ask(Operation operation, const Arguments&... arguments) {
    return host.Ask<HostAnswer<T>>(mail, operation, arguments...);
  }

  ModuleHost& host;
  IWxHvWmailCrypto* const mail;

 private:
  // Deduces T from the value, so the type stored follows from what the sink method passes, and Ask
  // has to name the same one.
  template <typename T>
  void put(const Text& id, bool ok, const Error& error, const T& value) {
    host.answers.Put(id.bytes(), HostAnswer<T>{ok, error, value});
  }

  void OnInitUserPersistentAuthEx(bool ok, const Text&) override {
    host.answers.Put("mail sign-in", ok);
  }
  void OnCreateManifestV2(const Text& id, bool ok, const Text& manifest, const Error& error,
                          const std::vector<WxHvFingerprintChange>&) override {
    put(id, ok, error, manifest);
  }
  // The errors travel inside the value, next to the sessions, and the answer's own error stays
  // empty. A test that looks for a failed request must look in value.second.
  void OnOpenDecrypterSessionBatch(const Text& id, bool ok, const std::vector<uint64_t>& sessions,
                                   const std::vector<Error>& errors) override {
    put(id, ok, {}, Opened{sessions, errors});
  }
  // Whether the address was found becomes the answer's ok, so false here can mean an unknown
  // contact. The value is the fingerprint, and the identity record is dropped.
  void OnHasIdentityByEmail(const Text& id, bool found, const WxHvEmailIdentity&,
                            const Error& error, const Text& fingerprint) override {
    put(id, found, error, fingerprint);
  }
  void OnSubjectEncrypted(const Text& id, bool ok, const Text& text, const Error& error) override {
    put(id, ok, error, text);
  }
  void OnSubjectDecrypted(const Text& id, bool ok, const Text& text, const Error& error) override {
    put(id, ok, error, text);
  }
  void OnLabelEncrypted(const Text& id, bool ok, const Text& text, const Error& error) override {
    put(id, ok, error, text);
  }
  void OnLabelDecryptedBatch(const Text& id, bool ok, const HostStrings& texts,
                             const Error& error) override {
    put(id, ok, error, texts);
  }
};

TEST_F(Module, CarriesMailFromOneHostToAnother) {
  using Mail = IWxHvWmailCrypto;
  // Two hosts may run side by side here because they belong to two users, alice and bob, so each
  // has its own entry in the dedicated store.
  ModuleHost alices(server, alice, "laptop"), bobs(server, bob, "laptop");
  alices.Enroll();
  bobs.Enroll();
  MailClient sender(alices), reader(bobs);

  const auto contact = sender.Ask(&Mail::HasIdentityByEmail, Text(bobs.email));
  EXPECT_TRUE(contact.ok);
  // The fingerprint that alice's side looked up is compared with the one that bob's own service
  // reports, so the two sides have to agree on it independently.
  EXPECT_EQ(contact.value, Identity(bobs).fingerprint.value);
  EXPECT_FALSE(sender.Ask(&Mail::HasIdentityByEmail, Text("nobody@elsewhere.example")).ok);

  // The s suffix makes a std::string of the literal's full length, 10 bytes with the zero in the
  // middle. A plain C string would end after "zero", and the test would not notice a body that was
  // cut there.
  const Text body = "zero\0bytes"s;
  WxHvManifestEntry entry;
  Text ciphertext, plaintext;
  WxHvErrorInfo error;
  // Answers at once through its out parameters. It fills the entry that the manifest is then built
  // from, and the entry's ciphertext hash later picks this piece out again, so it has to come
  // before CreateManifestV2.
  ASSERT_TRUE(sender.mail->EncryptPiece(body, entry, ciphertext, error));
  const auto manifest =
      sender.Ask(&Mail::CreateManifestV2, Text(alices.email), HostStrings{bobs.email},
                 HostStrings(), std::vector{entry}, Text(), WxHvKeyResolutionOptions());
  ASSERT_TRUE(manifest.ok) << manifest.error.message.bytes();

  // The junk request goes first on purpose, to show that a failure does not stop the requests
  // after it.
  const WxHvOpenDecryptionSessionRequest good{manifest.value, alices.email, bobs.email},
      junk{"junk", alices.email, bobs.email};
  const auto [sessions, errors] =
      reader.Ask<MailClient::Opened>(&Mail::OpenDecrypterSessionBatch, std::vector{junk, good}, 1)
          .value;
  // Sessions keep the positions of the requests, with 0 for one that failed, while errors holds
  // failures alone: two requests give two sessions but one error. The check is an ASSERT because
  // the rest of the test uses sessions[1].
  ASSERT_THAT(sessions, ElementsAre(0, testing::Ne(0)));
  EXPECT_EQ(errors.size(), 1);

  WxHvVerificationStatus status;
  EXPECT_TRUE(reader.mail->VerificationStatus(sessions[1], status, error));
  EXPECT_THAT(status, testing::FieldsAre(2, 0, 2, testing::_));
  // Finds the piece by the hash in its entry, where the call by index further down goes by the
  // entry's place in the manifest, 0 for the single one.
  EXPECT_TRUE(reader.mail->DecryptAndVerifyByHash(sessions[1], entry.ciphertext_hash, ciphertext,
                                                  plaintext, error));
  EXPECT_EQ(plaintext, body);

  // What answers at once leaves the error record empty on success, whatever a failure left there.
  const auto fails_first = [&](const char* what, const std::function<bool()>& call) {
    // Session 0 stands for a failed open and belongs to no session, so this call is sure to fail
    // and leave something in the error record.
    EXPECT_FALSE(reader.mail->DecryptAndVerifyByIndex(0, 0, ciphertext, plaintext, error));
    // Without an error left over, the checks that follow would prove nothing. The ASSERT returns
    // from the lambda, not from the test, so the remaining operations are still tried.
    ASSERT_NE(error.host_code, 0);
    EXPECT_TRUE(call()) << what;
    EXPECT_EQ(error.host_code, 0) << what;
    EXPECT_EQ(error.library_code, 0) << what;
    EXPECT_TRUE(error.message.empty()) << what;
  };
  // EncryptPiece fills both of these and DecryptPiece reads them back, so the two calls below have
  // to stay in this order. Neither needs a session.
  WxHvManifestEntry other;
  Text sealed;
  fails_first("EncryptPiece",
              [&] { return reader.mail->EncryptPiece(body, other, sealed, error); });
  fails_first("DecryptPiece",
              [&] { return reader.mail->DecryptPiece(sealed, other, plaintext, error); });
  fails_first("VerificationStatus",
              [&] { return reader.mail->VerificationStatus(sessions[1], status, error); });
  fails_first("DecryptAndVerifyByHash", [&] {
    return reader.mail->DecryptAndVerifyByHash(sessions[1], entry.ciphertext_hash, ciphertext,
                                               plaintext, error);
  });
  fails_first("DecryptAndVerifyByIndex", [&] {
    return reader.mail->DecryptAndVerifyByIndex(sessions[1], 0, ciphertext, plaintext, error);
  });

  // The same session number worked a moment ago, so the refusal that follows comes from the close.
  // It is reported as an error, and the stale number does no other harm.
  reader.mail->CloseDecrypterSession(sessions[1]);
  EXPECT_FALSE(reader.mail->DecryptAndVerifyByIndex(sessions[1], 0, ciphertext, plaintext, error));
  EXPECT_NE(error.host_code, 0);
}

// Run by run, the host's mail client ends its bridge, or the whole service, from inside the next of
// the bridge's answers, with the other requests on their way.
TEST_F(Module, TheMailBridgeOrTheServiceMayBeEndedFromInsideAnyAnswer) {
  struct Sink : IWxHvWmailCryptoSink {
    // Counts before it calls, so on_answer sees the number of the answer it is in: when nth is 1,
    // the mail sign-in itself ends the bridge.
    void answered() {
      ++answers;
      if (on_answer) on_answer();
    }
    void OnInitUserPersistentAuthEx(bool, const Text&) override { answered(); }
    void OnSubjectEncrypted(const Text&, bool, const Text&, const WxHvErrorInfo&) override {
      answered();
    }
    void OnLabelEncrypted(const Text&, bool, const Text&, const WxHvErrorInfo&) override {
      answered();
    }
    void OnHasIdentityByEmail(const Text&, bool, const WxHvEmailIdentity&, const WxHvErrorInfo&,
                              const Text&) override {
      answered();
    }
    std::function<void()> on_answer;
    int answers = 0;
  };
  using Request = std::function<void(IWxHvWmailCrypto&, const Text& email)>;
  // Each request leads to one answer. With the sign-in that makes 4, so runs 1 to 4 end in an
  // answer and run 5 goes through, which leaves the loop.
  const std::vector<Request> requests = {
      [](IWxHvWmailCrypto& mail, const Text&) { mail.EncryptSubject("subject", "Hi"); },
      [](IWxHvWmailCrypto& mail, const Text& email) { mail.EncryptLabel("label", email, "work"); },
      [](IWxHvWmailCrypto& mail, const Text& email) { mail.HasIdentityByEmail("identity", email); },
  };
  for (const bool whole_service : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(orvane::StrCat(whole_service ? "service" : "bridge", " ended in answer ", nth));
      // A new user for each run, such as "user2b" and "user2s", lets Enroll start from an account
      // without devices and keeps the runs apart in the shared store.
      const orvane::UserID uid(orvane::StrCat("user", nth, whole_service ? "s" : "b"));
      server.AddUser({.uid = uid, .email = uid.str() + "@example.com"});
      // Declared before the host, so it is destroyed after it, and an answer given while the host
      // shuts down still finds a live sink.
      Sink sink;
      bool ended = false;
      ModuleHost host(server, uid, "laptop");
      host.Enroll();
      sink.on_answer = [&] {
        // Answers that come after the end must not end it a second time, and those before the nth
        // are let through.
        if (ended || sink.answers < nth) return;
        ended = true;
        whole_service ? host.service->UninitService() : host.service->ReleaseWmailCrypto();
      };
      IWxHvWmailCrypto* const mail = host.service->GetWmailCrypto();
      mail->Init(host.user.user_id, host.user.hardware_id, host.user.access_token,
                 host.user.keyserver_address, host.email, &sink);
      // Both waits also stop at ended, because the answers still on their way may not come once
      // the bridge is gone, and the count would then never be reached.
      host.Await([&] { return ended || sink.answers == 1; }, "the mail sign-in");
      // An answer given at once may end the bridge before the next request.
      for (const Request& request : requests) {
        if (!ended) request(*mail, host.email);
      }
      host.Await([&] { return ended || sink.answers == 1 + static_cast<int>(requests.size()); },
                 "the answers");
      if (!ended) {
        // Guards against a run that passes for want of answers: the loop may not stop before nth
        // has gone past the number of requests.
        EXPECT_GT(nth, static_cast<int>(requests.size()));
        host.service->ReleaseWmailCrypto();
        break;
      }
      // Lets work left over from the ended run come out while its sink and host are still alive,
      // so that a late call fails this run and not a later one.
      orvane::test::PumpPending();
    }
  }
}

// Run by run, the host ends the service from inside the next of its sink's calls, with the other
// requests on their way, until a run has gone through without ending it.
TEST_F(Module, TheServiceMayBeEndedFromInsideAnyOfItsSinksCalls) {
  using Request = std::function<void(IWxHvService&, const Text& id)>;
  // The names double as request ids and as keys in the set of answers, so they must differ from
  // one another and from "first".
  const std::vector<std::pair<std::string, Request>> requests = {
      {"identity",
       [](IWxHvService& service, const Text& id) { service.GetIdentityAndDevices(id); }},
      {"provisioned",
       [](IWxHvService& service, const Text& id) { service.DeviceIsProvisioned(id); }},
      {"ensure",
       [](IWxHvService& service, const Text& id) { service.EnsureDeviceIsProvisioned(id); }},
      {"backup", [](IWxHvService& service, const Text& id) { service.GenerateBackupKey(id); }},
      {"review", [](IWxHvService& service,
                    const Text& id) { service.GetDevicesToReviewForBackupKey(id, "not a key"); }},
      // Withdrawn: answered at once, inside the call.
      {"changes", [](IWxHvService& service, const Text& id) { service.GetIdentityChanges(id); }},
      {"revoke",
       [](IWxHvService& service, const Text& id) { service.RevokeDevice(id, {}, 1, false); }},
  };
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(orvane::StrCat("ended in call ", nth));
    const orvane::UserID uid(orvane::StrCat("user", nth));
    server.AddUser({.uid = uid, .email = uid.str() + "@example.com"});
    ModuleHost host(server, uid, "laptop");
    int calls = 0;
    bool ended = false;
    std::set<std::string> answered;
    // Notes the id first, as the waits depend on it. The count then stops at the end: with nth 3,
    // calls 1 and 2 return, the third ends the service, and later ones are just noted. Calls and
    // ids are counted apart, since a sink may be called more than once for one id.
    host.on_answer = [&](const std::string& id) {
      answered.insert(id);
      if (ended || ++calls < nth) return;
      ended = true;
      host.service->UninitService();
    };
    // Checked before each request, because one that is answered inside its own call may end the
    // service before the next one is sent.
    const auto ask = [&](const std::string& id, const Request& request) {
      if (!ended) request(*host.service, id);
    };
    ask("OnInitUserPersistentAuthEx",
        [&](IWxHvService& service, const Text&) { service.InitUserPersistentAuth(host.user); });
    host.Await([&] { return ended || !answered.empty(); }, "the sign-in");
    // The device has to be there before the other requests go out, so this is waited for by
    // itself. The rest are then sent together, to be on their way when the end comes.
    ask("first", [](IWxHvService& service, const Text& id) { service.ProvisionFirstDevice(id); });
    host.Await([&] { return ended || answered.contains("first"); }, "the first device");
    for (const auto& [id, request] : requests) ask(id, request);
    // The 2 are the sign-in and "first". With the 7 requests of the table, a run that is not ended
    // waits for 9 different ids.
    host.Await([&] { return ended || answered.size() == 2 + requests.size(); }, "the answers");
    if (!ended) {
      EXPECT_GT(nth, static_cast<int>(requests.size()));
      break;
    }
    host.Await([] { return true; });
    // Null shows that the service stayed ended: neither the calls still on their way nor the
    // requests behind them brought it back.
    EXPECT_EQ(host.service->GetWmailCrypto(), nullptr);
    host.on_answer = nullptr;
  }
}

// A platform that hands each call on to the fixture's, and lets the host act inside a call that
// asks for a folder, as one that calls back in may.
struct CallingBackPlatform : Kvq::IHostPlatform {
  explicit CallingBackPlatform(Kvq::IHostPlatform& to) : to(to) {}
  Text GetSpecialDirectory(Kvq::SpecialDirectory directory) override {
    // Takes the action out before running it, so it runs once: a folder asked for from inside the
    // action, or later, is simply passed on. The call that was interrupted still gets its folder
    // afterwards.
    if (const auto act = std::exchange(on_directory, nullptr)) act();
    return to.GetSpecialDirectory(directory);
  }
  Kvq::IDedicatedSecretStore* GetDedicatedSecretStore() override {
    return to.GetDedicatedSecretStore();
  }
  bool IsSafePath(const Text& path) override { return to.IsSafePath(path); }
  void MemoryLog(const Kvq::MemoryLogRecord& record) override { to.MemoryLog(record); }
  void RegisterMessageSchema(const Kvq::MessageSchema& schema) override {
    to.RegisterMessageSchema(schema);
  }
  // Held by reference, so the platform behind it must live at least as long as this one.
  Kvq::IHostPlatform& to;
  std::function<void()> on_directory;
};

// Reads the kernel's own count from a line such as "Threads:", a tab and 12. The label is 8
// characters long, and stoi skips the tab after it. Without such a line the result is -1.
int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The host ends the service from inside a call that its start makes to the platform: the service
// being started is not freed under its own Init, and it leaves no run behind, nor workers.
TEST_F(Module, TheServiceMayBeEndedFromInsideItsOwnStart) {
  ModuleHost host(server, alice, "laptop");
  // Ended first so that the start below runs against the platform that calls back, and so that the
  // threads are counted while no run has workers.
  host.service->UninitService();
  const int threads = ThreadsOfThisProcess();

  CallingBackPlatform calling_back(platform);
  bool ended = false;
  // Runs inside InitService, which has stored the service in facade_ before calling Init, so
  // UninitService finds it and lets it go. The copy that InitService holds keeps it alive until
  // Init returns.
  calling_back.on_directory = [&] {
    ended = true;
    host.service->UninitService();
  };
  LoadedModule::Get().SetHostPlatform(&calling_back);
  host.service->InitService(&host);
  // The fixture's platform goes back before anything is asserted, because a failed ASSERT leaves
  // the test. The host is also destroyed after calling_back, and must not be left with a platform
  // that is gone.
  LoadedModule::Get().SetHostPlatform(&platform);
  ASSERT_TRUE(ended) << "the start asked for the data folder";
  EXPECT_EQ(host.service->GetWmailCrypto(), nullptr) << "it was ended";
  host.Await([] { return true; });
  EXPECT_EQ(ThreadsOfThisProcess(), threads) << "workers of a run that nobody ends";

  // A start that was ended halfway must leave the object able to start again, with the same sink.
  host.service->InitService(&host);
  host.SignIn();
  EXPECT_NE(host.service->GetWmailCrypto(), nullptr);
}

// A host that asks for the escrow bridge before the sign-in gets none, as often as it asks, and
// that costs nothing that stays.
TEST_F(Module, AskingForTheEscrowBridgeTooEarlyCostsNothingThatStays) {
  ModuleHost host(server, alice, "laptop");
  const auto growth = [&](int asks) {
    const size_t before = orvane::test::HeapBytes();
    for (int i = 0; i < asks; ++i) EXPECT_EQ(host.service->GetEscrowService(), nullptr);
    // Sizes are unsigned, so the smaller one is subtracted: from 100 to 130 gives 30, and from 100
    // to 80 gives 0 where a plain difference would wrap to a huge number.
    return orvane::test::HeapBytes() - std::min(before, orvane::test::HeapBytes());
  };
  // A first round whose growth is ignored, so that what is allocated once and kept does not count
  // against the rounds that are compared.
  growth(10);
  const size_t few = growth(50), many = growth(500);
  // The second round asks 450 times more than the first and may cost at most 1 MiB more, roughly
  // 2300 bytes an ask. The margin leaves room for the allocator and still catches large objects
  // kept for each ask.
  EXPECT_LT(many, few + orvane::test::kMiB)
      << few << " bytes after 50 asks, " << many << " after 500";
  host.Enroll();
  // The same host gets its bridge once it has enrolled, so the early refusals do not stick.
  EXPECT_NE(host.service->GetEscrowService(), nullptr);
}

// Before the service has signed in, the mail service takes nothing: its bridge says so at once.
TEST_F(Module, AMailSignInBeforeTheServicesIsAnsweredAndItsRequestsRefused) {
  using Mail = IWxHvWmailCrypto;
  ModuleHost host(server, alice, "laptop");
  // MailClient will not do here, since its constructor expects the sign-in to succeed.
  struct Sink : IWxHvWmailCryptoSink {
    void OnInitUserPersistentAuthEx(bool ok, const Text& message) override {
      answers.push_back({ok, message.bytes()});
    }
    std::vector<std::pair<bool, std::string>> answers;
  } sink;
  Mail& mail = *host.service->GetWmailCrypto();
  mail.Init(host.user.user_id, host.user.hardware_id, host.user.access_token,
            host.user.keyserver_address, host.email, &sink);
  // Nothing is waited for in between, so the refusal has to come from inside Init itself.
  ASSERT_THAT(sink.answers,
              ElementsAre(testing::Pair(false, testing::HasSubstr("must first be called on the "
                                                                  "Service"))));
  // The refusal is the return value, so the host knows at once that this id is not on its way.
  EXPECT_FALSE(mail.EncryptSubject("early", "subject"));
  EXPECT_FALSE(mail.HasIdentityByEmail("early", Text(host.email)));
  // While the refused bridge is there, GetWmailCrypto may hand out that same one, so it is let go
  // before MailClient asks for its own.
  host.service->ReleaseWmailCrypto();

  host.Enroll();
  MailClient client(host);
  EXPECT_TRUE(client.Ask(&Mail::EncryptSubject, Text("subject")).ok);
}

TEST_F(Module, EncryptsMailMetadataWhoseCiphertextsAreBinary) {
  using Mail = IWxHvWmailCrypto;
  ModuleHost host(server, alice, "laptop");
  host.Enroll();
  const Text owner = host.email;

  // Long enough for the ciphertext to hold a zero byte.
  const Text subject = std::string(8000, 's');
  // Lives outside the block so that the second client can open it. In 8000 bytes of ciphertext
  // about 31 are expected to be zero, so a conversion that stopped at a zero would lose most of
  // it.
  Text sealed;
  {
    // The block ends this client, and with it the bridge, before the host is stopped.
    MailClient client(host);
    sealed = client.Ask(&Mail::EncryptSubject, subject).value;
    EXPECT_EQ(client.Ask(&Mail::DecryptSubject, sealed).value, subject);

    // A label needs an owner: without one the call returns false and nothing is sent.
    EXPECT_FALSE(client.mail->EncryptLabel("refused", "", "travel"));
    const Text label = client.Ask(&Mail::EncryptLabel, owner, Text("travel")).value;
    const auto labels =
        client.Ask<HostStrings>(&Mail::DecryptLabelBatch, owner, HostStrings{sealed, label});
    EXPECT_TRUE(labels.ok);
    // The sealed subject was passed as if it were a label and does not open as one. Its place
    // holds an empty text, the real label keeps its position, and the batch as a whole is still
    // ok, so the error is the sign that one of them failed.
    EXPECT_THAT(labels.value, ElementsAre("", "travel"));
    EXPECT_NE(labels.error.host_code, 0);
  }

  // A bridge of a module object started anew in the same process reads what the first one wrote.
  host.Stop();
  host.Start();
  // A sign-in is enough, as the device was enrolled before the stop, but it has to come before the
  // mail client's own.
  host.SignIn();
  MailClient client(host);
  EXPECT_EQ(client.Ask(&Mail::DecryptSubject, sealed).value, subject);
  const Text label = client.Ask(&Mail::EncryptLabel, owner, Text("work")).value;
  EXPECT_THAT(client.Ask<HostStrings>(&Mail::DecryptLabelBatch, owner, HostStrings{label}).value,
              ElementsAre("work"));
}

}  // namespace
}  // namespace WxJqHvCryptoNS
