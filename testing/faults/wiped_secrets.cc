#include "testing/faults/wiped_secrets.h"

#include <atomic>
#include <gsl/util>
#include <mutex>

namespace orvane::test {
namespace {

std::mutex g_mutex;
// Looked at before the lock is taken, which would otherwise order the threads of every test and
// hide their races. Changed under it.
std::atomic<std::set<std::string>*> g_wiped = nullptr;

void CollectInto(std::set<std::string>* wiped) {
  const std::lock_guard lock(g_mutex);
  g_wiped = wiped;
}

}  // namespace

void RealWipe(void* data, size_t size) asm("__real_sodium_memzero");
void WrappedWipe(void* data, size_t size) asm("__wrap_sodium_memzero");

void WrappedWipe(void* data, size_t size) {
  if (g_wiped.load(std::memory_order_relaxed) != nullptr) {
    const std::lock_guard lock(g_mutex);
    if (auto* const wiped = g_wiped.load()) wiped->emplace(static_cast<const char*>(data), size);
  }
  RealWipe(data, size);
}

std::set<std::string> SecretsWipedDuring(const std::function<void()>& story) {
  std::set<std::string> wiped;
  {
    CollectInto(&wiped);
    const auto stop = gsl::finally([] { CollectInto(nullptr); });
    story();
  }
  return wiped;
}

}  // namespace orvane::test
