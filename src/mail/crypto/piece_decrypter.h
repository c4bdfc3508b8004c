// Reading a mail: its manifest is opened once, and then vouches for each piece.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keys/mail/entity_with_secrets.h"
#include "mail/crypto/manifest_validation.h"
#include "orvane/mail_types.h"
#include "platform/bucket_hash.h"
#include "platform/bytes.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {

// An opened manifest. It never changes, so any number of threads may use it.
class PieceDecrypter {
 public:
  // By the recipients' addresses in their normal form, as the sender signed them.
  using EntityResolutions = std::unordered_map<std::string, EntityResolution>;

  // `signer_key_validity` is empty for an unsigned mail, and `entity_resolutions` unless the reader
  // is on the sender's side.
  PieceDecrypter(email_crypto::Manifest manifest, NormalizedWmailAddress sender_address,
                 NormalizedWmailAddress signer_address, SigchainFingerprintItem signer_fingerprint,
                 EntityResolutions entity_resolutions,
                 std::optional<KeyValidity> signer_key_validity,
                 const manifestValidationResponse& validation, bool divulged);
  PieceDecrypter(const PieceDecrypter&) = delete;
  PieceDecrypter& operator=(const PieceDecrypter&) = delete;
  ~PieceDecrypter();

  // The number of pieces.
  uint64_t Size() const;
  // With the pieces' keys.
  std::vector<ManifestEntry> GetManifestEntries() const;
  EmailVerification VerificationStatus() const;

  // Both throw unless the manifest has such a piece and `ciphertext` is that very piece.
  std::string DecryptAndVerifyByIndex(int32_t index, ByteView ciphertext) const;
  std::string DecryptAndVerifyByHash(const Hash32& hash, ByteView ciphertext) const;

 private:
  EmailE2EEStatus e2eeStatus() const;
  std::vector<std::string> senderWarnings() const;

  email_crypto::Manifest manifest_;
  // The index of the first entry under each hash, which views the entry's own bytes. The sender
  // picks the hashes, so they are spread under the process's key.
  std::unordered_map<std::string_view, int32_t, TextBuckets> index_by_hash_;
  const NormalizedWmailAddress sender_address_;
  const NormalizedWmailAddress signer_address_;
  const SigchainFingerprintItem signer_fingerprint_;
  const EntityResolutions entity_resolutions_;
  const std::optional<KeyValidity> signer_key_validity_;
  const manifestValidationResponse validation_;
  const bool divulged_;
};

// Validates a serialized ManifestCiphertextTransport, opens the first box that names `reader` and
// verifies the signature in it. Never null; throws on any failure, KeyAccessError if the reader
// lacks the seed.
//
// `sender_entities` are what the claimed `sender_address` resolved to, if anything. `signer` is the
// entity that the manifest's signer id resolved to, and absent for an unsigned manifest. `divulged`
// says that the reader has handed the seed of that box to the server.
std::unique_ptr<PieceDecrypter> CreatePieceDecrypter(
    const std::string& manifest, const NormalizedWmailAddress& sender_address,
    const std::vector<EmailEntity>& sender_entities, const std::optional<EmailEntity>& signer,
    const std::optional<SigchainFingerprintItem>& signer_fingerprint,
    const EmailEntityWithSecrets& reader, const std::string& bcc_header,
    const DecryptOptions& options, bool divulged);

}  // namespace orvane::wmail
