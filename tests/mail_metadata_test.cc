// Labels, subjects and settings.

#include <atomic>
#include <functional>
#include <memory>

#include "mail/crypto/asymmetric_signcrypt.h"
#include "mail/service/metadata_batch.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "tests/mail_fixture.h"
#include "user/email_key_finder.h"

namespace orvane::test {
namespace {

using namespace wmail;
using ::testing::Not;
using enum UserSettingType;
using Labels = ErrorOrResult<std::vector<MailApp::Metadata>>;

class MailMetadataTest : public MailFixture {
 protected:
  // An item for Alice as the mail server writes it, with the labels of `type`.
  std::string WrittenByServer(UserSettingType type, const std::string& text) {
    const std::vector<EmailEntity> readers = alice.OnWorkerWithContext([](const ContextPtr& ctx,
                                                                          GlobalContext& gctx) {
      return gctx.GetEmailKeyFinder()->GetEntityFromEmail(ctx, NormalizedWmailAddress(kAlice), {});
    });
    return asymmetric_encrypt_metadata(readers.at(0), nullptr, readers, text,
                                       user_setting_config_for_type(type).server.value());
  }

  Labels DecryptLabels(const std::string& owner, const std::vector<std::string>& ciphertexts) {
    return mail.Ask<Labels>(&IWmail::DecryptLabelBatch, owner, ciphertexts);
  }

