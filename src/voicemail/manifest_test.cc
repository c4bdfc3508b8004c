/*
 * Writes manifests with encrypt_manifest and with ForeignManifest, which builds the same format by
 * hand, and opens them with decrypt_manifest. The fixture holds one finished text; a test that
 * needs a changed manifest decodes that text, edits the copy and encodes it again. Malformed
 * manifests are expected to fail with a given code and message, while well-formed ones whose parts
 * no longer fit together are expected to fail in decryption.
 */
#include "voicemail/manifest.h"

#include <gmock/gmock.h>

#include <functional>

#include "core/key_access_error.h"
#include "crypto/chunk_stream.h"
#include "crypto/sha256.h"
#include "crypto/symmetric.h"
#include "crypto/woof_hasher.h"
#include "keys/shared_key_box.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/errors.h"
#include "voicemail/manifest_validation.h"

namespace orvane::voicemail {
namespace {

namespace symmetric = wexabox::encryption::symmetric;
using test::ThrowsError;

constexpr KeyType kClassical = KeyType::PER_USER_VOICEMAIL_SEED;
constexpr KeyType kPostQuantum = KeyType::PER_USER_VOICEMAIL_PQC_SEED;

// The user holds one seed, of generation 3. The default secret is drawn anew on each call, so two
// calls with the same name give one entity ID with different keys.
EntityWithSecrets User(const std::string& name, KeyType type,
                       const SecretKeySeedBase& secret = SecretKeySeedBase::KeyGen()) {
  const Seed seed(secret, /*generation=*/3, type);
  std::optional<VoicemailKyber768PublicKey> pq_key;
  if (type == kPostQuantum) pq_key = seed.Kyber768PublicKey();
  return {{EntityType::E2E_USER, name, 0}, seed.PublicKey(), pq_key, {seed}};
}

RecipientBox& Box(ManifestTransport& transport, int index) {
  return *transport.mutable_recipient_boxes()->mutable_boxes(index);
}

// Another writer, which spells the format out and can leave the path that ours takes.
struct ForeignManifest {
  // Makes a manifest with one box. The material copies fields out of the transport and the box, so
  // those must be filled in first. Nothing checks that key opens ciphertext, which lets a test
  // pair them wrongly.
  std::string For(const EntityWithSecrets& reader) const {
    const Curve25519KeyPair ephemeral = Curve25519KeyPair::KeyGen();
    const auto& x25519 = reader.get_latest_encryption_key().get_public_key();
    ManifestTransport transport;
    transport.set_version(version);
    transport.set_ciphertext(ciphertext);
    transport.mutable_ephemeral_sender_public_encryption_key()->set_key(
        ephemeral.PublicKey().to_string());
    // This is copied into the material below, so the box opens only for a reader that hashes the
    // field just as it arrived.
    transport.mutable_recipient_sigmat_xport()->set_trailing_bytes("from a later version");
    RecipientBox& box = *transport.mutable_recipient_boxes()->add_boxes();
    *box.mutable_recipient_id() = reader.get_entity_id().ToProto();
    *box.mutable_recipient_encryption_kid() = reader.get_latest_encryption_key().get_kid();

    voicemail_proto::VoicemailRecipientBoxCommitmentMaterial material;
    material.set_manifest_version(version);
    material.mutable_manifest_ciphertext_hash()->set_hash(
        ToString(wexabox::sha256::sha256(ciphertext)));
    *material.mutable_ephemeral_sender_public_encryption_key() =
        transport.ephemeral_sender_public_encryption_key();
    *material.mutable_recipient_id() = box.recipient_id();
    *material.mutable_recipient_encryption_kid() = box.recipient_encryption_kid();
    material.mutable_recipient_public_encryption_key()->set_key(x25519.to_string());
    *material.mutable_sigmat_xport() = transport.recipient_sigmat_xport();

    // The serialized box content is field 1, length-delimited: a 32-byte key gives 0x0a 0x20 and
    // then the 32 bytes. One length byte is enough up to 127.
    const std::string content = "\x0a" + std::string(1, static_cast<char>(key.size())) + key;
    if (!reader.has_pqc_encryption_key()) {
      box.set_key_box(crypto_utils::BoxSharedKey(ephemeral, x25519,
                                                 "Orvane-Voicemail-ClientOnly-AD-BoxSharedKey",
                                                 content, woofSha256(material)));
      return encode_manifest(transport);
    }
    const auto& kyber = reader.get_latest_pqc_encryption_key().get_public_key();
    // Added for a post-quantum box only, so the hash for a classical box never covers a Kyber key.
    material.mutable_recipient_public_pqc_encryption_key()->set_key(kyber.to_string());
    const auto [sealed, kem] = crypto_utils::BoxSharedKeyPQC(
        ephemeral, x25519, kyber, "Orvane-Voicemail-ClientOnly-KDF-CombinePQCAndDH",
        "Orvane-Voicemail-ClientOnly-KDF-BoxSharedKeyPQC", content, woofSha256(material));
    box.set_key_box(sealed);
    box.mutable_spare_fields()->add_spare_bytes(kem.to_string());
    return encode_manifest(transport);
  }

