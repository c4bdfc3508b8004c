/*
 * Makes manifests with CreateSignedManifest against a test key server and reads them back, to pin
 * down who gets a key box, which seeds travel with the mail and when a fingerprint change stops or
 * accompanies it. The fixture turns short names into addresses, makes the manifest and parses it,
 * and its readers look at the boxes or open the mail as one recipient. The calls of a test share
 * the server, the entity cache and the contact storage, so the order of its steps is part of what
 * it checks.
 */
#include "mail/finder/signed_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/proto_util.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/crypto/piece_decrypter.h"
#include "mail/finder/fingerprint_changes.h"
#include "testing/device/correspondents.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using namespace test;
using enum KeyResolutionMethod;
using testing::ElementsAre;
using testing::Field;
using testing::IsEmpty;
using Names = std::vector<std::string>;
using Transport = email_crypto::ManifestCiphertextTransport;

class SignedManifestTest : public testing::Test, public Correspondents {
 protected:
  // Forces the latest keys, so that a change made on the server between two calls is seen despite
  // a cached answer.
  SignedManifest Create(KeyResolutionMethod method, Names to, Names bcc = {},
                        const std::string& from = "alice") {
    for (Names* names : {&to, &bcc}) {
      for (std::string& name : *names) name += "+tag@Example.com";
    }
    // The signer stays alice whatever `from` is, so a test can make the From address fail on its
    // own.
    return CreateSignedManifest(laptop.Ctx(), &finder, At(from).str(), At("alice").str(), to, bcc,
                                {{Bytes(32), {}}}, "", {.method = method, .force_latest = true},
                                contacts());
  }

  // Drops the fingerprint changes; tests that look at them call Create.
  Transport Send(KeyResolutionMethod method, const Names& to, const Names& bcc = {}) {
    return ParseProtoOrThrow<Transport>(Create(method, to, bcc).manifest);
  }

  // Alice is both sender and signer here, so this fits only mails made with the default `from`.
  EmailE2EEStatus StatusFor(const EmailEntityWithSecrets& reader, const Transport& transport) {
    const std::vector<EmailEntity> sender = Find("alice");
    return CreatePieceDecrypter(transport.SerializeAsString(), At("alice"), sender, sender.at(0),
                                std::nullopt, reader, "", {}, /*divulged=*/false)
        ->VerificationStatus()
        .e2ee_status;
  }

  static Names WhoCanRead(const Transport& transport) {
    Names names;
    for (const RecipientBox& box : transport.recipient_boxes().boxes()) {
      const std::string& address = box.recipient_email_address().email();
      // A box may lack a key: a draft to bob and out has three boxes, of which only alice's
      // counts. Names keep the order of the boxes.
      if (box.has_key_box()) names.push_back(address.substr(0, address.find('@')));
    }
    return names;
  }

  Status Verify(const std::string& name, const std::string& fingerprint) {
    return laptop.actor().VerifyFingerprint(laptop.Ctx(), At(name).str(), fingerprint);
  }

  // Compares Bob's looked-up entity with the contact record, without making a mail.
  FingerprintVerificationStatus BobsStatus() {
    return fingerprint_change_for_entity(laptop.Ctx(), contacts(), Find("bob").at(0)).status;
  }

  contacts::IContactStorage* contacts() { return laptop.gctx()->GetContactStorage(); }
};

TEST_F(SignedManifestTest, OutsidersAreRefusedOrLeftOut) {
  // A blind outsider is refused just as a visible one would be.
  EXPECT_THAT([&] { Send(ExternalDisallowed, {"bob"}, {"out"}); },
              ThrowsError(ErrorCode::kExternalEmailDisallowed, "entity for out@example.com"));
  EXPECT_THAT(WhoCanRead(Send(ExternalIgnore, {"out", "bob"})), ElementsAre("alice", "bob"));
  // A recipient can be left out but the sender cannot: the empty answer for the From address makes
  // CreateSignedManifest throw.
  EXPECT_THAT([&] { Create(ExternalIgnore, {"bob"}, {}, "out"); },
              ThrowsError(ErrorCode::kEntityDoesNotExist));
  // The value matches no case of the finder's switch. It takes an outsider to get there, since an
  // address with keys never meets the method.
  EXPECT_THAT([&] { Send(KeyResolutionMethod{5}, {"out"}); },
              ThrowsError(ErrorCode::kGeneric, "Unrecognized key resolution method"));
}

