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
class INotificationHandler {
 public:
  virtual ~INotificationHandler() = default;

  virtual HandlerType GetSigchainInboxHandlerType() const = 0;

  virtual void OnSigchainInboxUserSeqnoChanged(uint64_t /*seqno*/) {}
  virtual void OnSigchainInboxNewPUK(const ContextPtr&, const client::UserKeysAtSeqno&) {}
  // This device has been approved.
  virtual void OnSigchainInboxDeviceApproved(const ContextPtr&, uint64_t /*seqno*/,
                                             bool /*approved_by_backup_key*/) {}
  // A device, an address, the account or the escrow administrator wants the user's review.
  virtual void OnSigchainIdentityOrDeviceChanged(const ContextPtr&, uint64_t /*seqno*/) {}
  virtual void OnSigchainInboxFingerprintChanged(const ContextPtr&, uint64_t /*seqno*/,
                                                 const std::string& /*fingerprint*/,
                                                 int64_t /*ctime*/,
                                                 FingerprintChangedInfo::Reason) {}
  // Everything up to `seqno` has been reviewed.
  virtual void OnSigchainInboxDismissed(const ContextPtr&, uint64_t /*seqno*/) {}
};

}  // namespace orvane::sigchain_inbox
