// Finding entities by id. The ids come out of received mail, so any of them may be hostile.

#include <set>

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
ErrorOrResult<UserPtr> loadedUser(const EntityID& id, const UserLoadResults& users,
                                  bool is_contested) {
  const auto loaded = users.find(UserID(id.id()));
  if (loaded == users.end()) {
    return ErrorDesc(ErrorCode::kGeneric, id.id() + " not found in user batch load");
  }
  if (loaded->second.IsError()) return loaded->second.GetError();
  const UserPtr& user = loaded->second.GetResult();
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

std::map<std::string, ErrorOrResult<UserPtr>> SigchainEmailKeyFinder::loadUsersByID(
    const ContextPtr& ctx, const IdRequests& requests) const {
  BatchLoadUserArgs batch;
  std::multiset<UserID> named;
  for (const auto& [id_text, options] : requests) {
    const EntityID id = parseEntityID(id_text);
    if (!namesUser(id)) continue;
    const UserID uid(id.id());
    named.insert(uid);
    AddOrTighten(batch,
                 LoadUserArg(uid, options).SetNeedAllEmails().AddNeedPQKeyType(v1::PUK_PQ_EMAIL));
  }

  UserLoadResults users;
  try {
    users = GetUserLoader()->LoadUserBatch(ctx, batch);
  } catch (...) {
    // Each id then fails alone, but a cancellation ends the caller's batch.
    rethrow_if_batch_ends(ctx);
    OV_LOG_ERROR(ctx, ExceptionToErrorDesc(std::current_exception()).printf());
  }

  std::map<std::string, ErrorOrResult<UserPtr>> results;
  for (const auto& [id_text, options] : requests) {
    const EntityID id = parseEntityID(id_text);
    if (namesUser(id)) {
      results.emplace(id_text, loadedUser(id, users, named.count(UserID(id.id())) > 1));
    } else {
      results.emplace(id_text, whyNoUser(id_text, id));
    }
  }
  return results;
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