  uint64_t version;
  std::string key;
  std::string ciphertext;
};

class ManifestTest : public testing::Test {
 protected:
  const EntityWithSecrets alice = User("alice", kClassical);
  const EntityWithSecrets bob = User("bob", kPostQuantum);
  const std::vector<ManifestEntry> entries = {{Bytes(32, 1), 72}, {Bytes(32, 2), 1000}};
  // Comes last, as members are initialized in order and this one uses the three above. The second
  // alice has other keys, but the first counts, so two boxes result: alice's at index 0 and bob's
  // at index 1, although bob is passed first.
  const std::string text = encrypt_manifest({bob, alice, User("alice", kPostQuantum)}, entries);
};

TEST_F(ManifestTest, OpensForEachRecipientAndNobodyElse) {
  ManifestTransport transport = decode_manifest(text);
  EXPECT_EQ(transport.version(), 2);
  ASSERT_EQ(transport.recipient_boxes().boxes_size(), 2);
  EXPECT_EQ(Box(transport, 0).recipient_id().id(), "alice");

  for (const EntityWithSecrets& reader : {alice, bob}) {
    const decryptManifestResult opened = decrypt_manifest(text, reader);
    EXPECT_EQ(opened.is_pqc, reader == bob);
    ASSERT_EQ(opened.manifest.entries_size(), 2);
    EXPECT_EQ(ToBytes(opened.manifest.entries(1).key()), entries[1].key);
    EXPECT_EQ(opened.manifest.entries(1).ciphertext_length(), 1000);
  }
  // Carol has no box at all. The second bob matches by ID, key type and generation, so a box is
  // found for him, but his secret is a new one and cannot open it.
  EXPECT_THAT([&] { decrypt_manifest(text, User("carol", kClassical)); },
              ThrowsError(ErrorCode::kNoRecipientBox, ExtCode::kVoicemailUnexpectedValue));
  EXPECT_THAT([&] { decrypt_manifest(text, User("bob", kPostQuantum)); }, test::FailsToDecrypt());
}

// The two dans share a secret and a generation but not a seed type. is_pqc follows the box that
// was opened, not the seed that opened it.
TEST_F(ManifestTest, APostQuantumSeedOpensAClassicalBoxOfItsGeneration) {
  const SecretKeySeedBase secret = SecretKeySeedBase::KeyGen();
  const std::string classical = encrypt_manifest({User("dan", kClassical, secret)}, entries);
  EXPECT_FALSE(decrypt_manifest(classical, User("dan", kPostQuantum, secret)).is_pqc);
}

TEST_F(ManifestTest, ReadsBothVersionsFromAnotherWriter) {
  const std::string key(32, 'k');
  // One entry of 5 bytes: key "K" (0a 01 4b) and ciphertext_length 72 (10 48). Parsing and
  // serializing it again must give back the same 7 bytes.
  const std::string plaintext = "\x0a\x05\x0a\x01K\x10\x48";
  const ForeignManifest version1{
      1, key,
      ToString(symmetric::encrypt(symmetric::SecretKey::from_string(key),
                                  "Orvane-Voicemail-ClientOnly-AD-UnsignedManifest", Hash32{},
                                  plaintext, symmetric::Algorithm::kXChaCha20Poly1305))};
  const ForeignManifest version2{2, key, chunk_aes::encrypt(chunk_aes::Key(key), plaintext)};
  for (const ForeignManifest& manifest : {version1, version2}) {
    for (const EntityWithSecrets& reader : {alice, bob}) {
      EXPECT_EQ(decrypt_manifest(manifest.For(reader), reader).manifest.SerializeAsString(),
                plaintext);
    }
  }

  const auto open = [&](const ForeignManifest& manifest) {
    return [this, manifest] { decrypt_manifest(manifest.For(alice), alice); };
  };
  // The box opens and yields a key of the right length, but not the one that the ciphertext was
  // made with.
  EXPECT_THAT(open({2, std::string(32, 'x'), version2.ciphertext}),
              ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailManifestDecryption));
  EXPECT_THAT(open({2, "short", version2.ciphertext}),
              test::ThrowsCryptoError(wexabox::WexaboxError::INCORRECT_LENGTH));
  // Decryption succeeds, but 0xff starts a varint that no byte follows, so the plaintext does not
  // parse.
  EXPECT_THROW(open({2, key, chunk_aes::encrypt(chunk_aes::Key(key), std::string("\xff"))})(),
               ProtobufParseException);
}

TEST_F(ManifestTest, RefusesWhatIsMalformed) {
  using T = ManifestTransport;
  // Bob is the reader in every row. Spoiling box 0, which is alice's, still stops him, since the
  // form of each box is checked, whoever it is for. The last two rows have a valid form and fail
  // in the lookup: a missing cloud_id does not match bob's 0, and he holds generation 3, not 4.
  const struct {
    std::function<void(T&)> change;
    int code;
    const char* message;
  } attacks[] = {
      {[](T& t) { t.set_version(0); }, 16, "too old: 0, min version 1 in validation point DECRYPT"},
      {[](T& t) { t.set_version(3); }, 13003, "unrecognized manifest version: 3"},
      {[](T& t) { t.clear_ephemeral_sender_public_encryption_key(); }, 8004, "is 0, should be 34"},
      {[](T& t) { t.clear_ciphertext(); }, 13001, "ciphertext may not be empty"},
      {[](T& t) { Box(t, 0).mutable_recipient_id()->clear_id(); }, 13001, "box recipient ID"},
      {[](T& t) { Box(t, 0).mutable_recipient_id()->set_type(2); }, 13001, "entity type: 2"},
      {[](T& t) { Box(t, 0).clear_recipient_encryption_kid(); }, 13001, "cannot be none"},
      {[](T& t) { Box(t, 0).clear_key_box(); }, 13001, "key box may not be empty"},
      {[](T& t) { Box(t, 1).clear_spare_fields(); }, 8004, "is 0, should be 1088"},
      {[](T& t) { Box(t, 1).mutable_recipient_id()->clear_cloud_id(); }, 50006, "no matching box"},
      {[](T& t) { Box(t, 1).mutable_recipient_encryption_kid()->set_key_generation(4); }, 50000,
       "gen=4"},
  };
  for (const auto& attack : attacks) {
    T transport = decode_manifest(text);
    attack.change(transport);
    EXPECT_THAT([&] { decrypt_manifest(encode_manifest(transport), bob); },
                ThrowsError(attack.code, attack.message));
  }
  EXPECT_THROW(decrypt_manifest("*" + text, bob), Base64DecodeException);
  // Valid Base64 for three 0xff bytes, which as protobuf are a field tag that never ends.
  EXPECT_THROW(decrypt_manifest("////", bob), ProtobufParseException);
}

TEST_F(ManifestTest, ABoxIsBoundToEverythingAroundIt) {
  using T = ManifestTransport;
  // Each change leaves a form that validation accepts, version 1 included. In the last row both
  // boxes name bob; the first match is used, and as that one was sealed to alice's key, his own
  // intact box behind it does not help.
  const std::function<void(T&)> attacks[] = {
      [](T& t) { t.set_version(1); },
      [](T& t) { t.mutable_ciphertext()->back() ^= 1; },
      [](T& t) { (*t.mutable_ephemeral_sender_public_encryption_key()->mutable_key())[9] ^= 1; },
      [](T& t) { t.mutable_recipient_sigmat_xport(); },
      [](T& t) { Box(t, 1).mutable_key_box()->back() ^= 1; },
      [](T& t) { Box(t, 1).mutable_spare_fields()->mutable_spare_bytes(0)->front() ^= 1; },
      [](T& t) {  // A downgrade to a classical box.
        // Bob's seed can open a classical box of its generation, so the type alone does not rule
        // this box out. It fails because it was sealed as a post-quantum box and bound to its old
        // KID.
        Box(t, 1).mutable_recipient_encryption_kid()->set_key_type(1);
        Box(t, 1).clear_spare_fields();
      },
      [](T& t) { *Box(t, 0).mutable_recipient_id() = Box(t, 1).recipient_id(); },
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(&attack - attacks);
    T transport = decode_manifest(text);
    attack(transport);
    EXPECT_THAT([&] { decrypt_manifest(encode_manifest(transport), bob); }, test::FailsToDecrypt());
  }
}

TEST_F(ManifestTest, TheWriterIsStricterThanTheReader) {
  ManifestTransport transport = decode_manifest(text);
  // Type 5 is unknown, and it is set on alice's box. The reader lets it pass, and bob's box is not
  // bound to alice's, so he still opens the manifest.
  Box(transport, 0).mutable_recipient_encryption_kid()->set_key_type(5);
  EXPECT_TRUE(decrypt_manifest(encode_manifest(transport), bob).is_pqc);
  EXPECT_THAT([&] { validate_manifest(transport, ManifestValidationPoint::CREATE_MANIFEST); },
              ThrowsError(ErrorCode::kInvalidManifest, "KID type: 5"));

  const Entity keyless(bob.get_entity_id(), std::nullopt, std::nullopt);
  EXPECT_THAT([&] { encrypt_manifest({keyless}, entries); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailKeyNotSet));
  // The key is of the post-quantum type but the Kyber key is missing, so the box gets no KEM
  // ciphertext and the size check for that type refuses it.
  const Entity without_kyber(bob.get_entity_id(), bob.get_latest_encryption_key(), std::nullopt);
  EXPECT_THAT([&] { encrypt_manifest({without_kyber}, entries); },
              ThrowsError(ErrorCode::kInvalidFormat, "KEM ciphertext size is 0"));
}

}  // namespace
}  // namespace orvane::voicemail
