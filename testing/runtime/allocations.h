// How many allocations this thread has made, for tests that put a bound on how work grows: a count
// that neither the machine's speed nor its load changes.

#pragma once

#include <cstddef>

namespace orvane::test {

// Every operator new on this thread so far, and under a sanitizer every allocation of its own.
size_t ThreadAllocations();

// While it lives, every operator new of exactly `size` bytes on this thread throws std::bad_alloc:
// the way to have one container refuse to grow, as on a machine that runs out of memory. Only where
// CanFailAllocations(): a sanitizer's allocator is its own.
class FailedAllocations {
 public:
  explicit FailedAllocations(size_t size);
  FailedAllocations(const FailedAllocations&) = delete;
  FailedAllocations& operator=(const FailedAllocations&) = delete;
  ~FailedAllocations();

  // How many were refused so far.
  size_t Refused() const;
};

bool CanFailAllocations();

}  // namespace orvane::test
