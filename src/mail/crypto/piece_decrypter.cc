/*
 * Answers what an opened manifest says about a mail: which pieces it has, what each decrypts to
 * and how far the sender can be relied on. The constructor indexes the entries by ciphertext hash.
 * A lookup by hash ends in the one by index, which compares the ciphertext's own hash with the
 * manifest's before it decrypts. The verdict is put together from the stored validation result,
 * the state of the signer's key and the recipients' resolutions, so it can be had before a piece
 * is read.
 */
#include "mail/crypto/piece_decrypter.h"

#include <algorithm>
#include <ranges>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "crypto/chunk_stream.h"
#include "crypto/sha256.h"
#include "mail/crypto/manifest_transport.h"

namespace orvane::wmail {
namespace {

constexpr char kRecipientsUnproven[] = "The recipients of this email cannot be verified.";

struct KeyVerdict {
  EmailVerificationCode code;
  const char* note;  // Null if there is nothing to say.
  bool warns;
};

// An unsigned mail gets a note but no warning, so by itself it leaves the status at SUCCESS. The
// last return takes whatever is neither current nor rotated, so a new KeyValidity value would read
// as a revoked device until it has a branch of its own.
KeyVerdict verdictOn(const std::optional<KeyValidity>& validity) {
  using enum EmailVerificationCode;
  if (!validity) return {UNSIGNED, "This email was not end-to-end encrypted.", false};
  if (*validity == KeyValidity::CURRENT_KEY) return {SIGNED, nullptr, false};
  if (*validity == KeyValidity::ROTATED_KEY) {
    return {REVOKED_KEY_ACTIVE_DEVICE, "This email was sent from a key that is now revoked.", true};
  }
  return {REVOKED_DEVICE, "This email was sent from a device that is now revoked.", true};
}

EmailE2EEStatus statusOf(bool all_e2ee, bool all_pqc) {
  if (all_pqc) return EmailE2EEStatus::IS_E2EE_PQC;
  return all_e2ee ? EmailE2EEStatus::IS_E2EE : EmailE2EEStatus::NOT_E2EE;
}

}  // namespace

PieceDecrypter::PieceDecrypter(email_crypto::Manifest manifest,
                               NormalizedWmailAddress sender_address,
                               NormalizedWmailAddress signer_address,
                               SigchainFingerprintItem signer_fingerprint,
                               EntityResolutions entity_resolutions,
                               std::optional<KeyValidity> signer_key_validity,
                               const manifestValidationResponse& validation, bool divulged)
    : manifest_(std::move(manifest)),
      sender_address_(std::move(sender_address)),
      signer_address_(std::move(signer_address)),
      signer_fingerprint_(std::move(signer_fingerprint)),
      entity_resolutions_(std::move(entity_resolutions)),
      signer_key_validity_(signer_key_validity),
      validation_(validation),
      divulged_(divulged) {
  // The index is filled here in the body because its views must point into `manifest_`, not into
  // the parameter that was moved from. Entries must not be added or have their hashes changed
  // afterwards, or the views would dangle.
  index_by_hash_.reserve(manifest_.entries_size());
  for (int32_t index = 0; index < manifest_.entries_size(); ++index) {
    // emplace leaves an existing key alone, so if entries 2 and 5 share a hash, that hash leads to
    // 2.
    index_by_hash_.emplace(manifest_.entries(index).ciphertext_hash().hash(), index);
  }
}

PieceDecrypter::~PieceDecrypter() {
  // Freeing a string does not clear its memory, so the keys are overwritten while the manifest
  // still owns them.
  for (auto& entry : *manifest_.mutable_entries()) Wipe(*entry.mutable_key());
}

uint64_t PieceDecrypter::Size() const { return manifest_.entries_size(); }

std::vector<ManifestEntry> PieceDecrypter::GetManifestEntries() const {
  std::vector<ManifestEntry> entries;
  for (const email_crypto::Manifest::Entry& entry : manifest_.entries()) {
    entries.push_back({ToBytes(entry.key()), FromProto(entry.ciphertext_hash())});
  }
  return entries;
}

EmailVerification PieceDecrypter::VerificationStatus() const {
  // Whether the sender is in doubt must be read off before the other notes join the list. Later,
  // an unsigned mail's harmless note would make the list non-empty and turn the result into a
  // warning.
  std::vector<std::string> notes = senderWarnings();
  const bool sender_in_doubt = !notes.empty();
  const KeyVerdict key = verdictOn(signer_key_validity_);
  if (key.note) notes.emplace_back(key.note);
  if (validation_.recipients_unproven) notes.emplace_back(kRecipientsUnproven);

  EmailVerification verification;
  verification.status = sender_in_doubt || key.warns || validation_.recipients_unproven
                            ? EmailVerificationStatus::WARN
                            : EmailVerificationStatus::SUCCESS;
  // The code speaks of the signer's key alone. A mail signed with a current key whose recipients
  // are unproven has status WARN and still the code SIGNED.
  verification.code = key.code;
  for (const std::string& note : notes) {
    verification.msg += verification.msg.empty() ? note : " " + note;
  }
  verification.e2ee_status = e2eeStatus();
  // It would be shown as the sender's.
  if (!sender_in_doubt) verification.signer_fingerprint = signer_fingerprint_;
  verification.entity_resolutions = entity_resolutions_;
  return verification;
}

// A mail from a delegate in good standing gets a note here too, so it is shown with a warning and
// without the signer's fingerprint.
std::vector<std::string> PieceDecrypter::senderWarnings() const {
  std::vector<std::string> notes;
  // The From header is the mail server's word. Whom the signer acted for is told only where the
  // signer signed that sender, or the lookup of that address names the signer as a delegate.
  const bool vouched =
      !validation_.sender_email_mismatch || !validation_.signer_not_current_delegate;
  // Without a key validity the mail is unsigned, and there is no signer to name.
  if (vouched && signer_key_validity_ && sender_address_ != signer_address_) {
    notes.push_back(StrCat("This email was sent on behalf of ", sender_address_.str(), " by ",
                           signer_address_.str()));
  }
  if (vouched && validation_.signer_not_current_delegate) {
    notes.emplace_back("This email was sent by a delegate who is no longer authorized.");
  }
  // With both the sender mismatch and the delegate flag set, `vouched` is false: the two notes
  // above are held back, and this one and the sender mismatch note are given instead. With the
  // delegate flag alone, the notes above stand.
  if (validation_.sender_unverified || !vouched) {
    notes.emplace_back("The identity of the sender cannot be verified.");
  }
  if (validation_.signer_email_mismatch) {
    notes.emplace_back("This email was sent with a different signer email.");
  }
  if (validation_.sender_email_mismatch) {
    notes.emplace_back("This email was sent with a different sender email.");
  }
  return notes;
}

EmailE2EEStatus PieceDecrypter::e2eeStatus() const {
  // Once the server has been handed the seed it can open the box as well, so neither the
  // recipients nor the flags can make such a mail end-to-end encrypted.
  if (!signer_key_validity_ || divulged_) return EmailE2EEStatus::NOT_E2EE;

  // The sender sees every box, the blind copies too.
  if (!entity_resolutions_.empty()) {
    const auto recipients = std::views::values(entity_resolutions_);
    // all_of is true for an empty range, so without the check for emptiness a mail with no
    // resolutions would be reported as fully encrypted.
    const bool all_e2ee = std::ranges::all_of(recipients, entity_is_e2ee, &EntityResolution::type);
    // statusOf looks at its second argument first, so that one must already include `all_e2ee`. If
    // all three recipients are end-to-end encrypted but only two have `pqc`, the result is
    // IS_E2EE.
    return statusOf(all_e2ee, all_e2ee && std::ranges::all_of(recipients, &EntityResolution::pqc));
  }

  // A recipient has the sender's word. Older manifests lack one flag or both.
  const auto& flags = manifest_.spare_fields().spare_bool();
  // A missing first flag counts as true and a missing second one as false, so a manifest with no
  // flags gives IS_E2EE.
  return statusOf(flags.size() <= kAllE2EESlot || flags[kAllE2EESlot],
                  flags.size() > kAllPQCSlot && flags[kAllPQCSlot]);
}

std::string PieceDecrypter::DecryptAndVerifyByIndex(int32_t index, ByteView ciphertext) const {
  if (index < 0 || index >= manifest_.entries_size()) {
    OV_THROW(kGeneric, kSigncryption, "Piece index out of range in manifest");
  }
  // Every recipient has the piece's key, so only the hash shows that the signer wrote it.
  const email_crypto::Manifest::Entry& entry = manifest_.entries(index);
  if (!ConstantTimeEqual(wexabox::sha256::sha256(ciphertext), entry.ciphertext_hash().hash())) {
    OV_THROW(kGeneric, kSigncryption, "Piece hash from manifest doesn't match ciphertext");
  }
  // The key is a protobuf string of whatever length the manifest gave it, so it is measured before
  // a fixed-size Key is built from it.
  if (entry.key().size() != chunk_aes::Key::size()) {
    OV_THROW(kGeneric, kSigncryption, "Invalid piece key size");
  }
  return chunk_aes::decrypt(chunk_aes::Key(entry.key()), ciphertext);
}

std::string PieceDecrypter::DecryptAndVerifyByHash(const Hash32& hash, ByteView ciphertext) const {
  const auto found = index_by_hash_.find(ToStringView(hash));
  // The caller's hash only selects the entry. The ciphertext is still hashed and compared by the
  // call below, so a right hash with the wrong bytes throws.
  if (found != index_by_hash_.end()) return DecryptAndVerifyByIndex(found->second, ciphertext);
  OV_THROW(kGeneric, kSigncryption, "Piece with specified hash not found");
}

}  // namespace orvane::wmail
