#include "testing/faults/shortcuts.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "core/context.h"
#include "core/str_cat.h"
#include "db/conn.h"
#include "db/statement.h"

namespace orvane::test {
namespace {

constexpr char kTempDirVariable[] = "TMPDIR";
constexpr char kFolderInMemory[] = "/dev/shm";

std::atomic<bool> g_skip_pauses = false;

// The setting is the process's. Returns what it was.
uint32_t SetKeyStretching(uint32_t iterations) {
  db::Conn conn(db::kInMemory, "any key");
  uint32_t before = 0;
  db::QueryRow(conn, "PRAGMA cipher_default_kdf_iter").Scan(before);
  db::Exec(conn, StrCat("PRAGMA cipher_default_kdf_iter = ", iterations));
  return before;
}

}  // namespace

// SleepOrThrowOnCanceled, and what the library's calls of it reach instead.
void RealSleep(const ContextPtr&, std::chrono::nanoseconds) asm("__real_" SLEEP_SYMBOL);
void WrappedSleep(const ContextPtr&, std::chrono::nanoseconds) asm("__wrap_" SLEEP_SYMBOL);

void WrappedSleep(const ContextPtr& ctx, std::chrono::nanoseconds duration) {
  RealSleep(ctx, g_skip_pauses ? std::chrono::nanoseconds(0) : duration);
}

Shortcuts::Shortcuts()
    : usual_key_stretching_(SetKeyStretching(1)),
      // NOLINTNEXTLINE(concurrency-mt-unsafe): made and ended before and after the clients
      sets_temp_dir_(std::getenv(kTempDirVariable) == nullptr &&
                     access(kFolderInMemory, W_OK) == 0) {
  g_skip_pauses = true;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no client runs yet
  if (sets_temp_dir_) setenv(kTempDirVariable, kFolderInMemory, /*replace=*/1);
}

Shortcuts::~Shortcuts() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no client runs any more
  if (sets_temp_dir_) unsetenv(kTempDirVariable);
  g_skip_pauses = false;
  SetKeyStretching(usual_key_stretching_);
}

}  // namespace orvane::test
