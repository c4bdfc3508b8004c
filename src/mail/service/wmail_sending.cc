// The mail service's requests about pieces and manifests.

#include "core/proto_util.h"
#include "crypto/chunk_stream.h"
#include "crypto/secret_key.h"
#include "crypto/sha256.h"
#include "mail/finder/signed_manifest.h"
#include "mail/service/tasks.h"
#include "mail/service/wmail.h"
#include "platform/ovtls/str.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {
namespace {

namespace symmetric = wexabox::encryption::symmetric;
using wexabox::sha256::sha256;

// The text names only the addresses, while the error also carries the full changes. Two changes
// for A and B give "user fingerprint(s) changed: A, B". The addresses are copied, so moving the
// changes away does not affect the text.
FingerprintChangedError RefusalFor(std::vector<FingerprintChange> changes) {
  std::vector<std::string> addresses;
  addresses.reserve(changes.size());
  for (const FingerprintChange& change : changes) addresses.push_back(change.email);
  return {ErrorCode::kFingerprintChanged,
          "user fingerprint(s) changed: " + ovtls::str::join(addresses, ", "), std::move(changes)};
}

}  // namespace

// Each piece gets a key of its own. The returned entry holds that key and is meant for the
// manifest, while the ciphertext travels apart from it, so the entry must be kept as secret as the
// plaintext.
ErrorOrResult<std::pair<ManifestEntry, std::string>> Wmail::EncryptPiece(
    const std::string& plaintext) {
  return runSync(__func__, [&] {
    GCtx()->CheckMinManifestVersion();
    const symmetric::SecretKey key = symmetric::generate_key();
    std::string ciphertext = chunk_aes::encrypt(key.bytes(), plaintext);
    // The hash covers the ciphertext and not the plaintext, so DecryptPiece can check a piece
    // before it decrypts. It must be taken before the next line moves the ciphertext away.
    ManifestEntry entry{key.as_vector(), sha256(ciphertext)};
    return std::pair(std::move(entry), std::move(ciphertext));
  });
}

ErrorOrResult<std::string> Wmail::DecryptPiece(const ManifestEntry& entry,
                                               const std::string& ciphertext) {
  return runSync(__func__, [&]() -> ErrorOrResult<std::string> {
    GCtx()->CheckMinManifestVersion();
    // A piece that does not belong to this entry is refused before its key is touched. The
    // comparison takes the same time wherever the hashes differ.
    if (!ConstantTimeEqual(sha256(ciphertext), entry.ciphertext_hash)) {
      return ErrorDesc(ErrorCode::kGeneric, "Decryption failed, piece hash doesn't match");
    }
    return chunk_aes::decrypt(symmetric::SecretKey::from_vector(entry.key).bytes(), ciphertext);
  });
}

void Wmail::CreateManifestV2(const std::string& request_id, const std::string& sender,
                             const std::vector<std::string>& visible_recipients,
                             const std::vector<std::string>& blind_recipients,
                             const std::vector<ManifestEntry>& entries,
                             const std::string& bcc_header, const KeyResolutionOptions& options) {
  auto body = [=, this](const ContextPtr& ctx) {
    return createManifestSync(ctx, sender, visible_recipients, blind_recipients, entries,
                              bcc_header, options);
  };
  runAsync<OnCreateManifestV2Task>(__func__, std::move(body), request_id);
}

// A changed fingerprint has an error type of its own here, so the list of changes comes back
// inside the result. Encrypting metadata reports the same event through a separate task instead.
ErrorOrResult<std::string, FingerprintChangedError> Wmail::createManifestSync(
    const ContextPtr& ctx, const std::string& sender,
    const std::vector<std::string>& visible_recipients,
    const std::vector<std::string>& blind_recipients, const std::vector<ManifestEntry>& entries,
    const std::string& bcc_header, const KeyResolutionOptions& options) const {
  using Outcome = ErrorOrResult<std::string, FingerprintChangedError>;
  return invokeWithErrorCapture(__func__, [&]() -> Outcome {
    GCtx()->CheckMinManifestVersion();
    SignedManifest made = CreateSignedManifest(
        ctx, GCtx()->GetEmailKeyFinder(), sender, ownAddress().str(), visible_recipients,
        blind_recipients, entries, bcc_header, options, GCtx()->GetContactStorage());
    // If any fingerprint has changed, the manifest is withheld, whatever CreateSignedManifest put
    // into it, and the caller gets only the changes.
    if (!made.fingerprint_changes.empty()) return RefusalFor(std::move(made.fingerprint_changes));
    return std::move(made.manifest);
  });
}

// Only the outer transport message is parsed. No key is looked up and nothing is decrypted, so the
// expiration can be read without access to the mail. Bytes that do not parse give an error.
ErrorOrResult<ManifestTransport> Wmail::ParseManifest(const std::string& manifest) {
  return invokeWithErrorCapture(__func__, [&] {
    const auto transport = ParseProtoOrThrow<email_crypto::ManifestCiphertextTransport>(manifest);
    return ManifestTransport{transport.password_expiration_seconds()};
  });
}

// This reports the state as a value, whereas the call of the same name on GCtx() stands at the
// start of other requests as a bare check.
ErrorOrResult<ManifestVersionObsolescence> Wmail::CheckMinManifestVersion() {
  return runSync(__func__, [&] { return GCtx()->GetManifestVersionObsolescence(); });
}

}  // namespace orvane::wmail
