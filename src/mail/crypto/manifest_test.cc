// A manifest's way from the sender, through doctoring, to its readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>

#include "core/key_access_error.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "crypto/chunk_stream.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "keys/secret_key.h"
#include "keys/shared_key_box.h"
#include "mail/crypto/associated_data.h"
#include "mail/crypto/doctoring.h"
#include "mail/crypto/manifest_creation.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/crypto/piece_decrypter.h"
#include "mail/crypto/recipient_access_token.h"
#include "testing/keys/crypto_errors.h"
#include "testing/keys/mail_user.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using namespace test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using wexabox::sha256::hmac_sha256;
using wexabox::sha256::sha256;
using Transport = email_crypto::ManifestCiphertextTransport;
using Failure = testing::Matcher<std::function<void()>>;

constexpr char kBcc[] = "Bcc: carol@example.com";

RecipientBox& BoxOf(Transport& transport, const NormalizedWmailAddress& address) {
  auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
  const auto found = std::ranges::find(boxes, address, recipient_address_of);
  return boxes.at(static_cast<int>(found - boxes.begin()));
}

std::vector<std::string> AddressesIn(const Transport& transport) {
  std::vector<std::string> addresses;
  for (const RecipientBox& box : transport.recipient_boxes().boxes()) {
    addresses.push_back(box.recipient_email_address().email());
  }
  return addresses;
}

void Flip(std::string* bytes) { bytes->at(bytes->size() / 2) ^= 1; }

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Alice writes to Bob, with a blind copy to Carol, who has no post-quantum key.
class ManifestTest : public testing::Test {
 protected:
  ManifestTest() {
    for (const char* text : {"the body", "an attachment"}) {
      const chunk_aes::Key key = chunk_aes::generate_key();
      pieces.push_back(chunk_aes::encrypt(key, text));
      mail.entries.push_back({ToBytes(key), sha256(pieces.back())});
    }
  }

  Transport Send() {
    return ParseProtoOrThrow<Transport>(encrypt_maybe_sign_manifest(mail, &alice.entity));
  }

  Transport CopyFor(const EmailEntity& recipient, const Transport& sent) {
    return doctor_for_recipient(mail.sender_address, mail.sender_entities,
                                recipient.get_normalized_address(), {recipient}, sent, kBcc);
  }

  // What a reader brings to a mail, besides their keys.
  struct Reading {
    NormalizedWmailAddress sender;
    std::vector<EmailEntity> sender_entities;
    std::optional<EmailEntity> signer;
    std::string bcc_header = {};
    MailboxType mailbox = MailboxType::INCOMING;
    bool divulged = false;
  };

  Reading Received() const { return {mail.sender_address, mail.sender_entities, alice.entity}; }
  Reading Sent() const {
    return {mail.sender_address, mail.sender_entities, alice.entity, kBcc, MailboxType::SENT};
  }

  static std::unique_ptr<PieceDecrypter> Open(const Transport& transport,
                                              const EmailEntityWithSecrets& reader,
                                              const Reading& as) {
    return CreatePieceDecrypter(transport.SerializeAsString(), as.sender, as.sender_entities,
                                as.signer, SigchainFingerprintItem{"1234", 1, {}, {}}, reader,
                                as.bcc_header, {as.mailbox}, as.divulged);
  }

