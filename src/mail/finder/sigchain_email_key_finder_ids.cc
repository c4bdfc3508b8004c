// Finding entities by id. The ids come out of received mail, so any of them may be hostile.

#include <set>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "mail/finder/load_batch.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "user/email_keys.h"
#include "user/user_fingerprint.h"

namespace orvane::wmail {
namespace {

using email_crypto::EntityID;

EntityType typeOf(const EntityID& id) { return parse_entity_type(id.type()); }

bool namesUser(const EntityID& id) {
  return typeOf(id) == EntityType::E2E_USER && !id.id().empty();
}

ErrorDesc refusal(const std::string& text) {
  return ClientException(ErrorCode::kGeneric, "loadUsersByID: " + text).ToErrorDesc();
}

ErrorDesc whyNoUser(const std::string& id_text, const EntityID& id) {
  switch (typeOf(id)) {
    case EntityType::UNKNOWN:
    case EntityType::E2E_USER:
    case EntityType::EXTERNAL:
    case EntityType::VIRTUAL_USER:
      return InternalEntityDoesNotExist(id_text).ToErrorDesc();
    case EntityType::E2E_GROUP:
      return ErrorDesc(ErrorCode::kGeneric, kGroupsUnsupported);
    default:
      return refusal(
          StrCat("unhandled entity type ", typeOf(id), " with ID ", EncodeForExternal(id)));
  }
}

// `is_contested` says that another id of the batch names the same user. At most one is genuine.
// `loaded` is null if the load gave no answer for the user.
ErrorOrResult<UserPtr> loadedUser(const EntityID& id, const UserLoadResult* loaded,
                                  bool is_contested) {
  if (loaded == nullptr) {
    return ErrorDesc(ErrorCode::kGeneric, id.id() + " not found in user batch load");
  }
  if (loaded->IsError()) return loaded->GetError();
  const UserPtr& user = loaded->GetResult();
  if (is_contested && woofSha256(id) != woofSha256(user->ToEmailEntityID())) {
    return refusal(StrCat(EncodeForExternal(id), " is not the ID of user ", id.id()));
  }
  return user;
}

NormalizedWmailAddress addressOf(const User& user) {
  return NormalizedWmailAddress(user.GetSingleEmail());
}

}  // namespace

IEmailKeyFinder::EntitiesById SigchainEmailKeyFinder::GetEntityFromIdBatch(
    const ContextPtr& ctx, const IdRequests& requests) {
  EntitiesById results;
  for (const auto& [id, loaded] : loadUsersByID(ctx, requests)) {
    results.emplace(id, invokeWithErrorCapture("", [&]() -> ErrorOrResult<EmailEntity> {
                      if (loaded.IsError()) return loaded.GetError();
                      const UserPtr& user = loaded.GetResult();
                      return UserToEmailEntity(ctx, user, addressOf(*user),
                                               LoadUserSigchainFingerprint(ctx, *user),
                                               /*is_delegate=*/false);
                    }));
  }
  ctx->ThrowOnCanceled();
  return results;
}

IEmailKeyFinder::EntitiesWithSecretsById SigchainEmailKeyFinder::GetEntityWithSecretsFromIdBatch(
    const ContextPtr& ctx, const IdRequests& requests) {
  EntitiesWithSecretsById results;
  for (const auto& [id, loaded] : loadUsersByID(ctx, requests)) {
    // A virtual user's mail is read from the box of one of its delegates.
    if (typeOf(parseEntityID(id)) == EntityType::VIRTUAL_USER) continue;
    if (loaded.IsError()) {
      results.emplace(id, loaded.GetError());
      continue;
    }
    const UserPtr& user = loaded.GetResult();
    if (user->GetUserID() == GCtx()->GetUID()) {
      results.emplace(id, std::make_shared<EmailEntityWithSecrets>(UserToEmailEntityWithSecrets(
                              ctx, user, addressOf(*user), /*fingerprint=*/std::nullopt)));
      continue;
    }
    results.emplace(id, invokeWithErrorCapture("", [&] {
                      return std::make_shared<EmailEntityWithSecrets>(getSecretsForExecAsDelegate(
                          ctx, user->GetUserID(), addressOf(*user), requests.at(id)));
                    }));
  }
  // A delegate's lookup that was given up is no answer for that id alone.
  ctx->ThrowOnCanceled();
  return results;
}

// A user is loaded once for all the ids that name them, and if that fails, once more for each of
// those ids under its own request. The ids, and the tokens and devices asked with them, come from
// mail that anyone can plant: otherwise the token or a device of one id, whichever the merge kept,
// would decide the outcome of every other id of that user.
std::map<std::string, ErrorOrResult<UserPtr>> SigchainEmailKeyFinder::loadUsersByID(
    const ContextPtr& ctx, const IdRequests& requests) const {
  BatchLoadUserArgs batch;
  std::multiset<UserID> named;
  std::vector<std::pair<std::string, LoadUserArg>> wanted;
  for (const auto& [id_text, options] : requests) {
    const EntityID id = parseEntityID(id_text);
    if (!namesUser(id)) continue;
    const UserID uid(id.id());
    named.insert(uid);
    wanted.emplace_back(
        id_text, LoadUserArg(uid, options).SetNeedAllEmails().AddNeedPQKeyType(v1::PUK_PQ_EMAIL));
    AddOrTighten(batch, wanted.back().second);
  }
  const UserLoadResults users = loadBatchOrNone(ctx, batch);

  // Round k loads, for each user whose shared load failed, the k-th of the ids that name them.
  struct Round {
    BatchLoadUserArgs batch;
    std::map<UserID, std::string> id_of;
  };
  std::vector<Round> rounds;
  std::map<UserID, size_t> rounds_of;
  for (const auto& [id_text, arg] : wanted) {
    const UserID& uid = arg.GetUID();
    const auto loaded = users.find(uid);
    // A load that gave no answer at all fails every id alike.
    if (named.count(uid) < 2 || loaded == users.end() || !loaded->second.IsError()) continue;
    const size_t round = rounds_of[uid]++;
    if (rounds.size() == round) rounds.emplace_back();
    rounds[round].batch.Add(arg);
    rounds[round].id_of.emplace(uid, id_text);
  }
  std::map<std::string, UserLoadResult> own_loads;
  for (const Round& round : rounds) {
    for (auto& [uid, loaded] : loadBatchOrNone(ctx, round.batch)) {
      own_loads.insert_or_assign(round.id_of.at(uid), std::move(loaded));
    }
  }

  std::map<std::string, ErrorOrResult<UserPtr>> results;
  for (const auto& [id_text, options] : requests) {
    const EntityID id = parseEntityID(id_text);
    if (!namesUser(id)) {
      results.emplace(id_text, whyNoUser(id_text, id));
    } else if (const auto own = own_loads.find(id_text); own != own_loads.end()) {
      results.emplace(id_text, loadedUser(id, &own->second, /*is_contested=*/true));
    } else {
      const auto loaded = users.find(UserID(id.id()));
      results.emplace(id_text, loadedUser(id, loaded == users.end() ? nullptr : &loaded->second,
                                          named.count(UserID(id.id())) > 1));
    }
  }
  return results;
}

UserLoadResults SigchainEmailKeyFinder::loadBatchOrNone(const ContextPtr& ctx,
                                                        const BatchLoadUserArgs& batch) const {
  try {
    return GetUserLoader()->LoadUserBatch(ctx, batch);
  } catch (...) {
    // Each id then fails alone, but a cancellation ends the caller's batch.
    rethrow_if_batch_ends(ctx);
    OV_LOG_ERROR(ctx, ExceptionToErrorDesc(std::current_exception()).printf());
    return {};
  }
}

EmailEntityWithSecrets SigchainEmailKeyFinder::getSecretsForExecAsDelegate(
    const ContextPtr& ctx, const UserID& delegator, const NormalizedWmailAddress& address,
    const KeyFindOptions& options) {
  const UserID self = GCtx()->GetUID();
  const UserLoadResults users = GetUserLoader()->LoadUserBatch(
      ctx,
      {LoadUserArg(self).SetRequireRecent(), LoadUserArg(delegator)
                                                 .SetNeedKeyGeneration(options.NeedKeyGeneration())
                                                 .AddNeedPQKeyType(v1::PUK_PQ_EMAIL)
                                                 .SetRequireRecent()});
  const UserPtr& user = users.at(delegator).GetResultOrRethrow();
  std::optional<std::vector<EmailSeed>> seeds =
      delegate_boxes_.GetSeeds(ctx, *user, users.at(self).GetResultOrRethrow());
  if (!seeds) OV_THROW(kNoRecipientBox, kNone, "not a delegate of ", delegator.str());

  return EmailEntityWithSecrets(address, user->ToEmailEntityID(), /*encryption_key=*/std::nullopt,
                                /*pqc_encryption_key=*/std::nullopt, *std::move(seeds),
                                /*current_signing_key=*/std::nullopt, /*signing_keys=*/{},
                                user->GetSeqno(), user->Adn(), /*fingerprint=*/std::nullopt,
                                user->GetDivulgedKeyGenerations());
}

}  // namespace orvane::wmail
