#include "platform/ovtls/iv_generator.h"

#include <pthread.h>

#include <optional>

#include "platform/ovtls/random.h"

namespace ovtls {
namespace {

thread_local std::optional<PacketIV> last_iv;

// A child has only the thread that forked, and would repeat that thread's run in its parent.
bool RestartsAfterFork() {
  static const bool registered = pthread_atfork(nullptr, nullptr, [] { last_iv.reset(); }) == 0;
  return registered;
}

void Increment(PacketIV& iv) {
  for (auto byte = iv.rbegin(); byte != iv.rend(); ++byte) {
    if (++*byte != 0) return;
  }
}

}  // namespace

Result<PacketIV> ModuleGeneratedIVGenerator::Next() const {
  if (!last_iv) {
    if (!RestartsAfterFork()) return MakeError("cannot watch for forks");
    PacketIV start;
    if (const Status drawn = RandBytes(start); !drawn) return drawn.error();
    last_iv = start;
  }
  Increment(*last_iv);
  return *last_iv;
}

}  // namespace ovtls
