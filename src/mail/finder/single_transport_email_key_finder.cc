/*
 * Looks up a mail's addresses in one batch through another finder, and lets the key resolution
 * method decide about those without keys: refuse, leave out, or make an entity from a new seed. An
 * answer is a list of entities, an error kept for that address, or nullopt for one left out. Seeds
 * and keyless addresses gather in the object during the batch, so they are to be read after it,
 * and a finder should serve a single mail.
 */
#include "mail/finder/single_transport_email_key_finder.h"

#include "core/exceptions.h"

namespace orvane::wmail {
namespace {

using Entities = std::vector<EmailEntity>;

// Returned rather than thrown, so one refused address does not end the batch, and the caller can
// check the keyless addresses against its contacts before a recipient's error surfaces.
ErrorDesc refusal(int code, ExtCode ext, const std::string& text) {
  return ClientException(code, "GetEntityFromEmailBatch: " + text, ext).ToErrorDesc();
}

}  // namespace

SingleTransportEmailKeyFinder::SingleTransportEmailKeyFinder(IEmailKeyFinder* delegate,
                                                             KeyResolutionMethod method,
                                                             NormalizedWmailAddress sender)
    : delegate_(delegate), method_(method), sender_(std::move(sender)) {}

SingleTransportEmailKeyFinder::Resolutions SingleTransportEmailKeyFinder::GetEntityFromEmailBatch(
    const ContextPtr& ctx, const IEmailKeyFinder::AddressRequests& requests) {
  Resolutions resolutions;
  IEmailKeyFinder::AddressRequests to_find;
  for (const auto& [address, options] : requests) {
    // Draft recipients get a stand-alone entity without any lookup; only the sender's keys are
    // needed.
    if (method_ == KeyResolutionMethod::Draft && address != sender_) {
      resolutions.emplace(address, Entities{EmailEntity::DraftEntity(address)});
    } else {
      to_find.emplace(address, options);
    }
  }
  // Spares the delegate a call with nothing to find.
  if (to_find.empty()) return resolutions;

  for (auto& [address, found] : delegate_->GetEntityFromEmailBatch(ctx, to_find)) {
    // A seed made up for an address that the server threw in would end up in the manifest.
    if (to_find.contains(address)) resolutions.emplace(address, resolve(address, std::move(found)));
  }
  return resolutions;
}

SingleTransportEmailKeyFinder::Resolution SingleTransportEmailKeyFinder::resolve(
    const NormalizedWmailAddress& address, ErrorOrResult<Entities> found) {
  if (found.IsError()) {
    const bool has_no_identity =
        found.GetError().get_exception_type() == ExceptionType::InternalEntityDoesNotExist;
    // Any other error is passed on as it is: a failed lookup must not turn into plaintext or a
    // dropped recipient.
    return has_no_identity ? applyMethod(address) : found;
  }

  // The entity under the address itself decides, not others that came with it, such as a shared
  // mailbox's delegates.
  switch (const EntityType type =
              find_entity_by_email(address, found.GetResult()).get_entity_type()) {
    case EntityType::E2E_USER:
    case EntityType::E2E_GROUP:
    case EntityType::VIRTUAL_USER:
      return found;
    // Known to the server but without keys to encrypt to, so treated like outsiders.
    case EntityType::PLAINTEXT_GROUP:
    case EntityType::PREPROVISION_USER:
      return applyMethod(address);
    case EntityType::UNKNOWN:
    case EntityType::EXTERNAL:
      // An error without the method applied, so no seed is made and the address is not listed as
      // keyless.
      return InternalEntityDoesNotExist(address.str()).ToErrorDesc();
    default:
      return refusal(ErrorCode::kGeneric, ExtCode::kEmailEntity,
                     StrCat("unexpected entity type: ", type));
  }
}

SingleTransportEmailKeyFinder::Resolution SingleTransportEmailKeyFinder::applyMethod(
    const NormalizedWmailAddress& address) {
  // Noted before the method is applied, so that refused and ignored addresses are listed too.
  keyless_.push_back(address);
  switch (method_) {
    case KeyResolutionMethod::ExternalDisallowed:
      return refusal(
          ErrorCode::kExternalEmailDisallowed, ExtCode::kNone,
          "External emails are disallowed; couldn't resolve entity for " + address.str());
    case KeyResolutionMethod::ExternalPlaintext:
      // Shared by all plaintext recipients of the mail.
      if (!plaintext_seed_) plaintext_seed_ = SecretKeySeedBase::KeyGen();
      return Entities{EmailEntity::ExternalPlaintextEntity(address, *plaintext_seed_)};
    case KeyResolutionMethod::ExternalPasswordEncrypted:
      // An address that already has a seed keeps it, and the new one is discarded.
      password_seeds_.try_emplace(address, SecretKeySeedBase::KeyGen());
      return Entities{EmailEntity::PasswordEntity(address, password_seeds_.at(address))};
    case KeyResolutionMethod::Draft:
      return refusal(ErrorCode::kGeneric, ExtCode::kEmailEntity,
                     "External email for the sender encountered during draft encryption");
    case KeyResolutionMethod::ExternalIgnore:
      return std::nullopt;
  }
  // Reached by a value outside the cases above; having no default lets the compiler warn of a
  // missing enumerator.
  return refusal(ErrorCode::kGeneric, ExtCode::kEmailEntity, "Unrecognized key resolution method");
}

// Fields stay unset when no seed was made; two password recipients give two entries.
TransportSecrets SingleTransportEmailKeyFinder::GetTransportSecrets() const {
  TransportSecrets secrets;
  if (plaintext_seed_) secrets.set_external_plaintext_seed(ToString(plaintext_seed_->SeedBytes()));
  for (const auto& [address, seed] : password_seeds_) {
    auto& entry = *secrets.add_entries_for_password_encryption();
    entry.mutable_email()->set_email(address.str());
    entry.set_seed(ToString(seed.SeedBytes()));
  }
  return secrets;
}

}  // namespace orvane::wmail
