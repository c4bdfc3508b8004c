#include "escrow/commands/command.h"

#include "escrow/escrow_service.h"
#include "escrow/tasks.h"
#include "user/user_actor.h"

namespace orvane {

WebPromptText MakePrompt(EscrowCommandType type, const std::string& request) {
  client::EscrowCommandRequestWrapper wrapper;
  wrapper.set_command_type(static_cast<uint64_t>(type));
  wrapper.set_request(request);
  WebPromptText prompt;
  prompt.cmd_type = type;
  prompt.request = protoSerializeToString(wrapper);
  return prompt;
}

const std::string& IEscrowCommand::Confirmation::requestBytes() const {
  if (wrapper.request().empty()) {
    OV_THROW_AS("Run", kGeneric, kNone,
                "empty escrow request: ", parse_escrow_command_type(wrapper.command_type()));
  }
  return wrapper.request();
}

IEscrowCommand::IEscrowCommand(EscrowService* service)
    : Contextified(service->GCtx()),
      LabelingLogger(service->GetLog(), "IEscrowCommand"),
      service_(service) {}

ErrorOrResult<WebPromptText> IEscrowCommand::Parse(const ContextPtr& ctx,
                                                   const Json::Value& input) {
  return invokeWithErrorCapture(__func__, [&] {
    OV_REQUIRE_WORKER_THREAD(ctx);
    return parse(ctx, input);
  });
}

std::unique_ptr<Task> IEscrowCommand::Run(const ContextPtr& ctx, const Confirmation& confirmed) {
  try {
    OV_REQUIRE_WORKER_THREAD(ctx);
    return run(ctx, confirmed);
  } catch (...) {
    const ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
    OV_LOG_ERROR(ctx, error.printf());
    return onFailure(ctx, confirmed, error);
  }
}

ErrorOrResult<WebPromptText> IEscrowCommand::parse(const ContextPtr&, const Json::Value&) {
  return ErrorDesc(ErrorCode::kGeneric, "not implemented");
}

std::unique_ptr<Task> IEscrowCommand::onFailure(const ContextPtr&, const Confirmation& confirmed,
                                                const ErrorDesc& error) {
  return display(confirmed, error);
}

std::unique_ptr<Task> IEscrowCommand::display(const Confirmation& confirmed,
                                              ErrorOrResult<WebPromptText> outcome) const {
  const ConsentPromptData data{isConsented()};
  if (outcome.IsError() || outcome.GetResult().generated_backup_key.backup_key.empty()) {
    return std::make_unique<DisplayConsentPromptTask>(confirmed.request_id, std::move(outcome),
                                                      data);
  }
  const OVDeviceID key(outcome.GetResult().generated_backup_key.device.device_id);
  return std::make_unique<BackupKeyPromptTask>(confirmed.request_id, std::move(outcome).GetResult(),
                                               data, service_->backupKeyShown(key));
}

IdentityAndDevices IEscrowCommand::adminIdentity(const ContextPtr& ctx) const {
  return GCtx()->GetUserActor()->GetIdentityAndDevices(ctx, {}).GetResultOrRethrow();
}

}  // namespace orvane
