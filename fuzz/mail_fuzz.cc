// Mail manifests, mail metadata and voicemail manifests, given to the services as a host does.

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>

#include "core/base64.h"
#include "core/proto_util.h"
#include "crypto/chunk_stream.h"
#include "fuzz/target.h"
#include "mail/crypto/asymmetric_signcrypt.h"
#include "mail/crypto/manifest_creation.h"
#include "mail/crypto/signcrypt.h"
#include "mail/finder/entity_info_cache.h"
#include "mail/service/wmail.h"
#include "proto/email_crypto/mail_manifest.pb.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "testing/host/pump.h"
#include "testing/mail/mail_client.h"
#include "testing/runtime/fake_clock.h"
#include "testing/voicemail/voicemail_client.h"
#include "user/email_key_finder.h"
#include "voicemail/manifest.h"

namespace orvane::test {
namespace {

constexpr char kText[] = "Lunch at noon";
constexpr char kSecondText[] = "Minutes of Monday";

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

// Alice reads her own copy, and Bob the one that was delivered to him. The data is the whole
// manifest, the blind-copy header that comes with it, or the entries of a mail that Alice sends,
// signed or not, so that what is behind the recipient box is reached: an email_crypto::Manifest
// whose entries the sender lists (a hash is cut or filled to 32 bytes). The pieces are the genuine
// ones. From variant 8 on, the data is the whole manifest of a mail opened in one batch among two
// genuine mails of Alice's, once or twice, at a place that the variant picks: however it fails,
// the genuine ones open and read as written.
class MailManifests : public MailTarget {
 public:
  std::vector<Input> Seeds() override {
    email_crypto::Manifest entries;
    for (const wmail::ManifestEntry& genuine : entries_) {
      auto& entry = *entries.add_entries();
      entry.set_key(ToString(genuine.key));
      entry.mutable_ciphertext_hash()->set_hash(ToString(genuine.ciphertext_hash));
    }
    std::vector<Input> seeds;
    for (uint8_t reader = 0; reader < 2; ++reader) {
      seeds.push_back({reader, copies_[reader].manifest});
      seeds.push_back({static_cast<uint8_t>(reader + 2 * kBccHeader), copies_[reader].bcc_header});
      for (const uint8_t layer : {kEntries, kUnsigned}) {
        seeds.push_back({static_cast<uint8_t>(reader + 2 * layer), entries.SerializeAsString()});
      }
    }
    for (uint8_t order = 0; order < kOrders; ++order) {
      for (uint8_t reader = 0; reader < 2; ++reader) {
        seeds.push_back(
            {static_cast<uint8_t>(kBatches + 2 * order + reader), copies_[reader].manifest});
      }
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    if (input.variant >= kBatches) return runBatch(input);
    const size_t reader = input.variant % 2;
    const Layer layer = layerOf(input);
    Mail mail = copies_[reader];
    std::vector<wmail::ManifestEntry> listed = entries_;
    if (layer == kWhole) {
      mail.manifest = input.data;
      Accepts([&] { Deliver(mail, bob_.mail.address); });
    } else if (layer == kBccHeader) {
      mail.bcc_header = input.data;
    } else {
      email_crypto::Manifest entries;
      if (!entries.ParseFromString(input.data)) return false;
      listed = entriesOf(entries);
      if (!Accepts([&] { mail = compose(listed, reader, layer == kUnsigned); })) return false;
    }

    MailClient& phone = readerOf(input).mail;
    const auto session =
        phone.Open(mail, reader == 0 ? wmail::MailboxType::SENT : wmail::MailboxType::INCOMING);
    if (!Accepted(session)) return false;
    const uint64_t id = session.GetResult();
    wmail::IWmail& service = phone.service();
    const auto found = service.GetManifestEntries(id);
    Accepted(service.VerificationStatus(id));
    const auto by_hash =
        service.DecryptAndVerifyByHash(id, entries_[0].ciphertext_hash, mail.pieces[0]);
    // The pieces are the genuine ones, and only the genuine entries can open them.
    const bool genuine = std::ranges::equal(listed, entries_, [](const auto& a, const auto& b) {
      return a.key == b.key && a.ciphertext_hash == b.ciphertext_hash;
    });
    ErrorOrResult<ReadMail> read = ReadMail{};
    if (genuine) {
      read = ReadAndClose(service, id, mail);
    } else {
      service.CloseDecrypterSession(id);
    }
    if (!Accepted(found) || !Accepted(read)) return false;
    Expect(found.GetResult().size() == listed.size(), "the entries are those that were listed");
    for (size_t at = 0; at < listed.size(); ++at) {
      Expect(found.GetResult()[at].key == listed[at].key &&
                 found.GetResult()[at].ciphertext_hash == listed[at].ciphertext_hash,
             "the entries are those that were listed");
    }
    Expect(by_hash.IsError() || by_hash.GetResult() == kText, "only what was sent is read");
    if (genuine) {
      Expect(Accepted(by_hash), "a listed piece is found by its hash");
      Expect(read.GetResult().pieces == std::vector<std::string>{kText},
             "only what was sent is read");
    }
    return true;
  }

 private:
  enum Layer : uint8_t { kWhole, kBccHeader, kEntries, kUnsigned, kLayers };

  // The variants of a single mail come first; those of a batch follow.
  static constexpr uint8_t kBatches = 2 * kLayers;
  // Where the tested mail (T) stands among Alice's first (A) and second (B) mail.
  static constexpr std::string_view kOrder[] = {"TAB", "ATB", "ABT", "ATTB"};
  static constexpr uint8_t kOrders = std::size(kOrder);

  bool runBatch(const Input& input) {
    const size_t reader = input.variant % 2;
    const std::string_view order = kOrder[(input.variant - kBatches) / 2 % kOrders];
    Mail tested = copies_[reader];
    tested.manifest = input.data;
    const bool genuine = tested.manifest == copies_[reader].manifest;
    std::vector<Mail> batch;
    for (const char at : order) {
      batch.push_back(at == 'T' ? tested : at == 'A' ? copies_[reader] : seconds_[reader]);
    }
    std::vector<wmail::OpenDecryptionSessionRequest> requests;
    requests.reserve(batch.size());
    for (const Mail& mail : batch) requests.push_back(mail.ToRequest());

    MailClient& phone = readerOf(input).mail;
    const auto sessions = phone.Ask<MailApp::Sessions>(
        &wmail::IWmail::OpenDecrypterSessionBatch, requests,
        wmail::DecryptOptions{reader == 0 ? wmail::MailboxType::SENT
                                          : wmail::MailboxType::INCOMING});
    Expect(Accepted(sessions), "a batch of mails is answered");
    Expect(sessions.GetResult().size() == batch.size(), "each mail of a batch has its answer");
    bool accepted = true;
    for (size_t at = 0; at < batch.size(); ++at) {
      const auto& session = sessions.GetResult()[at];
      if (order[at] != 'T' || genuine) {
        Expect(Accepted(session), "a genuine mail opens whatever its neighbours are");
      }
      if (!Accepted(session)) {
        accepted = false;
        continue;
      }
      const uint64_t id = session.GetResult();
      wmail::IWmail& service = phone.service();
      const auto found = service.GetManifestEntries(id);
      const bool listed =
          !found.IsError() &&
          std::ranges::equal(found.GetResult(), entries_, [](const auto& a, const auto& b) {
            return a.key == b.key && a.ciphertext_hash == b.ciphertext_hash;
          });
      if (order[at] == 'T' && !listed) {
        // Other entries cannot open the genuine pieces.
        Accepted(found);
        Accepted(service.VerificationStatus(id));
        service.CloseDecrypterSession(id);
        accepted = false;
        continue;
      }
      const ErrorOrResult<ReadMail> read = ReadAndClose(service, id, batch[at]);
      if (order[at] != 'T' || genuine) {
        Expect(Accepted(read), "a genuine mail reads as written");
        Expect(read.GetResult().pieces ==
                   std::vector<std::string>{order[at] == 'B' ? kSecondText : kText},
               "a genuine mail reads as written");
        Expect(read.GetResult().verification.code == wmail::EmailVerificationCode::SIGNED &&
                   read.GetResult().verification.signer_fingerprint.fingerprint ==
                       fingerprint_[reader],
               "a genuine mail is signed by Alice");
        continue;
      }
      if (!Accepted(read)) {
        accepted = false;
        continue;
      }
      Expect(read.GetResult().pieces == std::vector<std::string>{kText},
             "only what was sent is read");
      if (read.GetResult().verification.code != wmail::EmailVerificationCode::UNSIGNED) {
        // Signed, so under a key of a device that Alice's verified chain holds: she has one.
        email_crypto::ManifestCiphertextTransport said;
        Expect(
            said.ParseFromString(tested.manifest) &&
                said.signer_id().SerializeAsString() == signer_.signer_id().SerializeAsString() &&
                said.signer_kid().device_id() == signer_.signer_kid().device_id() &&
                read.GetResult().verification.signer_fingerprint.fingerprint ==
                    fingerprint_[reader],
            "nothing opens under a key that the signer's chain lacks");
      }
    }
    return accepted;
  }

  static Layer layerOf(const Input& input) {
    return static_cast<Layer>(input.variant / 2 % kLayers);
  }

  static std::vector<wmail::ManifestEntry> entriesOf(const email_crypto::Manifest& manifest) {
    std::vector<wmail::ManifestEntry> entries;
    for (const auto& entry : manifest.entries()) {
      wmail::ManifestEntry& listed = entries.emplace_back();
      listed.key = ToBytes(entry.key());
      const std::string& hash = entry.ciphertext_hash().hash();
      std::copy_n(hash.begin(), std::min(hash.size(), listed.ciphertext_hash.size()),
                  listed.ciphertext_hash.begin());
    }
    return entries;
  }

  // Alice's mail with those entries, as the reader receives it. An unsigned one is made as the
  // mail server makes one, and reaches Bob as it is.
  Mail compose(const std::vector<wmail::ManifestEntry>& entries, size_t reader, bool is_unsigned) {
    Mail mail = sent_;
    if (!is_unsigned) {
      mail.manifest = Require(alice_.mail.Ask<MailApp::Manifest>(
          &wmail::IWmail::CreateManifestV2, mail.from, std::vector<std::string>{bob_.mail.address},
          std::vector<std::string>{carol_}, entries, mail.bcc_header,
          wmail::KeyResolutionOptions{}));
      return reader == 0 ? mail : Deliver(mail, bob_.mail.address);
    }
    wmail::OutgoingMail outgoing{.sender_address = NormalizedWmailAddress(alice_.mail.address),
                                 .sender_entities = entitiesOf(alice_.mail.address),
                                 .all_e2ee = true,
                                 .entries = entries,
                                 .bcc_header = mail.bcc_header};
    for (const std::string& address : {alice_.mail.address, bob_.mail.address, carol_}) {
      for (const auto& entity : entitiesOf(address)) outgoing.recipients.push_back(entity);
    }
    mail.manifest = wmail::encrypt_maybe_sign_manifest(outgoing, nullptr);
    if (reader == 1) mail.mailbox = bob_.mail.address;
    return mail;
  }

  std::vector<wmail::EmailEntity> entitiesOf(const std::string& address) {
    auto& service = static_cast<wmail::Wmail&>(alice_.mail.service());
    const ContextPtr ctx = service.mainThreadCtx()->CloneToWorker();
    return OnWorker([&] {
      return service.GCtx()->GetEmailKeyFinder()->GetEntityFromEmail(
          ctx, NormalizedWmailAddress(address), {});
    });
  }

  const std::string carol_ = newUser("carol", true).mail.address;
  const Mail sent_ =
      Require(alice_.mail.Compose({.to = {bob_.mail.address}, .bcc = {carol_}, .pieces = {kText}}));
  const Mail copies_[2] = {sent_, Deliver(sent_, bob_.mail.address)};
  const std::vector<wmail::ManifestEntry> entries_ = [this] {
    const auto session = Require(alice_.mail.Open(sent_, wmail::MailboxType::SENT));
    auto entries = Require(alice_.mail.service().GetManifestEntries(session));
    alice_.mail.service().CloseDecrypterSession(session);
    return entries;
  }();
  // Made after the mail above, so that the seeds of a single mail stay as they were.
  const Mail second_ =
      Require(alice_.mail.Compose({.to = {bob_.mail.address}, .pieces = {kSecondText}}));
  const Mail seconds_[2] = {second_, Deliver(second_, bob_.mail.address)};
  const email_crypto::ManifestCiphertextTransport signer_ =
      ParseProtoOrThrow<email_crypto::ManifestCiphertextTransport>(sent_.manifest);
  // Alice's fingerprint as each reader sees it.
  const std::string fingerprint_[2] = {
      Require(alice_.mail.Read(sent_, wmail::MailboxType::SENT))
          .verification.signer_fingerprint.fingerprint,
      Require(bob_.mail.Read(copies_[1])).verification.signer_fingerprint.fingerprint};
};

// A label, a subject or a setting, written by the reader, by the mail server, or by the other
// user in a mailbox that both share. The data is the whole item or, so that what is behind the
// reader's envelope and the item's encryption is reached, the padded text or the signed payload,
// which the harness seals into the reader's copy of a genuine item with the writer's own keys.
// The variant picks the reader, the kind, that layer, and whether the item is read in a batch
// among genuine ones. For a whole item it may also pick what the key server says of the address
// that the item names its signer by, unless that is the mailbox's or the genuine writer's: that
// nobody has it, or that it is Alice's, Bob's or the shared mailbox's. The server can lead any
// other address where it likes; the item may then fail, but its neighbours still open.
class Metadata : public MailTarget {
 public:
  Metadata() {
    server_.AddVirtualMailbox(kDesk, {alice_.uid, bob_.uid});
    for (size_t reader = 0; reader < 2; ++reader) {
      for (uint8_t kind = 0; kind < kKinds; ++kind) {
        items_[reader][kind] = Require(encrypt(reader, static_cast<Kind>(kind)));
      }
    }
    answers_ = honestAnswers();
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant < kHonestVariants; ++variant) {
      const Input probe{variant};
      if (isBatch(probe) && !isLabel(kindOf(probe))) continue;
      const std::string& item = items_[probe.variant % 2][kindOf(probe)];
      seeds.push_back({variant, layerOf(probe) == kWhole ? item : innerOf(probe, item)});
    }
    // Items that their writer signed under an alias, which the server says is nobody's or the
    // writer's: they open, by the writer's id or by the alias. Among the server's labels, the item
    // is a label of the reader's own.
    for (uint8_t variant = kHonestVariants; variant < kVariants; ++variant) {
      const Input probe{variant};
      const Kind kind = kindOf(probe);
      if (isBatch(probe) ? !isLabel(kind) : byServer(kind)) continue;
      const Input item =
          byServer(kind) ? Input{static_cast<uint8_t>(variant % 2 + 2 * kLabel)} : probe;
      const Lie writer = &writerOf(item.variant % 2, kindOf(item)) == &alice_ ? kAlice : kBob;
      if (lieOf(probe) == kNobody || lieOf(probe) == writer) {
        seeds.push_back({variant, underAlias(item)});
      }
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const std::optional<Lie> lie = lieOf(input);
    if (!lie) return read(input);
    MailClient& mail = readerOf(input).mail;
    const std::vector<NormalizedWmailAddress> named = liedAbout(input);
    forget(mail, named);
    server_.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kEndpoint, [&](auto& answer) {
      for (auto& [address, result] : *answer.mutable_results()) {
        if (std::ranges::find(named, NormalizedWmailAddress(address)) == named.end()) continue;
        result = answers_[*lie];
        result.mutable_response()->set_email(address);
      }
    });
    const bool accepted = read(input);
    server_.Behave();
    // What the server said is otherwise remembered into the next input.
    forget(mail, named);
    return accepted;
  }

