#pragma once

#include <new>

#include "core/context.h"
#include "core/exceptions.h"
#include "storage/load_user_arg.h"

namespace orvane::wmail {

// Adds a request made from KeyFindOptions. If the batch has one for that user already, that one is
// tightened until it demands whatever either of them does, and keeps its token if it has one.
void AddOrTighten(BatchLoadUserArgs& batch, const LoadUserArg& arg);

// For a handler of a lookup whose failure the batch outlives. Rethrows what is no failure of the
// lookup but ends the batch as a whole: a cancellation (the caller's, or the service's at its end),
// also one that came back wrapped in another failure, and running out of memory.
inline void rethrow_if_batch_ends(const ContextPtr& ctx) {
  try {
    throw;
  } catch (const ContextCanceledException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {  // NOLINT(bugprone-empty-catch): the context decides
  }
  ctx->ThrowOnCanceled();
}

}  // namespace orvane::wmail
