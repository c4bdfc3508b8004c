#pragma once

#include "escrow/commands/command.h"

namespace orvane {

class User;

// The device of `gctx` must be active on the chain. Whether lockdown is on makes no difference.
bool IsThisDeviceLockdownApproved(const GlobalContext& gctx, const User& admin);

// Sets the administrator up on this device: a chain with the device on it, a backup key, lockdown,
// and the key server's record of who the account's administrator is. A device that joins a chain
// in lockdown is led to its approval instead.
//
// Both phases run under the service's provisioning mutex.
class EnsureDeviceIsProvisionedCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input) override;
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
  std::unique_ptr<Task> onFailure(const ContextPtr& ctx, const Confirmation& confirmed,
                                  const ErrorDesc& error) override;
  bool isConsented() const override { return false; }

  void lockDownAndNotify(const ContextPtr& ctx, const User& admin);
  WebPromptText nextPrompt(const ContextPtr& ctx, const User& admin);
  WebPromptText promptWithIdentity(const ContextPtr& ctx, EscrowCommandType type) const;
};

}  // namespace orvane
