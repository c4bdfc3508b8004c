#pragma once

#include "core/context.h"

namespace orvane {

class WorkerThreadPool;

// Queues `job` for a caller that does not await it, but has to know if it will never run. Throws
// the pool's refusal, and nothing that the job throws.
void PushTaskOrThrow(WorkerThreadPool& pool, const ContextPtr& ctx, ContextFunction job);

}  // namespace orvane
