/*
 * Picks one entity out of a list by scanning it in order and comparing normalized addresses, and
 * throws when none matches.
 */
#include "user/email_key_finder.h"

#include <algorithm>

#include "core/exceptions.h"

namespace orvane::wmail {

const EmailEntity& find_entity_by_email(const NormalizedWmailAddress& address,
                                        const std::vector<EmailEntity>& entities) {
  const auto found = std::ranges::find(entities, address, &EmailEntity::get_normalized_address);
  if (found == entities.end())
    OV_THROW(kGeneric, kEmailEntity, "unable to resolve ", address.str());
  // Refers into `entities`, which must outlive the result.
  return *found;
}

}  // namespace orvane::wmail
