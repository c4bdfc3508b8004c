// Comparing a user with what a LoadUserArg demands: before a load, to tell whether the cached user
// will do, and after it, so that nobody is handed a user who lacks what they asked for.

#pragma once

#include <chrono>
#include <optional>

#include "core/logging.h"
#include "loader/request_generator.h"
#include "loader/user_cache_entry.h"
#include "storage/user_loader.h"

namespace orvane {

// How a user has to be fetched.
struct ReloadRequirement {
  RequestGenerator generator;
  bool from_scratch = false;  // The cached user is no use as a starting point.
};

// What a load that read a user's own chain whole asked the server to reveal of its links.
struct WholeRead {
  bool emails = false;
  bool account = false;
  // When the loader noted the read (CacheTime), for a read that it looked up.
  std::chrono::nanoseconds at{0};

  // Whether that is all that `arg` wants revealed.
  bool Covers(const LoadUserArg& arg) const;
  // Whether the read is still recent at `now` (CacheTime). The server that hid something from one
  // whole read may reveal it to the next: what a whole read found lacking is taken as the answer
  // again only for as long as a recent check would be, however long a load that began within that
  // time is kept waiting.
  bool RecentAt(std::chrono::nanoseconds now) const {
    return now >= at && now - at < LoadUserArg::kRecent;
  }
};

// Nothing if `cached` answers the request. A cached user who is `behind` a tail recorded for one of
// their chains answers none but a look at the cache; where that is their account's or an address's
// chain, it is fetched whether or not the request needs it. `read_whole`: what the last load that
// read the cached user's own chain whole, up to the tail that they have, asked to be revealed.
std::optional<ReloadRequirement> computeReloadRequirement(
    const ContextPtr& ctx, const GlobalContext* gctx, const LabelingLogger& logger,
    const LoadUserArg& arg, const std::optional<UserLoadResult>& cached, ChainsBehind behind,
    std::optional<WholeRead> read_whole);

// Throws CannotLoadUserException for the first demand that `user` does not meet.
void checkLoadRequirements(const LoadUserArg& arg, const User& user);

}  // namespace orvane