  // A classical user's note to self in any version, made of primitives and literal labels.
  // Its one piece is the body, and it has no flags. `box_signer` signs the key box, unless null.
  Transport HandMade(const MailUser& user, uint64_t version, const SigningKeyPair* box_signer) {
    const SigningKeyPair& device = user.device.get_keypair();
    const chunk_aes::Key manifest_key = chunk_aes::generate_key();
    const Curve25519KeyPair ephemeral = Curve25519KeyPair::KeyGen();
    email_crypto::Manifest manifest;
    manifest.add_entries()->set_key(ToString(mail.entries[0].key));
    *manifest.mutable_entries(0)->mutable_ciphertext_hash() = ToProto(sha256(pieces[0]));

    Transport t;
    email_crypto::RecipientSigMaterial m;
    RecipientBox& box = *t.mutable_recipient_boxes()->add_boxes();
    t.set_version(version);
    t.set_ciphertext(chunk_aes::encrypt(manifest_key, manifest.SerializeAsString()));
    t.set_bcc_commitment_key("bcc key");
    m.set_manifest_version(version);
    m.mutable_wtt_root();
    *m.mutable_manifest_ciphertext_hash() = ToProto(sha256(t.ciphertext()));
    *m.mutable_bcc_commitment() = *t.mutable_bcc_commitment() =
        ToProto(hmac_sha256("bcc key", kBcc));
    *m.mutable_signer_id() = *t.mutable_signer_id() = user.entity.get_entity_id();
    *m.mutable_recipient_id() = *box.mutable_recipient_id() = t.signer_id();
    *m.mutable_signer_kid() = *t.mutable_signer_kid() = user.device.to_public_key().get_kid();
    *m.mutable_recipient_encryption_kid() = *box.mutable_recipient_encryption_kid() =
        user.seed.get_kid();
    for (auto* address : {t.mutable_signer_email_address(), box.mutable_recipient_email_address(),
                          m.mutable_signer_email_address(), m.mutable_sender_email_address(),
                          m.mutable_recipient_email_address()}) {
      address->set_email(user.address.str());
    }
    t.mutable_public_signing_key()->set_key(device.PublicKey().to_string());
    *m.mutable_public_signing_key() = t.public_signing_key();
    t.mutable_ephemeral_sender_public_encryption_key()->set_key(ephemeral.PublicKey().to_string());
    *m.mutable_ephemeral_sender_public_encryption_key() =
        t.ephemeral_sender_public_encryption_key();
    const auto user_key = user.seed.X25519().PublicKey();
    box.mutable_recipient_public_encryption_key()->set_key(user_key.to_string());
    *m.mutable_recipient_public_encryption_key() = box.recipient_public_encryption_key();
    const Hash32 context = woofSha256(m);

    constexpr char kLabel[] = "Orvane-Email-ClientOnly-KDF-SignedManifest";
    email_crypto::RecipientBoxes::RecipientKeyBox content;
    content.set_manifest_key(ToString(manifest_key));
    if (box_signer) {
      content.mutable_detached_signature()->set_sig(box_signer->Sign(kLabel, context).to_string());
    }
    const SecretKey stream_key =
        SecretKey::DeriveFrom(ephemeral.DiffieHellmanExchange(user_key).Seed(), kLabel, context);
    box.set_key_box(
        version < 22
            ? chunk_aes::encrypt(stream_key.GetSecretKey().bytes(), content.SerializeAsString())
            : crypto_utils::BoxSharedKey(ephemeral, user_key,
                                         "Orvane-Email-ClientOnly-KDF-BoxSharedKey",
                                         content.SerializeAsString(), context));
    *box.mutable_recipient_sigchain_access_token() = make_recipient_sigchain_access_token(
        t.signer_id(), device, t.signer_id(), sha256(t.ciphertext()), {});

    email_crypto::RecipientCommitmentSigMaterial all;
    *all.add_recipient_commitments() = ToProto(context);
    if (version < 21) {
      t.set_recipient_commitment_key("list key");
      *t.mutable_recipient_commitment() = ToProto(hmac_sha256("list key", woofSha256(all)));
    } else {
      t.mutable_recipient_commitment_signature()->set_sig(
          device.Sign("Orvane-Email-ClientOnly-Sig-RecipientCommitment", woofSha256(all))
              .to_string());
    }
    return t;
  }

  const MailUser alice{"alice", /*pq=*/true}, bob{"bob", /*pq=*/true}, carol{"carol", /*pq=*/false};
  std::vector<std::string> pieces;
  OutgoingMail mail{.sender_address = alice.address,
                    .sender_entities = {alice.entity},
                    .recipients = {carol.entity, bob.entity, alice.entity, bob.entity},
                    .all_e2ee = true,
                    .all_pqc = true,
                    .bcc_header = kBcc};
};

TEST_F(ManifestTest, EachDoctoredCopyOpensAsSigned) {
  const Transport sent = Send();
  EXPECT_THAT(AddressesIn(sent),
              ElementsAre("alice@example.com", "bob@example.com", "carol@example.com"));

  for (const MailUser* reader : {&bob, &carol}) {
    const auto opened = Open(CopyFor(reader->entity, sent), reader->entity, Received());
    ASSERT_EQ(opened->Size(), 2u);
    EXPECT_EQ(opened->DecryptAndVerifyByIndex(0, pieces[0]), "the body");
    EXPECT_EQ(opened->DecryptAndVerifyByHash(sha256(pieces[1]), pieces[1]), "an attachment");
    EXPECT_EQ(opened->GetManifestEntries().at(1).key, mail.entries[1].key);

    const EmailVerification verified = opened->VerificationStatus();
    EXPECT_EQ(verified.status, EmailVerificationStatus::SUCCESS);
    EXPECT_EQ(verified.code, EmailVerificationCode::SIGNED);
    EXPECT_EQ(verified.e2ee_status, EmailE2EEStatus::IS_E2EE_PQC);
    EXPECT_EQ(verified.signer_fingerprint.fingerprint, "1234");
    EXPECT_EQ(verified.msg, "");
    EXPECT_TRUE(verified.entity_resolutions.empty());
  }
}

// Each address gets one box. The same entity listed twice gets it once; another one with keys
// under that address would lose it unseen, whichever comes first.
TEST_F(ManifestTest, TwoRecipientsWithKeysUnderOneAddressAreRefused) {
  EmailEntity carol_as_bob = carol.entity;
  carol_as_bob.set_email(bob.address.str());
  for (const auto& recipients :
       {std::vector<EmailEntity>{bob.entity, carol_as_bob, alice.entity},
        std::vector<EmailEntity>{carol_as_bob, bob.entity, alice.entity}}) {
    mail.recipients = recipients;
    EXPECT_THAT([&] { Send(); },
                ThrowsError(ErrorCode::kGeneric, "two recipients under one address: bob@"));
  }
  // A draft's keyless stand-in gives way to a recipient who can read, whichever comes first.
  for (auto recipients :
       {std::vector<EmailEntity>{bob.entity, EmailEntity::DraftEntity(bob.address)},
        std::vector<EmailEntity>{EmailEntity::DraftEntity(bob.address), bob.entity}}) {
    recipients.push_back(alice.entity);
    mail.recipients = recipients;
    Transport sent = Send();
    EXPECT_THAT(AddressesIn(sent), ElementsAre("alice@example.com", "bob@example.com"));
    EXPECT_FALSE(BoxOf(sent, bob.address).key_box().empty());
  }
}