 private:
  static constexpr char kDesk[] = "desk@example.com";
  static constexpr char kAlias[] = "al@example.com";
  static constexpr char kEndpoint[] = "entityInfoViaEmailBatch";

  enum Kind : uint8_t { kLabel, kSubject, kSetting, kServerLabel, kImportError, kShared, kKinds };
  enum Layer : uint8_t { kWhole, kPadded, kPayload, kLayers };
  // Whose the server says an address is.
  enum Lie : uint8_t { kNobody, kAlice, kBob, kTheDesk, kLies };
  static constexpr uint8_t kHonestVariants = 2 * kKinds * kLayers * 2;
  static constexpr uint8_t kVariants = kHonestVariants + 2 * kKinds * 2 * kLies;

  // The variants from kHonestVariants on are whole items, and say what the server lies.
  static uint8_t situationOf(const Input& input) {
    const uint8_t situation = input.variant % kVariants;
    return situation < kHonestVariants ? situation : situation - kHonestVariants;
  }
  static Kind kindOf(const Input& input) { return static_cast<Kind>(input.variant / 2 % kKinds); }
  static Layer layerOf(const Input& input) {
    if (input.variant % kVariants >= kHonestVariants) return kWhole;
    return static_cast<Layer>(situationOf(input) / (2 * kKinds) % kLayers);
  }
  static bool isBatch(const Input& input) {
    const uint8_t per_batch = input.variant % kVariants < kHonestVariants ? kLayers : 1;
    return situationOf(input) / (2 * kKinds * per_batch) % 2;
  }
  static std::optional<Lie> lieOf(const Input& input) {
    if (input.variant % kVariants < kHonestVariants) return std::nullopt;
    return static_cast<Lie>(situationOf(input) / (2 * kKinds * 2));
  }
  static bool isLabel(Kind kind) {
    return kind == kLabel || kind == kServerLabel || kind == kShared;
  }
  static bool byServer(Kind kind) { return kind == kServerLabel || kind == kImportError; }

