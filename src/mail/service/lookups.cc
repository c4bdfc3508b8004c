/*
 * Builds the user's own entity id and a signer's fingerprint record, and looks up a batch's reader
 * keys in at most two rounds. The second round takes only the readers whose failure may be due to
 * the generation asked for. An error it gets past is kept beside the keys, and generationError
 * later hands it to the items it concerns.
 */
#include "mail/service/lookups.h"

#include "host/global_context.h"
#include "mail/finder/fingerprint_changes.h"
#include "net/orvaned_client.h"

namespace orvane::wmail {

// The batches match this id in encoded form against those in boxes and envelopes, so a change to
// any field would stop the user's own from being found.
email_crypto::EntityID own_entity_id(const GlobalContext& gctx) {
  email_crypto::EntityID id;
  id.set_id(gctx.GetUID().str());
  id.mutable_cloud_id()->set_id(gctx.GetOVClient()->GetCloudID());
  id.set_type(static_cast<uint32_t>(EntityType::E2E_USER));
  return id;
}

SigchainFingerprintItem fingerprint_item_for(const ContextPtr& ctx, const GlobalContext& gctx,
                                             const EmailEntity& entity) {
  const EntityFingerprintChange compared =
      fingerprint_change_for_entity(ctx, gctx.GetContactStorage(), entity);
  return {entity.get_fingerprint(), entity.get_fingerprint_time(), compared.status,
          compared.change};
}

ReaderKeys look_up_reader_keys(const ContextPtr& ctx, IEmailKeyFinder& finder,
                               const IEmailKeyFinder::IdRequests& requests) {
  ReaderKeys keys{finder.GetEntityWithSecretsFromIdBatch(ctx, requests), {}};
  // Checked before the answers are read, so that errors caused by a cancellation start no second
  // round.
  ctx->ThrowOnCanceled();
  IEmailKeyFinder::IdRequests again;
  for (const auto& [key, options] : requests) {
    const auto* answer = find_answer(keys.readers, key);
    if (options.NeedKeyGeneration() > 0 && answer != nullptr && answer->IsError() &&
        !is_no_delegate(*answer)) {
      KeyFindOptions without = options;
      again.emplace(key, without.SetNeedKeyGeneration(0));
    }
  }
  if (again.empty()) return keys;
  IEmailKeyFinder::EntitiesWithSecretsById without =
      finder.GetEntityWithSecretsFromIdBatch(ctx, again);
  ctx->ThrowOnCanceled();
  for (auto& [key, answer] : without) {
    auto& first = keys.readers.at(key);
    if (answer.IsError()) {
      // Any other second error is dropped, and the first one stands.
      if (is_no_delegate(answer)) first = std::move(answer);
      continue;
    }
    // Must come before the move below, which overwrites the first error.
    keys.generation_errors.emplace(key, first.GetError());
    first = std::move(answer);
  }
  return keys;
}

bool is_no_delegate(const IEmailKeyFinder::EntitiesWithSecretsById::mapped_type& answer) {
  return answer.IsError() &&
         answer.GetError().get_error_code() == static_cast<int>(ErrorCode::kNoRecipientBox);
}

std::optional<ErrorDesc> ReaderKeys::generationError(const std::string& key,
                                                     uint32_t generation) const {
  const auto failed = generation_errors.find(key);
  // Generation 0 asks for none in particular, so it never fails here.
  if (failed == generation_errors.end() || generation == 0) return std::nullopt;
  const auto& reader = readers.at(key);
  // If items name generations 3 and 9, the lookup asks for 9. Should it fail and the retry bring
  // keys with only 3, the first item passes and the second gets the stored error.
  if (reader.IsError() || reader.GetResult()->has_key_generation(generation)) return std::nullopt;
  return failed->second;
}

}  // namespace orvane::wmail
