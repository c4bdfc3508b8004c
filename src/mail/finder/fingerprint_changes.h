// Comparing the fingerprint that an entity has now with those on record. The contact storage is
// only read, and its failures are thrown; without one, nothing is on record.

#pragma once

#include <vector>

#include "core/context.h"
#include "keys/mail/entity.h"
#include "orvane/mail_types.h"
#include "storage/contact_storage.h"

namespace orvane::wmail {

struct EntityFingerprintChange {
  FingerprintVerificationStatus status = FingerprintVerificationStatus::UNVERIFIED;
  FingerprintChange change;  // Filled for REVERIFY.
};

// REVERIFY if the record of the user or that of the address differs, which it does if the address
// has lost its end-to-end identity. Only the record of the user makes an entity VERIFIED.
EntityFingerprintChange fingerprint_change_for_entity(const ContextPtr& ctx,
                                                      contacts::IContactStorage* contact_storage,
                                                      const EmailEntity& entity);

// The changes among `entities`, in order, apart from the signer; delegates count as recipients.
std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const ContextPtr& ctx, contacts::IContactStorage* contact_storage, const EmailEntity& signer,
    const std::vector<EmailEntity>& entities);

// A change for each of `keyless`, the addresses found to have no end-to-end identity, that has a
// record: it had one when it was recorded, and the user has to look before it is written to.
std::vector<FingerprintChange> lost_identities(const ContextPtr& ctx,
                                               contacts::IContactStorage* contact_storage,
                                               const std::vector<NormalizedWmailAddress>& keyless);

}  // namespace orvane::wmail
