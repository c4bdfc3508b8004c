// A rotation of the per-user key that the user's own device owes, beside the one that the chain
// itself asks for.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"

namespace orvane {

class User;
namespace localstorage {
class Permanent;
}

// Once seeds have been handed to someone outside the chain, a later generation has to follow before
// anything new is sealed to the user. The debt is kept in the user's database, and in the host's
// secret store so that it outlives a database that is made anew; it is settled by the chain: by any
// later generation, whoever posted it. A database that fails throws db::Error; a secret store that
// fails is logged, and the debt is then kept in the database alone.
class OwedPUKRotation : public Contextified, public LabelingLogger {
 public:
  explicit OwedPUKRotation(GlobalContext* gctx);

  // Seeds up to `granted` have left, or may have left, this device.
  void Owe(const ContextPtr& ctx, uint32_t granted) const;
  // Whether `user`, the own user as loaded, still lacks the generation that is owed. Forgets a debt
  // that the chain has settled.
  bool IsOwed(const ContextPtr& ctx, const User& user) const;
  // Whether a debt is recorded, settled or not; without a chain to judge it by.
  bool IsRecorded(const ContextPtr& ctx) const;

  // The server accepted a rotation from this device whose link takes `seqno`. Logs what fails.
  void Posted(const ContextPtr& ctx, uint64_t seqno) const;
  // Whether the chain of `user`, the own user as loaded, still ends before the last rotation that
  // the server accepted, which it then withholds: posting another would be withheld as well.
  bool IsWithheld(const ContextPtr& ctx, const User& user) const;

 private:
  std::string storageKey() const;
  std::string postedKey() const;
  // The seqno of the last rotation that the server accepted, if one is recorded.
  std::optional<uint64_t> postedSeqno(const ContextPtr& ctx,
                                      const localstorage::Permanent& store) const;
  // The generation that is owed, with 0 for none.
  uint32_t recorded(const ContextPtr& ctx) const;
  // Copies the secret store's debt into a database that has not read it yet.
  std::optional<uint32_t> restore(const ContextPtr& ctx) const;
  // Brings the secret store to `written`, the record's value, and to any later value of it.
  void mirror(const ContextPtr& ctx, uint32_t written) const;
  void remember(const ContextPtr& ctx, uint32_t granted) const;
  void forget(const ContextPtr& ctx) const;
};

}  // namespace orvane
