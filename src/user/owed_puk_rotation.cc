#include "user/owed_puk_rotation.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/proto_util.h"
#include "host/global_context.h"
#include "proto/client/secret_store.pb.h"
#include "storage/kv_store.h"
#include "user/user.h"

namespace orvane {
namespace {

using client::OwedPerUserKeyRotation;

// Nothing if no debt is recorded.
std::optional<uint32_t> Read(const ContextPtr& ctx, const localstorage::Permanent& store,
                             const std::string& key) {
  Bytes stored;
  OwedPerUserKeyRotation owed;
  if (!store.Get(ctx, key, &stored) || !owed.ParseFromString(ToString(stored))) {
    return std::nullopt;
  }
  return owed.granted_generation();
}

}  // namespace

void OwedPUKRotation::Owe(const ContextPtr& ctx, uint32_t granted) const {
  // Two grants at once must not leave the smaller of their generations.
  static std::mutex read_modify_write;
  const std::lock_guard lock(read_modify_write);
  const localstorage::Permanent store(GCtx());
  OwedPerUserKeyRotation owed;
  owed.set_granted_generation(std::max(granted, Read(ctx, store, storageKey()).value_or(0)));
  store.Set(ctx, storageKey(), protoSerializeToBytes(owed));
}

bool OwedPUKRotation::IsOwed(const ContextPtr& ctx, const User& user) const {
  if (!GCtx()->HasDBConn()) return false;
  const localstorage::Permanent store(GCtx());
  const std::optional<uint32_t> granted = Read(ctx, store, storageKey());
  if (!granted) return false;
  if (user.GetCurrentPUKGeneration() <= *granted) return true;
  store.Delete(ctx, storageKey());
  return false;
}

std::string OwedPUKRotation::storageKey() const {
  return "puk_rotation_owed-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

}  // namespace orvane