// The mail server can add boxes to a copy, and bytes to the part of its header that the context of
// every box holds (RecipientSigMaterialTransport here). Reading the copy costs what its boxes hold:
// a shared part of 1 MiB, far more than any sender writes, is refused before any box hashes it.
TEST_F(ManifestTest, PlantedBoxesCostWhatTheyHoldWhateverTheHeaderThatTheyShare) {
  const Transport copy = CopyFor(bob.entity, Send());
  const auto seconds_to_read = [&](size_t shared_bytes) {
    Transport planted = copy;
    if (shared_bytes > 0) {
      planted.mutable_recipient_sigmat_xport()->set_trailing_bytes(std::string(shared_bytes, 'x'));
    }
    for (int i = 0; i < 256; ++i) {
      RecipientBox& box = *planted.mutable_recipient_boxes()->add_boxes();
      *box.mutable_recipient_id() = carol.entity.get_entity_id();
      box.mutable_recipient_email_address()->set_email(StrCat("planted.", i, "@example.com"));
      *box.mutable_recipient_public_encryption_key() =
          BoxOf(planted, bob.address).recipient_public_encryption_key();
    }
    const double start = ThreadSeconds();
    try {
      Open(planted, bob.entity, Received());
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only the cost counts
    }
    return ThreadSeconds() - start;
  };
  // Reading the shared bytes once is fair, and under instrumentation alone it can outweigh the
  // boxes; reading them again for each box would cost 256 times as much.
  const std::string shared(size_t{1} << 20, 'x');
  const double start = ThreadSeconds();
  const auto digest = sha256(shared);
  const double once = ThreadSeconds() - start;
  ASSERT_FALSE(digest.empty());
  const double without = seconds_to_read(0);
  const double with = seconds_to_read(shared.size());
  EXPECT_LT(with, 3 * without + 16 * once)
      << without * 1e3 << " ms to read 256 planted boxes, " << with * 1e3
      << " ms beside 1 MiB that they share, " << once * 1e3 << " ms to hash it once";
}

// The sender lists as many pieces as it likes, and the host asks for each by its hash: finding a
// piece costs the same however many the mail lists.
TEST_F(ManifestTest, APieceIsFoundByItsHashAtTheSameCostHoweverManyTheMailLists) {
  const auto seconds_per_piece = [&](size_t count) {
    mail.entries.clear();
    pieces.clear();
    for (size_t i = 0; i < count; ++i) {
      const chunk_aes::Key key = chunk_aes::generate_key();
      pieces.push_back(chunk_aes::encrypt(key, StrCat("piece ", i)));
      mail.entries.push_back({ToBytes(key), sha256(pieces.back())});
    }
    const auto opened = Open(CopyFor(bob.entity, Send()), bob.entity, Received());
    const double start = ThreadSeconds();
    for (const std::string& piece : pieces) opened->DecryptAndVerifyByHash(sha256(piece), piece);
    return (ThreadSeconds() - start) / static_cast<double>(count);
  };
  const double few = seconds_per_piece(1000);
  const double many = seconds_per_piece(8000);
  EXPECT_LT(many, 2 * few) << few * 1e6 << " us a piece of 1000, " << many * 1e6
                           << " us a piece of 8000";
}

TEST_F(ManifestTest, ARecipientsCopyHoldsNoTraceOfBlindCopiesOrSecrets) {
  mail.secrets.emplace().set_external_plaintext_seed("an outsider's seed");
  mail.password_expiration_seconds = 3600;
  Transport sent = Send();
  const Transport copy = CopyFor(bob.entity, sent);

  EXPECT_THAT(AddressesIn(copy), ElementsAre("alice@example.com", "bob@example.com"));
  EXPECT_FALSE(copy.has_password_expiration_seconds());
  for (const std::string& trace :
       {std::string("carol"), BoxOf(sent, carol.address).recipient_public_encryption_key().key(),
        sent.bcc_commitment_key(), sent.recipient_commitment_signature().sig(),
        sent.secrets().external_plaintext_seed()}) {
    EXPECT_THAT(copy.SerializeAsString(), Not(HasSubstr(trace)));
  }
}

