// A user's fingerprint, as it is shown to people.

#pragma once

#include "core/context.h"
#include "keys/fingerprint.h"
#include "orvane/identity.h"

namespace orvane {

class User;

// Computes the fingerprint of a user who was loaded with it. Whenever the signed-in user's own is
// looked at, the inbox hears of it, and notifies its handlers if it has changed.
FingerprintAndCtime LoadUserSigchainFingerprint(const ContextPtr& ctx, const User& user);

// The inbox's part of the above. Does nothing for any other user.
void ObserveFingerprintForUser(const ContextPtr& ctx, const User& user,
                               const FingerprintAndCtimeWithReason& fingerprint);

}  // namespace orvane
