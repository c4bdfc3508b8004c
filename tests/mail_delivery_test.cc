// Sending and reading mail.

#include <atomic>
#include <functional>
#include <memory>

#include "core/base64.h"
#include "core/proto_values.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/service/manifest_batch.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "tests/mail_fixture.h"

namespace orvane::test {
namespace {

using namespace wmail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MailDeliveryTest : public MailFixture {
 protected:
  static RecipientBox& BobsBox(Transport& transport) {
    auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
    return *std::ranges::find(boxes, NormalizedWmailAddress(kBob), recipient_address_of);
  }

  MailDevice bob = NewUser("bob");
};

TEST_F(MailDeliveryTest, EveryCopyOpensAsSignedAndOnlyTheSendersShowsTheBlindOne) {
  MailDevice carol = NewUser("carol", /*pq=*/false);
  const std::vector<std::string> pieces{"Dear Bob", "", std::string(40'000, 'x')};
  const Mail sent = Require(
      alice.mail.Compose({.to = {" Bob+news@Example.com"}, .bcc = {kCarol}, .pieces = pieces}));

  const std::string fingerprint =
      Require(alice.mail.HasIdentity(kAlice)).get_sigchain_fingerprint().fingerprint;
  for (MailClient* reader : {&bob.mail, &carol.mail}) {
    const ReadMail read = Require(reader->Read(Deliver(sent, reader->address)));
    EXPECT_EQ(read.pieces, pieces);
    EXPECT_EQ(read.verification.status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(read.verification.code, EmailVerificationCode::SIGNED);
    EXPECT_EQ(read.verification.e2ee_status, EmailE2EEStatus::IS_E2EE_PQC);
    EXPECT_EQ(read.verification.signer_fingerprint.fingerprint, fingerprint);
    EXPECT_TRUE(read.verification.entity_resolutions.empty());
  }
  EXPECT_THAT(Deliver(sent, kBob).manifest, Not(HasSubstr("carol")));

  const EmailVerification own = Require(alice.mail.Read(sent, MailboxType::SENT)).verification;
  EXPECT_EQ(own.e2ee_status, EmailE2EEStatus::IS_E2EE);
  EXPECT_TRUE(own.entity_resolutions.at(kBob).pqc);
  EXPECT_FALSE(own.entity_resolutions.at(kCarol).pqc);

  EXPECT_TRUE(alice.mail.app.HasLogged(StrCat("result: ", sent.manifest.size(), " bytes")));
  EXPECT_FALSE(alice.mail.app.HasLogged(base64::encode_url(sent.manifest.substr(0, 30))));
}

// Old mail stays readable when its sender's address no longer resolves, but a batch whose caller
// gives up while the senders are looked up ends there, as a whole, and does not go on to answer
// each mail with the cancellation.
TEST_F(MailDeliveryTest, ABatchCanceledWhileItsSendersAreLookedUpEndsAsAWhole) {
  const Mail mail = Send(bob, kAlice);
  const ContextPtr ctx = alice.internals().mainThreadCtx()->CloneToWorker();
  ctx->SetCanceler(std::make_shared<Canceler>());
  std::atomic<int> lookups = 0;
  server.BeforeCall("entityInfoViaEmailBatch", [&](const ApiCall&) {
    ++lookups;
    ctx->Cancel();
  });
  const auto open = [&] {
    const ManifestBatch batch(ctx, *alice.internals().GCtx(), alice.internals(),
                              NormalizedWmailAddress(kAlice), {mail.ToRequest()});
    return batch.Open(0, DecryptOptions{MailboxType::INCOMING});
  };
  EXPECT_THROW(OnWorker(open), ContextCanceledException);
  EXPECT_EQ(lookups, 1);
}

// The same holds for each of the batch's requests to the key server: those for the readers, for a
// delegate's boxes, for the senders and for the signers. Each reader is new, so that each makes
// every request.
TEST_F(MailDeliveryTest, ABatchCanceledAtAnyOfItsLookupsEndsAsAWhole) {
  const MailDevice carol = NewUser("carol");
  // Read in Carol's mailbox, whose box names her: a delegate's lookup.
  const Mail for_carol = Send(bob, kCarol);
  int readers = 0;
  struct Reader {
    std::unique_ptr<MailDevice> device;
    std::vector<OpenDecryptionSessionRequest> requests;
  };
  const auto new_reader = [&] {
    const std::string name = StrCat("reader", ++readers);
    server.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "acme"});
    Mail in_shared_box = for_carol;
    in_shared_box.mailbox = kCarol;
    return Reader{std::make_unique<MailDevice>(server, UserID(name),
                                               ServiceClientOptions{.name = name, .clock = &clock}),
                  {Send(bob, name + "@example.com").ToRequest(), in_shared_box.ToRequest()}};
  };
  const auto open = [](const MailDevice& reader, const ContextPtr& ctx,
                       const std::vector<OpenDecryptionSessionRequest>& requests) {
    return OnWorker([&] {
      const ManifestBatch batch(ctx, *reader.internals().GCtx(), reader.internals(),
                                NormalizedWmailAddress(reader.mail.address), requests);
      return batch.Open(0, DecryptOptions{MailboxType::INCOMING}).IsError();
    });
  };

  std::vector<std::string> paths;
  {
    const Reader reader = new_reader();
    server.BeforeCall("", [&](const ApiCall& call) { paths.push_back(call.path); });
    EXPECT_FALSE(open(*reader.device, reader.device->internals().mainThreadCtx()->CloneToWorker(),
                      reader.requests));
    server.Behave();
  }
  EXPECT_THAT(paths, ::testing::IsSupersetOf(
                         {"sigchainBatch", "getDelegateKeyBoxes", "entityInfoViaEmailBatch"}));
  for (size_t canceled_at = 0; canceled_at < paths.size(); ++canceled_at) {
    SCOPED_TRACE(StrCat("canceled at ", paths[canceled_at], ", request ", canceled_at));
    const Reader reader = new_reader();
    const ContextPtr ctx = reader.device->internals().mainThreadCtx()->CloneToWorker();
    ctx->SetCanceler(std::make_shared<Canceler>());
    size_t calls = 0;
    server.BeforeCall("", [&](const ApiCall&) {
      if (calls++ == canceled_at) ctx->Cancel();
    });
    EXPECT_THROW(open(*reader.device, ctx, reader.requests), ContextCanceledException);
    EXPECT_EQ(calls, canceled_at + 1);
    server.Behave();
  }
}

// The sender's address is looked up only to say who else it names; a key server that refuses
// that lookup, or answers it with nothing readable, leaves the mail readable and signed.
TEST_F(MailDeliveryTest, ASenderLookupThatFailsLeavesTheMailReadable) {
  const Mail mail = Send(bob, kAlice, "Minutes");
  for (const auto& [status, body] :
       {std::pair{403, R"({"code": 3, "message": "no"})"}, std::pair{200, "not a message"}}) {
    const size_t lookups = alice.app().web.CountRequests("entityInfoViaEmailBatch");
    alice.app().web.InjectAnswer(status, body, "entityInfoViaEmailBatch", WebLink::kAlways);
    const ReadMail read = Require(alice.mail.Read(mail));
    EXPECT_THAT(read.pieces, ElementsAre("Minutes")) << status;
    EXPECT_EQ(read.verification.code, EmailVerificationCode::SIGNED) << status;
    EXPECT_GT(alice.app().web.CountRequests("entityInfoViaEmailBatch"), lookups) << status;
    alice.app().web.ClearFaults();
  }
}

TEST_F(MailDeliveryTest, APieceDecryptsOnlyWithItsOwnEntry) {
  IWmail& service = alice.mail.service();
  const auto [entry, ciphertext] = Require(service.EncryptPiece("Minutes"));
  const auto [other_entry, other_ciphertext] = Require(service.EncryptPiece("Minutes"));

  EXPECT_EQ(Require(service.DecryptPiece(entry, ciphertext)), "Minutes");
  EXPECT_THAT(service.DecryptPiece(entry, other_ciphertext),
              FailsWith(ErrorCode::kGeneric, "piece hash doesn't match"));
  EXPECT_THAT(service.DecryptPiece({other_entry.key, entry.ciphertext_hash}, ciphertext),
              FailsWith(ErrorCode::kGeneric, "Decryption failed."));
  EXPECT_THAT(service.DecryptPiece({Bytes(31), entry.ciphertext_hash}, ciphertext),
              Not(Succeeds()));
}

TEST_F(MailDeliveryTest, ASessionServesItsPiecesUntilItIsClosed) {
  const Mail mail =
      Deliver(Require(alice.mail.Compose({.to = {kBob}, .pieces = {"Body", "Slides"}})), kBob);
  const uint64_t session = Require(bob.mail.Open(mail));
  IWmail& service = bob.mail.service();

  const std::vector<ManifestEntry> entries = Require(service.GetManifestEntries(session));
  const auto& hash = entries.at(1).ciphertext_hash;
  EXPECT_THAT(service.DecryptAndVerifyByHash(session, hash, mail.pieces[0]),
              FailsWith(ErrorCode::kGeneric, "doesn't match ciphertext"));
  EXPECT_EQ(Require(service.DecryptAndVerifyByHash(session, hash, mail.pieces[1])), "Slides");

  service.CloseDecrypterSession(session);
  service.CloseDecrypterSession(session);
  EXPECT_THAT(service.Size(session),
              FailsWith(ErrorCode::kGeneric,
                        StrCat("getDecrypter: Invalid DecrypterSessionID: ", session)));
  EXPECT_NE(Require(bob.mail.Open(mail)), session);
}

TEST_F(MailDeliveryTest, ABadMailFailsAloneInItsBatch) {
  const MailDevice carol = NewUser("carol");
  const Mail good = Send(alice, kBob);
  Mail junk = good;
  junk.manifest = "junk";
  Mail misdelivered = Send(alice, kCarol);
  misdelivered.mailbox = kBob;

  struct Case {
    Mail mail;
    int code;
    std::string text;
  };
  const std::string no_box = StrCat("no matching box to decrypt manifest for EmailEntity[", kBob);
  const Case cases[] = {
      {junk, ErrorCode::kProtobufParse, "ManifestCiphertextTransport"},
      {misdelivered, ErrorCode::kNoRecipientBox, no_box},
      {Edited(good, [](Transport& t) { t.mutable_ciphertext()->back() ^= 1; }), ErrorCode::kGeneric,
       "decrypt: Decryption failed."},
      {Edited(good, [](Transport& t) { BobsBox(t).mutable_key_box()->back() ^= 1; }),
       ErrorCode::kGeneric, "decrypt: Decryption failed."},
      {Edited(good, [](Transport& t) { t.set_version(23); }), ErrorCode::kUnknownManifestVersion,
       "unrecognized manifest version: 23"},
      {Edited(good, [](Transport& t) { t.mutable_signer_id()->set_id("carol"); }),
       ErrorCode::kGeneric, "unable to resolve signer: "},
      // A device that Alice lacks: the other mails that she signed still open.
      {Edited(good, [](Transport& t) { t.mutable_signer_kid()->set_device_id("no such device"); }),
       ErrorCode::kGeneric, "signing key not found for device_id="},
      // Ids that no lookup can answer: of the server's own kind, and of an unknown delegator.
      {Edited(good,
              [](Transport& t) {
                BobsBox(t).mutable_recipient_id()->set_type(
                    static_cast<uint32_t>(EntityType::CSMS));
              }),
       ErrorCode::kNoRecipientBox, no_box},
      {Edited(good, [](Transport& t) { BobsBox(t).mutable_recipient_id()->set_id("nobody"); }),
       ErrorCode::kNoRecipientBox, no_box},
      // A generation of Bob's keys that he never had.
      {Edited(good,
              [](Transport& t) {
                BobsBox(t).mutable_recipient_encryption_kid()->set_key_generation(4'000'000'000);
              }),
       ErrorCode::kGeneric, "Invalid generation=4000000000"},
  };
  std::vector<Mail> batch{good};
  for (const Case& bad : cases) batch.push_back(bad.mail);
  batch.push_back(good);

  const DecrypterSessionBatch sessions = Require(bob.mail.OpenBatch(batch));
  ASSERT_EQ(sessions.size(), batch.size());
  // The mails that fail take no id.
  EXPECT_EQ(Require(sessions.back()), Require(sessions.front()) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(sessions[i + 1], FailsWith(cases[i].code, cases[i].text)) << "case " << i;
  }

  EXPECT_THAT(bob.mail.Open(misdelivered),
              FailsWith(ErrorCode::kNoRecipientBox, StrCat("unable to resolve recipient: ", kBob)));
}

// The key server opens a signer's chain only under a token that the signer made. One mail's token
// that it refuses is not used for the signer's other mails, whose own tokens open the chain.
TEST_F(MailDeliveryTest, AMailWhoseTokenTheServerRefusesFailsAlone) {
  const Mail first = Send(alice, kBob, "First");
  const Mail second = Send(alice, kBob, "Second");
  const Mail forged = Edited(first, [](Transport& t) {
    BobsBox(t)
        .mutable_recipient_sigchain_access_token()
        ->mutable_signature()
        ->mutable_sig()
        ->back() ^= 1;
  });
  const size_t lookups = server.CallCount("sigchainBatch");
  const DecrypterSessionBatch sessions = Require(bob.mail.OpenBatch({forged, first, second}));
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_THAT(sessions[0], FailsWith(ErrorCode::kGeneric, "bad recipient token"));
  EXPECT_THAT(Require(ReadAndClose(bob.mail.service(), Require(sessions[1]), first)).pieces,
              ElementsAre("First"));
  EXPECT_THAT(Require(ReadAndClose(bob.mail.service(), Require(sessions[2]), second)).pieces,
              ElementsAre("Second"));
  // One lookup for the refused token, and one for the next.
  EXPECT_EQ(server.CallCount("sigchainBatch"), lookups + 2);
}

// Copies that the mail server plants before and after Alice's genuine mails name her under other
// ids, with tokens that she never made: another cloud id, or her own id respelt with a field that
// is unknown here and hashes as hers. Her chain is loaded once for all of them; each mail's own
// token still decides its outcome alone. A device that she lacks forces a fetch, under a planted
// token, also once her chain is cached.
TEST_F(MailDeliveryTest, CopiesThatNameTheSignerUnderOtherIdsFailAlone) {
  const Mail first = Send(alice, kBob, "First");
  const Mail second = Send(alice, kBob, "Second");
  using Rename = std::function<void(email_crypto::EntityID&)>;
  const auto planted = [&](const Rename& rename, bool other_device) {
    return Edited(first, [&](Transport& t) {
      auto& token = *BobsBox(t).mutable_recipient_sigchain_access_token();
      rename(*t.mutable_signer_id());
      rename(*token.mutable_sigmat()->mutable_signer_id());
      token.mutable_signature()->mutable_sig()->back() ^= 1;
      if (other_device) t.mutable_signer_kid()->set_device_id("a device Alice lacks");
    });
  };
  const auto in_cloud = [](int64_t cloud) {
    return [cloud](email_crypto::EntityID& id) { id.mutable_cloud_id()->set_id(cloud); };
  };
  const auto respelt = [](const std::string& bytes) {
    return [bytes](email_crypto::EntityID& id) { id.set_trailing_bytes(bytes); };
  };

  // Her chain is not cached for the first, and is for the second.
  for (const bool other_device : {false, true}) {
    SCOPED_TRACE(other_device);
    std::vector<Mail> batch;
    for (int i = 1; i <= 4; ++i) {
      batch.push_back(planted(in_cloud(100 + i), other_device));
      batch.push_back(planted(respelt(StrCat("Alice again ", i)), other_device));
    }
    batch.insert(batch.begin() + 4, {first, second});
    const DecrypterSessionBatch sessions = Require(bob.mail.OpenBatch(batch));
    ASSERT_EQ(sessions.size(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i == 4 || i == 5) continue;
      EXPECT_THAT(sessions[i], Not(Succeeds())) << i;
    }
    EXPECT_THAT(Require(ReadAndClose(bob.mail.service(), Require(sessions[4]), first)).pieces,
                ElementsAre("First"));
    EXPECT_THAT(Require(ReadAndClose(bob.mail.service(), Require(sessions[5]), second)).pieces,
                ElementsAre("Second"));
  }
}

TEST_F(MailDeliveryTest, TheMethodDecidesWhatAnOutsiderGets) {
  using enum KeyResolutionMethod;
  const auto compose = [&](KeyResolutionMethod method, uint64_t expiration = 0) {
    return alice.mail.Compose({.to = {kBob, kOutsider}, .options = {method, false, expiration}});
  };
  const auto parse = [](const Mail& mail) { return ParseProtoOrThrow<Transport>(mail.manifest); };
  const auto status_for_bob = [&](const Mail& mail) {
    return Require(bob.mail.Read(Deliver(mail, kBob))).verification.e2ee_status;
  };

  EXPECT_THAT(compose(ExternalDisallowed),
              FailsWith(ErrorCode::kExternalEmailDisallowed, kOutsider));

  const Mail ignoring = Require(compose(ExternalIgnore));
  EXPECT_THAT(ignoring.manifest, Not(HasSubstr(kOutsider)));
  EXPECT_EQ(status_for_bob(ignoring), EmailE2EEStatus::IS_E2EE_PQC);

  const Mail in_the_clear = Require(compose(ExternalPlaintext));
  EXPECT_FALSE(parse(in_the_clear).secrets().external_plaintext_seed().empty());
  EXPECT_EQ(status_for_bob(in_the_clear), EmailE2EEStatus::NOT_E2EE);

  const Mail with_password = Require(compose(ExternalPasswordEncrypted, 7200));
  EXPECT_EQ(parse(with_password).secrets().entries_for_password_encryption_size(), 1);
  EXPECT_EQ(
      Require(bob.mail.service().ParseManifest(with_password.manifest)).password_expiration_seconds,
      7200u);

  Mail draft = Require(compose(Draft));
  EXPECT_THAT(alice.mail.Read(draft, MailboxType::OUTGOING), Succeeds());
  draft.mailbox = kBob;
  EXPECT_THAT(bob.mail.Read(draft), Not(Succeeds()));
}

TEST_F(MailDeliveryTest, ALyingServerCannotDowngradeOrDivertAMail) {
  MailDevice carol = NewUser("carol");
  const Letter letter{
      .to = {kBob, kCarol},
      .options = {.method = KeyResolutionMethod::ExternalPlaintext, .force_latest = true}};

  server.FailUser(bob.uid, OrvanedErrorCode::kSigchainUnavailable);
  EXPECT_THAT(alice.mail.Compose(letter), Not(Succeeds()));
  server.CorruptUser(bob.uid);
  EXPECT_THAT(alice.mail.Compose(letter), Not(Succeeds()));
  server.ServeUserHonestly(bob.uid);

  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    (*r.mutable_results())[kBob].mutable_response()->mutable_uid()->set_uid("carol");
  });
  alice.mail.service().NotifyDelegateUpdate(kBob);
  EXPECT_THAT(alice.mail.Compose(letter), Not(Succeeds()));

  server.Behave();
  alice.mail.service().NotifyDelegateUpdate(kBob);
  EXPECT_THAT(alice.mail.Compose(letter), Succeeds());
}

// An answer that the chains show to be false is not remembered: once the key server is honest
// again, mail to the address goes out at once.
TEST_F(MailDeliveryTest, AnAnswerThatAChainRefutesIsNotRemembered) {
  MailDevice carol = NewUser("carol");
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (results.contains(kBob)) results[kBob].mutable_response()->mutable_uid()->set_uid("carol");
  });
  alice.mail.service().NotifyDelegateUpdate(kBob);
  EXPECT_THAT(alice.mail.Compose({.to = {kBob}}), Not(Succeeds()));

