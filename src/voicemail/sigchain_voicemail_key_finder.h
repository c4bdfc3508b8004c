#pragma once

#include "core/logging.h"
#include "host/contextified.h"
#include "storage/user_loader.h"
#include "voicemail/key_finder.h"

namespace orvane::voicemail {

// Finds the keys of users in their verified chains. It caches nothing, as the user loader does.
class SigchainVoicemailKeyFinder : public IKeyFinder, public Contextified, public LabelingLogger {
 public:
  explicit SigchainVoicemailKeyFinder(GlobalContext* gctx);

  Entity GetEntity(const ContextPtr& ctx, const voicemail_proto::VoicemailEntityID& id,
                   const KeyFindOptions& options) override;
  // Throws KeyAccessError (kApprovalFlowIncomplete) while the user has chain events to review.
  EntityWithSecrets GetEntityWithSecrets(const ContextPtr& ctx,
                                         const voicemail_proto::VoicemailEntityID& id,
                                         const KeyFindOptions& options) override;
  EntityMap<ErrorOrResult<Entity>> GetEntityBatch(
      const ContextPtr& ctx, const EntityMap<KeyFindOptions>& request) override;

 private:
  EntityMap<UserLoadResult> load_sigchain_user_batch(
      const ContextPtr& ctx, const EntityMap<KeyFindOptions>& request) const;
};

}  // namespace orvane::voicemail