  // A batch of items that parse is answered: its genuine items open whatever the others say.
  bool read(const Input& input) {
    Correspondent& reader = readerOf(input);
    const Kind kind = kindOf(input);
    std::string item = input.data;
    if (layerOf(input) != kWhole && !Accepts([&] { item = sealed(input); })) return false;

    if (!isBatch(input) || !isLabel(kind)) {
      const MailApp::Text text = decrypt(reader.mail, kind, item);
      if (!Accepted(text)) return false;
      Expect(text.GetResult() == expected(input), "only what was written is read");
      return true;
    }
    const std::string& genuine = items_[input.variant % 2][kind];
    const auto labels = reader.mail.Ask<ErrorOrResult<std::vector<MailApp::Metadata>>>(
        &wmail::IWmail::DecryptLabelBatch, ownerOf(reader.mail, kind),
        std::vector<std::string>{genuine, item, genuine});
    if (!Accepted(labels)) {
      Expect(!Transport().ParseFromString(item), "a batch of items that parse is answered");
      return false;
    }
    const auto& answers = labels.GetResult();
    Expect(answers.size() == 3, "a batch has an answer for each item");
    for (size_t at : {0, 2}) {
      Expect(!answers[at].IsError() && answers[at].GetResult().plaintext == kText,
             "an item of a batch is read whatever its neighbours");
    }
    if (!Accepted(answers[1])) return false;
    Expect(answers[1].GetResult().plaintext == expected(input), "only what was written is read");
    return true;
  }

