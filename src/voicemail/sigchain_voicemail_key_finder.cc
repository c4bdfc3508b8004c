/*
 * Turns entity IDs into voicemail keys by loading the users' chains in one batch. The three public
 * methods share load_sigchain_user_batch, which records a failed load as the result of the ID
 * concerned. GetEntityBatch passes it on in that form, while the two single lookups send a batch
 * of one and rethrow it.
 */
#include "voicemail/sigchain_voicemail_key_finder.h"

#include "core/exceptions.h"
#include "core/key_access_error.h"
#include "storage/sigchain_inbox.h"
#include "user/voicemail_keys.h"

namespace orvane::voicemail {
namespace {

LoadUserArg to_load_user_arg(const EntityID& id, const KeyFindOptions& options) {
  return LoadUserArg(UserID(id.GetID()), options)
      .AddNeedPQKeyType(v1::PUK_PQ_APPLICATION_VOICEMAIL);
}

// The refusal, if the batch does not take the user.
std::optional<ErrorDesc> addUser(BatchLoadUserArgs& batch, const EntityID& id,
                                 const KeyFindOptions& options) {
  // The argument is built inside the try as well, so an ID that cannot be turned into one is
  // refused just like one that the batch rejects, and the other IDs still load.
  try {
    batch.Add(to_load_user_arg(id, options));
    return std::nullopt;
  } catch (const InternalError& e) {
    return e.ToErrorDesc();
  } catch (...) {
    return ExceptionToErrorDesc("error adding load args", std::current_exception());
  }
}

}  // namespace

SigchainVoicemailKeyFinder::SigchainVoicemailKeyFinder(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(gctx->HasLog() ? gctx->GetLog() : nullptr, "SigchainVoicemailKeyFinder") {}

EntityMap<UserLoadResult> SigchainVoicemailKeyFinder::load_sigchain_user_batch(
    const ContextPtr& ctx, const EntityMap<KeyFindOptions>& request) const {
  EntityMap<UserLoadResult> results;
  BatchLoadUserArgs batch;
  // The loader answers by UserID, which lacks the cloud ID, so this leads back to the entity asked
  // for. Only accepted IDs are entered: of alice in cloud 0 and alice in cloud 2 the batch takes
  // one, and the other keeps its refusal.
  std::unordered_map<UserID, EntityID> entity_of;
  for (const auto& [id, options] : request) {
    // There is no default: an ID whose type has no enumerator gets no entry in the results.
    switch (id.GetType()) {
      case EntityType::UNKNOWN:
      case EntityType::E2E_GROUP:
        results.emplace(id, UserLoadError(ErrorDesc(ErrorCode::kGeneric,
                                                    StrCat(id.GetType(), " not yet supported"))));
        break;
      case EntityType::E2E_USER:
        if (const std::optional<ErrorDesc> refusal = addUser(batch, id, options)) {
          results.emplace(id, UserLoadError(*refusal));
        } else {
          entity_of.emplace(UserID(id.GetID()), id);
        }
        break;
    }
  }
  for (const auto& [uid, loaded] : GetUserLoader()->LoadUserBatch(ctx, batch)) {
    results.emplace(entity_of.at(uid), loaded);
  }
  return results;
}

EntityMap<ErrorOrResult<Entity>> SigchainVoicemailKeyFinder::GetEntityBatch(
    const ContextPtr& ctx, const EntityMap<KeyFindOptions>& request) {
  EntityMap<ErrorOrResult<Entity>> entities;
  for (const auto& [id, loaded] : load_sigchain_user_batch(ctx, request)) {
    if (loaded.IsError()) {
      entities.emplace(id, ErrorDesc(loaded.GetError()));
    } else {
      entities.emplace(id, UserToVoicemailEntity(ctx, loaded.GetResult()));
    }
  }
  return entities;
}

Entity SigchainVoicemailKeyFinder::GetEntity(const ContextPtr& ctx,
                                             const voicemail_proto::VoicemailEntityID& id,
                                             const KeyFindOptions& options) {
  const EntityID key(id);
  return GetEntityBatch(ctx, {{key, options}}).at(key).GetResultOrRethrow();
}

EntityWithSecrets SigchainVoicemailKeyFinder::GetEntityWithSecrets(
    const ContextPtr& ctx, const voicemail_proto::VoicemailEntityID& id,
    const KeyFindOptions& options) {
  const EntityID key(id);
  const UserPtr user = load_sigchain_user_batch(ctx, {{key, options}}).at(key).GetResultOrRethrow();
  // The secrets are gathered before the inbox check but returned only after it. Without an inbox
  // the check is skipped.
  EntityWithSecrets entity = UserToVoicemailEntityWithSecrets(ctx, user);
  // After the load, which is what brings new events to the inbox.
  if (GCtx()->HasSigchainInbox() && GCtx()->GetSigchainInbox()->HasUnreads(ctx)) {
    throw KeyAccessError(ErrorCode::kApprovalFlowIncomplete, "approval flow must be completed.");
  }
  return entity;
}

}  // namespace orvane::voicemail
