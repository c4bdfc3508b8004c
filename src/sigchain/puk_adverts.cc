/*
 * Copies the public keys and commitments of one generation into the messages of a link and ties
 * those messages together by hashes. Classical values go into `puk` and its annex, post-quantum
 * keys into a part of their own that is returned to the caller. The work runs from the inside out,
 * since a message that changes after it was hashed no longer matches its hash.
 */
#include "sigchain/puk_adverts.h"

#include "crypto/woof_hasher.h"
#include "keys/pqc_key_hash.h"
#include "sigchain/link_types.h"
#include "sigchain/spare_slots.h"

namespace orvane::sigchain_utils {
namespace {

void set_pq_key(const wexabox::pqc::PublicKey& key, v1::Kyber768PublicKey* slot, v1::Hash* hash) {
  slot->set_key(key.to_string());
  hash->set_hash(ToString(pqc_public_key_hash(key)));
}

std::optional<v1::PerUserKeyPQPart> make_pq_part(const UserKeyAdvertisements& adverts) {
  // This key decides whether there is a part at all: without it the other post-quantum keys are
  // not looked at.
  if (!adverts.pq_encryption) return std::nullopt;
  v1::PerUserKeyPQPart part;
  set_pq_key(*adverts.pq_encryption, part.mutable_pq_encryption(),
             part.mutable_pq_encryption_hash());
  if (adverts.pq_email_encryption) {
    set_pq_key(*adverts.pq_email_encryption, part.mutable_pq_email_encryption(),
               part.mutable_pq_email_encryption_hash());
  }
  for (const wexabox::pqc::PublicKey& key : adverts.pq_application_encryption) {
    // Both lists grow together, so a key and its hash share an index.
    set_pq_key(key, part.add_pq_application_encryption(),
               part.add_pq_application_encryption_hash());
  }
  return part;
}

}  // namespace

std::optional<v1::PerUserKeyPQPart> set_puk_adverts(v1::PerUserKey* puk,
                                                    const UserKeyAdvertisements& adverts) {
  puk->mutable_encryption()->set_kid(adverts.encryption.to_string());
  if (adverts.email_encryption)
    puk->mutable_email_encryption()->set_kid(adverts.email_encryption->to_string());
  if (adverts.email_randomization_commitment) {
    puk->mutable_email_randomization_commitment()->set_value(
        ToString(*adverts.email_randomization_commitment));
  }

  v1::PerUserKeyAnnex1& annex = *puk->mutable_annex_1();
  if (adverts.randomization_commitment) {
    annex.mutable_randomization_commitment()->set_value(
        ToString(*adverts.randomization_commitment));
  }
  for (const auto& key : adverts.application_encryption)
    annex.add_application_encryption()->set_kid(key.to_string());

  std::optional<v1::PerUserKeyPQPart> part = make_pq_part(adverts);
  // Without a part the annex gets no spare fields at all.
  if (part) spare::kPQPartHash.set(annex.mutable_spare_fields(), ToString(woofSha256(*part)));
  // Has to come last, when the annex is complete.
  puk->set_trailing_bytes(ToString(woofSha256(annex)));
  return part;
}

}  // namespace orvane::sigchain_utils