// The signed list holds the boxes that have a key. One without, for a shared mailbox or a draft,
// is listed as the server has it.
TEST_F(ManifestTest, TheSendersCopyProvesTheRecipientsThatHaveKeys) {
  Transport copy = CopyFor(alice.entity, Send());
  const RecipientBox& bobs = BoxOf(copy, bob.address);
  EXPECT_FALSE(bobs.has_key_box() || bobs.has_recipient_sigchain_access_token());
  EXPECT_THAT(bobs.spare_fields().spare_bytes(), ElementsAre(testing::SizeIs(32), ""));

  const EmailVerification verified = Open(copy, alice.entity, Sent())->VerificationStatus();
  EXPECT_EQ(verified.e2ee_status, EmailE2EEStatus::IS_E2EE);  // Carol counts here.
  EXPECT_TRUE(verified.entity_resolutions.at("bob@example.com").pqc);
  EXPECT_FALSE(verified.entity_resolutions.at("carol@example.com").pqc);
  EXPECT_EQ(verified.entity_resolutions.at("carol@example.com").adn, "example.com");

  // What was signed is Bob's address in its normal form, and that is how it is listed.
  Transport respelled = copy;
  BoxOf(respelled, bob.address)
      .mutable_recipient_email_address()
      ->set_email("bob+fired@example.com");
  const EmailVerification listed = Open(respelled, alice.entity, Sent())->VerificationStatus();
  EXPECT_EQ(listed.status, EmailVerificationStatus::SUCCESS);
  EXPECT_FALSE(listed.entity_resolutions.contains("bob+fired@example.com"));
  EXPECT_TRUE(listed.entity_resolutions.at("bob@example.com").pqc);

  // A box without a key that the server adds under another spelling of Bob's address stands
  // outside the signature, and must not take the place of the signed one.
  Transport shadowed = copy;
  RecipientBox keyless = BoxOf(shadowed, bob.address);
  keyless.mutable_recipient_email_address()->set_email("Bob+x@example.com");
  keyless.mutable_recipient_id()->set_type(static_cast<uint32_t>(EntityType::EXTERNAL));
  keyless.clear_recipient_public_encryption_key();
  keyless.mutable_recipient_snapshot()->mutable_adn()->set_adn("evil.example");
  auto& boxes = *shadowed.mutable_recipient_boxes()->mutable_boxes();
  *boxes.Add() = std::move(keyless);
  std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
  const EmailVerification shadow = Open(shadowed, alice.entity, Sent())->VerificationStatus();
  const EntityResolution& bobs_listed = shadow.entity_resolutions.at("bob@example.com");
  EXPECT_EQ(bobs_listed.type, EntityType::E2E_USER);
  EXPECT_TRUE(bobs_listed.pqc);
  EXPECT_EQ(bobs_listed.adn, listed.entity_resolutions.at("bob@example.com").adn);

  Reading other_header = Sent();
  other_header.bcc_header = "";
  EXPECT_THAT([&] { Open(copy, alice.entity, other_header); },
              ThrowsError(ErrorCode::kInvalidManifest, "does not match BCC header"));
  copy.mutable_recipient_boxes()->mutable_boxes()->RemoveLast();
  EXPECT_THAT([&] { Open(copy, alice.entity, Sent()); },
              ThrowsCryptoError(wexabox::VERIFICATION_FAILED));
  // Mail to oneself arrives without the means to check either.
  EXPECT_NO_THROW(Open(copy, alice.entity, Received()));
}

// The recipients are signed in the order of their normal addresses. A stored box that the mail
// server respells opens the sender's copy as signed, whichever spelling it picks: one that sorts
// elsewhere as written, by its letter case or a space, changes nothing of what was signed.
TEST_F(ManifestTest, ARespeltBoxLeavesTheSendersCopySignedInAnyOrderItSorts) {
  const Transport copy = CopyFor(alice.entity, Send());
  const struct {
    const MailUser* whose;
    const char* spelling;
  } respellings[] = {
      {&carol, "Carol@example.com"},
      {&carol, " carol@example.com"},
      {&bob, "BOB@example.com"},
  };
  for (const auto& [whose, spelling] : respellings) {
    SCOPED_TRACE(spelling);
    Transport respelt = copy;
    BoxOf(respelt, whose->address).mutable_recipient_email_address()->set_email(spelling);
    EXPECT_NO_THROW({
      const EmailVerification verification =
          Open(respelt, alice.entity, Sent())->VerificationStatus();
      EXPECT_EQ(verification.status, EmailVerificationStatus::SUCCESS);
      EXPECT_TRUE(verification.entity_resolutions.contains(whose->address.str()));
    });
  }

  // A second keyed box under another spelling of a signed address, before or after the signed
  // one, is a recipient the sender never committed to.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "second box first" : "second box last");
    Transport doubled = copy;
    RecipientBox second = BoxOf(doubled, carol.address);
    second.mutable_recipient_email_address()->set_email("Carol@example.com");
    auto& boxes = *doubled.mutable_recipient_boxes()->mutable_boxes();
    *boxes.Add() = std::move(second);
    if (first) std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
    EXPECT_THAT([&] { Open(doubled, alice.entity, Sent()); },
                ThrowsCryptoError(wexabox::VERIFICATION_FAILED));
  }
}