  static wmail::UserSettingType typeOf(Kind kind) {
    using enum wmail::UserSettingType;
    if (kind == kSubject) return SUBJECT;
    if (kind == kSetting) return SIGNATURE;
    if (kind == kImportError) return IMPORT_ERROR;
    return LABEL;
  }
  static wmail::AsymmetricSigncryptConfig configOf(Kind kind) {
    const wmail::UserSettingConfigs configs = wmail::user_setting_config_for_type(typeOf(kind));
    return Present(byServer(kind) ? configs.server : configs.client, "every kind has its config");
  }

  static std::string ownerOf(const MailClient& mail, Kind kind) {
    return kind == kShared ? kDesk : mail.address;
  }

  // The other user writes in the shared mailbox.
  Correspondent& writerOf(size_t reader, Kind kind) {
    return (reader == 0) == (kind != kShared) ? alice_ : bob_;
  }

  template <typename Function>
  static auto onWorker(MailClient& mail, const Function& function) {
    auto& service = static_cast<wmail::Wmail&>(mail.service());
    const ContextPtr ctx = service.mainThreadCtx()->CloneToWorker();
    return OnWorker([&] { return function(ctx, *service.GCtx()); });
  }

  static wmail::EmailEntityWithSecrets secretsOf(MailClient& mail, const std::string& address) {
    return onWorker(mail, [&](const ContextPtr& ctx, GlobalContext& gctx) {
      return gctx.GetEmailKeyFinder()
          ->GetEntityWithSecretsFromEmail(ctx, NormalizedWmailAddress(address), {})
          .first;
    });
  }