TEST_F(SignedManifestTest, ADraftIsForTheSenderAlone) {
  // Neither recipient is looked up, so an outsider does no harm here, and both keep a box without
  // a key.
  const Transport draft = Send(Draft, {"bob", "out"});
  EXPECT_THAT(WhoCanRead(draft), ElementsAre("alice"));
  EXPECT_EQ(draft.recipient_boxes().boxes_size(), 3);
  EXPECT_FALSE(draft.has_secrets());
  // The sender is looked up even for a draft, and has to have keys.
  EXPECT_THAT([&] { Create(Draft, {}, {}, "out"); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kEmailEntity, "during draft encryption"));
}

TEST_F(SignedManifestTest, PlaintextRecipientsShareOneSeed) {
  Enroll("newcomer");
  server.AddPlaintextGroup(At("all").str());
  // Three ways to have no keys: no account, an account without the Provision step that Eve gets
  // further down, and a plaintext group. The one seed has to open the mail for each of them.
  const Transport sent = Send(ExternalPlaintext, {"bob", "out", "newcomer", "all"});
  const SecretKeySeedBase seed(sent.secrets().external_plaintext_seed());
  for (const char* name : {"out", "newcomer", "all"}) {
    EXPECT_EQ(StatusFor(EmailEntityWithSecrets::ExternalPlaintextEntity(At(name), seed), sent),
              EmailE2EEStatus::NOT_E2EE);
  }
  // The seed is made at the first address that needs it, so a mail to bob alone carries none.
  EXPECT_FALSE(Send(ExternalPlaintext, {"bob"}).secrets().has_external_plaintext_seed());
}

TEST_F(SignedManifestTest, PasswordRecipientsHaveASeedEachAndBlindOnesDoNotShow) {
  const Transport sent = Send(ExternalPasswordEncrypted, {"bob"}, {"out", "other"});
  const auto& entries = sent.secrets().entries_for_password_encryption();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_NE(entries[0].seed(), entries[1].seed());
  for (const auto& entry : entries) {
    const auto reader = EmailEntityWithSecrets::PasswordEntity(
        NormalizedWmailAddress(entry.email().email()), SecretKeySeedBase(entry.seed()));
    // Blind recipients do not count towards the flags in the manifest, so these readers see the
    // status that bob and alice alone give it.
    EXPECT_EQ(StatusFor(reader, sent), EmailE2EEStatus::IS_E2EE);
  }
}

TEST_F(SignedManifestTest, AFailedLookupNeverWeakensTheMail) {
  // In each case the lookup of Bob fails, which is not the same as an answer that he has no
  // identity. Only the latter may lead to plaintext, a password or leaving him out.
  const std::function<void()> faults[] = {
      [&] { LieAbout("bob", [](auto& result) { result.mutable_error()->set_code(1); }); },
      [&] { server.FailUser(bob, OrvanedErrorCode::kSigchainUnavailable); },
      [&] { server.CorruptUser(bob); },
      [&] { server.FailNext(kLookupPath, ApiError::BadRequest("no"), KeyServer::kForever); },
  };
  for (const auto& fault : faults) {
    fault();
    for (const auto method : {ExternalPlaintext, ExternalPasswordEncrypted, ExternalIgnore}) {
      // The streamed difference is the index of the fault, to tell which one failed to throw.
      EXPECT_THROW(Send(method, {"bob"}), InternalError) << &fault - faults;
    }
    // Undoes whichever fault was set, and drops what is cached for Bob, so that the next round
    // starts from a fresh lookup.
    server.Behave();
    server.ServeUserHonestly(bob);
    laptop.gctx()->GetEntityInfoCache()->EvictFromCache({At("bob")});
  }
  EXPECT_THAT(WhoCanRead(Send(ExternalDisallowed, {"bob"})), ElementsAre("alice", "bob"));
}