// A reader opens one box, the first that names its id, and checks that one (as tampering shows).
// The mail server can copy boxes in under the reader's address, before the reader's own: their
// tokens and sealed keys are not the reader's business, and checking a token costs a signature
// check.
TEST_F(ManifestTest, OnlyTheBoxThatTheReaderOpensIsChecked) {
  const Transport copy = CopyFor(bob.entity, Send());
  const std::pair<const char*, std::function<void(RecipientBox&)>> spoilings[] = {
      {"broken token",
       [](RecipientBox& box) {
         Flip(box.mutable_recipient_sigchain_access_token()->mutable_signature()->mutable_sig());
       }},
      {"no sealed key", [](RecipientBox& box) { box.clear_key_box(); }},
  };
  for (const auto& [name, spoil] : spoilings) {
    SCOPED_TRACE(name);
    Transport planted = copy;
    RecipientBox copied = BoxOf(planted, bob.address);
    *copied.mutable_recipient_id() = carol.entity.get_entity_id();
    spoil(copied);
    auto& boxes = *planted.mutable_recipient_boxes()->mutable_boxes();
    *boxes.Add() = copied;
    std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
    EXPECT_EQ(Open(planted, bob.entity, Received())->DecryptAndVerifyByIndex(0, pieces[0]),
              "the body");
  }
}

TEST_F(ManifestTest, OpensEveryVersionStillInMailboxes) {
  const Reading sent{carol.address, {carol.entity}, carol.entity, kBcc, MailboxType::SENT};
  for (const uint64_t version : {20, 21, 22}) {
    SCOPED_TRACE(version);
    Transport transport = HandMade(carol, version, &carol.device.get_keypair());
    EXPECT_EQ(Open(transport, carol.entity, sent)->DecryptAndVerifyByIndex(0, pieces[0]),
              "the body");
    EXPECT_EQ(Open(transport, carol.entity, {carol.address, {carol.entity}, carol.entity})
                  ->VerificationStatus()
                  .e2ee_status,
              EmailE2EEStatus::IS_E2EE);

    Flip(version == 20 ? transport.mutable_recipient_commitment()->mutable_hash()
                       : transport.mutable_recipient_commitment_signature()->mutable_sig());
    EXPECT_ANY_THROW(Open(transport, carol.entity, sent));
  }
  EXPECT_THAT(
      [&] { CopyFor(carol.entity, HandMade(carol, 21, &carol.device.get_keypair())); },
      ThrowsError(ErrorCode::kUpgradeRequired, "min version 22 in validation point DOCTOR"));
}

// An old sent copy commits to its recipients with a MAC whose key travels beside it, so the mail
// server can list another recipient and compute the MAC again. The copy opens, but its list is not
// shown as the sender's.
TEST_F(ManifestTest, AnOldSentCopyNeverShowsItsRecipientsAsSigned) {
  const Reading sent{carol.address, {carol.entity}, carol.entity, kBcc, MailboxType::SENT};
  const auto add_bob_and_mac_again = [&](Transport& t) {
    RecipientBox& added = *t.mutable_recipient_boxes()->add_boxes();
    *added.mutable_recipient_id() = bob.entity.get_entity_id();
    added.mutable_recipient_email_address()->set_email(bob.address.str());
    *added.mutable_recipient_encryption_kid() = bob.entity.get_latest_encryption_key().get_kid();
    added.mutable_recipient_public_encryption_key()->set_key(
        bob.entity.get_latest_encryption_key().get_public_key().to_string());
    added.set_key_box("sealed to Bob");
    added.mutable_spare_fields()->add_spare_bytes(std::string(sizeof(Hash32), 'h'));
    added.mutable_spare_fields()->add_spare_bytes(
        std::string(wexabox::pqc::Ciphertext::kSize, 'c'));
    auto& boxes = *t.mutable_recipient_boxes()->mutable_boxes();
    std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());  // Bob's sorts before Carol's.
    const Authorship authorship{carol.address, carol.address,
                                carol.device.get_keypair().PublicKey()};
    email_crypto::RecipientCommitmentSigMaterial all;
    for (const RecipientBox& box : t.recipient_boxes().boxes()) {
      *all.add_recipient_commitments() =
          ToProto(assemble_associated_data(t, authorship, sha256(t.ciphertext()), box));
    }
    *t.mutable_recipient_commitment() =
        ToProto(hmac_sha256(t.recipient_commitment_key(), woofSha256(all)));
  };

  Transport old = HandMade(carol, 20, &carol.device.get_keypair());
  add_bob_and_mac_again(old);
  const auto opened = Open(old, carol.entity, sent);
  EXPECT_EQ(opened->DecryptAndVerifyByIndex(0, pieces[0]), "the body");
  const EmailVerification verification = opened->VerificationStatus();
  EXPECT_EQ(verification.status, EmailVerificationStatus::WARN);
  EXPECT_EQ(verification.code, EmailVerificationCode::SIGNED);
  EXPECT_THAT(verification.msg, HasSubstr("The recipients of this email cannot be verified."));
  EXPECT_TRUE(verification.entity_resolutions.empty());
  EXPECT_EQ(verification.signer_fingerprint.fingerprint, "1234");

  // From the signed commitment on, the same edit is refused, and the list is the sender's word.
  Transport newer = HandMade(carol, 21, &carol.device.get_keypair());
  const EmailVerification signed_list = Open(newer, carol.entity, sent)->VerificationStatus();
  EXPECT_EQ(signed_list.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(signed_list.msg, "");
  EXPECT_EQ(signed_list.entity_resolutions.size(), 1u);
  EXPECT_TRUE(signed_list.entity_resolutions.contains(carol.address.str()));
  newer.set_recipient_commitment_key("list key");
  add_bob_and_mac_again(newer);
  EXPECT_ANY_THROW(Open(newer, carol.entity, sent));
}

