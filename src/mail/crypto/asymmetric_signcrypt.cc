/*
 * Encrypts one plaintext separately for each recipient and opens such items again. Writing makes a
 * fresh envelope per recipient, agrees on a seed through it, and signcrypts the payload for the
 * entity of that seed; the envelopes and payloads form two parallel lists. Reading finds the
 * envelope that names the reader, agrees on the seed from the reader's own keys, and decrypts the
 * payload at the same index. A classical envelope rests on X25519 alone, while a post-quantum one
 * adds a Kyber768 ciphertext, whose presence tells the reader which way to derive.
 */
#include "mail/crypto/asymmetric_signcrypt.h"

#include <map>
#include <set>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "mail/crypto/signcrypt.h"
#include "orvane/settings.h"
#include "proto/email_crypto/signcryption.pb.h"

namespace orvane::wmail {
namespace {

namespace pqc = wexabox::pqc;

using email_crypto::AsymmetricSigncryptCiphertextTransport;
using Envelope = email_crypto::AsymmetricSigncryptSigmatTransport;

bool isVirtual(const EmailEntity& entity) {
  return entity.get_entity_type() == EntityType::VIRTUAL_USER;
}

// The recipient's Kyber768 key is hashed as part of the envelope, but is too large to store in it.
Hash32 hashWithKey(Envelope envelope, const pqc::PublicKey& key) {
  // The envelope is taken by value, so the key goes into this copy only and the caller's envelope
  // stays small. Slot 0 is created if the list is empty and overwritten otherwise.
  auto& spare_bytes = *envelope.mutable_spare_fields()->mutable_spare_bytes();
  if (spare_bytes.empty()) spare_bytes.Add();
  spare_bytes[0] = key.to_string();
  return woofSha256(envelope);
}

EmailEntityWithSecrets classicalEntity(const SecretKeySeedBase& shared, const Envelope& envelope,
                                       const AsymmetricSigncryptConfig& config) {
  // The hash of the whole envelope feeds the derivation, so each field must be filled before this
  // call and stay unchanged after it. The classical branch of agree repeats the same steps with
  // the same label, and a single differing field would give it another seed.
  const SecretKey seed =
      SecretKey::DeriveFrom(shared.Seed(), config.asymmetric_label, woofSha256(envelope));
  return EmailEntityWithSecrets::EntityFromServerMetadataDHSeed(
      SecretKeySeedBase(seed.GetSecretKey()));
}

// Fills `envelope`, and returns the entity of the seed that it conveys to `recipient`.
EmailEntityWithSecrets sealEnvelope(const EmailEntity& owner, const EmailEntity& recipient,
                                    const AsymmetricSigncryptConfig& config, Envelope& envelope) {
  const EmailX25519PublicKey& key = recipient.get_latest_encryption_key();
  // A new pair for each envelope gives each recipient a seed of their own, even for the same
  // plaintext. Only the public half is stored; the private half goes out of scope when this
  // function returns.
  const Curve25519KeyPair ephemeral = Curve25519KeyPair::KeyGen();
  *envelope.mutable_encryption_id() = recipient.get_entity_id();
  *envelope.mutable_encryption_kid() = key.get_kid();
  envelope.mutable_encryption_email()->set_email(recipient.get_email_address());
  envelope.mutable_public_encryption_key()->set_key(key.get_public_key().to_string());
  *envelope.mutable_owner_id() = owner.get_entity_id();
  envelope.mutable_ephemeral_public_encryption_key()->set_key(ephemeral.PublicKey().to_string());

  const SecretKeySeedBase shared = ephemeral.DiffieHellmanExchange(key.get_public_key());
  // Returning here leaves pqc_kem_ciphertext empty, which is what agree tests to choose the
  // classical derivation.
  if (!recipient.has_pqc_encryption_key()) return classicalEntity(shared, envelope, config);

  const pqc::PublicKey& kyber = recipient.get_latest_pqc_encryption_key().get_public_key();
  envelope.mutable_spare_fields();  // Stored present and empty.
  const pqc::CombinedEncapsulation combined = pqc::encapsulate_and_combine_with_ecdh_secret(
      shared.Seed(), kyber, hashWithKey(envelope, kyber), config.asymmetric_pqc_label);
  envelope.set_pqc_kem_ciphertext(combined.ciphertext.to_string());
  return EmailEntityWithSecrets::EntityFromServerMetadataPQCSeed(SecretKeySeedBase(combined.key));
}

}  // namespace

std::string asymmetric_encrypt_metadata(const EmailEntity& owner,
                                        const EmailEntityWithSecrets* signer,
                                        const std::vector<EmailEntity>& recipients,
                                        const std::string& plaintext,
                                        const AsymmetricSigncryptConfig& config) {
  AsymmetricSigncryptCiphertextTransport transport;
  for (const EmailEntity& recipient : recipients) {
    if (isVirtual(recipient)) continue;
    // Both lists grow by one in the same pass, after virtual users are skipped, so that index i
    // means the same recipient in each. For recipients A, a virtual V and B, A is at 0 and B at 1
    // in both lists. Without a signer the agreed entity fills both roles, signing the payload and
    // receiving it.
    const EmailEntityWithSecrets agreed =
        sealEnvelope(owner, recipient, config, *transport.add_sigmat_transport());
    *transport.add_payload_ciphertext() =
        encrypt_and_sign_metadata(signer ? *signer : agreed, agreed, plaintext, config);
  }
  return protoSerializeToString(transport);
}

namespace {

// The seed alone does not tell how it was derived, so the type travels with it and decides what
// kind of entity is built from it.
struct AgreedSeed {
  SecretKeySeedBase seed;
  KeyType type;
};

// The reader's pairs come from its seed, which derives each once: a batch pays for them once.
AgreedSeed agree(const Envelope& envelope, const EmailEntityWithSecrets& reader,
                 const AsymmetricSigncryptConfig& config) {
  // The kid stored in the envelope selects the seed, not the reader's latest key, so an item
  // written before a key change needs the seed of that earlier key.
  const EmailSeed seed = reader.get_seed_by_kid(envelope.encryption_kid());
  const SecretKeySeedBase shared =
      seed.X25519().DiffieHellmanExchange(wexabox::encryption::asymmetric::PublicKey::from_string(
          envelope.ephemeral_public_encryption_key().key()));
  if (envelope.pqc_kem_ciphertext().empty()) {
    const SecretKey derived =
        SecretKey::DeriveFrom(shared.Seed(), config.asymmetric_label, woofSha256(envelope));
    return {SecretKeySeedBase(derived.GetSecretKey()), KeyType::SERVER_METADATA_DH_SEED};
  }

  // The X25519 secret is passed in here too, so this path builds on the classical exchange instead
  // of replacing it. It uses its own label and returns its own key type.
  const pqc::KeyPair kyber = seed.Kyber768();
  return {SecretKeySeedBase(pqc::decapsulate_and_combine_with_ecdh_secret(
              shared.Seed(), pqc::Ciphertext::from_string(envelope.pqc_kem_ciphertext()),
              kyber.private_key, hashWithKey(envelope, kyber.public_key),
              config.asymmetric_pqc_label, pqc::Mode::KYBER)),
          KeyType::SERVER_METADATA_PQC_SEED};
}

// The entity of the agreed seed as a reader needs it: the seed, under the same address and id,
// and for an item that the server wrote (`signed_by_seed`) also the signing pair that the seed
// makes, whose public half checks the item's signature. What it would take to write to it, the
// seed's encryption pairs, is not derived.
EmailEntityWithSecrets readingEntity(const AgreedSeed& agreed, bool signed_by_seed) {
  const NormalizedWmailAddress address(GetSettings()->server_dh_entity_email);
  const EmailSeed seed(agreed.seed, /*generation=*/0, agreed.type);
  std::optional<DeviceSigningKeyPair> signing_pair;
  std::vector<DeviceSigningPublicKey> signing_keys;
  if (signed_by_seed) {
    // As every entity of the server's seeds signs: one device, named after the address.
    signing_pair.emplace(
        OVDeviceID(address.str()), seed.get_key_generation(),
        SigningKeyPair(wexabox::signing::generate_keypair_from_seed(agreed.seed.Seed())),
        KeyValidity::CURRENT_KEY);
    // The public half must be taken before the pair is moved into the entity below. When a signer
    // is given, both the pair and this list stay empty, and the signer's own entity checks the
    // signature.
    signing_keys.push_back(signing_pair->to_public_key());
  }
  return EmailEntityWithSecrets(address, make_entity_id(address, EntityType::SERVER_METADATA),
                                std::nullopt, std::nullopt, {seed}, std::move(signing_pair),
                                std::move(signing_keys), /*seqno=*/0, /*adn=*/"",
                                /*fingerprint=*/std::nullopt, /*divulged=*/{});
}

}  // namespace

EmailEntityWithSecrets open_metadata_envelope(const Envelope& envelope,
                                              const EmailEntityWithSecrets& reader,
                                              const AsymmetricSigncryptConfig& config) {
  // Neither the reader's id nor the owner's is compared with the envelope here, so the caller must
  // already have picked the right envelope. The result is the full entity, built by the factory
  // that the writer used for this type, not the reduced one of readingEntity.
  const AgreedSeed agreed = agree(envelope, reader, config);
  return agreed.type == KeyType::SERVER_METADATA_DH_SEED
             ? EmailEntityWithSecrets::EntityFromServerMetadataDHSeed(agreed.seed)
             : EmailEntityWithSecrets::EntityFromServerMetadataPQCSeed(agreed.seed);
}

std::string asymmetric_decrypt_metadata(const EmailEntity& owner, const EmailEntity* signer,
                                        const EmailEntityWithSecrets* reader,
                                        const AsymmetricSigncryptCiphertextTransport& transport,
                                        const AsymmetricSigncryptConfig& config,
                                        bool reject_insecure) {
  if (!reader) OV_THROW(kGeneric, kSigncryption, "must provide an encryption entity.");
  const int envelopes = transport.sigmat_transport_size();
  // The loop below uses one index for both lists, so their lengths must match before it starts.
  // Three envelopes with two payloads are refused even if the reader's envelope is the first.
  if (envelopes != transport.payload_ciphertext_size()) {
    OV_THROW(kGeneric, kSigncryption,
             "malformed AsymmetricSigncryptCiphertextTransport, sigmat xport length=", envelopes,
             " must equal payload ciphertext length=", transport.payload_ciphertext_size());
  }

  for (int i = 0; i < envelopes; ++i) {
    const Envelope& envelope = transport.sigmat_transport(i);
    // The first envelope that names the reader settles the outcome: it is decrypted or something
    // throws, and later ones are not tried.
    if (!reader->equals(envelope.encryption_id())) continue;
    if (!owner.equals(envelope.owner_id())) {
      OV_THROW(kGeneric, kSigncryption,
               "written for another mailbox: ", orvane::to_string(envelope.owner_id()), " is not ",
               orvane::to_string(owner.get_entity_id()));
    }
    // An item that the server wrote is signed with a key of the agreed entity.
    const EmailEntityWithSecrets agreed =
        readingEntity(agree(envelope, *reader, config), /*signed_by_seed=*/!signer);
    // This comes after the owner check and the key agreement, so a wrong mailbox or a failed
    // agreement is reported in preference to this refusal.
    if (reject_insecure) OV_THROW(kGeneric, kSigncryption, "rejecting insecure decryption request");
    return decrypt_and_verify_metadata(*(signer ? signer : &agreed), agreed,
                                       transport.payload_ciphertext(i), config);
  }
  // Reached when no envelope names the reader, which includes a transport with no envelopes at
  // all.
  OV_THROW(kGeneric, kSigncryption,
           "no ciphertext found for: ", orvane::to_string(reader->get_entity_id()));
}

MetadataSigner extract_metadata_signer(const AsymmetricSigncryptCiphertextTransport& transport) {
  if (transport.payload_ciphertext().empty()) {
    OV_THROW(kGeneric, kMetadataEnvelope, "unable to parse sender from empty payload");
  }
  // Only the header of the first copy is read and no signature is checked, so the result remains a
  // claim until the item is decrypted against that signer's entity.
  const auto& header = transport.payload_ciphertext(0).sigmat_transport();
  return {header.signer_entity_id(), NormalizedWmailAddress(header.signer_email().email()),
          OVDeviceID(header.signer_kid().device_id())};
}

bool metadata_ciphertext_is_keyed_correctly(const AsymmetricSigncryptCiphertextTransport& transport,
                                            const std::vector<EmailEntity>& recipients) {
  // Maps each address to an entity inside `recipients`. If two entities share an address, emplace
  // keeps the first, and the address counts once in the size compared at the end.
  std::map<NormalizedWmailAddress, const EmailEntity*> expected;
  for (const EmailEntity& recipient : recipients) {
    if (!isVirtual(recipient)) expected.emplace(recipient.get_normalized_address(), &recipient);
  }

  std::set<NormalizedWmailAddress> seen;
  // A mismatch is noted here instead of returned at once, so that a repeated address further on
  // still throws. Only a classical envelope for a post-quantum recipient ends the loop early.
  bool all_expected = true;
  for (const Envelope& envelope : transport.sigmat_transport()) {
    const NormalizedWmailAddress address(envelope.encryption_email().email());
    if (!seen.insert(address).second) {
      throw ClientException(ErrorCode::kGeneric,
                            "attempt to emplace more than once in a container");
    }
    const auto found = expected.find(address);
    const EmailEntity* recipient = found == expected.end() ? nullptr : found->second;
    if (recipient && recipient->has_pqc_encryption_key() && envelope.pqc_kem_ciphertext().empty()) {
      return false;
    }
    all_expected = all_expected && recipient && recipient->equals(envelope.encryption_id());
  }
  // The size test catches recipients without an envelope: with A, B and C expected and envelopes
  // for A and B, each envelope matches, but 2 is not 3. Since `seen` holds no repeats, equal sizes
  // and all matches mean the two sets are the same. Two empty sets give true.
  return all_expected && seen.size() == expected.size();
}

}  // namespace orvane::wmail
