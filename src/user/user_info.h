#pragma once

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/identity.h"
#include "orvane/ids.h"

namespace orvane {

class User;

// Puts together what the host shows of the signed-in user: the verified chain, the key server's
// contact information, and the account's escrow administrator.
class UserInfo : public Contextified, public LabelingLogger {
 public:
  explicit UserInfo(GlobalContext* gctx);

  // As `device` sees it, after loading everything afresh. A user without a chain is no failure.
  // Blocks, and wants a worker context.
  IdentityAndDevices LoadIdentityAndDevices(const ContextPtr& ctx, const OVDeviceID& device) const;

 private:
  void loadIdentityFromSigchain(const ContextPtr& ctx, const User& user, const OVDeviceID& device,
                                IdentityAndDevices& identity) const;
  void formatSigchainUserEmails(const ContextPtr& ctx, const User& user,
                                IdentityAndDevices& identity) const;
  void loadPhoneNumbersFromKeyserver(const ContextPtr& ctx, IdentityAndDevices& identity) const;
  void loadFromKeyserverWhenNotProvisioned(const ContextPtr& ctx,
                                           IdentityAndDevices& identity) const;
  void handleEscrowWhenNotProvisioned(const ContextPtr& ctx, IdentityAndDevices& identity) const;
};

}  // namespace orvane
