// Keeping the signed-in user's escrow device in step with the account's escrow administrator.

#pragma once

#include "user/escrow_admin.h"
#include "user/user.h"

namespace orvane {

// Whether `own_device` should replace the keys of `escrow_device`: they are sealed for an outdated
// key of the administrator, were made by a key that is no longer trusted, or could be post-quantum.
bool escrowDeviceNeedsRotation(const ContextPtr& ctx, const User& user,
                               const User::Device& own_device, const EscrowAdminInfo& admin,
                               const User::Device& escrow_device);

// Each posts one link, and returns true; or posts nothing, and returns false, while the chain ends
// before the same change that the server accepted from this device (an error line says so).
bool ReplaceEscrowDevice(const ContextPtr& ctx, const User& user, const EscrowAdminInfo& admin,
                         const User::Device& escrow_device);
bool RevokeEscrowDevice(const ContextPtr& ctx, const User& user, const User::Device& escrow_device);

}  // namespace orvane
