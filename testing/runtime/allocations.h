// How many allocations this thread has made, for tests that put a bound on how work grows: a count
// that neither the machine's speed nor its load changes.

#pragma once

#include <cstddef>

namespace orvane::test {

// Every operator new on this thread so far, and under a sanitizer every allocation of its own.
size_t ThreadAllocations();

}  // namespace orvane::test
