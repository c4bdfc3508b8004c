/*
 * Signs and encrypts metadata so that plaintext, key and clear header hold together. On the way
 * out the header is filled, the plaintext is padded, a hash over all of them is signed, and
 * signature, hash and plaintext are encrypted as one payload. On the way back the header's key ids
 * select the keys, the payload is decrypted, the hash is rebuilt and verified, and only then is
 * the padding removed. Both ways need the same header and the same SigncryptConfig.
 */
#include "mail/crypto/signcrypt.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "crypto/chunk_stream.h"
#include "crypto/woof_hasher.h"
#include "proto/email_crypto/signcryption.pb.h"

namespace orvane::wmail {
namespace {

using email_crypto::SigncryptCiphertextTransport;
using email_crypto::SigncryptEncryptionPayload;
using email_crypto::SigncryptSigTransport;

constexpr size_t kBlockSize = 16;
// Every header has this as its one spare number.
constexpr uint64_t kHeaderMark = 1;

// The symmetric key is part of what is signed, so a reader cannot encrypt the signed payload again
// under another key and have it still verify. The header enters as a hash, which ties the clear
// fields to the signature.
Hash32 signedHash(const Hash32& header_hash, const wexabox::signing::PublicKey& signer,
                  const SecretKey& key, const std::string& plaintext) {
  email_crypto::SigncryptSigMaterial material;
  *material.mutable_associated_data_hash() = ToProto(header_hash);
  material.mutable_signing_key()->set_key(signer.to_string());
  material.set_symmetric_key(ToString(key.GetSecretKey().bytes()));
  // The guard is destroyed before `material`, so this copy of the key is overwritten before its
  // string is freed, even if hashing throws.
  const ScopedWipe wipe(*material.mutable_symmetric_key());
  material.set_payload(plaintext);
  return woofSha256(material);
}

}  // namespace

// Each added byte holds the number of bytes added. 5 bytes get 11 of value 11, while 16 bytes get
// a full block of 16 more, so that there is always a count to read back.
std::string pad_metadata(const std::string& plaintext) {
  const size_t count = kBlockSize - plaintext.size() % kBlockSize;
  return plaintext + std::string(count, static_cast<char>(count));
}

std::string unpad_metadata(const std::string& padded) {
  if (padded.empty()) OV_THROW(kGeneric, kMetadataPadding, "Cannot unpad empty payload");
  if (padded.size() % kBlockSize != 0) {
    OV_THROW(kGeneric, kMetadataPadding, "Payload wasn't padded to multiple of block size");
  }
  // char may be signed, so the byte is read as unsigned before it is widened. The checks above
  // leave at least 16 bytes, so a count that passes the next test never exceeds the length.
  const size_t count = static_cast<uint8_t>(padded.back());
  if (count == 0 || count > kBlockSize) {
    OV_THROW(kGeneric, kMetadataPadding, "Claimed pad amount is not allowed");
  }
  // All the padding is compared, not just its last byte: 32 bytes ending in 3 must end in three
  // 3s, and then 29 are returned.
  if (!padded.ends_with(std::string(count, padded.back()))) {
    OV_THROW(kGeneric, kMetadataPadding, "Incorrect padding");
  }
  return padded.substr(0, padded.size() - count);
}

// The header only enters the hash and is not in the result, so the caller must send it along with
// the ciphertext.
std::string signcrypt(const DeviceSigningKeyPair& signer, const SecretKey& key,
                      std::string_view signature_label, const std::string& plaintext,
                      const SigncryptSigTransport& header) {
  const SigningKeyPair& signing_key = signer.get_keypair();
  const Hash32 hash = signedHash(woofSha256(header), signing_key.PublicKey(), key, plaintext);

  SigncryptEncryptionPayload payload;
  payload.mutable_signature()->set_sig(signing_key.Sign(signature_label, hash).to_string());
  *payload.mutable_associated_data_hash() = ToProto(hash);
  payload.set_payload(plaintext);
  return chunk_aes::encrypt(key.GetSecretKey().bytes(), protoSerializeToString(payload));
}

std::string designcrypt(const DeviceSigningPublicKey& signer, const SecretKey& key,
                        std::string_view signature_label, const std::string& ciphertext,
                        const SigncryptSigTransport& header) {
  // The signature lies inside the encryption, so decrypting has to come first. The payload is not
  // to be used until Verify has passed.
  const auto payload = ParseProtoOrThrow<SigncryptEncryptionPayload>(
      chunk_aes::decrypt(key.GetSecretKey().bytes(), ciphertext));

  const Hash32 header_hash = woofSha256(header);
  const Hash32 hash = signedHash(header_hash, signer.get_public_key(), key, payload.payload());
  const std::string& stated_hash = payload.associated_data_hash().hash();
  // An altered header or a different signer key shows up here. The stated hash serves only this
  // comparison, as the signature is checked against the rebuilt one.
  if (!ConstantTimeEqual(hash, stated_hash)) {
    OV_THROW(kGeneric, kSigncryption, "associated_data: ", hexEncode(header_hash),
             " != ", hexEncode(stated_hash), "sigmat");
  }
  SigningKeyVerifyingOnly(signer.get_public_key())
      .Verify(signature_label, hash,
              wexabox::signing::DetachedSig::from_string(payload.signature().sig()));
  return payload.payload();
}

SigncryptCiphertextTransport encrypt_and_sign_metadata(
    const EmailEntityWithSecrets& signer, const EmailEntityWithSecrets& encryption_entity,
    const std::string& plaintext, const SigncryptConfig& config) {
  const DeviceSigningKeyPair& signing_key = signer.get_current_signing_keypair();
  // The seed's id goes into the header, so the reader can find this same seed even when it is no
  // longer the latest.
  const EmailSeed seed = encryption_entity.get_latest_seed();

  SigncryptCiphertextTransport transport;
  SigncryptSigTransport& header = *transport.mutable_sigmat_transport();
  *header.mutable_signer_entity_id() = signer.get_entity_id();
  *header.mutable_signer_kid() = signing_key.to_public_key().get_kid();
  header.mutable_signer_email()->set_email(signer.get_email_address());
  *header.mutable_encryption_entity_id() = encryption_entity.get_entity_id();
  *header.mutable_encryption_kid() = seed.get_kid();
  header.mutable_encryption_email()->set_email(encryption_entity.get_email_address());
  header.mutable_spare_fields()->add_spare_uint64(kHeaderMark);

  // The header is hashed in this call, so it must be complete by now. A field added later would
  // make decryption throw.
  transport.mutable_payload_ciphertext()->set_ciphertext(
      signcrypt(signing_key, seed.derive_symmetric_key(config.key_label), config.signature_label,
                pad_metadata(plaintext), header));
  return transport;
}

std::string decrypt_and_verify_metadata(const EmailEntity& signer,
                                        const EmailEntityWithSecrets& reader,
                                        const SigncryptCiphertextTransport& transport,
                                        const SigncryptConfig& config) {
  const SigncryptSigTransport& header = transport.sigmat_transport();
  // The header is not yet verified when its ids pick the keys. That is enough for a lookup,
  // because designcrypt then checks the header's hash and the signature.
  const DeviceSigningPublicKey signing_key =
      signer.get_signing_key_by_kid(header.signer_kid(), config.signer_requirement);
  const SecretKey key =
      reader.get_seed_by_kid(header.encryption_kid()).derive_symmetric_key(config.key_label);
  // Unpadding comes last, so the padding checks see only bytes whose signature has been verified.
  return unpad_metadata(designcrypt(signing_key, key, config.signature_label,
                                    transport.payload_ciphertext().ciphertext(), header));
}

}  // namespace orvane::wmail
