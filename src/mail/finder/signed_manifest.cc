#include "mail/finder/signed_manifest.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/exceptions.h"
#include "mail/finder/fingerprint_changes.h"
#include "mail/finder/single_transport_email_key_finder.h"

namespace orvane::wmail {
namespace {

using Addresses = std::vector<std::string>;
using Resolutions = SingleTransportEmailKeyFinder::Resolutions;

IEmailKeyFinder::AddressRequests requestsFor(std::initializer_list<Addresses> lists,
                                             const KeyFindOptions& options) {
  IEmailKeyFinder::AddressRequests requests;
  for (const Addresses& list : lists) {
    for (const std::string& address : list) requests.emplace(address, options);
  }
  return requests;
}

// Throws the error of the first address that has one.
std::vector<EmailEntity> entitiesOf(const Addresses& addresses, const Resolutions& resolutions) {
  std::vector<EmailEntity> all;
  for (const std::string& address : addresses) {
    if (const auto& resolution = require_answer(resolutions, NormalizedWmailAddress(address))) {
      const std::vector<EmailEntity>& entities = resolution->GetResultOrRethrow();
      all.insert(all.end(), entities.begin(), entities.end());
    }
  }
  return all;
}

void addRecipients(OutgoingMail& mail, const std::vector<EmailEntity>& entities) {
  mail.recipients.insert(mail.recipients.end(), entities.begin(), entities.end());
}

// Every reader sees the two flags, so they must give nothing away about the blind copies.
void addVisibleRecipients(OutgoingMail& mail, const std::vector<EmailEntity>& entities) {
  addRecipients(mail, entities);
  mail.all_e2ee &= std::ranges::all_of(entities, entity_is_e2ee, &EmailEntity::get_entity_type);
  mail.all_pqc &=
      mail.all_e2ee && std::ranges::all_of(entities, &EmailEntity::has_pqc_encryption_key);
}

// An address that leads to two users, as when the key server names someone else under a
// recipient's address as a shared mailbox's delegate, or a cached answer meets a newer one. Each
// address gets one box, so one of them would be left out, and the mail could be sealed to a user
// other than the one the sender knows under that address: the user is asked to look again.
std::vector<FingerprintChange> contestedAddresses(const std::vector<EmailEntity>& recipients) {
  std::map<NormalizedWmailAddress, const EmailEntity*> first_of;
  std::set<NormalizedWmailAddress> reported;
  std::vector<FingerprintChange> changes;
  for (const EmailEntity& entity : recipients) {
    const NormalizedWmailAddress& address = entity.get_normalized_address();
    const auto [first, inserted] = first_of.emplace(address, &entity);
    if (inserted || first->second->equals(entity.get_entity_id())) continue;
    if (!reported.insert(address).second) continue;
    changes.push_back({.email = address.str(),
                       .previous_fingerprint = first->second->get_fingerprint(),
                       .fingerprint = entity.get_fingerprint(),
                       .fingerprint_time = entity.get_fingerprint_time()});
  }
  return changes;
}

}  // namespace

SignedManifest CreateSignedManifest(const ContextPtr& ctx, IEmailKeyFinder* key_finder,
                                    const std::string& sender, const std::string& signer_address,
                                    const Addresses& visible_recipients,
                                    const Addresses& blind_recipients,
                                    const std::vector<ManifestEntry>& entries,
                                    const std::string& bcc_header,
                                    const KeyResolutionOptions& options,
                                    contacts::IContactStorage* contact_storage) {
  const bool is_draft = options.method == KeyResolutionMethod::Draft;
  KeyFindOptions find_options;
  if (options.force_latest && !is_draft) find_options.SetForceLatest();
  const EmailEntityWithSecrets signer =
      key_finder
          ->GetEntityWithSecretsFromEmail(ctx, NormalizedWmailAddress(signer_address), find_options)
          .first;

  const NormalizedWmailAddress from(sender);
  SingleTransportEmailKeyFinder finder(key_finder, options.method, from);
  const Resolutions resolutions = finder.GetEntityFromEmailBatch(
      ctx, requestsFor({{sender}, visible_recipients, blind_recipients}, find_options));
  if (!require_answer(resolutions, from)) throw InternalEntityDoesNotExist(from.str());
  // Whatever the method would make of them, before it leaves anyone out or sends in the clear.
  if (!is_draft) {
    if (std::vector<FingerprintChange> lost =
            lost_identities(ctx, contact_storage, finder.Keyless());
        !lost.empty()) {
      return {std::string(), std::move(lost)};
    }
  }

  OutgoingMail mail{.sender_address = from,
                    .sender_entities = entitiesOf({sender}, resolutions),
                    .all_e2ee = true,
                    .all_pqc = true,
                    .entries = entries,
                    .bcc_header = bcc_header,
                    .password_expiration_seconds = options.password_expiration_seconds};
  addVisibleRecipients(mail, entitiesOf(visible_recipients, resolutions));
  addRecipients(mail, entitiesOf(blind_recipients, resolutions));
  addVisibleRecipients(mail, mail.sender_entities);

  std::vector<FingerprintChange> changes;
  if (!is_draft) {
    mail.secrets = finder.GetTransportSecrets();
    changes = contestedAddresses(mail.recipients);
    if (!changes.empty()) return {std::string(), std::move(changes)};
    changes = fingerprint_changes_for_entities(ctx, contact_storage, signer, mail.recipients);
  }
  return {encrypt_maybe_sign_manifest(mail, &signer), std::move(changes)};
}

}  // namespace orvane::wmail
