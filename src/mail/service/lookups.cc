#include "mail/service/lookups.h"

#include "host/global_context.h"
#include "mail/finder/fingerprint_changes.h"
#include "net/orvaned_client.h"

namespace orvane::wmail {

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

}  // namespace orvane::wmail
