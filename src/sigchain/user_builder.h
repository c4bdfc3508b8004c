// Applying fetched links to a user's chain state.

#pragma once

#include <vector>

#include "core/context.h"
#include "sigchain/user_state.h"

namespace orvane {

class IClock;

namespace user_builder {

// Hears of each link right after it has been verified and applied, and finds the state as applying
// the links one at a time leaves it. Reading its record whole brings the record up to date, which
// costs what it holds: the finders cost what they find. An exception ends the update.
class ILinkObserver {
 public:
  virtual ~ILinkObserver() = default;
  virtual void ObserveLink(const ContextPtr& ctx, const v1::LinkGeneric& link,
                           const user_sigchain::State& state) = 0;
};

struct UpdateResult {
  bool advanced = false;  // the state grew
  // One for each link that was applied, in chain order; empty where no administrator is involved.
  std::vector<sigchain_utils::EASignatureAndTailCheck> escrow_admin_checks;
};

struct Builder {
  // Throws at the first link that is refused; the links before it stay applied. A caller that
  // applies one chain in several updates may hold a State::DeferredRecord across them, so that the
  // record is written once for all of them.
  static UpdateResult VerifyAndApplyChainUpdate(const ContextPtr& ctx, const IClock& clock,
                                                user_sigchain::State& state,
                                                const FetchedLinks& links,
                                                ILinkObserver* observer = nullptr);
  // The same, into `result`: where a link is refused, it holds what the links applied before it
  // claim of an administrator, one for each as the update would have returned them.
  static void VerifyAndApplyChainUpdateInto(const ContextPtr& ctx, const IClock& clock,
                                            user_sigchain::State& state, const FetchedLinks& links,
                                            ILinkObserver* observer, UpdateResult& result);
  static sigchain_utils::EASignatureAndTailCheck append_link_internal(user_sigchain::State& state,
                                                                      const v1::LinkGeneric& link);
};

}  // namespace user_builder
}  // namespace orvane