  MailApp::Text encrypt(size_t reader, Kind kind) {
    MailClient& mail = writerOf(reader, kind).mail;
    const std::string owner =
        kind == kShared ? kDesk : readerOf(Input{uint8_t(reader)}).mail.address;
    if (byServer(kind)) {
      const std::vector<wmail::EmailEntity> readers = onWorker(mail, [&](const ContextPtr& ctx,
                                                                         GlobalContext& gctx) {
        return gctx.GetEmailKeyFinder()->GetEntityFromEmail(ctx, NormalizedWmailAddress(owner), {});
      });
      return wmail::asymmetric_encrypt_metadata(readers.at(0), nullptr, readers, kText,
                                                configOf(kind));
    }
    if (kind == kSubject) {
      return mail.Ask<MailApp::Text>(&wmail::IWmail::EncryptSubject, owner, kText);
    }
    if (kind == kSetting) return mail.EncryptSetting(typeOf(kind), kText);
    return mail.EncryptLabel(owner, kText);
  }

  static MailApp::Text decrypt(MailClient& mail, Kind kind, const std::string& ciphertext) {
    if (kind == kSubject) {
      return mail.Ask<MailApp::Text>(&wmail::IWmail::DecryptSubject, mail.address, ciphertext);
    }
    const MailApp::Metadata item = isLabel(kind)
                                       ? mail.DecryptLabel(ownerOf(mail, kind), ciphertext)
                                       : mail.DecryptSetting(typeOf(kind), ciphertext);
    if (item.IsError()) return item.GetError();
    return item.GetResult().plaintext;
  }

