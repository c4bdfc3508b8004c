#include "testing/runtime/allocations.h"

#include <cstdlib>
#include <new>

#include "testing/runtime/heap.h"

namespace {

thread_local size_t t_allocations = 0;
// The size that FailedAllocations refuses, 0 for none, and how many it refused.
thread_local size_t t_failing_size = 0;
thread_local size_t t_refused = 0;

}  // namespace

#ifdef ORVANE_TEST_SANITIZER_HEAP

// The sanitizers bring their own operator new, and call these hooks for every allocation.
namespace {

void CountAllocation(const volatile void* /*block*/, size_t /*size*/) { ++t_allocations; }
void IgnoreFree(const volatile void* /*block*/) {}

[[maybe_unused]] const int kHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree);

}  // namespace

#else

// Replaces the library's for every binary that asks for the count.
void* operator new(size_t size) {
  ++t_allocations;
  if (t_failing_size != 0 && size == t_failing_size) {
    ++t_refused;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t /*size*/) noexcept { std::free(block); }

#endif

namespace orvane::test {

size_t ThreadAllocations() { return t_allocations; }

FailedAllocations::FailedAllocations(size_t size) {
  t_failing_size = size;
  t_refused = 0;
}

FailedAllocations::~FailedAllocations() { t_failing_size = 0; }

size_t FailedAllocations::Refused() const { return t_refused; }

bool CanFailAllocations() {
#ifdef ORVANE_TEST_SANITIZER_HEAP
  return false;
#else
  return true;
#endif
}

}  // namespace orvane::test
