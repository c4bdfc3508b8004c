/*
 * Gathers a link's hidden values into one message, leaving absent optional ones unset; the
 * post-quantum keys are not part of it.
 */
#include "sigchain/link_parts.h"

namespace orvane::user_sigchain_maker {

v1::LinkPreimages LinkEnvelope::Preimages() const {
  v1::LinkPreimages all;
  if (device_name_preimage) *all.mutable_device() = *device_name_preimage;
  *all.mutable_email_details() = email_preimages;
  if (account_member_preimage) *all.mutable_account_member() = *account_member_preimage;
  if (divulged_seed_preimage) *all.mutable_divulged_seed_gens() = *divulged_seed_preimage;
  return all;
}

}  // namespace orvane::user_sigchain_maker
