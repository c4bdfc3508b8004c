// Small steps around the key finder that several of the mail service's requests take.

#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "keys/mail/entity.h"
#include "orvane/mail_types.h"
#include "user/email_key_finder.h"

namespace orvane {
class GlobalContext;
}

namespace orvane::wmail {

// The id under which mail is boxed for the signed-in user.
email_crypto::EntityID own_entity_id(const GlobalContext& gctx);

// The entity's fingerprint, and how it compares with those on record.
SigchainFingerprintItem fingerprint_item_for(const ContextPtr& ctx, const GlobalContext& gctx,
                                             const EmailEntity& entity);

// The keys of the readers of a batch of items, each asked for the newest generation that one of the
// items names. Anyone can write an item, and name a generation that does not exist, so a reader
// whose lookup fails for a generation is looked up again without: then only the items that need a
// generation which the keys lack fail, with the error of the lookup that asked for it.
struct ReaderKeys {
  IEmailKeyFinder::EntitiesWithSecretsById readers;
  std::unordered_map<std::string, ErrorDesc> generation_errors;

  // The error of an item of the reader under `key` that needs `generation`, if there is one.
  std::optional<ErrorDesc> generationError(const std::string& key, uint32_t generation) const;
};
ReaderKeys look_up_reader_keys(const ContextPtr& ctx, IEmailKeyFinder& finder,
                               const IEmailKeyFinder::IdRequests& requests);

// Whether the answer says that the user is no delegate of the one looked up: the server holds no
// box of theirs for the user. Such an answer wins over one that only lacks a generation.
bool is_no_delegate(const IEmailKeyFinder::EntitiesWithSecretsById::mapped_type& answer);

}  // namespace orvane::wmail