// Anyone can seal a box, and a token can be taken from an earlier mail.
TEST_F(ManifestTest, AKeyBoxNeedsTheSignersOwnSignature) {
  const Reading received{carol.address, {carol.entity}, carol.entity};
  EXPECT_THAT([&] { Open(HandMade(carol, 22, &bob.device.get_keypair()), carol.entity, received); },
              ThrowsCryptoError(wexabox::VERIFICATION_FAILED));
  EXPECT_THAT([&] { Open(HandMade(carol, 22, nullptr), carol.entity, received); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kSigncryption,
                          "box_has_signature: false manifest_has_sender: truecorrupt"));
}

TEST_F(ManifestTest, TamperingIsRefused) {
  const Transport copy = CopyFor(bob.entity, Send());
  Transport t;
  const auto box = [&] { return &BoxOf(t, bob.address); };
  const auto spare = [&](int i) { return box()->mutable_spare_fields()->mutable_spare_bytes(i); };
  const auto invalid = [](const char* text) {
    return ThrowsError(ErrorCode::kInvalidManifest, text);
  };

  const std::tuple<const char*, std::function<void()>, Failure> cases[] = {
      {"ciphertext", [&] { Flip(t.mutable_ciphertext()); }, FailsToDecrypt()},
      {"key box", [&] { Flip(box()->mutable_key_box()); }, FailsToDecrypt()},
      {"KEM ciphertext", [&] { Flip(spare(kKemCiphertextSlot)); }, FailsToDecrypt()},
      {"KEM key hash", [&] { Flip(spare(kPQCKeyHashSlot)); }, FailsToDecrypt()},
      {"BCC commitment", [&] { Flip(t.mutable_bcc_commitment()->mutable_hash()); },
       FailsToDecrypt()},
      {"sender", [&] { t.mutable_sender_email_address()->set_email("boss@example.com"); },
       FailsToDecrypt()},
      {"signer's address", [&] { t.mutable_signer_email_address()->set_email("boss@example.com"); },
       FailsToDecrypt()},
      {"added material", [&] { t.mutable_recipient_sigmat_xport(); }, FailsToDecrypt()},
      {"older version", [&] { t.set_version(21); }, FailsToDecrypt()},
      {"made classical", [&] { box()->clear_spare_fields(); },
       ThrowsError(ErrorCode::kInvalidFormat, "PQC key hash size is 0, should be 32")},
      {"emptied box", [&] { box()->clear_key_box(); }, invalid("key box may not be empty")},
      {"token", [&] { box()->mutable_recipient_sigchain_access_token()->clear_sigmat(); },
       ThrowsError(ErrorCode::kGeneric, ExtCode::kRecipientAccessToken)},
      {"key generation", [&] { box()->mutable_recipient_encryption_kid()->set_key_generation(2); },
       ThrowsError<KeyAccessError>(ErrorCode::kKeyUnavailable)},
      {"recipient type", [&] { box()->mutable_recipient_id()->set_type(9); },
       invalid("validate_box: Unrecognized recipient entity type: 9")},
      {"recipient", [&] { box()->mutable_recipient_id()->set_id("carol"); },
       ThrowsError(ErrorCode::kNoRecipientBox, ExtCode::kMailKeys)},
      {"signer", [&] { t.mutable_signer_id()->set_id("carol"); }, invalid("ID does not match")},
      {"signer type", [&] { t.mutable_signer_id()->set_type(3); }, invalid("must not be external")},
      {"signing key type", [&] { t.mutable_signer_kid()->mutable_kid()->set_key_type(11); },
       invalid("found key of type NONE (11)")},
      {"signing device", [&] { t.mutable_signer_kid()->set_device_id("other"); },
       ThrowsError<KeyAccessError>(ErrorCode::kGeneric, "signing key not found")},
      {"version 19", [&] { t.set_version(19); },
       ThrowsError(ErrorCode::kUpgradeRequired, "too old: 19, min version 20")},
      {"version 23", [&] { t.set_version(23); }, ThrowsError(ErrorCode::kUnknownManifestVersion)},
  };
  for (const auto& [name, tamper, failure] : cases) {
    t = copy;
    tamper();
    EXPECT_THAT(std::function<void()>([&] { Open(t, bob.entity, Received()); }), failure) << name;
  }

  // The key that counts is the one found for the signer, not the one in the manifest.
  Reading impostor = Received();
  impostor.signer = MailUser("alice", /*pq=*/true).entity;
  EXPECT_THAT([&] { Open(copy, bob.entity, impostor); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kRecipientAccessToken));
  EXPECT_THAT(
      [&] {
        Open(copy, bob.entity, {alice.address, {}, std::nullopt});
      },
      invalid("signer ID should not be present on unsigned mail"));
  EXPECT_THAT([&] { Open(copy, carol.entity, Received()); },
              ThrowsError(ErrorCode::kNoRecipientBox, "carol@example.com"));
}

