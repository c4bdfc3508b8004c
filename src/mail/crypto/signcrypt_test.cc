/*
 * Writes metadata items for two readers, one with post-quantum keys and one without, and checks
 * who can open them, under which labels, and how altered ones fail. The fixture holds the users
 * and wraps writing and reading, with a null signer standing for the server throughout. One test
 * repeats the key derivation and the signature check by hand with the labels spelled out, which
 * pins the stored format where a round trip cannot. The rest cover whether an item still suits a
 * list of readers, and the padding.
 */
#include "mail/crypto/signcrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/proto_util.h"
#include "core/proto_values.h"
#include "crypto/chunk_stream.h"
#include "crypto/woof_hasher.h"
#include "mail/crypto/asymmetric_signcrypt.h"
#include "orvane/settings.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "testing/keys/crypto_errors.h"
#include "testing/keys/mail_user.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using namespace test;
using enum UserSettingType;
using Item = email_crypto::AsymmetricSigncryptCiphertextTransport;

class SigncryptTest : public testing::Test {
 protected:
  // A null signer writes as the server. Every item holds the same text, so a test that reads it
  // back need only compare with "Receipts".
  Item Write(const EmailEntityWithSecrets* signer, const AsymmetricSigncryptConfig& config) const {
    return ParseProtoOrThrow<Item>(
        asymmetric_encrypt_metadata(desk, signer, readers, "Receipts", config));
  }

  std::string Read(const EmailEntity* signer, const MailUser& reader, const Item& item,
                   const AsymmetricSigncryptConfig& config) const {
    // The last argument stays false here: TamperingIsRefused shows that true is refused as
    // insecure.
    return asymmetric_decrypt_metadata(desk, signer, &reader.entity, item, config, false);
  }

  // Each part of the item that Bob's and Alice's copies depend on, changed in turn.
  void ExpectTamperingRefused(const EmailEntityWithSecrets* writer) const {
    SCOPED_TRACE(writer ? "Alice's" : "the server's");
    // The label row has to match the writer, or the reads would fail for their labels and not for
    // the tampering.
    const AsymmetricSigncryptConfig& config = writer ? label : server_label;
    const Item written = Write(writer, config);
    Item item;
    // The helpers look the part up afresh at each call, because item is assigned anew for every
    // case and an older pointer might not survive that.
    const auto envelope = [&] { return item.mutable_sigmat_transport(0); };
    const auto header = [&] {
      return item.mutable_payload_ciphertext(0)->mutable_sigmat_transport();
    };
    const auto refused = [](const char* text) {
      return ThrowsError(ErrorCode::kGeneric, ExtCode::kSigncryption, text);
    };
    // An altered Kyber ciphertext is not reported by decapsulation, which yields a different
    // secret instead. The change therefore shows only when the payload fails to decrypt under the
    // wrong key.
    const auto unreadable = testing::Throws<chunk_aes::error>();

    // All of these are read as Alice, whose post-quantum key makes the KEM ciphertext necessary.
    // Envelopes and payload copies belong together by index, so swapping the copies sets Alice's
    // envelope beside Bob's copy, and removing one leaves two envelopes for a single copy.
    const std::pair<std::function<void()>, testing::Matcher<std::function<void()>>> cases[] = {
        {[&] { envelope()->clear_pqc_kem_ciphertext(); }, ThrowsError(ErrorCode::kKeyUnavailable)},
        {[&] { envelope()->mutable_pqc_kem_ciphertext()->at(9) ^= 1; }, unreadable},
        {[&] { envelope()->mutable_owner_id()->set_id("another"); },
         refused("written for another mailbox: EntityID(id=another")},
        {[&] { item.mutable_payload_ciphertext()->SwapElements(0, 1); },
         ThrowsError(ErrorCode::kKeyUnavailable)},
        {[&] { header()->mutable_signer_email()->set_email("a@b"); }, refused("associated_data: ")},
        {[&] { envelope()->clear_encryption_id(); }, refused("no ciphertext found for: EntityID(")},
        {[&] { item.mutable_payload_ciphertext()->RemoveLast(); }, refused("length=2 must equal")},
    };
    for (const auto& [tamper, failure] : cases) {
      // Starting again from the untouched item keeps one case's damage out of the next.
      item = written;
      tamper();
      EXPECT_THAT(std::function<void()>([&] { Read(writer, alice, item, config); }), failure);
    }

    // Only the signing label differs, so the key still derives and the payload still decrypts.
    // What fails is the signature check itself.
    AsymmetricSigncryptConfig other_signature = config;
    other_signature.signature_label = "another";
    EXPECT_THAT([&] { Read(writer, bob, written, other_signature); },
                ThrowsCryptoError(wexabox::VERIFICATION_FAILED));
  }