  server.Behave();
  EXPECT_THAT(alice.mail.Compose({.to = {kBob}}), Succeeds());
}

// The same for a shared mailbox whose delegate the server names by an address that the delegate's
// chain does not prove: mail to the mailbox leaves him out only while the server says so.
TEST_F(MailDeliveryTest, AnAnswerWhoseDelegateAChainRefutesIsNotRemembered) {
  server.AddVirtualMailbox(kDesk, {bob.uid});
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (!results.contains(kDesk)) return;
    for (auto& delegate : *results[kDesk].mutable_response()->mutable_delegates()) {
      delegate.set_name(kCarol);
    }
  });
  const Mail lied = Require(alice.mail.Compose({.to = {kDesk}, .pieces = {"Help"}}));
  EXPECT_THAT(bob.mail.Read(Deliver(lied, kDesk, {kBob})), Not(Succeeds()));

  server.Behave();
  const Mail honest = Require(alice.mail.Compose({.to = {kDesk}, .pieces = {"Help"}}));
  EXPECT_THAT(Require(bob.mail.Read(Deliver(honest, kDesk, {kBob}))).pieces, ElementsAre("Help"));
}

TEST_F(MailDeliveryTest, AnAnswerThatLeavesOutOrRenamesARecipientIsRefused) {
  using Lie = std::function<void(v1::GetEntityInfoViaEmailBatchResponse&)>;
  const std::pair<Lie, std::string> lies[] = {
      {[](auto& response) { response.mutable_results()->erase(kBob); },
       "unordered_map::at: key not found"},
      {[](auto& response) {
         auto& results = *response.mutable_results();
         if (results.count(kBob) != 0) {
           results.at(kBob).mutable_response()->set_email("robert@example.com");
         }
       },
       StrCat("key server answered for another address than ", kBob)},
  };
  for (const auto& [lie, refusal] : lies) {
    server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", lie);
    alice.mail.service().NotifyDelegateUpdate(kBob);
    EXPECT_THAT(alice.mail.Compose({.to = {kBob}}), FailsWith(ErrorCode::kGeneric, refusal));
  }
}