TEST_F(ManifestTest, OnlyTheListedPiecesDecrypt) {
  const std::string forged = chunk_aes::encrypt(chunk_aes::Key(mail.entries[0].key), "by Carol");
  // A second entry for the attachment, whose key is whole, behind the first, whose key is not.
  mail.entries.push_back(mail.entries[1]);
  mail.entries[1].key.pop_back();
  const auto opened = Open(Send(), bob.entity, Received());

  const std::tuple<int32_t, std::string, const char*> cases[] = {
      {0, pieces[1], "doesn't match ciphertext"}, {0, forged, "doesn't match ciphertext"},
      {-1, pieces[0], "index out of range"},      {3, pieces[0], "index out of range"},
      {1, pieces[1], "Invalid piece key size"},
  };
  for (const auto& [index, piece, text] : cases) {
    EXPECT_THAT([&] { opened->DecryptAndVerifyByIndex(index, piece); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kSigncryption, text));
  }
  EXPECT_THAT([&] { opened->DecryptAndVerifyByHash(sha256(forged), forged); },
              ThrowsError(ErrorCode::kGeneric, "hash not found"));
  EXPECT_THAT([&] { opened->DecryptAndVerifyByHash(sha256(pieces[0]), forged); },
              ThrowsError(ErrorCode::kGeneric, "doesn't match ciphertext"));
  // Of the entries under one hash, the first is the one read.
  EXPECT_EQ(opened->DecryptAndVerifyByIndex(2, pieces[1]), "an attachment");
  EXPECT_THAT([&] { opened->DecryptAndVerifyByHash(sha256(pieces[1]), pieces[1]); },
              ThrowsError(ErrorCode::kGeneric, "Invalid piece key size"));
}

TEST_F(ManifestTest, WarnsOfWhatHasChangedSinceTheMailWasSent) {
  const Transport sent = Send();
  const NormalizedWmailAddress moved("alice@example.org");
  using enum EmailVerificationCode;
  const struct {
    Reading as;
    EmailVerificationCode code;
    std::string msg;
    bool shows_fingerprint;
  } cases[] = {
      {{alice.address, {alice.entity}, alice.FoundLater(alice.address, KeyValidity::ROTATED_KEY)},
       REVOKED_KEY_ACTIVE_DEVICE,
       "This email was sent from a key that is now revoked.",
       true},
      {{alice.address, {}, alice.FoundLater(alice.address, KeyValidity::REVOKED_DEVICE)},
       REVOKED_DEVICE,
       "The identity of the sender cannot be verified. "
       "This email was sent from a device that is now revoked.",
       false},
      {{alice.address, {carol.entity}, alice.FoundLater(moved, KeyValidity::CURRENT_KEY)},
       SIGNED,
       "This email was sent by a delegate who is no longer authorized. "
       "This email was sent with a different signer email.",
       false},
      {{carol.address, {carol.entity, alice.entity}, alice.entity},
       SIGNED,
       "This email was sent on behalf of carol@example.com by alice@example.com "
       "This email was sent with a different sender email.",
       false},
  };
  for (const auto& expected : cases) {
    const EmailVerification verified = Open(sent, bob.entity, expected.as)->VerificationStatus();
    EXPECT_EQ(verified.msg, expected.msg);
    EXPECT_EQ(verified.status, EmailVerificationStatus::WARN) << expected.msg;
    EXPECT_EQ(verified.code, expected.code) << expected.msg;
    EXPECT_EQ(!verified.signer_fingerprint.fingerprint.empty(), expected.shows_fingerprint);
  }
}

// The sender's copy is read under what was signed, as a recipient's is: an address that has
// changed since, the signer's or the one in the From header, is a warning, not a broken signature.
// The first is also a user who holds two addresses and signed from the one that the lookup of
// their id does not give. The recipients are still those signed, and a dropped one still fails.
TEST_F(ManifestTest, TheSendersCopyWarnsOfWhatHasChangedSinceItWasSent) {
  const Transport copy = CopyFor(alice.entity, Send());
  Transport dropped = copy;
  dropped.mutable_recipient_boxes()->mutable_boxes()->RemoveLast();
  const NormalizedWmailAddress moved("alice@example.org");
  Reading signer_moved = Sent();
  signer_moved.signer = alice.FoundLater(moved, KeyValidity::CURRENT_KEY);
  Reading other_from = Sent();
  other_from.sender = carol.address;
  other_from.sender_entities = {carol.entity, alice.entity};
  const std::pair<Reading, const char*> cases[] = {
      {signer_moved, "This email was sent with a different signer email."},
      {other_from, "This email was sent with a different sender email."},
  };
  for (const auto& [as, msg] : cases) {
    SCOPED_TRACE(msg);
    EXPECT_NO_THROW({
      const EmailVerification verified = Open(copy, alice.entity, as)->VerificationStatus();
      EXPECT_EQ(verified.status, EmailVerificationStatus::WARN);
      EXPECT_THAT(verified.msg, HasSubstr(msg));
      EXPECT_TRUE(verified.entity_resolutions.contains("bob@example.com"));
      EXPECT_TRUE(verified.entity_resolutions.contains("carol@example.com"));
    });
    EXPECT_THAT([&] { Open(dropped, alice.entity, as); },
                ThrowsCryptoError(wexabox::VERIFICATION_FAILED));
  }
}