TEST_F(SignedManifestTest, AChangedFingerprintIsReportedUntilItIsVerified) {
  // Bob is a blind recipient, and is compared with the record like a visible one.
  const auto changes = [&] { return Create(ExternalDisallowed, {}, {"bob"}).fingerprint_changes; };
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_EQ(BobsStatus(), FingerprintVerificationStatus::UNVERIFIED);
  const std::string first = Find("bob").at(0).get_fingerprint();

  // The signer's own fingerprint is never compared; a delegate's is, as any recipient's.
  ASSERT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}), Succeeds());
  EXPECT_THAT(changes(), IsEmpty());
  RotateBobsKey();
  server.AddVirtualMailbox(At("desk").str(), {bob});
  // The change is reported under Bob's own address, though the mail names only the desk.
  EXPECT_THAT(Create(ExternalDisallowed, {"desk"}).fingerprint_changes,
              ElementsAre(Field(&FingerprintChange::email, At("bob").str())));

  const std::string second = Find("bob").at(0).get_fingerprint();
  EXPECT_THAT(Verify("bob", first), FailsWith(ErrorCode::kFingerprintMismatch));
  // Still reported after the mail to the desk, with `first` as the previous fingerprint: being
  // told of a change does not accept it.
  EXPECT_THAT(changes(),
              ElementsAre(testing::FieldsAre(At("bob").str(), first, second, testing::Gt(0))));
  EXPECT_THAT(Verify("bob", second), Succeeds());
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_EQ(BobsStatus(), FingerprintVerificationStatus::VERIFIED);

  // What was verified is the user, whatever is known of the address.
  contacts()->RemoveContactEmailRecord(laptop.Ctx(), At("bob").str());
  RotateBobsKey();
  EXPECT_EQ(BobsStatus(), FingerprintVerificationStatus::REVERIFY);
  EXPECT_THAT(Verify("bob", ""), Succeeds());
  EXPECT_EQ(BobsStatus(), FingerprintVerificationStatus::UNVERIFIED);
}

// Bob's address moves to Eve, who is named under it as the desk's delegate, while Bob's answer is
// still remembered. Nothing is on record to compare with, and still one of the two would lose the
// address's one box: that address is reported, in whichever order the lists name it.
TEST_F(SignedManifestTest, AnAddressThatLeadsToTwoUsersIsAChangeWithNothingOnRecord) {
  // Puts Bob's answer in the cache before the address moves. The calls below do not force the
  // latest keys, so "bob" still leads to Bob while the desk leads to Eve.
  Find("bob");
  const UserID eve = Enroll("eve");
  server.Provision(eve, ChainDevice("Desktop"));
  server.SetEmail(eve, At("bob").str());
  server.AddVirtualMailbox(At("desk").str(), {eve});
  const std::pair<Names, Names> lists[] = {
      {{"desk", "bob"}, {}}, {{"bob", "desk"}, {}}, {{"bob"}, {"desk"}}};
  for (auto [to, bcc] : lists) {
    for (Names* names : {&to, &bcc}) {
      for (std::string& name : *names) name = At(name).str();
    }
    // Bypasses Create, which would force fresh keys and pass the contact storage.
    const SignedManifest made = CreateSignedManifest(
        laptop.Ctx(), &finder, At("alice").str(), At("alice").str(), to, bcc, {{Bytes(32), {}}}, "",
        {.method = ExternalDisallowed}, /*contact_storage=*/nullptr);
    // The clash is found before anything is encrypted, so there is no manifest to hold back.
    EXPECT_TRUE(made.manifest.empty());
    EXPECT_THAT(made.fingerprint_changes,
                ElementsAre(Field(&FingerprintChange::email, At("bob").str())));
  }
}

TEST_F(SignedManifestTest, AContactWhoTurnsIntoAnOutsiderIsAChangeUntilForgotten) {
  const std::string known = Find("bob").at(0).get_fingerprint();
  server.SetEmail(bob, "");
  // Without the check against the contacts, this method would send to Bob in the clear.
  EXPECT_THAT(Create(ExternalPlaintext, {"bob"}).fingerprint_changes,
              ElementsAre(Field(&FingerprintChange::previous_fingerprint, known)));

  // The old fingerprint is no longer accepted, since the address has no identity that bears it.
  EXPECT_THAT(Verify("bob", known), FailsWith(ErrorCode::kFingerprintMismatch));
  EXPECT_THAT(Verify("bob", ""), Succeeds());
  EXPECT_THAT(Create(ExternalPlaintext, {"bob"}).fingerprint_changes, IsEmpty());
}

}  // namespace
}  // namespace orvane::wmail