TEST_F(MailDeliveryTest, TheDelegatesOfASharedMailboxReadAndWriteForIt) {
  MailDevice carol = NewUser("carol");
  server.AddVirtualMailbox(kDesk, {bob.uid});

  const Mail question = Require(alice.mail.Compose({.to = {kDesk}, .pieces = {"Help"}}));
  EXPECT_THAT(Require(bob.mail.Read(Deliver(question, kDesk, {kBob}))).pieces, ElementsAre("Help"));

  const Mail reply = Require(bob.mail.Compose({.from = kDesk, .to = {kAlice}}));
  const EmailVerification verification =
      Require(alice.mail.Read(Deliver(reply, kAlice))).verification;
  EXPECT_EQ(verification.status, EmailVerificationStatus::WARN);
  EXPECT_EQ(verification.msg, StrCat("This email was sent on behalf of ", kDesk, " by ", kBob));

  EXPECT_THAT(carol.mail.Compose({.from = kDesk, .to = {kAlice}}),
              FailsWith(ErrorCode::kInvalidManifest, "not a current delegate"));
}

// A key server that names a shared mailbox's delegate without a user id, or by no address, spoils
// the lookup of that address alone: the mail from it cannot show its sender, the others can.
TEST_F(MailDeliveryTest, AMalformedAnswerAboutOneSenderFailsThatSenderAlone) {
  server.AddVirtualMailbox(kDesk, {bob.uid});
  const Mail from_bob = Send(bob, kAlice);
  const Mail from_desk =
      Deliver(Require(bob.mail.Compose({.from = kDesk, .to = {kAlice}})), kAlice);
  using Lie = std::function<void(v1::DelegateInfo&)>;
  const std::pair<std::string, Lie> lies[] = {
      {"no user id", [](v1::DelegateInfo& delegate) { delegate.clear_user_id(); }},
      {"no address", [](v1::DelegateInfo& delegate) { delegate.clear_name(); }},
  };
  for (const auto& [lie, tell] : lies) {
    SCOPED_TRACE(lie);
    server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(
        "entityInfoViaEmailBatch", [&, tell = tell](auto& response) {
          auto& results = *response.mutable_results();
          if (!results.contains(kDesk)) return;
          for (auto& delegate : *results[kDesk].mutable_response()->mutable_delegates()) {
            tell(delegate);
          }
        });
    alice.mail.service().NotifyDelegateUpdate(kDesk);
    const DecrypterSessionBatch sessions = Require(alice.mail.OpenBatch({from_bob, from_desk}));
    ASSERT_EQ(sessions.size(), 2u);
    const EmailVerification bobs =
        Require(ReadAndClose(alice.mail.service(), Require(sessions[0]), from_bob)).verification;
    EXPECT_EQ(bobs.status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(bobs.msg, "");
    const EmailVerification desks =
        Require(ReadAndClose(alice.mail.service(), Require(sessions[1]), from_desk)).verification;
    EXPECT_THAT(desks.msg, HasSubstr("The identity of the sender cannot be verified."));
    server.Behave();
  }
}

// The key server names Bob for an address that his chain does not prove: Carol's, or that of a
// shared mailbox whose delegate he is. Only the mail from that address loses its sender; Bob's,
// looked up in the same batch, still shows his.
TEST_F(MailDeliveryTest, AnAddressGivenToAnotherUserFailsThatSenderAlone) {
  MailDevice carol = NewUser("carol");
  server.AddVirtualMailbox(kDesk, {bob.uid});
  const Mail from_bob = Send(bob, kAlice);
  const Mail from_carol = Send(carol, kAlice);
  const Mail from_desk =
      Deliver(Require(bob.mail.Compose({.from = kDesk, .to = {kAlice}})), kAlice);
  using Lie = std::function<void(v1::EntityInfoBatchResult&, v1::EntityInfoBatchResult&)>;
  const std::tuple<std::string, Mail, Lie> lies[] = {
      {"Carol's address is Bob's", from_carol,
       [&](auto& carols, auto&) { *carols.mutable_response()->mutable_uid() = ToProto(bob.uid); }},
      {"the mailbox's delegate is Bob at Carol's address", from_desk,
       [&](auto&, auto& desks) {
         for (auto& delegate : *desks.mutable_response()->mutable_delegates()) {
           delegate.set_name(kCarol);
         }
       }},
  };
  for (const auto& [lie, victim, tell] : lies) {
    SCOPED_TRACE(lie);
    server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(
        "entityInfoViaEmailBatch", [&, tell = tell](auto& response) {
          auto& results = *response.mutable_results();
          v1::EntityInfoBatchResult unused;
          tell(results.contains(kCarol) ? results[kCarol] : unused,
               results.contains(kDesk) ? results[kDesk] : unused);
        });
    alice.mail.service().NotifyDelegateUpdate(kCarol);
    alice.mail.service().NotifyDelegateUpdate(kDesk);

    const DecrypterSessionBatch sessions = Require(alice.mail.OpenBatch({from_bob, victim}));
    ASSERT_EQ(sessions.size(), 2u);
    const EmailVerification bobs =
        Require(ReadAndClose(alice.mail.service(), Require(sessions[0]), from_bob)).verification;
    EXPECT_EQ(bobs.status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(bobs.msg, "");
    const EmailVerification victims =
        Require(ReadAndClose(alice.mail.service(), Require(sessions[1]), victim)).verification;
    EXPECT_EQ(victims.status, EmailVerificationStatus::WARN);
    server.Behave();
  }
}

// The From header is the mail server's. Whom the signer acted for is shown only where the signer
// signed that sender, or the lookup of the address names the signer as a delegate.
TEST_F(MailDeliveryTest, AFromThatNeitherTheSignerNorADelegationSupportsIsUnverified) {
  const MailDevice carol = NewUser("carol");
  server.AddVirtualMailbox(kDesk, {bob.uid});
  const Mail from_bob = Send(bob, kAlice);
  const Mail for_desk = Deliver(Require(bob.mail.Compose({.from = kDesk, .to = {kAlice}})), kAlice);
  const auto with_from = [](Mail mail, const std::string& from) {
    mail.from = from;
    return mail;
  };
  const auto note_on = [&](const Mail& mail) {
    alice.mail.service().NotifyDelegateUpdate(mail.from);
    return Require(alice.mail.Read(mail)).verification.msg;
  };
  const std::string different = "This email was sent with a different sender email.";

  EXPECT_EQ(note_on(with_from(from_bob, kCarol)),
            StrCat("The identity of the sender cannot be verified. ", different));
  EXPECT_EQ(note_on(with_from(from_bob, kDesk)),
            StrCat("This email was sent on behalf of ", kDesk, " by ", kBob, " ", different));
  server.AddVirtualMailbox(kDesk, {});
  EXPECT_EQ(note_on(for_desk),
            StrCat("This email was sent on behalf of ", kDesk, " by ", kBob,
                   " This email was sent by a delegate who is no longer authorized."));
  EXPECT_EQ(note_on(with_from(for_desk, kCarol)),
            StrCat("The identity of the sender cannot be verified. ", different));
}

}  // namespace
}  // namespace orvane::test
