// Finding entities by address.

#include "mail/finder/sigchain_email_key_finder.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/key_access_error.h"
#include "core/proto_values.h"
#include "mail/finder/load_batch.h"
#include "storage/contact_storage.h"
#include "storage/sigchain_inbox.h"
#include "user/email_keys.h"
#include "user/user_fingerprint.h"

namespace orvane::wmail {
namespace {

using Entities = std::vector<EmailEntity>;
using EntityInfo = v1::GetUserInfoViaEmailResponse;
using AddressedLoads = SigchainEmailKeyFinder::AddressedLoads;

EntityType typeOf(const EntityInfo& info) { return parse_entity_type(info.entity_type()); }

bool hasChainsToLoad(const EntityInfo& info) {
  return typeOf(info) == EntityType::VIRTUAL_USER ||
         (typeOf(info) == EntityType::E2E_USER && !info.uid().uid().empty());
}

bool isRefusal(const ErrorDesc& error, OrvanedErrorCode code) {
  const auto info = error.get_info_as<SigchainServerErrorInfo>();
  return info && info->get_api_code() == code;
}

// What the loads of an answer's chains would throw at, for the whole batch, if the answer went in.
std::optional<ErrorDesc> malformed(const NormalizedWmailAddress& address, const EntityInfo& info) {
  if (typeOf(info) != EntityType::VIRTUAL_USER) return std::nullopt;
  for (const v1::DelegateInfo& delegate : info.delegates()) {
    // An empty address would be required of the delegate's user wherever else it is looked up.
    const auto named = invokeWithErrorCapture(
        "", [&] { return NormalizedWmailAddress(delegate.name()).str().empty(); });
    if (delegate.user_id().uid().empty() || named.IsError() || named.GetResult()) {
      return ErrorDesc(ErrorCode::kGeneric, StrCat("key server named a delegate of ", address.str(),
                                                   " without a user id or an address"));
    }
  }
  return std::nullopt;
}

// Whether the error may be due to a remembered answer, which a new one would mend.
bool isWorthRetrying(const EmailInfoCacheItem& item, const ErrorDesc& error) {
  return item.fetch_time != 0 && isRefusal(error, OrvanedErrorCode::kSigchainStaleEntity);
}

// Its seed is thrown away: the entity only tells the caller what kind of address this is.
Entities preprovisioned(const NormalizedWmailAddress& address) {
  return {EmailEntity::PreprovisionEntity(address, SecretKeySeedBase::KeyGen())};
}

ErrorOrResult<Entities> entitiesWithoutChain(const NormalizedWmailAddress& address,
                                             EntityType type) {
  switch (type) {
    case EntityType::UNKNOWN:
    case EntityType::EXTERNAL:
      return InternalEntityDoesNotExist(address.str()).ToErrorDesc();
    case EntityType::E2E_USER:
      return preprovisioned(address);
    case EntityType::E2E_GROUP:
      return ErrorDesc(ErrorCode::kGeneric, kGroupsUnsupported);
    case EntityType::PLAINTEXT_GROUP:
      return Entities{EmailEntity::PlaintextGroupEntity(address, SecretKeySeedBase::KeyGen())};
    default:
      return ClientException(ErrorCode::kGeneric,
                             StrCat("unexpected entity type ", type, " returned in user info"))
          .ToErrorDesc();
  }
}

// A delegate who cannot be loaded is left out, so that the others can still be written to.
Entities virtualUserEntities(const ContextPtr& ctx, const NormalizedWmailAddress& address,
                             const EntityInfo& info, const AddressedLoads& users) {
  Entities entities{EmailEntity::VirtualEntity(address)};
  for (const v1::DelegateInfo& delegate : info.delegates()) {
    const auto user =
        users.find({FromProto(delegate.user_id()), NormalizedWmailAddress(delegate.name()).str()});
    if (user == users.end() || user->second.IsError()) continue;
    const UserPtr& loaded = user->second.GetResult();
    // Its fingerprint is checked as that of any other recipient is.
    entities.push_back(UserToEmailEntity(ctx, loaded, NormalizedWmailAddress(delegate.name()),
                                         LoadUserSigchainFingerprint(ctx, *loaded),
                                         /*is_delegate=*/true));
  }
  return entities;
}

// Whether some delegate of a shared mailbox's answer could not be loaded.
bool leftOutDelegates(const EntityInfo& info, const Entities& entities) {
  // The mailbox's own entity comes first.
  return typeOf(info) == EntityType::VIRTUAL_USER &&
         entities.size() < static_cast<size_t>(info.delegates_size()) + 1;
}

ErrorOrResult<Entities> loadedEntities(const ContextPtr& ctx, const NormalizedWmailAddress& address,
                                       const EntityInfo& info, const AddressedLoads& users) {
  if (typeOf(info) == EntityType::VIRTUAL_USER) {
    return virtualUserEntities(ctx, address, info, users);
  }
  const UserLoadResult& loaded = users.at({FromProto(info.uid()), address.str()});
  if (loaded.IsError()) {
    if (!isRefusal(loaded.GetError(), OrvanedErrorCode::kUserHasNoSigchain)) {
      return loaded.GetError();
    }
    return preprovisioned(address);
  }
  const UserPtr& user = loaded.GetResult();
  return Entities{UserToEmailEntity(ctx, user, address, LoadUserSigchainFingerprint(ctx, *user),
                                    /*is_delegate=*/false)};
}

}  // namespace

SigchainEmailKeyFinder::SigchainEmailKeyFinder(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "SigchainEmailKeyFinder"),
      delegate_boxes_(gctx) {}

Entities SigchainEmailKeyFinder::GetEntityFromEmail(const ContextPtr& ctx,
                                                    const NormalizedWmailAddress& address,
                                                    const KeyFindOptions& options) {
  const EntitiesByAddress results = GetEntityFromEmailBatch(ctx, {{address, options}});
  const auto found = results.find(address);
  if (found == results.end()) {
    OV_THROW(kGeneric, kNone, "could not find address: ", address.str(),
             " in GetEntityFromEmailBatch result");
  }
  return found->second.GetResultOrRethrow();
}

IEmailKeyFinder::EntitiesByAddress SigchainEmailKeyFinder::GetEntityFromEmailBatch(
    const ContextPtr& ctx, const AddressRequests& requests) {
  EntitiesByAddress results =
      get_entity_from_email_batch_internal(ctx, requests, /*retried=*/false);
  implicitly_track_entities(ctx, results);
  return results;
}

std::pair<EmailEntityWithSecrets, Entities> SigchainEmailKeyFinder::GetEntityWithSecretsFromEmail(
    const ContextPtr& ctx, const NormalizedWmailAddress& address, const KeyFindOptions& options) {
  EmailEntityWithSecrets entity =
      get_entity_with_secrets_from_email_internal(ctx, address, options, /*retried=*/false);
  implicitly_track_entity(ctx, entity);
  return {std::move(entity), Entities{}};
}

IEmailKeyFinder::EntitiesByAddress SigchainEmailKeyFinder::get_entity_from_email_batch_internal(
    const ContextPtr& ctx, const AddressRequests& requests, bool retried) const {
  std::vector<NormalizedWmailAddress> addresses;
  for (const auto& [address, options] : requests) addresses.push_back(address);
  EntityInfoCache& cache = *GCtx()->GetEntityInfoCache();

  EntitiesByAddress results;
  LoadRequests to_load;
  for (const auto& [asked, item] : cache.EmailToEntityInfoBatch(ctx, addresses)) {
    if (item.IsError()) {
      results.emplace(asked, item.GetError());
      continue;
    }
    // What the server says of an address that was not asked about is no answer, and nor is what it
    // says of another address than the one it answers for.
    if (!requests.contains(asked)) continue;
    const EntityInfo& info = item.GetResult().response;
    const NormalizedWmailAddress address(info.email());
    if (address != asked) {
      results.emplace(
          asked, ErrorDesc(ErrorCode::kGeneric,
                           StrCat("key server answered for another address than ", asked.str())));
      continue;
    }
    if (auto error = malformed(address, info)) {
      results.emplace(address, *std::move(error));
    } else if (hasChainsToLoad(info)) {
      // An answer that names an address nobody asked about cannot be checked against a request.
      to_load.emplace(address,
                      entityInfoAndOpts{item.GetResult(), require_answer(requests, address)});
    } else {
      results.emplace(address, entitiesWithoutChain(address, typeOf(info)));
    }
  }
  if (to_load.empty()) return results;

  const AddressedLoads users = load_users(ctx, to_load);
  AddressRequests to_retry;
  for (const auto& [address, request] : to_load) {
    const EntityInfo& info = request.info.response;
    ErrorOrResult<Entities> entities = loadedEntities(ctx, address, info, users);
    // An answer that led to no verified entity, or left out a delegate, because the chain refutes
    // it or could not be had, is not kept for the next lookup.
    if (entities.IsError() || leftOutDelegates(info, entities.GetResult())) {
      cache.EvictFromCache({address});
    }
    if (!retried && entities.IsError() && isWorthRetrying(request.info, entities.GetError())) {
      to_retry.emplace(address, request.options);
    }
    results.insert_or_assign(address, std::move(entities));
  }
  if (to_retry.empty()) return results;

  EntitiesByAddress newer = get_entity_from_email_batch_internal(ctx, to_retry, /*retried=*/true);
  newer.merge(results);
  return newer;
}

EmailEntityWithSecrets SigchainEmailKeyFinder::get_entity_with_secrets_from_email_internal(
    const ContextPtr& ctx, const NormalizedWmailAddress& address, const KeyFindOptions& options,
    bool retried) const {
  EntityInfoCache& cache = *GCtx()->GetEntityInfoCache();
  const EmailInfoCacheItem item = cache.EmailToEntityInfo(ctx, address);
  const EntityInfo& info = item.response;
  if (typeOf(info) == EntityType::E2E_GROUP) OV_THROW(kGeneric, kNone, kGroupsUnsupported);
  if (typeOf(info) != EntityType::E2E_USER) {
    OV_THROW(kGeneric, kNone, "unhandled entity type ", typeOf(info), " returned in user info for ",
             address.str());
  }
  if (!hasChainsToLoad(info)) throw InternalEntityDoesNotExist(address.str());

  const NormalizedWmailAddress stated(info.email());
  const UserLoadResult loaded =
      load_users(ctx, {{stated, {item, options}}}).at({FromProto(info.uid()), stated.str()});
  if (!loaded.IsError()) return ownEntity(ctx, loaded.GetResult(), stated);

  if (isRefusal(loaded.GetError(), OrvanedErrorCode::kUserHasNoSigchain)) {
    throw InternalEntityDoesNotExist(address.str());
  }
  cache.EvictFromCache({address});
  if (retried || !isWorthRetrying(item, loaded.GetError())) RethrowErrorDesc(loaded.GetError());
  return get_entity_with_secrets_from_email_internal(ctx, address, options, /*retried=*/true);
}

// Every address is required of its user, also when several lead to the same one. Otherwise the
// server could hand out a co-recipient's keys for any address. A user is loaded once for all of
// their addresses, and if that fails, once more for each of them: an address that the server gave
// to the wrong user then fails alone, and not the user's own.
SigchainEmailKeyFinder::AddressedLoads SigchainEmailKeyFinder::load_users(
    const ContextPtr& ctx, const LoadRequests& requests) const {
  std::vector<std::pair<std::string, LoadUserArg>> wanted;
  for (const auto& [address, request] : requests) {
    const EntityInfo& info = request.info.response;
    KeyFindOptions options = request.options;
    if (typeOf(info) == EntityType::E2E_USER) {
      options.SetAccountIDHint(info.account_id().id());
      wanted.emplace_back(address.str(), to_load_user_arg(FromProto(info.uid()), address, options));
      continue;
    }

    // Generations and devices are those of one user, and cannot be asked of each delegate.
    options.SetNeedKeyGeneration(0);
    options.ClearNeedSigningIDs();
    for (const v1::DelegateInfo& delegate : info.delegates()) {
      options.SetAccountIDHint(delegate.account_id().id());
      const NormalizedWmailAddress named(delegate.name());
      wanted.emplace_back(named.str(),
                          to_load_user_arg(FromProto(delegate.user_id()), named, options));
    }
  }

  BatchLoadUserArgs batch;
  std::map<UserID, std::set<std::string>> addresses_of;
  for (const auto& [address, arg] : wanted) {
    AddOrTighten(batch, arg);
    addresses_of[arg.GetUID()].insert(address);
  }
  const UserLoadResults together = GetUserLoader()->LoadUserBatch(ctx, batch);

  AddressedLoads loads;
  // A round asks for each user whose load failed once, under the next of their addresses.
  struct Round {
    BatchLoadUserArgs batch;
    std::map<UserID, std::string> address_of;
  };
  std::vector<Round> rounds;
  std::map<UserID, size_t> rounds_of;
  for (const auto& [address, arg] : wanted) {
    const UserID& uid = arg.GetUID();
    const auto loaded = together.find(uid);
    if (loaded == together.end()) continue;
    const bool again = loaded->second.IsError() && addresses_of.at(uid).size() > 1;
    if (!loads.try_emplace({uid, address}, loaded->second).second || !again) continue;
    const size_t round = rounds_of[uid]++;
    if (rounds.size() == round) rounds.emplace_back();
    rounds[round].batch.Add(arg);
    rounds[round].address_of.emplace(uid, address);
  }
  for (const Round& round : rounds) {
    for (auto& [uid, loaded] : GetUserLoader()->LoadUserBatch(ctx, round.batch)) {
      loads.insert_or_assign({uid, round.address_of.at(uid)}, std::move(loaded));
    }
  }
  return loads;
}

LoadUserArg SigchainEmailKeyFinder::to_load_user_arg(const UserID& uid,
                                                     const NormalizedWmailAddress& address,
                                                     const KeyFindOptions& options) const {
  LoadUserArg arg(uid, address, options);
  // Knowing someone's address entitles a sender to their chains.
  if (uid != GCtx()->GetUID() && !arg.HasSigchainToken()) {
    arg.SetSenderEmailSigchainToken(address.str());
  }
  return arg.AddNeedPQKeyType(v1::PUK_PQ_EMAIL);
}

EmailEntityWithSecrets SigchainEmailKeyFinder::ownEntity(
    const ContextPtr& ctx, const UserPtr& user, const NormalizedWmailAddress& address) const {
  if (user->GetUserID() != GCtx()->GetUID()) {
    throw ClientException(ErrorCode::kGeneric, "programming error, uid mismatch for loading self");
  }
  EmailEntityWithSecrets entity =
      UserToEmailEntityWithSecrets(ctx, user, address, LoadUserSigchainFingerprint(ctx, *user));
  // A device that the user has not reviewed could read whatever is written now.
  if (GCtx()->HasSigchainInbox() && GCtx()->GetSigchainInbox()->HasUnreads(ctx)) {
    throw KeyAccessError(
        ErrorCode::kApprovalFlowIncomplete,
        StrCat("unable to fetch ", address.str(), ", approval flow must be completed."));
  }
  return entity;
}

void SigchainEmailKeyFinder::implicitly_track_entity(const ContextPtr& ctx,
                                                     const EmailEntity& entity) const {
  if (!entity_is_e2ee(entity.get_entity_type()) || !entity.has_fingerprint()) return;
  if (!GCtx()->HasContactStorage()) return;
  contacts::IContactStorage& contacts = *GCtx()->GetContactStorage();
  if (contacts.GetContactEmailRecord(ctx, entity.get_email_address())) return;
  contacts.CreateContactEmailRecord(ctx, entity.get_email_address(), GetClock()->UTCnow(),
                                    entity.get_fingerprint(), /*explicit_track=*/false);
}

void SigchainEmailKeyFinder::implicitly_track_entities(const ContextPtr& ctx,
                                                       const EntitiesByAddress& results) const {
  for (const auto& [address, entities] : results) {
    if (entities.IsError()) continue;
    for (const EmailEntity& entity : entities.GetResult()) implicitly_track_entity(ctx, entity);
  }
}

}  // namespace orvane::wmail
