// Comparing a user with what a LoadUserArg demands: before a load, to tell whether the cached user
// will do, and after it, so that nobody is handed a user who lacks what they asked for.

#pragma once

#include <optional>

#include "core/logging.h"
#include "loader/request_generator.h"
#include "storage/user_loader.h"

namespace orvane {

// How a user has to be fetched.
struct ReloadRequirement {
  RequestGenerator generator;
  bool from_scratch = false;  // The cached user is no use as a starting point.
};

// Nothing if `cached` answers the request. A cached user who is `behind` a tail recorded for their
// chain answers none but a look at the cache.
std::optional<ReloadRequirement> computeReloadRequirement(
    const ContextPtr& ctx, const GlobalContext* gctx, const LabelingLogger& logger,
    const LoadUserArg& arg, const std::optional<UserLoadResult>& cached, bool behind);

// Throws CannotLoadUserException for the first demand that `user` does not meet.
void checkLoadRequirements(const LoadUserArg& arg, const User& user);

}  // namespace orvane
