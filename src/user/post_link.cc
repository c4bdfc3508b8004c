/*
 * Binds the generic link posting to a GlobalContext: it picks the log and the retry settings, with
 * default RetrySettings while no user loader is set, and hands everything else on unchanged.
 */
#include "user/post_link.h"

#include "host/global_context.h"
#include "storage/user_loader.h"

namespace orvane::sigchain_utils {

void PostLinkWithRetry(const GlobalContext* gctx, const ContextPtr& ctx,
                       const std::string& description, const PostStep& post,
                       const PostStep& before_retry, const IsTransient& is_transient) {
  const RetrySettings settings =
      gctx->HasUserLoader() ? gctx->GetUserLoader()->GetRetrySettings() : RetrySettings();
  PostLinkWithRetry(gctx->GetLog(), settings, ctx, description, post, before_retry, is_transient);
}

}  // namespace orvane::sigchain_utils
