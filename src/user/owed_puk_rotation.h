// A rotation of the per-user key that the user's own device owes, beside the one that the chain
// itself asks for.

#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "host/contextified.h"

namespace orvane {

class User;

// Once seeds have been handed to someone outside the chain, a later generation has to follow before
// anything new is sealed to the user. The debt is kept in the user's database, so that it outlives
// the process, and it is settled by the chain: by any later generation, whoever posted it. Each
// operation is a statement of its own; a database that fails throws db::Error.
class OwedPUKRotation : public Contextified {
 public:
  explicit OwedPUKRotation(GlobalContext* gctx) : Contextified(gctx) {}

  // Seeds up to `granted` have left, or may have left, this device.
  void Owe(const ContextPtr& ctx, uint32_t granted) const;
  // Whether `user`, the own user as loaded, still lacks the generation that is owed. Forgets a debt
  // that the chain has settled.
  bool IsOwed(const ContextPtr& ctx, const User& user) const;

 private:
  std::string storageKey() const;
};

}  // namespace orvane