  // Members are initialised in the order of their declaration, and readers copies the three
  // entities, so it has to stay below them.
  const MailUser alice{"alice", /*pq=*/true}, bob{"bob", /*pq=*/false};
  const EmailEntity desk = EmailEntity::VirtualEntity(NormalizedWmailAddress("desk@example.com"));
  // The desk is a virtual entity and gets no copy of its own. Alice's envelope and payload are
  // thus at index 0 and Bob's at index 1, which the tests rely on.
  const std::vector<EmailEntity> readers{desk, alice.entity, bob.entity};
  const AsymmetricSigncryptConfig label = *user_setting_config_for_type(LABEL).client;
  const AsymmetricSigncryptConfig server_label = *user_setting_config_for_type(LABEL).server;
};

TEST_F(SigncryptTest, AnItemOpensUnderItsOwnRowOnly) {
  std::vector<std::pair<AsymmetricSigncryptConfig, const EmailEntityWithSecrets*>> rows;
  // The first element fixes the tuple type for the bare braces after it. The last has a value that
  // no enumerator names, for which neither side may have a row.
  for (const auto& [type, by_client, by_server] : {std::tuple{SIGNATURE, true, true},
                                                   {EMAIL_TEMPLATE, true, true},
                                                   {LABEL, true, true},
                                                   {SUBJECT, true, false},
                                                   {CLIP, true, false},
                                                   {NOTE, true, false},
                                                   {IMPORT_ERROR, false, true},
                                                   {UserSettingType{8}, false, false}}) {
    const auto [client, server] = user_setting_config_for_type(type);
    EXPECT_EQ(client.has_value(), by_client) << to_string(type);
    EXPECT_EQ(server.has_value(), by_server) << to_string(type);
    if (client) rows.emplace_back(*client, &alice.entity);
    if (server) rows.emplace_back(*server, nullptr);
  }
  EXPECT_THAT([] { user_setting_config_for_type(VACATION_RESPONSE); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kNotSupported));

  // The table gives ten rows, so ten items are written and each is tried under the nine other
  // rows.
  for (const auto& [config, signer] : rows) {
    SCOPED_TRACE(config.key_label);
    const Item item = Write(signer, config);
    EXPECT_EQ(extract_metadata_signer(item).address.str(),
              signer ? alice.address.str() : GetSettings()->server_dh_entity_email);
    EXPECT_EQ(Read(signer, alice, item, config), "Receipts");
    EXPECT_EQ(Read(signer, bob, item, config), "Receipts");
    for (const auto& [other, unused] : rows) {
      // Rows are told apart by address, as both names refer to elements of the same vector. The
      // signer stays the right one, so the refusal comes from the labels alone.
      if (&other != &config) EXPECT_THROW(Read(signer, bob, item, other), chunk_aes::error);
    }
  }
}

// A round trip would not notice the two labels changing places, but stored items would.
TEST_F(SigncryptTest, TheSigLabelDerivesAndTheKdfLabelSigns) {
  // The labels are written out as literals below, so that a change to the constants or to their
  // places in the row fails here.
  const Item item = Write(&alice.entity, label);
  const auto& envelope = item.sigmat_transport(1);
  const auto& copy = item.payload_ciphertext(1);

  // Bob has no post-quantum key, so his private key and the envelope's ephemeral key are enough to
  // reach the shared secret.
  const SecretKeySeedBase shared = bob.seed.X25519().DiffieHellmanExchange(
      wexabox::encryption::asymmetric::PublicKey::from_string(
          envelope.ephemeral_public_encryption_key().key()));
  // The hash of the whole envelope goes into the derivation, so a change to any of its fields
  // gives another seed.
  const SecretKeySeedBase seed(SecretKey::DeriveFrom(shared.Seed(),
                                                     "Orvane-2-ClientOnly-KDF-AsymmetricLabel",
                                                     woofSha256(envelope))
                                   .GetSecretKey());
  const Secret32 key =
      seed.DeriveSecretKey("Orvane-Email-ClientOnly-Sig-Label", {}).GetSecretKey().bytes();
  const auto payload = ParseProtoOrThrow<email_crypto::SigncryptEncryptionPayload>(
      chunk_aes::decrypt(key, copy.payload_ciphertext().ciphertext()));
  // "Receipts" has 8 bytes, so filling the block of 16 takes 8 more, each holding the count 8.
  EXPECT_EQ(payload.payload(), "Receipts" + std::string(8, 8));
  EXPECT_THAT(copy.sigmat_transport().spare_fields().spare_uint64(), testing::ElementsAre(1));

  const auto signer = alice.device.get_keypair().PublicKey();
  // The signature covers the header's hash, the signer's public key, the symmetric key and the
  // padded text, not the bare one.
  email_crypto::SigncryptSigMaterial material;
  *material.mutable_associated_data_hash() = ToProto(woofSha256(copy.sigmat_transport()));
  material.mutable_signing_key()->set_key(signer.to_string());
  material.set_symmetric_key(ToString(key));
  material.set_payload(payload.payload());
  EXPECT_NO_THROW(wexabox::signing::verify_hash(signer, "Orvane-2-ClientOnly-KDF-SymmetricLabels",
                                                woofSha256(material), payload.signature().sig()));
}

