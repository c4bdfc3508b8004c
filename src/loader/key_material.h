// The keys that travel beside a user's chain. The chain holds only hashes of the post-quantum keys
// and only the public halves of the rest; nothing here is kept unless it matches those.

#pragma once

#include <functional>
#include <vector>

#include "core/logging.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "sigchain/user_state.h"

namespace orvane {

class GlobalContext;

// What the pages of one load brought, in the order in which it came.
class KeyMaterial {
 public:
  void Collect(const v1::SigchainBatchResponse& page);
  // Whether the pages brought none, so that there is nothing to add to the state.
  bool Empty() const { return pq_keys_.empty() && puk_pq_parts_.empty() && puk_seeds_.empty(); }

  // Adds to the state all that this client can open: with the device key of `ctx`, and as the
  // user's escrow administrator. A box that does not open is reported and skipped, so its
  // generation stays without a seed. A public key that the chain does not commit to is thrown.
  // `current` is the state as it stands; `to_change` gives the one to add to, a copy of it, and is
  // called only when something would change it: what `current` holds already, and what is
  // refused, is not.
  void unboxAndAddPUKs(const ContextPtr& ctx, GlobalContext* gctx, const LabelingLogger& logger,
                       const user_sigchain::State& current,
                       const std::function<user_sigchain::State&()>& to_change) const;

 private:
  // Whether the post-quantum keys or parts would change `current`. Throws as adding them would.
  bool addsBesideSeeds(const ContextPtr& ctx, GlobalContext* gctx,
                       const user_sigchain::State& current) const;
  // Adds the post-quantum keys and parts, and the seeds, to `state`, which holds the escrow
  // device's key that a box brought already.
  void addAll(const ContextPtr& ctx, GlobalContext* gctx, user_sigchain::State& state) const;

  Repeated<v1::Kyber768PublicKey> pq_keys_;
  Repeated<v1::PerUserKeyPQPart> puk_pq_parts_;
  Repeated<v1::UserKeyBox> puk_seeds_;
};

// Opens, on the worker pool, those of `boxes` that hold a seed for one of `keys`.
void try_add_puk_seeds(const ContextPtr& ctx, const GlobalContext* gctx,
                       const std::vector<DeviceKey>& keys, user_sigchain::State& state,
                       const Repeated<v1::UserKeyBox>& boxes);

}  // namespace orvane
