// What the administrator does with their own chain, once it is set up. The prompts lead from one
// command to the next:
//
//   EAGenerateBackupKey -> EABackupKeyGenerated -> EAReview
//   (approval needed)   -> EAInputBackupKey     -> EAReviewFromBackupKey

#pragma once

#include "escrow/commands/command.h"

namespace orvane {

// Revokes the devices that the administrator has listed, and approves the others.
class EAReviewCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input) override;
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
};

// Makes a backup key and shows it.
class EAGenerateBackupKeyCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
  bool isConsented() const override { return false; }
};

// The key has been written down: asks for a review.
class EABackupKeyGeneratedCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
  bool isConsented() const override { return false; }
};

// Checks that the typed key is one of the administrator's, and asks for a review in its name.
class EAInputBackupKeyCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
  bool isConsented() const override { return false; }
};

// That review, which approves this device.
class EAReviewFromBackupKeyCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) override;
  std::unique_ptr<Task> onFailure(const ContextPtr& ctx, const Confirmation& confirmed,
                                  const ErrorDesc& error) override;
};

}  // namespace orvane
