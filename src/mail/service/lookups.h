// Small steps around the key finder that several of the mail service's requests take.

#pragma once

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

}  // namespace orvane::wmail
