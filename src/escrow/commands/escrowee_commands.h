// What the administrator does with an escrowee's chain. The links are the escrow device's, and the
// administrator's own device signs them too.

#pragma once

#include "escrow/commands/command.h"

namespace orvane {

// Reviews the escrowee's devices for them: revokes those listed, and gives the other waiting ones
// the escrowee's keys.
class EscroweeAccountRecoveryCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input) override;
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
};

// Gives a delegate the keys to the delegator's past mail, unless the delegate's fingerprint has
// changed since the prompt.
class GrantDelegationAccessCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input) override;
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
};

}  // namespace orvane