  MailClient& mail = alice.mail;
};

TEST_F(MailMetadataTest, ASettingOpensAsItsOwnTypeOnly) {
  const UserSettingType types[] = {SIGNATURE, EMAIL_TEMPLATE, LABEL, SUBJECT, CLIP, NOTE};
  for (const UserSettingType written : types) {
    const std::string ciphertext = Require(mail.EncryptSetting(written, "Confidential"));
    EXPECT_EQ(mail.app.setting_types.Next(), written);
    for (const UserSettingType read : types) {
      const MailApp::Metadata setting = mail.DecryptSetting(read, ciphertext);
      EXPECT_EQ(mail.app.setting_types.Next(), read);
      EXPECT_EQ(setting.IsError() ? "" : setting.GetResult().plaintext,
                read == written ? "Confidential" : "")
          << to_string(written) << " as " << to_string(read);
    }
  }
  EXPECT_FALSE(mail.app.HasLogged("Confidential"));
}

TEST_F(MailMetadataTest, LabelsAndSubjectsAreTheSettingsOfThoseTypes) {
  const std::string label = Require(mail.EncryptLabel(kAlice, "Receipts"));
  const std::string subject =
      Require(mail.Ask<MailApp::Text>(&IWmail::EncryptSubject, kAlice, "Lunch"));

  EXPECT_EQ(Require(mail.DecryptLabel(kAlice, label)).plaintext, "Receipts");
  EXPECT_EQ(Require(mail.DecryptSetting(LABEL, label)).plaintext, "Receipts");
  EXPECT_EQ(Require(mail.Ask<MailApp::Text>(&IWmail::DecryptSubject, kAlice, subject)), "Lunch");
  EXPECT_EQ(Require(mail.DecryptSetting(SUBJECT, subject)).plaintext, "Lunch");
  EXPECT_FALSE(mail.app.HasLogged("Receipts") || mail.app.HasLogged("Lunch"));
}

TEST_F(MailMetadataTest, EachSideWritesOnlyItsOwnTypes) {
  for (const UserSettingType type : {SIGNATURE, EMAIL_TEMPLATE, LABEL, IMPORT_ERROR}) {
    EXPECT_EQ(Require(mail.DecryptSetting(type, WrittenByServer(type, "Hi"))).plaintext, "Hi");
  }
  for (const UserSettingType type : {SUBJECT, CLIP, NOTE}) {
    EXPECT_THAT(mail.DecryptSetting(type, WrittenByServer(LABEL, "Hi")),
                FailsWith(ErrorCode::kGeneric, "shouldn't have been server-encrypted"));
  }

  const std::string note = Require(mail.EncryptSetting(NOTE, "Hi"));
  EXPECT_THAT(mail.DecryptSetting(IMPORT_ERROR, note),
              FailsWith(ErrorCode::kGeneric, "shouldn't have been client-encrypted"));
  EXPECT_THAT(mail.EncryptSetting(IMPORT_ERROR, "Hi"),
              FailsWith(ErrorCode::kGeneric, "unsupported type IMPORT_ERROR"));
  EXPECT_THAT(mail.EncryptSetting(VACATION_RESPONSE, "Hi"),
              FailsWith(ErrorCode::kGeneric, "not supported"));
  EXPECT_THAT(mail.DecryptSetting(VACATION_RESPONSE, note),
              FailsWith(ErrorCode::kGeneric, "not supported"));
}

TEST_F(MailMetadataTest, ABatchAnswersEachLabelInItsPlace) {
  MailDevice bob = NewUser("bob");
  const std::string own = Require(mail.EncryptLabel(kAlice, "Own"));
  auto misattributed = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(own);
  misattributed.mutable_payload_ciphertext(0)
      ->mutable_sigmat_transport()
      ->mutable_signer_entity_id()
      ->set_id("mallory");

  const std::vector<MailApp::Metadata> labels = Require(DecryptLabels(
      kAlice, {own, Require(bob.mail.EncryptLabel(kBob, "Bob's")), "",
               protoSerializeToString(misattributed), WrittenByServer(LABEL, "Spam")}));
  ASSERT_EQ(labels.size(), 5u);
  EXPECT_EQ(Require(labels[0]).plaintext, "Own");
  EXPECT_THAT(labels[1], FailsWith(ErrorCode::kNoRecipientBox, "no ciphertext found for "));
  EXPECT_THAT(labels[2], FailsWith(ErrorCode::kGeneric, "error parsing signer"));
  EXPECT_THAT(labels[3], FailsWith(ErrorCode::kGeneric, "unable load signer"));
  EXPECT_EQ(Require(labels[4]).plaintext, "Spam");
  EXPECT_TRUE(mail.app.HasLogged("[ErrorOrResult<success>, ErrorOrResult<error>: <error code:5"));

  const std::vector<MailApp::Metadata> unparsable = Require(DecryptLabels(kAlice, {own, "junk"}));
  ASSERT_EQ(unparsable.size(), 2u);
  EXPECT_EQ(Require(unparsable[0]).plaintext, "Own");
  EXPECT_THAT(unparsable[1], FailsWith(ErrorCode::kProtobufParse));
  EXPECT_THAT(DecryptLabels(kOutsider, {}),
              FailsWith(ErrorCode::kGeneric, "error resolving owner email: "));
}

// The mail server stores the labels, so it can spoil any one of them. A stored label whose bytes
// are no message at all fails alone: the others of the batch still open, each in its place.
TEST_F(MailMetadataTest, ALabelThatDoesNotParseFailsAlone) {
  const std::string own = Require(mail.EncryptLabel(kAlice, "Own"));
  const std::string cut_short = own.substr(0, own.size() / 2);
  const Labels labels =
      DecryptLabels(kAlice, {own, "junk", cut_short, WrittenByServer(LABEL, "Spam")});
  ASSERT_THAT(labels, Succeeds());
  ASSERT_EQ(labels.GetResult().size(), 4u);
  EXPECT_EQ(Require(labels.GetResult()[0]).plaintext, "Own");
  EXPECT_THAT(labels.GetResult()[1], Not(Succeeds()));
  EXPECT_THAT(labels.GetResult()[2], Not(Succeeds()));
  EXPECT_EQ(Require(labels.GetResult()[3]).plaintext, "Spam");
}

TEST_F(MailMetadataTest, ALabelThatNamesADeviceItsOwnerLacksFailsAlone) {
  const std::string own = Require(mail.EncryptLabel(kAlice, "Own"));
  auto forged = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(own);
  forged.mutable_payload_ciphertext(0)
      ->mutable_sigmat_transport()
      ->mutable_signer_kid()
      ->set_device_id("no such device");

  const std::vector<MailApp::Metadata> labels = Require(
      DecryptLabels(kAlice, {own, protoSerializeToString(forged), WrittenByServer(LABEL, "Spam")}));
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(Require(labels[0]).plaintext, "Own");
  EXPECT_THAT(labels[1], FailsWith(ErrorCode::kGeneric, "signing key not found"));
  EXPECT_EQ(Require(labels[2]).plaintext, "Spam");
}

// Anyone can write an item that names Bob as its signer, with a device that Bob lacks: that item
// fails, and Bob's genuine items beside it still open.
TEST_F(MailMetadataTest, AnItemThatNamesADeviceItsSignerLacksFailsAlone) {
  MailDevice bob = NewUser("bob");
  const std::string bobs = Require(bob.mail.EncryptLabel(kAlice, "Bob's"));
  auto forged = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(bobs);
  forged.mutable_payload_ciphertext(0)
      ->mutable_sigmat_transport()
      ->mutable_signer_kid()
      ->set_device_id("no such device");

  const std::vector<MailApp::Metadata> labels =
      Require(DecryptLabels(kAlice, {bobs, protoSerializeToString(forged), bobs}));
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(Require(labels[0]).plaintext, "Bob's");
  EXPECT_THAT(labels[1], FailsWith(ErrorCode::kGeneric, "signing key not found"));
  EXPECT_EQ(Require(labels[2]).plaintext, "Bob's");
}

// The key server can give a user a further address that their chain does not prove, and the mail
// server can name an item's writer by it, with a device that the writer lacks. That item fails
// alone: the mailbox's owner and the writer are still found for the items beside it.
TEST_F(MailMetadataTest, AnItemThatNamesItsWriterByAnUnprovenAddressFailsAlone) {
  MailDevice bob = NewUser("bob");
  const std::map<std::string, UserID> aliases = {{"al@example.com", alice.uid},
                                                 {"rob@example.com", bob.uid}};
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [&](auto& r) {
    for (auto& [address, result] : *r.mutable_results()) {
      if (!aliases.contains(address)) continue;
      result.mutable_response()->mutable_uid()->set_uid(aliases.at(address).str());
      result.mutable_response()->mutable_account_id()->set_id("acme");
      result.mutable_response()->set_entity_type(static_cast<uint32_t>(EntityType::E2E_USER));
    }
  });