// Alike for an item that Alice signed and for one that the server wrote, which the seed that it
// conveys signs.
TEST_F(SigncryptTest, TamperingIsRefused) {
  const EmailEntityWithSecrets* const writers[] = {&alice.entity, nullptr};
  for (const EmailEntityWithSecrets* writer : writers) ExpectTamperingRefused(writer);

  const Item written = Write(&alice.entity, label);
  // What the server wrote cannot pass for Alice's, nor hers for the server's.
  EXPECT_THAT([&] { Read(&alice.entity, bob, Write(nullptr, label), label); },
              ThrowsError(ErrorCode::kGeneric, "signing key not found"));
  EXPECT_THAT([&] { Read(nullptr, bob, written, label); },
              ThrowsError(ErrorCode::kGeneric, "signing key not found"));
  // The item is Alice's, so a null signer would otherwise end in "signing key not found". Getting
  // "insecure" for both shows that the flag is refused first.
  for (const EmailEntity* signer : writers) {
    EXPECT_THAT(
        [&] { asymmetric_decrypt_metadata(desk, signer, &bob.entity, written, label, true); },
        ThrowsError(ErrorCode::kGeneric, ExtCode::kSigncryption, "insecure"));
  }
  EXPECT_THAT([] { extract_metadata_signer({}); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kMetadataEnvelope));
}

TEST_F(SigncryptTest, KnowsWhenAnItemIsKeyedForOtherReaders) {
  Item item = Write(&alice.entity, label);
  EXPECT_TRUE(metadata_ciphertext_is_keyed_correctly(item, readers));

  const MailUser carol("carol", /*pq=*/false), upgraded_bob("bob", /*pq=*/true);
  // In turn: Bob's copy is one too many, Carol has none, Bob has since gained a post-quantum key
  // that his classical copy does not use, and Bob's address comes with Carol's keys.
  const std::vector<EmailEntity> others[] = {
      {alice.entity},
      {alice.entity, bob.entity, carol.entity},
      {alice.entity, upgraded_bob.entity},
      {alice.entity, carol.FoundLater(bob.address, KeyValidity::CURRENT_KEY)},
  };
  for (const auto& other : others)
    EXPECT_FALSE(metadata_ciphertext_is_keyed_correctly(item, other));

  *item.add_sigmat_transport() = item.sigmat_transport(0);
  // A repeated envelope makes three for two payload copies. Such an item is malformed, which is an
  // exception and not a plain false.
  EXPECT_THROW(metadata_ciphertext_is_keyed_correctly(item, readers), ClientException);
}

TEST(MetadataPaddingTest, IsAlwaysThereAndCheckedWhole) {
  // A text that already fills its block gets a whole block more, so 16 bytes become 32 and there
  // is always a last byte to read the count from.
  for (const auto& [size, padded_size] : {std::pair{0u, 16u}, {15u, 16u}, {16u, 32u}}) {
    // The text is made of bytes that look like padding: 15 of them and one padding byte make
    // sixteen ones, of which only the last may be removed.
    const std::string text(size, '\x01');
    EXPECT_EQ(pad_metadata(text).size(), padded_size);
    EXPECT_EQ(unpad_metadata(pad_metadata(text)), text);
  }
  // In turn: nothing at all, a length that is no whole block, a count of 0, a count of 17 that
  // exceeds a block, and a count of 3 with only two bytes that bear it out.
  for (const std::string& bad : {std::string(), std::string(15, 1), std::string(16, 0),
                                 std::string(32, 17), std::string(14, 'x') + "\x03\x03"}) {
    EXPECT_THAT([&] { unpad_metadata(bad); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kMetadataPadding));
  }
}

}  // namespace
}  // namespace orvane::wmail
