// Mail manifests, mail metadata and voicemail manifests, given to the services as a host does.

#include "core/base64.h"
#include "fuzz/target.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "testing/mail/mail_client.h"
#include "testing/runtime/fake_clock.h"
#include "testing/voicemail/voicemail_client.h"
#include "voicemail/manifest.h"

namespace orvane::test {
namespace {

constexpr char kText[] = "Lunch at noon";

// Alice has post-quantum keys and Bob has none.
class MailTarget : public FuzzTarget {
 protected:
  struct Correspondent : ServiceClient {
    Correspondent(KeyServer& server, const UserID& uid, const ServiceClientOptions& options)
        : ServiceClient(server, uid, options) {
      Enroll();
      mail.Start();
      voicemail.Start();
    }

    MailClient mail{*this};
    VoicemailClient voicemail{*this};
  };

  // The reader for an input, without what they recorded of earlier ones.
  Correspondent& readerOf(const Input& input) {
    Correspondent& reader = input.variant % 2 == 0 ? alice_ : bob_;
    for (AppState* app :
         std::initializer_list<AppState*>{&reader.app(), &reader.mail.app, &reader.voicemail.app}) {
      Expect(app->answers.size() == 0, "a request is answered once");
      app->log.Clear();
    }
    return reader;
  }

  Correspondent newUser(const std::string& name, bool pq) {
    server_.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "acme"});
    return Correspondent(server_, UserID(name), {.name = name, .pq = pq, .clock = &clock_});
  }

  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  Correspondent alice_ = newUser("alice", /*pq=*/true);
  Correspondent bob_ = newUser("bob", /*pq=*/false);
};

// Alice reads her own copy, and Bob the one that was delivered to him.
class MailManifests : public MailTarget {
 public:
  std::vector<Input> Seeds() override {
    return {{0, copies_[0].manifest}, {1, copies_[1].manifest}};
  }

  bool Run(const Input& input) override {
    Mail mail = copies_[input.variant % 2];
    mail.manifest = input.data;
    Accepts([&] { Deliver(mail, bob_.mail.address); });

    const auto read = readerOf(input).mail.Read(
        mail, input.variant % 2 == 0 ? wmail::MailboxType::SENT : wmail::MailboxType::INCOMING);
    if (!Accepted(read)) return false;
    Expect(read.GetResult().pieces == std::vector<std::string>{kText},
           "only what was sent is read");
    return true;
  }

 private:
  const Mail sent_ = Require(alice_.mail.Compose({.to = {bob_.mail.address},
                                                  .bcc = {newUser("carol", true).mail.address},
                                                  .pieces = {kText}}));
  const Mail copies_[2] = {sent_, Deliver(sent_, bob_.mail.address)};
};

// A label, a subject or a setting of the reader's own.
class Metadata : public MailTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < 2 * kKinds; ++variant) {
      Input seed{variant};
      seed.data = Require(encrypt(readerOf(seed).mail, kindOf(seed)));
      seeds.push_back(seed);
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const MailApp::Text text = decrypt(readerOf(input).mail, kindOf(input), input.data);
    if (!Accepted(text)) return false;
    Expect(text.GetResult() == kText, "only what was written is read");
    return true;
  }

 private:
  enum Kind : uint8_t { kLabel, kSubject, kSetting, kKinds };

  static Kind kindOf(const Input& input) { return static_cast<Kind>(input.variant / 2 % kKinds); }

  static MailApp::Text encrypt(MailClient& mail, Kind kind) {
    if (kind == kLabel) return mail.EncryptLabel(mail.address, kText);
    if (kind == kSetting) return mail.EncryptSetting(wmail::UserSettingType::SIGNATURE, kText);
    return mail.Ask<MailApp::Text>(&wmail::IWmail::EncryptSubject, mail.address, kText);
  }

  static MailApp::Text decrypt(MailClient& mail, Kind kind, const std::string& ciphertext) {
    if (kind == kSubject) {
      return mail.Ask<MailApp::Text>(&wmail::IWmail::DecryptSubject, mail.address, ciphertext);
    }
    const MailApp::Metadata item =
        kind == kLabel ? mail.DecryptLabel(mail.address, ciphertext)
                       : mail.DecryptSetting(wmail::UserSettingType::SIGNATURE, ciphertext);
    if (item.IsError()) return item.GetError();
    return item.GetResult().plaintext;
  }
};

// Anyone can make a voicemail manifest, so the data is either a whole one, or the entries that a
// caller puts into a sound one.
class VoicemailManifests : public MailTarget {
 public:
  std::vector<Input> Seeds() override {
    voicemail_proto::VoicemailManifest content;
    content.add_entries()->set_key(ToString(genuine_.entry.key));
    content.mutable_entries(0)->set_ciphertext_length(genuine_.entry.ciphertext_length);
    const std::string whole = base64::decode_standard_strict(genuine_.manifest);
    return {{0, whole}, {1, whole}, {kEntries, content.SerializeAsString()}};
  }

  bool Run(const Input& input) override {
    Recording recording = genuine_;
    if (!Accepts([&] { recording.manifest = manifestFor(input); })) return false;

    VoicemailClient& phone = readerOf(input).voicemail;
    const auto verdict = phone.CanDecrypt({recording.manifest});
    if (!Accepted(phone.Open(kSession, recording))) return false;
    Expect(Require(verdict).results.at(0).error_code == 0, "a manifest that opens is said to");

    Accepted(phone.app.Length(kSession));
    Accepted(phone.app.CiphertextRange(kSession, 1, UINT64_MAX));
    const ErrorOrResult<std::string> audio = phone.app.Read(kSession).Audio();
    Require(phone.app.Close(kSession));
    phone.app.fetches.Clear();
    if (!Accepted(audio)) return false;
    Expect(audio.GetResult() == genuine_.audio, "only the whole recording is played");
    return true;
  }

 private:
  static constexpr uint8_t kEntries = 2;
  static constexpr char kSession[] = "session";

  std::string manifestFor(const Input& input) const {
    if ((input.variant & kEntries) == 0) return base64::encode_standard(input.data);
    const auto content = ParseProtoOrThrow<voicemail_proto::VoicemailManifest>(input.data);
    std::vector<voicemail::ManifestEntry> entries;
    for (const auto& entry : content.entries()) {
      entries.push_back({ToBytes(entry.key()), entry.ciphertext_length()});
    }
    return voicemail::encrypt_manifest(recipients_, entries);
  }

  const std::vector<voicemail::Entity> recipients_ = {VoicemailRecipient(server_, alice_.uid),
                                                      VoicemailRecipient(server_, bob_.uid)};
  const Recording genuine_ = RecordFor(recipients_, Audio(20'000));
};

const bool kRegistered = RegisterTarget<MailManifests>("mail_manifests") &&
                         RegisterTarget<Metadata>("metadata") &&
                         RegisterTarget<VoicemailManifests>("voicemail_manifests");

}  // namespace
}  // namespace orvane::test
