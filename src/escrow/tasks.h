// The callbacks that only an escrow host has.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/callback_task.h"
#include "host/sync_task.h"
#include "orvane/escrow.h"

namespace orvane {

// Of a callback with two forms, the one with the ConsentPromptData.
template <typename T>
using ConsentCallback = void (IWexaAppEscrowService::*)(const std::string&, const ErrorOrResult<T>&,
                                                        const ConsentPromptData&);

template <TaskName kName, typename T, ConsentCallback<T> kCallback>
class ConsentTask : public CallbackTask<kName, kCallback> {
 public:
  ConsentTask(std::string request_id, ErrorOrResult<T> result, ConsentPromptData data = {})
      : CallbackTask<kName, kCallback>(std::move(request_id), std::move(result), data) {}
};

using DisplayConsentPromptTask = ConsentTask<"DisplayConsentPromptTask", WebPromptText,
                                             &IWexaAppEscrowService::DisplayConsentPrompt>;
// The prompt that shows a new backup key's text. `shown` runs once the host has taken it without
// throwing; not if the prompt never reaches the host. It must not throw.
class BackupKeyPromptTask final : public DisplayConsentPromptTask {
 public:
  BackupKeyPromptTask(std::string request_id, WebPromptText prompt, ConsentPromptData data,
                      std::function<void()> shown)
      : DisplayConsentPromptTask(std::move(request_id), std::move(prompt), data),
        shown_(std::move(shown)) {}

  void AfterRun() override {
    DisplayConsentPromptTask::AfterRun();
    if (const std::function<void()> shown = std::exchange(shown_, nullptr)) shown();
  }

 private:
  std::function<void()> shown_;
};

using EmailDiscoveryTask =
    ConsentTask<"EmailDiscoveryTask", std::string, &IWexaAppEscrowService::EmailDiscovery>;
using VoicemailDiscoveryTask =
    ConsentTask<"VoicemailDiscoveryTask", std::string, &IWexaAppEscrowService::VoicemailDiscovery>;

using OnDeviceIsProvisionedAndApprovedTask =
    CallbackTask<"OnDeviceIsProvisionedAndApprovedTask",
                 &IWexaAppEscrowService::OnDeviceIsProvisionedAndApproved>;
using OnEmailOpenDecrypterSessionBatchTask =
    CallbackTask<"OnEmailOpenDecrypterSessionBatchTask",
                 &IWexaAppEscrowService::OnEmailOpenDecrypterSessionBatch>;
using OnVoicemailCanDecryptTask =
    CallbackTask<"OnVoicemailCanDecryptTask", &IWexaAppEscrowService::OnVoicemailCanDecrypt>;
using OnVoicemailOpenDecrypterSessionBatchTask =
    CallbackTask<"OnVoicemailOpenDecrypterSessionBatchTask",
                 &IWexaAppEscrowService::OnVoicemailOpenDecryptionSessionBatch>;

// Runs a function on the main thread for a worker that waits. An escrowee's Manager takes it.
template <typename Result>
class LambdaTask final : public SyncTask<Result, NamedTask<"LambdaTask", kAllowedInOneshot>> {
 public:
  explicit LambdaTask(std::function<Result()> function) : function_(std::move(function)) {}

  // `function` may outlive the wait, so it must own what it uses. It is not called once `ctx` has
  // been cancelled.
  static Result RunSync(Manager& manager, const ContextPtr& ctx, std::function<Result()> function) {
    ctx->ThrowOnCanceled();
    return LambdaTask::Await(manager, ctx, std::make_shared<LambdaTask>(std::move(function)),
                             {.name = "LambdaTask"});
  }

 private:
  Result Answer(const TaskInput&) override {
    // The Manager keeps a failed task for a while, but must not keep what the function holds.
    const std::function<Result()> function = std::exchange(function_, nullptr);
    this->GetCtx()->ThrowOnCanceled();
    return function();
  }

  std::function<Result()> function_;
};

}  // namespace orvane