  for (const auto& [alias, writer] :
       {std::pair{"al@example.com", &mail}, {"rob@example.com", &bob.mail}}) {
    const std::string genuine = Require(writer->EncryptLabel(kAlice, "Genuine"));
    auto forged = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(genuine);
    auto& header = *forged.mutable_payload_ciphertext(0)->mutable_sigmat_transport();
    header.mutable_signer_email()->set_email(alias);
    header.mutable_signer_kid()->set_device_id("no such device");

    const Labels labels = DecryptLabels(kAlice, {genuine, protoSerializeToString(forged), genuine});
    ASSERT_THAT(labels, Succeeds()) << alias;
    ASSERT_EQ(labels.GetResult().size(), 3u);
    EXPECT_EQ(Require(labels.GetResult()[0]).plaintext, "Genuine") << alias;
    EXPECT_THAT(labels.GetResult()[1], Not(Succeeds())) << alias;
    EXPECT_EQ(Require(labels.GetResult()[2]).plaintext, "Genuine") << alias;
  }
}

// The key server leaves one writer's address out of its answer. The batch still answers each item:
// that writer is found by id, as one who has given the address up would be.
TEST_F(MailMetadataTest, AWriterWhomTheServerDoesNotAnswerForIsFoundById) {
  MailDevice bob = NewUser("bob");
  MailDevice carol = NewUser("carol");
  const std::string bobs = Require(bob.mail.EncryptLabel(kAlice, "From Bob"));
  const std::string carols = Require(carol.mail.EncryptLabel(kAlice, "From Carol"));
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(
      "entityInfoViaEmailBatch", [](auto& r) { r.mutable_results()->erase(kCarol); });
  alice.mail.service().NotifyDelegateUpdate(kCarol);

  const Labels labels = DecryptLabels(kAlice, {bobs, carols});
  ASSERT_THAT(labels, Succeeds());
  ASSERT_EQ(labels.GetResult().size(), 2u);
  EXPECT_EQ(Require(labels.GetResult()[0]).plaintext, "From Bob");
  EXPECT_EQ(Require(labels.GetResult()[1]).plaintext, "From Carol");
}

// A signer whose lookup failed is looked up again. Where that second lookup fails as a whole, the
// first answers stand; but a batch whose caller gives up meanwhile ends there, as a whole, and does
// not go on to answer each item with the cancellation.
TEST_F(MailMetadataTest, ASecondSignerLookupThatFailsKeepsTheFirstAnswersUnlessCanceled) {
  MailDevice bob = NewUser("bob");
  constexpr char kRob[] = "rob@example.com";
  // A refusal of one address is not remembered, so the lookup again asks the key server.
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [&](auto& r) {
    for (auto& [address, result] : *r.mutable_results()) {
      if (address != kRob) continue;
      result.clear_response();
      result.mutable_error()->set_code(static_cast<uint32_t>(OrvanedErrorCode::kNotFound));
      result.mutable_error()->set_message("not now");
    }
  });
  auto by_rob = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(
      Require(bob.mail.EncryptLabel(kAlice, "Bob's")));
  by_rob.mutable_payload_ciphertext(0)
      ->mutable_sigmat_transport()
      ->mutable_signer_email()
      ->set_email(kRob);
  const std::vector<std::string> items = {Require(mail.EncryptLabel(kAlice, "Own")),
                                          protoSerializeToString(by_rob)};
  std::atomic<int> lookups = 0;
  std::function<void()> on_second_lookup;
  server.BeforeCall("entityInfoViaEmailBatch", [&](const ApiCall&) {
    if (++lookups == 2) on_second_lookup();
  });