  using Transport = email_crypto::AsymmetricSigncryptCiphertextTransport;

  // The reader's copy of an item, with the key that it is encrypted under and the key that signs
  // it.
  struct Copy {
    int index;
    SecretKey key;
    wmail::DeviceSigningKeyPair signer;
  };

  Copy copyFor(const Input& input, const Transport& item) {
    const size_t reader = input.variant % 2;
    const Kind kind = kindOf(input);
    MailClient& mail = readerOf(input).mail;
    // In a shared mailbox, the envelopes are for its delegates.
    const wmail::EmailEntityWithSecrets secrets = secretsOf(mail, mail.address);
    const wmail::AsymmetricSigncryptConfig config = configOf(kind);
    for (int i = 0; i < item.sigmat_transport_size(); ++i) {
      if (!secrets.equals(item.sigmat_transport(i).encryption_id())) continue;
      const wmail::EmailEntityWithSecrets agreed =
          wmail::open_metadata_envelope(item.sigmat_transport(i), secrets, config);
      const auto& header = item.payload_ciphertext(i).sigmat_transport();
      return {
          i, agreed.get_seed_by_kid(header.encryption_kid()).derive_symmetric_key(config.key_label),
          byServer(kind)
              ? agreed.get_current_signing_keypair()
              : secretsOf(writerOf(reader, kind).mail, writerOf(reader, kind).mail.address)
                    .get_current_signing_keypair()};
    }
    throw std::logic_error("a genuine item has a copy for its reader");
  }

