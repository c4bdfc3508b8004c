#include "keys/key_advertisements.h"

#include "keys/pgk.h"
#include "keys/puk.h"

namespace orvane {

UserKeyAdvertisements::UserKeyAdvertisements(const PUK& puk)
    : encryption(puk.X25519().PublicKey()),
      application_encryption(puk.ApplicationX25519PublicKeys()),
      pq_application_encryption(puk.ApplicationKyber768PublicKeys()) {
  if (puk.HasEmailPUK()) email_encryption = puk.EmailX25519().PublicKey();
  if (puk.HasEmailRandomizationCommitment()) {
    email_randomization_commitment = puk.EmailRandomizationCommitment();
  }
  if (puk.HasRandomizationCommitment()) randomization_commitment = puk.RandomizationCommitment();
  const std::optional<wexabox::pqc::KeyPair> kyber = puk.Kyber768();  // only for a PQ key
  if (!kyber) return;
  pq_encryption = kyber->public_key;
  if (puk.HasEmailPUK()) pq_email_encryption = puk.EmailKyber768().public_key;
}

GroupKeyAdvertisements::GroupKeyAdvertisements(const PGK& pgk)
    : GroupKeyAdvertisements(pgk.X25519().PublicKey(), pgk.RandomizationCommitment(),
                             pgk.ApplicationX25519PublicKeys()) {}

GroupKeyAdvertisements::GroupKeyAdvertisements(
    const wexabox::encryption::asymmetric::PublicKey& encryption,
    const Hash32& randomization_commitment,
    std::vector<wexabox::encryption::asymmetric::PublicKey> application_encryption)
    : encryption(encryption),
      randomization_commitment(randomization_commitment),
      application_encryption(std::move(application_encryption)) {}

}  // namespace orvane
