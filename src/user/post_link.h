#pragma once

#include <string>

#include "core/context.h"
#include "sigchain/post_link.h"

namespace orvane {

class GlobalContext;

namespace sigchain_utils {

// Posts with the log of `gctx` and the retry settings of its user loader, if it has one.
void PostLinkWithRetry(const GlobalContext* gctx, const ContextPtr& ctx,
                       const std::string& description, const PostStep& post,
                       const PostStep& before_retry, const IsTransient& is_transient = {});

}  // namespace sigchain_utils
}  // namespace orvane
