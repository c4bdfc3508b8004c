#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "mail/finder/delegate_box_cache.h"
#include "mail/finder/entity_info_cache.h"
#include "storage/user_loader.h"
#include "user/email_key_finder.h"

namespace orvane::wmail {

inline constexpr char kGroupsUnsupported[] = "wgroups are no longer supported";

// Finds mail entities in verified chains. The key server says which user an address belongs to, and
// that user's chains must agree. The fingerprint under which an address is first found is recorded,
// if there is a contact storage.
//
// What goes wrong with one address or id is the error of that entry alone. The ids that lead to one
// user share that user's load; the addresses that do share it unless it fails. The GlobalContext
// needs an entity-info cache and a user loader.
class SigchainEmailKeyFinder : public IEmailKeyFinder, public Contextified, public LabelingLogger {
 public:
  explicit SigchainEmailKeyFinder(GlobalContext* gctx);

  std::vector<EmailEntity> GetEntityFromEmail(const ContextPtr& ctx,
                                              const NormalizedWmailAddress& address,
                                              const KeyFindOptions& options) override;
  // For an address of the signed-in user. Throws KeyAccessError while their inbox has unread items.
  std::pair<EmailEntityWithSecrets, std::vector<EmailEntity>> GetEntityWithSecretsFromEmail(
      const ContextPtr& ctx, const NormalizedWmailAddress& address,
      const KeyFindOptions& options) override;
  // An address that the key server does not answer for has no entry.
  EntitiesByAddress GetEntityFromEmailBatch(const ContextPtr& ctx,
                                            const AddressRequests& requests) override;

  EntitiesById GetEntityFromIdBatch(const ContextPtr& ctx, const IdRequests& requests) override;
  // The id of another user gives the seeds that they have boxed for this one, and no signing key.
  // That of a virtual user has no entry.
  EntitiesWithSecretsById GetEntityWithSecretsFromIdBatch(const ContextPtr& ctx,
                                                          const IdRequests& requests) override;

  void ClearDelegateBoxCache() { delegate_boxes_.Clear(); }
  size_t DelegateBoxCacheSize() const { return delegate_boxes_.Size(); }

 public:
  // Each user's load under each address that led to them.
  using AddressedLoads = std::map<std::pair<UserID, std::string>, UserLoadResult>;

 private:
  struct entityInfoAndOpts {
    EmailInfoCacheItem info;
    KeyFindOptions options;
  };
  using LoadRequests = std::map<NormalizedWmailAddress, entityInfoAndOpts>;

  // By address.
  EntitiesByAddress get_entity_from_email_batch_internal(const ContextPtr& ctx,
                                                         const AddressRequests& requests,
                                                         bool retried) const;
  EmailEntityWithSecrets get_entity_with_secrets_from_email_internal(
      const ContextPtr& ctx, const NormalizedWmailAddress& address, const KeyFindOptions& options,
      bool retried) const;
  AddressedLoads load_users(const ContextPtr& ctx, const LoadRequests& requests) const;
  LoadUserArg to_load_user_arg(const UserID& uid, const NormalizedWmailAddress& address,
                               const KeyFindOptions& options) const;
  EmailEntityWithSecrets ownEntity(const ContextPtr& ctx, const UserPtr& user,
                                   const NormalizedWmailAddress& address) const;
  void implicitly_track_entity(const ContextPtr& ctx, const EmailEntity& entity) const;
  void implicitly_track_entities(const ContextPtr& ctx, const EntitiesByAddress& results) const;

  // By id. There is an answer for each of the ids.
  std::map<std::string, ErrorOrResult<UserPtr>> loadUsersByID(const ContextPtr& ctx,
                                                              const IdRequests& requests) const;
  // Failures of the load as a whole leave the batch without answers; a cancellation is thrown.
  UserLoadResults loadBatchOrNone(const ContextPtr& ctx, const BatchLoadUserArgs& batch) const;
  EmailEntityWithSecrets getSecretsForExecAsDelegate(const ContextPtr& ctx, const UserID& delegator,
                                                     const NormalizedWmailAddress& address,
                                                     const KeyFindOptions& options);

  DelegateBoxCache delegate_boxes_;
};

}  // namespace orvane::wmail
