/*
 * Turns a backup key's digits into a device key and a canonical text. A new key starts from random
 * digits, a typed one from parse, which decodes and corrects; both then go through derive, so the
 * same digits, user and cloud give the same keys. The salt is computed from the owner and need not
 * be stored. ParseSigningKID repeats derive's signing step, so the two must keep the same label
 * and context.
 */
#include "keys/backup_key.h"

#include "core/exceptions.h"
#include "crypto/labels.h"
#include "crypto/pwhash.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "keys/base31.h"
#include "proto/client/secret_store.pb.h"

namespace orvane {
namespace {

constexpr size_t kDigitCount = 31;
constexpr size_t kGroupSize = 4;
// Part of the hashed owner context: another value would change the salt and every derived key, so
// texts already written down would no longer give their keys.
constexpr uint32_t kDerivationVersion = 1;

ClientException InvalidBackupKey(const std::string& text) {
  return ClientException(ErrorCode::kInvalidBackupKey, "parse: " + text);
}

// Whatever the code finds wrong with the digits, the user has mistyped the key.
template <typename Step>
auto BlamingTheText(const Step& step) {
  // The base31 functions throw with a general code; this keeps their message but replaces the code
  // with kInvalidBackupKey.
  try {
    return step();
  } catch (const ClientException& error) {
    throw InvalidBackupKey(error.get_error_msg());
  }
}

// Binds the salt and every derived key to one user of one cloud.
Hash32 OwnerContext(const UserID& uid, uint32_t cloud_id) {
  client::BackupKeyAssociatedData owner;
  owner.set_version(kDerivationVersion);
  owner.set_uid(uid.str());
  owner.mutable_cloud_id()->set_id(cloud_id);
  return woofSha256(owner);
}

wexabox::pwhash::Salt SaltFor(const Hash32& context) {
  using wexabox::pwhash::Salt;
  const Hash32 mac =
      wexabox::sha256::hmac_sha256(wexabox::sha256::sha256(labels::kSaltBackupKeyV0), context);
  return ToArray<sizeof(Salt)>(ByteView(mac).first(sizeof(Salt)));
}

std::string CanonicalText(ByteView values) {
  std::string digits = EncodeB31String(values);
  const ScopedWipe wipe(digits);
  std::string text = "U";
  // U, 31 digits and 7 spaces make 39 characters, so the 62 reserved here spare a reallocation
  // that would leave part of the secret in freed memory.
  text.reserve(2 * digits.size());
  for (size_t i = 0; i < digits.size(); ++i) {
    // U counts towards the first group, so the first space comes before digit 3, after U and
    // digits 0 to 2.
    if ((i + 1) % kGroupSize == 0) text += ' ';
    text += digits[i];
  }
  return text;
}

}  // namespace

BackupKeyData BackupKeyData::KeyGen(const UserID& uid, uint32_t cloud_id, bool pq) {
  return derive(GenerateRandomB31WithECC(kDigitCount), uid, cloud_id, pq);
}

BackupKeyData BackupKeyData::Parse(const std::string& text, const UserID& uid, uint32_t cloud_id,
                                   bool pq) {
  return derive(parse(text), uid, cloud_id, pq);
}

wexabox::signing::PublicKey BackupKeyData::ParseSigningKID(const std::string& text,
                                                           const UserID& uid, uint32_t cloud_id) {
  return derive_seed(parse(text), uid, cloud_id)
      .DeriveSigningKeyPair(labels::kSigBackupKeyV0, OwnerContext(uid, cloud_id))
      .PublicKey();
}

SecretBytes BackupKeyData::parse(const std::string& text) {
  if (text.empty()) throw InvalidBackupKey("Empty backup key");
  if (text[0] != 'U' && text[0] != 'u') throw InvalidBackupKey("Backup keys must start with U");

  const std::string_view digits = std::string_view(text).substr(1);
  SecretBytes values = BlamingTheText([&] { return DecodeB31String(digits); });
  // Checked before the correction, which takes any length from 2 to 31: a text that lost a final 0
  // would still be a valid, shorter codeword.
  if (values.size() != kDigitCount) throw InvalidBackupKey("Backup key has bad length");
  BlamingTheText([&] { CorrectB31WithECC(values); });
  return values;
}

SecretKeySeedBase BackupKeyData::derive_seed(ByteView values, const UserID& uid,
                                             uint32_t cloud_id) {
  return SecretKeySeedBase(
      wexabox::pwhash::derive_key_with_pwhash(values, SaltFor(OwnerContext(uid, cloud_id))));
}

BackupKeyData BackupKeyData::derive(ByteView values, const UserID& uid, uint32_t cloud_id,
                                    bool pq) {
  std::string text = CanonicalText(values);
  std::string name = text.substr(0, kGroupSize);

  const SecretKeySeedBase seed = derive_seed(values, uid, cloud_id);
  const Hash32 context = OwnerContext(uid, cloud_id);
  std::optional<wexabox::pqc::KeyPair> pq_pair;
  if (pq) pq_pair = seed.DerivePQCKeyPair(labels::kKdfBackupKeyPQCV0, context);
  DeviceKey key(seed.DeriveSigningKeyPair(labels::kSigBackupKeyV0, context),
                seed.DeriveEncryptionKeyPair(labels::kKdfBackupKeyV0, context), std::move(pq_pair));
  return {std::move(text), std::move(key), std::move(name)};
}

}  // namespace orvane
