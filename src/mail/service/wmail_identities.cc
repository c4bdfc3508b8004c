// The mail service's requests about other users' identities and the user's own keys.

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/proto_util.h"
#include "mail/finder/entity_info_cache.h"
#include "mail/service/lookups.h"
#include "mail/service/tasks.h"
#include "mail/service/wmail.h"
#include "storage/contact_storage.h"
#include "storage/user_loader.h"
#include "user/email_key_finder.h"
#include "user/email_keys.h"
#include "user/user_actor.h"

namespace orvane::wmail {
namespace {

// Two ways lead to the throw at the end: the two types that break out of the switch, and a value
// that matches no case. Nothing in this file catches it, so one such entity ends the whole batch
// instead of spoiling a single answer.
EmailIdentityStatus StatusOf(EntityType type) {
  switch (type) {
    case EntityType::UNKNOWN:
    case EntityType::EXTERNAL:
      return EmailIdentityStatus::NO_IDENTITY;
    case EntityType::E2E_USER:
    case EntityType::E2E_GROUP:
      return EmailIdentityStatus::VALID_IDENTITY;
    case EntityType::PREPROVISION_USER:
      return EmailIdentityStatus::VALID_IDENTITY_NO_KEYS;
    case EntityType::PLAINTEXT_GROUP:
      return EmailIdentityStatus::MAILING_LIST_NO_IDENTITY;
    case EntityType::VIRTUAL_USER:
      return EmailIdentityStatus::VIRTUAL_USER_NO_IDENTITY;
    case EntityType::CSMS:
    case EntityType::SERVER_METADATA:
      break;
  }
  OV_THROW_AS("hasIdentityByEmailBatch", kGeneric, kNone, "unexpected entity type: ", type);
}

// The caller must have set email_address already, since it is the key under which the fingerprint
// item is stored. An entity without end-to-end keys still gets a fingerprint item, but no adn.
void DescribeEntity(const ContextPtr& ctx, const GlobalContext& gctx, const EmailEntity& entity,
                    EmailIdentityResponse& identity) {
  identity.status = StatusOf(entity.get_entity_type());
  identity.is_e2ee = entity_is_e2ee(entity.get_entity_type());
  // The post-quantum flag depends on is_e2ee, so a key that sits on any other kind of entity is
  // not reported.
  identity.has_pqc_key = identity.is_e2ee && entity.has_pqc_encryption_key();
  if (identity.is_e2ee) identity.adn = entity.get_adn();
  identity.sigchain_fingerprints[identity.email_address] = fingerprint_item_for(ctx, gctx, entity);
}

// That an address once had an identity and now has none is a change that the user must see.
void NoteLostIdentity(const ContextPtr& ctx, const GlobalContext& gctx,
                      EmailIdentityResponse& identity) {
  // A contact record is the trace that an identity was once seen for this address. Without one
  // there is nothing to have lost, and the fingerprint map stays as it was.
  const auto record = gctx.GetContactStorage()->GetContactEmailRecord(ctx, identity.email_address);
  if (!record) return;
  SigchainFingerprintItem lost;
  lost.verfication_status = FingerprintVerificationStatus::REVERIFY;
  lost.change.email = identity.email_address;
  lost.change.previous_fingerprint = record->fingerprint().fingerprint();
  // This replaces the item that DescribeEntity has already stored under the same key when the
  // finder answered with an UNKNOWN or EXTERNAL entity.
  identity.sigchain_fingerprints[identity.email_address] = std::move(lost);
}

// An address can turn out to have no identity in two ways: the lookup fails with
// InternalEntityDoesNotExist, or it succeeds with an entity whose type maps to NO_IDENTITY. Both
// end in the check for a lost identity.
EmailIdentityResponse IdentityOf(const ContextPtr& ctx, const GlobalContext& gctx,
                                 const NormalizedWmailAddress& address,
                                 const ErrorOrResult<std::vector<EmailEntity>>& entities) {
  EmailIdentityResponse identity;
  identity.email_address = address.str();
  // Only this one exception type counts as an answer. Other errors are rethrown by
  // GetResultOrRethrow, so that a failed lookup is not mistaken for an address without an
  // identity.
  const bool is_unknown = entities.IsError() && entities.GetError().get_exception_type() ==
                                                    ExceptionType::InternalEntityDoesNotExist;
  if (!is_unknown) {
    DescribeEntity(ctx, gctx, find_entity_by_email(address, entities.GetResultOrRethrow()),
                   identity);
  }
  // For an unknown address nothing has set the status by now, so this test then rests on the value
  // that a new EmailIdentityResponse starts with.
  if (identity.status == EmailIdentityStatus::NO_IDENTITY) NoteLostIdentity(ctx, gctx, identity);
  return identity;
}

// In ascending order.
std::vector<uint32_t> UndivulgedGenerations(const User& user) {
  // The set removes duplicates and gives the order. With accessible generations 3, 1 and 2, and 1
  // and 2 recorded as divulged, the result is {3}. A divulged generation that is not accessible
  // here erases nothing.
  std::set<uint32_t> generations;
  for (const PUK& puk : user.GetAccessiblePUKs()) generations.insert(puk.Generation());
  for (const auto& divulged : user.GetDivulgedKeyGenerations().generations()) {
    generations.erase(divulged.value());
  }
  return {generations.begin(), generations.end()};
}

// Whether the chain records every one of `generations` as divulged, and so has a later one.
bool ShowsDivulged(const User& user, const std::vector<uint32_t>& generations) {
  // For {3}, a chain that records 1 and 2 gives false, and one that records 1, 2 and 3 gives true.
  // An empty list would give true, but divulgeEmailSeeds asks only when it has generations to
  // check.
  std::set<uint32_t> divulged;
  for (const auto& entry : user.GetDivulgedKeyGenerations().generations()) {
    divulged.insert(entry.value());
  }
  return std::ranges::all_of(generations, [&](uint32_t g) { return divulged.contains(g); });
}

}  // namespace

void Wmail::HasIdentityByEmail(const std::string& request_id, const std::string& address) {
  auto body = [=, this](const ContextPtr& ctx) {
    std::vector<EmailIdentityResponse> identities = hasIdentityByEmailBatch(ctx, {address});
    // The batch gives one answer for each address, so this guards only against a broken batch,
    // where front() on an empty vector would be undefined behavior.
    if (identities.empty()) throw std::out_of_range("vector");
    return std::move(identities.front());
  };
  runAsync<OnHasIdentityByEmailTask>(__func__, std::move(body), request_id);
}

void Wmail::HasIdentityByEmailBatch(const std::string& request_id,
                                    const std::vector<std::string>& addresses) {
  auto body = [=, this](const ContextPtr& ctx) { return hasIdentityByEmailBatch(ctx, addresses); };
  runAsync<OnHasIdentityByEmailBatchTask>(__func__, std::move(body), request_id);
}

// The answers come in the order of the addresses, one for each, duplicates included. An address
// given twice is looked up once and answered twice, because the requests are keyed by address
// while the last loop walks the full list.
std::vector<EmailIdentityResponse> Wmail::hasIdentityByEmailBatch(
    const ContextPtr& ctx, const std::vector<std::string>& addresses) const {
  GCtx()->CheckMinManifestVersion();
  const std::vector<NormalizedWmailAddress> normalized(addresses.begin(), addresses.end());
  IEmailKeyFinder::AddressRequests requests;
  for (const NormalizedWmailAddress& address : normalized) requests[address].SetForceLatest();
  const auto answers = GCtx()->GetEmailKeyFinder()->GetEntityFromEmailBatch(ctx, requests);
  // A request canceled during the lookup ends here, before contact records are read for it.
  ctx->ThrowOnCanceled();

  std::vector<EmailIdentityResponse> identities;
  identities.reserve(normalized.size());
  for (const NormalizedWmailAddress& address : normalized) {
    identities.push_back(IdentityOf(ctx, *GCtx(), address, require_answer(answers, address)));
  }
  return identities;
}

void Wmail::VerifyFingerprint(const std::string& request_id, const std::string& address,
                              const std::string& fingerprint) {
  auto body = [=, this](const ContextPtr& ctx) {
    GCtx()->CheckMinManifestVersion();
    return UserActor(GCtx()).VerifyFingerprint(ctx, address, fingerprint);
  };
  runAsync<OnFingerprintVerifiedTask>(__func__, std::move(body), request_id);
}

// There is no request id to answer, so a failure can only be logged.
void Wmail::NotifyDelegateUpdate(const std::string& address) {
  if (!isInitedAndAuthed()) return;
  const Status evicted = invokeWithErrorCapture(__func__, [&] {
    // The address is normalized inside the capture as well, so an exception from that step also
    // becomes the logged status and does not reach the caller.
    GCtx()->GetEntityInfoCache()->EvictFromCache({NormalizedWmailAddress(address)});
  });
  if (evicted.IsError()) OV_LOG_ERROR(mainThreadCtx(), evicted.GetError().printf());
}

void Wmail::DivulgeEmailSeeds(const std::string& request_id) {
  runAsync<OnDivulgeEmailSeedsTask>(
      __func__, [this](const ContextPtr& ctx) { return divulgeEmailSeeds(ctx); }, request_id);
}

// The seeds leave only once the chain says that they have, and a new key has taken over.
ErrorOrResult<DivulgeEmailSeedsResponse> Wmail::divulgeEmailSeeds(const ContextPtr& ctx) const {
  GCtx()->CheckMinManifestVersion();
  // The user is loaded twice: first to find what is still undivulged, then to see whether the
  // rotation has reached the chain.
  const auto load_latest = [&] {
    return GetUserLoader()->LoadUser(ctx, LoadUserArg(GCtx()->GetUID()).SetForceLatest());
  };
  const UserPtr user = load_latest();
  // The seeds are taken from the user as loaded before the rotation, so the seed of the generation
  // that the rotation creates is not among them. Building this from the reloaded user could hand
  // out the new seed too.
  const EmailEntityWithSecrets entity = UserToEmailEntityWithSecrets(
      ctx, user, NormalizedWmailAddress(user->GetPrimaryEmail()), /*fingerprint=*/std::nullopt);
  email_crypto::EmailEntitiesWithSecrets seeds;
  *seeds.add_entities() = entity.Serialize();

  // When the chain already records each accessible generation as divulged, no rotation is made and
  // the seeds go out at once.
  if (const std::vector<uint32_t> generations = UndivulgedGenerations(*user);
      !generations.empty()) {
    // The rotation fails with 20005, or with the load that would confirm it, when the key server
    // takes it and does not show it.
    const Status rotated = GCtx()->GetUserActor()->RotatePUK(ctx, generations);
    // Until this device seals to the new generation, a seed that left would open what it seals
    // next.
    const auto reloaded = invokeWithErrorCapture(__func__, load_latest);
    // The reloaded chain decides, not the status of the rotation: if the rotation reports an error
    // but the chain shows the generations as divulged, the seeds are still handed out. The error
    // test must come first, since GetResult is meant for a load that succeeded.
    if (reloaded.IsError() || !ShowsDivulged(*reloaded.GetResult(), generations)) {
      // The rotation's own error is returned only when the chain could be read and the error is
      // not kSigchainChangedSinceReview. In the remaining cases, such as a failed reload or a
      // rotation that reported success without showing on the chain, the outcome is open and the
      // caller gets kTransient.
      const bool refused =
          rotated.IsError() && !reloaded.IsError() &&
          rotated.GetError().get_error_code() != ErrorCode::kSigchainChangedSinceReview;
      if (refused) return rotated.GetError();
      // The transient error carries neither cause, so both are logged before they are lost.
      if (rotated.IsError()) OV_LOG_ERROR(ctx, rotated.GetError().printf());
      if (reloaded.IsError()) OV_LOG_ERROR(ctx, reloaded.GetError().printf());
      return ErrorDesc(ErrorCode::kTransient,
                       "the key server does not show the per-user key rotation that divulges the "
                       "seeds; no seed was handed out");
    }
  }
  return DivulgeEmailSeedsResponse{EncodeForExternal(seeds)};
}

}  // namespace orvane::wmail