  // The padded text or the payload of the reader's copy of the genuine item.
  std::string innerOf(const Input& input, const std::string& genuine) {
    const auto item = ParseProtoOrThrow<Transport>(genuine);
    const Copy copy = copyFor(input, item);
    const auto payload = ParseProtoOrThrow<email_crypto::SigncryptEncryptionPayload>(
        chunk_aes::decrypt(copy.key.GetSecretKey().bytes(),
                           item.payload_ciphertext(copy.index).payload_ciphertext().ciphertext()));
    return layerOf(input) == kPadded ? payload.payload() : payload.SerializeAsString();
  }

  // The genuine item, signed anew by its writer under the alias. The clear header is bound into
  // the reader's copy, so that copy is sealed again.
  std::string underAlias(const Input& input) {
    const std::string& genuine = items_[input.variant % 2][kindOf(input)];
    const auto payload =
        ParseProtoOrThrow<email_crypto::SigncryptEncryptionPayload>(innerOf(input, genuine));
    auto item = ParseProtoOrThrow<Transport>(genuine);
    const Copy copy = copyFor(input, item);
    for (auto& each : *item.mutable_payload_ciphertext()) {
      each.mutable_sigmat_transport()->mutable_signer_email()->set_email(kAlias);
    }
    auto& transport = *item.mutable_payload_ciphertext(copy.index);
    transport.mutable_payload_ciphertext()->set_ciphertext(
        wmail::signcrypt(copy.signer, copy.key, configOf(kindOf(input)).signature_label,
                         payload.payload(), transport.sigmat_transport()));
    return item.SerializeAsString();
  }

  std::string sealed(const Input& input) {
    auto item = ParseProtoOrThrow<Transport>(items_[input.variant % 2][kindOf(input)]);
    const Copy copy = copyFor(input, item);
    auto& transport = *item.mutable_payload_ciphertext(copy.index);
    const std::string ciphertext =
        layerOf(input) == kPadded
            ? wmail::signcrypt(copy.signer, copy.key, configOf(kindOf(input)).signature_label,
                               input.data, transport.sigmat_transport())
            : chunk_aes::encrypt(copy.key.GetSecretKey().bytes(), input.data);
    transport.mutable_payload_ciphertext()->set_ciphertext(ciphertext);
    return item.SerializeAsString();
  }

  // What an accepted input can be read as: the text whose padding, or whose signed payload, it
  // is.
  static std::string expected(const Input& input) {
    if (layerOf(input) == kWhole) return kText;
    const std::string padded =
        layerOf(input) == kPadded
            ? input.data
            : ParseProtoOrThrow<email_crypto::SigncryptEncryptionPayload>(input.data).payload();
    for (size_t count = 1; count <= std::min<size_t>(16, padded.size()); ++count) {
      const std::string text = padded.substr(0, padded.size() - count);
      if (wmail::pad_metadata(text) == padded) return text;
    }
    return "not the padding of any text";
  }

  // The addresses that the server may lie about for this input: those that the item names its
  // signer by, but for the mailbox's own and the genuine writer's.
  std::vector<NormalizedWmailAddress> liedAbout(const Input& input) {
    Transport item;
    if (!item.ParseFromString(input.data)) return {};
    const size_t reader = input.variant % 2;
    const Kind kind = kindOf(input);
    const NormalizedWmailAddress owner(ownerOf(readerOf(input).mail, kind));
    const NormalizedWmailAddress writer(writerOf(reader, kind).mail.address);
    std::vector<NormalizedWmailAddress> named;
    for (const auto& payload : item.payload_ciphertext()) {
      const NormalizedWmailAddress address(payload.sigmat_transport().signer_email().email());
      if (address != owner && address != writer) named.push_back(address);
    }
    return named;
  }