  on_second_lookup = [] { throw ApiError::BadRequest("refused"); };
  const std::vector<MailApp::Metadata> labels = Require(DecryptLabels(kAlice, items));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(Require(labels[0]).plaintext, "Own");
  // Found by id, and refused: the address that it names is under the signature.
  EXPECT_THAT(labels[1], FailsWith(ErrorCode::kGeneric, "associated_data"));
  EXPECT_TRUE(mail.app.HasLogged("the first answers stand"));
  EXPECT_EQ(lookups, 2);

  const ContextPtr ctx = alice.internals().mainThreadCtx()->CloneToWorker();
  ctx->SetCanceler(std::make_shared<Canceler>());
  lookups = 0;
  on_second_lookup = [&] { ctx->Cancel(); };
  const auto look_up = [&] {
    MetadataBatch batch(ctx, *alice.internals().GCtx(), alice.internals(),
                        NormalizedWmailAddress(kAlice), items);
    return batch.LookUpKeys("test");
  };
  EXPECT_THROW(OnWorker(look_up), ContextCanceledException);
  EXPECT_EQ(lookups, 2);
}

// Anyone can write an item for Alice, and name in its envelope a generation of her keys that she
// never had: that item fails, and it alone.
TEST_F(MailMetadataTest, AnItemThatNamesAnUnknownGenerationFailsAlone) {
  const std::string own = Require(mail.EncryptLabel(kAlice, "Own"));
  auto forged = ParseProtoOrThrow<email_crypto::AsymmetricSigncryptCiphertextTransport>(
      WrittenByServer(LABEL, "Spam"));
  forged.mutable_sigmat_transport(0)->mutable_encryption_kid()->set_key_generation(4'000'000'000);

  const std::vector<MailApp::Metadata> labels =
      Require(DecryptLabels(kAlice, {own, protoSerializeToString(forged), own}));
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(Require(labels[0]).plaintext, "Own");
  EXPECT_THAT(labels[1], FailsWith(ErrorCode::kGeneric, "NeedKeyGeneration requirement"));
  EXPECT_EQ(Require(labels[2]).plaintext, "Own");
  EXPECT_THAT(mail.DecryptLabel(kAlice, protoSerializeToString(forged)),
              FailsWith(ErrorCode::kGeneric, "NeedKeyGeneration requirement"));
}

TEST_F(MailMetadataTest, ASharedLabelOutlivesItsWritersAddress) {
  MailDevice bob = NewUser("bob");
  server.AddVirtualMailbox(kDesk, {alice.uid, bob.uid});
  const std::string label = Require(bob.mail.EncryptLabel(kDesk, "Open tickets"));

  server.SetEmail(bob.uid, "robert@example.com");
  EXPECT_EQ(Require(mail.DecryptLabel(kDesk, label)).plaintext, "Open tickets");

  // The address that the label names now leads to someone else, who lacks Bob's device.
  const MailDevice carol = NewUser("carol");
  server.SetEmail(carol.uid, kBob);
  mail.service().NotifyDelegateUpdate(kBob);
  EXPECT_EQ(Require(mail.DecryptLabel(kDesk, label)).plaintext, "Open tickets");
  EXPECT_EQ(Require(DecryptLabels(kDesk, {label, label})).at(1).GetResultOrRethrow().plaintext,
            "Open tickets");
}

// Alice reads both mailboxes under her own key. The server files the items, and must not be able
// to move one from either to the other.
TEST_F(MailMetadataTest, AnItemOpensOnlyInTheMailboxItWasWrittenFor) {
  MailDevice bob = NewUser("bob");
  server.AddVirtualMailbox(kDesk, {alice.uid, bob.uid});
  const std::string shared = Require(bob.mail.EncryptLabel(kDesk, "Open tickets"));
  const std::string own =
      Require(mail.Ask<MailApp::Text>(&IWmail::EncryptSubject, kAlice, "Lunch"));

  const auto elsewhere = FailsWith(ErrorCode::kGeneric, "written for another mailbox");
  EXPECT_THAT(mail.DecryptLabel(kAlice, shared), elsewhere);
  EXPECT_THAT(mail.Ask<MailApp::Text>(&IWmail::DecryptSubject, kDesk, own), elsewhere);
  const std::vector<MailApp::Metadata> labels =
      Require(DecryptLabels(kAlice, {shared, Require(mail.EncryptLabel(kAlice, "Own"))}));
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_THAT(labels[0], elsewhere);
  EXPECT_EQ(Require(labels[1]).plaintext, "Own");

  EXPECT_EQ(Require(mail.DecryptLabel(kDesk, shared)).plaintext, "Open tickets");
  EXPECT_EQ(Require(mail.Ask<MailApp::Text>(&IWmail::DecryptSubject, kAlice, own)), "Lunch");
}

TEST_F(MailMetadataTest, NothingIsEncryptedThatNobodyCouldDecrypt) {
  server.AddVirtualMailbox(kDesk, {});
  server.AddPlaintextGroup("all@example.com");
  server.AddUser({.uid = UserID("bob"), .email = kBob, .account_id = "acme"});
  for (const char* owner : {kDesk, "all@example.com", kBob}) {
    EXPECT_THAT(mail.EncryptLabel(owner, "Lost"),
                FailsWith(ErrorCode::kGeneric, "no end-to-end identity"))
        << owner;
  }
}

}  // namespace
}  // namespace orvane::test
