/*
 * Parses a user key entry into public keys and hands them out by purpose. The hash in the entry
 * divides the cases: without it no post-quantum key is kept, and with it a key may still be absent
 * because the entry came without it. The post-quantum getters check in that order, so a generation
 * that is not post-quantum gives a different error from a key that was not fetched. HasPQParts
 * answers false in both cases and does not throw.
 */
#include "keys/puk_public_half.h"

#include "keys/key_errors.h"
#include "proto/client/user_state.pb.h"

namespace orvane {
namespace {

namespace pqc = wexabox::pqc;

// An empty string stands for a key that was left out of the entry, so it must not reach the
// parser.
std::optional<pqc::PublicKey> ParseIfFetched(const orvaned::v1::Kyber768PublicKey& key) {
  if (key.key().empty()) return std::nullopt;
  return pqc::PublicKey::from_string(key.key(), pqc::Mode::KYBER);
}

ClientException NotFetched(const std::string& message) {
  return UserKeyError(message, ErrorCode::kMissingPostQuantumKey);
}

}  // namespace

PUKPublicHalf::PUKPublicHalf(const client::PerUserKeyEntry& entry)
    : generation_(entry.generation().value()),
      seqno_(entry.seqno().seqno()),
      latest_seqno_with_access_(entry.latest_seqno_with_access().seqno()),
      encryption_(EncryptionPublicKey::from_string(entry.encryption().kid())),
      is_pq_(entry.has_pq_part_hash()) {
  // The mail key is optional. It stays unset here, and EmailEncryptionKey() throws when asked for
  // it.
  if (!entry.email_encryption().kid().empty()) {
    email_encryption_ = EncryptionPublicKey::from_string(entry.email_encryption().kid());
  }
  for (const orvaned::v1::KID& key : entry.application_encryption()) {
    application_encryption_.push_back(EncryptionPublicKey::from_string(key.kid()));
  }
  // Without the hash, nothing in the chain vouches for these keys.
  if (!is_pq_) return;
  pq_encryption_ = ParseIfFetched(entry.pq_part().pq_encryption());
  pq_email_encryption_ = ParseIfFetched(entry.pq_part().pq_email_encryption());
  for (const orvaned::v1::Kyber768PublicKey& key : entry.pq_part().pq_application_encryption()) {
    // Absent keys are kept as empty optionals because the index is the slot number. If the middle
    // one of three keys is absent, slot 2 stays at index 2; dropping the gap would serve its key
    // for slot 1.
    pq_application_encryption_.push_back(ParseIfFetched(key));
  }
}

const PUKPublicHalf::EncryptionPublicKey& PUKPublicHalf::EmailEncryptionKey() const {
  if (!email_encryption_) {
    throw UserKeyError("EmailEncryptionKey: PUK does not have email encryption key");
  }
  return *email_encryption_;
}

bool PUKPublicHalf::HasApplicationEncryptionKey(SigchainAppKeyIndex slot) const {
  return static_cast<size_t>(slot) < application_encryption_.size();
}

const PUKPublicHalf::EncryptionPublicKey& PUKPublicHalf::ApplicationEncryptionKey(
    SigchainAppKeyIndex slot) const {
  RefuseEmailSlot(slot, "ApplicationEncryptionKey");
  // Past the end this throws std::out_of_range, not the ClientException of the other getters.
  return application_encryption_.at(static_cast<size_t>(slot));
}

void PUKPublicHalf::isPQOrThrow(std::string_view operation) const {
  if (!is_pq_) throw UserKeyError(std::string(operation) + ": PUKPublicHalf is not PQ");
}

bool PUKPublicHalf::HasPQParts(orvaned::v1::PUKPQKeyType type) const {
  switch (type) {
    case orvaned::v1::PUK_PQ_ENCRYPTION:
      return pq_encryption_.has_value();
    case orvaned::v1::PUK_PQ_EMAIL:
      return pq_email_encryption_.has_value();
    case orvaned::v1::PUK_PQ_APPLICATION_VOICEMAIL:
      return hasPQApplicationKey(SigchainAppKeyIndex::VOICEMAIL);
    case orvaned::v1::PUK_PQ_APPLICATION_2:
      return hasPQApplicationKey(SigchainAppKeyIndex::APPLICATION_2);
    case orvaned::v1::PUK_PQ_APPLICATION_3:
      return hasPQApplicationKey(SigchainAppKeyIndex::APPLICATION_3);
    // This type, and any value without a case of its own, is answered from the EMAIL position of
    // the application list, which is separate from the mail key tested for PUK_PQ_EMAIL. A true
    // answer does not mean that PQApplicationEncryptionKey() will return that key, as it refuses
    // the slot.
    case orvaned::v1::PUK_PQ_APPLICATION_0:
    default:
      return hasPQApplicationKey(SigchainAppKeyIndex::EMAIL);
  }
}

const pqc::PublicKey& PUKPublicHalf::PQEncryptionKey() const {
  isPQOrThrow("PQEncryptionKey");
  if (!pq_encryption_) throw NotFetched("PQEncryptionKey: PUK does not have PQ encryption key");
  return *pq_encryption_;
}

const pqc::PublicKey& PUKPublicHalf::PQEmailEncryptionKey() const {
  isPQOrThrow("PQEmailEncryptionKey");
  if (!pq_email_encryption_) {
    throw NotFetched("PQEmailEncryptionKey: PUK does not have email PQ encryption key");
  }
  return *pq_email_encryption_;
}

const pqc::PublicKey& PUKPublicHalf::PQApplicationEncryptionKey(SigchainAppKeyIndex slot) const {
  const std::string operation = "PQApplicationEncryptionKey";
  const auto index = static_cast<size_t>(slot);
  isPQOrThrow(operation);
  // Comes before the slot is looked at, so with no application keys fetched even the EMAIL slot
  // reports a missing key and not a refused slot.
  if (pq_application_encryption_.empty()) {
    throw NotFetched(operation + ": PUK does not have PQ application keys");
  }
  RefuseEmailSlot(slot, operation);
  if (!hasPQApplicationKey(slot)) {
    throw NotFetched(operation + ": PUK does not have PQ application key at slot=" +
                     to_string(slot) + " (" + std::to_string(index) + ")");
  }
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked above
  return *pq_application_encryption_[index];
}

bool PUKPublicHalf::hasPQApplicationKey(SigchainAppKeyIndex slot) const {
  const auto index = static_cast<size_t>(slot);
  // The bounds test must come first, as operator[] does not check. The second test finds the gaps
  // that the constructor kept.
  return index < pq_application_encryption_.size() && pq_application_encryption_[index];
}

}  // namespace orvane