  static void forget(MailClient& mail, const std::vector<NormalizedWmailAddress>& addresses) {
    onWorker(mail, [&](const ContextPtr&, GlobalContext& gctx) {
      gctx.GetEntityInfoCache()->EvictFromCache(addresses);
      return true;
    });
  }

  // What the server says of each address that it can be made to say of another.
  std::array<v1::EntityInfoBatchResult, kLies> honestAnswers() {
    const std::array<NormalizedWmailAddress, kLies> whose = {
        NormalizedWmailAddress(kAlias), NormalizedWmailAddress(alice_.mail.address),
        NormalizedWmailAddress(bob_.mail.address), NormalizedWmailAddress(kDesk)};
    std::map<std::string, v1::EntityInfoBatchResult> said;
    server_.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kEndpoint, [&](const auto& answer) {
      for (const auto& [address, result] : answer.results()) said[address] = result;
    });
    wmail::IEmailKeyFinder::AddressRequests requests;
    for (const NormalizedWmailAddress& address : whose) requests[address] = KeyFindOptions();
    forget(alice_.mail, {whose.begin(), whose.end()});
    onWorker(alice_.mail, [&](const ContextPtr& ctx, GlobalContext& gctx) {
      return gctx.GetEmailKeyFinder()->GetEntityFromEmailBatch(ctx, requests);
    });
    server_.Behave();
    std::array<v1::EntityInfoBatchResult, kLies> answers;
    for (uint8_t lie = 0; lie < kLies; ++lie) answers[lie] = said.at(whose[lie].str());
    return answers;
  }

  std::array<std::array<std::string, kKinds>, 2> items_;
  std::array<v1::EntityInfoBatchResult, kLies> answers_;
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

// The key server's answer to Alice's lookup of the entity behind Bob's address, which she then
// loads; each lookup asks anew.
class MailLookups : public MailTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    server_.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kEndpoint, [&](const auto& answer) {
      seeds.push_back({0, answer.SerializeAsString()});
    });
    lookUp();
    server_.Behave();
    return seeds;
  }

  bool Run(const Input& input) override {
    server_.AnswerNext(kEndpoint, {.body = input.data});
    std::string key;
    const bool accepted = Accepts([&] { key = lookUp(); });
    server_.Behave();
    alice_.app().log.Clear();
    alice_.mail.app.log.Clear();
    if (!accepted) return false;
    // An answer may also present the address as one whose user has not enrolled yet, with a key of
    // the server's. What stands against that is the check of known fingerprints when mail is sent,
    // which this target does not reach.
    Expect(key.empty() || key == genuine_, "an end-to-end user is found with the genuine key");
    return !key.empty();
  }

 private:
  static constexpr char kEndpoint[] = "entityInfoViaEmailBatch";

  // Bob's public key, as the lookup ends in it, if it ends in an end-to-end user.
  std::string lookUp() {
    auto& service = static_cast<wmail::Wmail&>(alice_.mail.service());
    const ContextPtr ctx = service.mainThreadCtx()->CloneToWorker();
    const NormalizedWmailAddress bob(bob_.mail.address);
    return OnWorker([&] {
      // What the server said of the address is otherwise remembered for minutes.
      service.GCtx()->GetEntityInfoCache()->EvictFromCache({bob});
      const auto entities = service.GCtx()->GetEmailKeyFinder()->GetEntityFromEmail(
          ctx, bob, KeyFindOptions().SetForceLatest());
      const wmail::EmailEntity& found = entities.at(0);
      if (found.get_entity_type() != wmail::EntityType::E2E_USER) return std::string();
      return found.get_latest_encryption_key().get_public_key().to_string();
    });
  }

  const std::string genuine_ = lookUp();
};

const bool kRegistered = RegisterTarget<MailManifests>("mail_manifests") &&
                         RegisterTarget<MailLookups>("mail_lookups") &&
                         RegisterTarget<Metadata>("metadata") &&
                         RegisterTarget<VoicemailManifests>("voicemail_manifests");

}  // namespace
}  // namespace orvane::test
