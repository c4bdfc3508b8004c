/*
 * Compares an entity with up to two records, that of the user and then that of the address, and
 * reports the first that differs. The list version runs this check on each entity but the signer,
 * while the check for lost identities looks at address records alone. Without a storage the
 * outcome is that nothing has changed.
 */
#include "mail/finder/fingerprint_changes.h"

namespace orvane::wmail {
namespace {

// The old fingerprint is passed in because the two records may hold different ones, and the change
// must name the one that differed.
EntityFingerprintChange changedFrom(const std::string& previous, const EmailEntity& entity) {
  return {FingerprintVerificationStatus::REVERIFY,
          {.email = entity.get_email_address(),
           .previous_fingerprint = previous,
           .fingerprint = entity.get_fingerprint(),
           .fingerprint_time = entity.get_fingerprint_time()}};
}

}  // namespace

EntityFingerprintChange fingerprint_change_for_entity(const ContextPtr& ctx,
                                                      contacts::IContactStorage* contact_storage,
                                                      const EmailEntity& entity) {
  EntityFingerprintChange unchanged;
  if (!contact_storage) return unchanged;

  if (entity.get_entity_type() == EntityType::E2E_USER) {
    const email_crypto::EntityID& id = entity.get_entity_id();
    if (const auto record =
            contact_storage->GetContactUserRecord(ctx, UserID(id.id()), id.cloud_id().id())) {
      const std::string& recorded = record->fingerprint().fingerprint();
      if (recorded != entity.get_fingerprint()) return changedFrom(recorded, entity);
      // Not returned yet, as the address record can still overrule it: with an entity at "5678", a
      // matching user record and an address record of "1234" end in REVERIFY.
      unchanged.status = FingerprintVerificationStatus::VERIFIED;
    }
  }
  // Presence, not the text, decides: a record without a fingerprint has nothing to compare, and an
  // address that has lost its fingerprint has changed.
  if (const auto record = contact_storage->GetContactEmailRecord(ctx, entity.get_email_address())) {
    const std::string& recorded = record->fingerprint().fingerprint();
    // For an entity at "5678", a recorded "1234" is a change and an empty one is not. For an
    // entity without a fingerprint, a record with either is a change.
    if (!entity.has_fingerprint() || (!recorded.empty() && recorded != entity.get_fingerprint())) {
      return changedFrom(recorded, entity);
    }
  }
  return unchanged;
}

std::vector<FingerprintChange> fingerprint_changes_for_entities(
    const ContextPtr& ctx, contacts::IContactStorage* contact_storage, const EmailEntity& signer,
    const std::vector<EmailEntity>& entities) {
  std::vector<FingerprintChange> changes;
  for (const EmailEntity& entity : entities) {
    // A delegate reads the mail as much as the mailbox's other readers do.
    if (entity == signer) continue;
    auto [status, change] = fingerprint_change_for_entity(ctx, contact_storage, entity);
    // Verified and unverified entities are both left out, so an empty list does not mean that all
    // were verified.
    if (status == FingerprintVerificationStatus::REVERIFY) changes.push_back(std::move(change));
  }
  return changes;
}

std::vector<FingerprintChange> lost_identities(const ContextPtr& ctx,
                                               contacts::IContactStorage* contact_storage,
                                               const std::vector<NormalizedWmailAddress>& keyless) {
  std::vector<FingerprintChange> changes;
  if (!contact_storage) return changes;
  for (const NormalizedWmailAddress& address : keyless) {
    // The record's presence is enough, even if its fingerprint is empty. The new fingerprint and
    // its time keep their defaults, as there is nothing to put there.
    if (const auto record = contact_storage->GetContactEmailRecord(ctx, address.str())) {
      changes.push_back(
          {.email = address.str(), .previous_fingerprint = record->fingerprint().fingerprint()});
    }
  }
  return changes;
}

}  // namespace orvane::wmail