TEST_F(ManifestTest, OnlyADelegateSignsForAnotherAddress) {
  const EmailEntity desk = EmailEntity::VirtualEntity(NormalizedWmailAddress("desk@example.com"));
  mail.sender_address = desk.get_normalized_address();
  mail.recipients.push_back(desk);
  mail.sender_entities = {desk, carol.entity};
  EXPECT_THAT([&] { Send(); }, ThrowsError(ErrorCode::kInvalidManifest, "not a current delegate"));
  // Another user under the signer's address is no leave to sign for the mailbox either.
  EmailEntity carol_under_alices_address = carol.entity;
  carol_under_alices_address.set_email(alice.address.str());
  mail.sender_entities = {desk, carol_under_alices_address};
  EXPECT_THAT([&] { Send(); }, ThrowsError(ErrorCode::kInvalidManifest, "not a current delegate"));

  mail.sender_entities = {desk, alice.entity};
  EXPECT_EQ(Open(CopyFor(bob.entity, Send()), bob.entity, Received())->VerificationStatus().msg,
            "This email was sent on behalf of desk@example.com by alice@example.com");
}

// A delegate is a user, not an address. Where the lookup of the mailbox names another user under
// the signer's address (the address has moved on, while one of the two answers is cached), the
// signer is no delegate of the mailbox, and the reader is told so.
TEST_F(ManifestTest, ADelegateIsTheUserThatTheLookupNamesNotTheirAddress) {
  const EmailEntity desk = EmailEntity::VirtualEntity(NormalizedWmailAddress("desk@example.com"));
  mail.sender_address = desk.get_normalized_address();
  mail.recipients.push_back(desk);
  mail.sender_entities = {desk, alice.entity};
  const Transport sent = Send();

  EmailEntity carol_under_alices_address = carol.entity;
  carol_under_alices_address.set_email(alice.address.str());
  const Reading as_named_now{
      desk.get_normalized_address(), {desk, carol_under_alices_address}, alice.entity};
  EXPECT_THAT(Open(CopyFor(bob.entity, sent), bob.entity, as_named_now)->VerificationStatus().msg,
              HasSubstr("This email was sent by a delegate who is no longer authorized."));
}

TEST_F(ManifestTest, SaysWhenAMailWasNotEndToEnd) {
  const auto status = [&](const Reading& as) {
    return Open(Send(), bob.entity, as)->VerificationStatus().e2ee_status;
  };
  Reading divulged = Received();
  divulged.divulged = true;
  EXPECT_EQ(status(divulged), EmailE2EEStatus::NOT_E2EE);
  mail.all_pqc = false;
  EXPECT_EQ(status(Received()), EmailE2EEStatus::IS_E2EE);

  const auto by_server = ParseProtoOrThrow<Transport>(encrypt_maybe_sign_manifest(mail, nullptr));
  EXPECT_FALSE(manifest_is_signed(by_server));
  const EmailVerification verified =
      Open(by_server, bob.entity, {alice.address, {}, std::nullopt})->VerificationStatus();
  EXPECT_EQ(verified.status, EmailVerificationStatus::SUCCESS);
  EXPECT_EQ(verified.code, EmailVerificationCode::UNSIGNED);
  EXPECT_EQ(verified.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(verified.msg, "This email was not end-to-end encrypted.");
  EXPECT_THAT([&] { CopyFor(bob.entity, by_server); },
              ThrowsError(ErrorCode::kInvalidManifest, "signer ID in signed email"));

  mail.all_e2ee = false;
  EXPECT_EQ(status(Received()), EmailE2EEStatus::NOT_E2EE);
}

TEST_F(ManifestTest, NoCopyIsMadeThatCouldNotBeRead) {
  const EmailEntity draft = EmailEntity::DraftEntity(NormalizedWmailAddress("dave@example.com"));
  const EmailEntity stranded = carol.FoundLater(carol.address, KeyValidity::REVOKED_DEVICE);
  mail.recipients = {alice.entity, draft, stranded};
  const Transport sent = Send();

  EXPECT_THAT([&] { CopyFor(bob.entity, sent); }, ThrowsError(ErrorCode::kNoRecipientBox));
  EXPECT_THAT([&] { CopyFor(draft, sent); }, ThrowsError(ErrorCode::kGeneric, "a draft?"));
  EXPECT_THAT([&] { CopyFor(stranded, sent); },
              ThrowsError<KeyAccessError>(ErrorCode::kUserStranded));
}

TEST_F(ManifestTest, APasswordLastsFromAnHourToThirtyDays) {
  for (const uint64_t seconds : {3600, 2592000}) {
    mail.password_expiration_seconds = seconds;
    EXPECT_EQ(Send().password_expiration_seconds(), seconds);
  }
  for (const uint64_t seconds : {3599, 2592001}) {
    mail.password_expiration_seconds = seconds;
    EXPECT_THAT([&] { Send(); }, ThrowsError(ErrorCode::kGeneric, "password expiration seconds"));
  }
}

}  // namespace
}  // namespace orvane::wmail
