// How a component hears of changes to the signed-in user's chain.

#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "orvane/enum_names.h"
#include "orvane/identity.h"
#include "proto/client/fwd.h"

namespace orvane::sigchain_inbox {

// The inbox has one handler of each type, and calls them in this order. The numbers are stored.
enum class HandlerType : uint32_t { SERVICE = 0, WMAIL = 1, VOICEMAIL = 2, ESCROW_SERVICE = 3 };

inline std::string to_string(HandlerType type) {
  return detail::EnumName(type, {"SERVICE", "WMAIL", "VOICEMAIL", "ESCROW_SERVICE"},
                          "<unknown handler type: ");
}

// Called on whichever thread loaded the user, dismissed or registered, with the inbox locked: work
// that needs the inbox has to go to another thread. What a handler throws reaches that caller.
// Each notice that returns a bool returns whether the handler took it: one that is not signed in
// (say, stopping) cannot pass it on, and the inbox then counts it as untold for that handler, whose
// next registration tells it again.
class INotificationHandler {
 public:
  virtual ~INotificationHandler() = default;

  virtual HandlerType GetSigchainInboxHandlerType() const = 0;

  virtual void OnSigchainInboxUserSeqnoChanged(uint64_t /*seqno*/) {}
  virtual bool OnSigchainInboxNewPUK(const ContextPtr&, const client::UserKeysAtSeqno&) {
    return true;
  }
  // This device has been approved.
  virtual bool OnSigchainInboxDeviceApproved(const ContextPtr&, uint64_t /*seqno*/,
                                             bool /*approved_by_backup_key*/) {
    return true;
  }
  // A device, an address, the account or the escrow administrator wants the user's review.
  virtual bool OnSigchainIdentityOrDeviceChanged(const ContextPtr&, uint64_t /*seqno*/) {
    return true;
  }
  virtual bool OnSigchainInboxFingerprintChanged(const ContextPtr&, uint64_t /*seqno*/,
                                                 const std::string& /*fingerprint*/,
                                                 int64_t /*ctime*/,
                                                 FingerprintChangedInfo::Reason) {
    return true;
  }
  // Everything up to `seqno` has been reviewed. Not told again: what a later sign-in shows of the
  // inbox is what is left of it then.
  virtual void OnSigchainInboxDismissed(const ContextPtr&, uint64_t /*seqno*/) {}
};

}  // namespace orvane::sigchain_inbox
