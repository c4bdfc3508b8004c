// The user ids that do not stand for a signed-in person.

#pragma once

#include <string_view>

#include "orvane/ids.h"

namespace orvane {

// What the id of an escrow administrator's virtual user begins with.
inline constexpr std::string_view kEscrowAdminUidPrefix = "hv-vuid:";

inline bool IsEscrowAdminUID(const UserID& uid) {
  return uid.str().starts_with(kEscrowAdminUidPrefix);
}

// A new id for an escrow administrator's virtual user.
UserID GenerateEscrowAdminUserID();

// A new id for a guest, which cannot be guessed.
UserID anonymousUID();

}  // namespace orvane
