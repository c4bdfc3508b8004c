// The two phases of a command, and the check of the administrator's device.

#include <string_view>

#include "core/json.h"
#include "core/proto_util.h"
#include "escrow/commands/admin_commands.h"
#include "escrow/commands/discovery_commands.h"
#include "escrow/commands/escrowee_commands.h"
#include "escrow/commands/provisioning_command.h"
#include "escrow/escrow_service.h"
#include "escrow/escrowees.h"
#include "host/common_tasks.h"
#include "proto/client/escrow.pb.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using enum EscrowCommandType;

constexpr char kActionKey[] = "escrow_action";
constexpr char kProvisioningAction[] = "ensure-device-provisioned";

template <typename Command>
std::unique_ptr<IEscrowCommand> Make(EscrowService* service) {
  return std::make_unique<Command>(service);
}

struct CommandKind {
  EscrowCommandType type;
  // Null for a command that only another's prompt leads to.
  const char* action;
  std::unique_ptr<IEscrowCommand> (*make)(EscrowService*);
};

constexpr CommandKind kCommands[] = {
    {ACCOUNT_RECOVERY, "account-recovery", Make<EscroweeAccountRecoveryCommand>},
    {EMAIL_DISCOVERY, "email-discovery", Make<EmailDiscoveryCommand>},
    {VOICEMAIL_DISCOVERY, "voicemail-discovery", Make<VoicemailDiscoveryCommand>},
    {EA_GENERATE_BACKUP_KEY, nullptr, Make<EAGenerateBackupKeyCommand>},
    {EA_REVIEW, "ea-review", Make<EAReviewCommand>},
    {EA_ENSURE_DEVICE_PROVISIONED, kProvisioningAction, Make<EnsureDeviceIsProvisionedCommand>},
    {EA_APPROVAL_NEEDED, nullptr, Make<EAInputBackupKeyCommand>},
    {EA_BACKUPKEY_GENERATED, nullptr, Make<EABackupKeyGeneratedCommand>},
    {EA_REVIEW_FROM_BACKUP_KEY, nullptr, Make<EAReviewFromBackupKeyCommand>},
    {GRANT_DELEGATION_ACCESS, "grant-delegation-access", Make<GrantDelegationAccessCommand>},
};

const CommandKind* FindCommand(std::string_view action) {
  for (const CommandKind& kind : kCommands) {
    if (kind.action != nullptr && kind.action == action) return &kind;
  }
  return nullptr;
}

const CommandKind* FindCommand(EscrowCommandType type) {
  const auto found = std::ranges::find(kCommands, type, &CommandKind::type);
  return found == std::end(kCommands) ? nullptr : found;
}

ErrorDesc UnknownAction(const std::string& action) {
  return ErrorDesc(ErrorCode::kGeneric, "unknown escrow action: " + action);
}

// The administrator has only dismissed the prompt.
bool EndsTheFlow(EscrowCommandType type, const EscrowUIData& ui_data) {
  return type == SUCCESS || (type == EA_APPROVAL_NEEDED && ui_data.backup_key_text.empty());
}

}  // namespace

template <typename ResultTask, typename Work>
void EscrowService::runAsync(const std::string& request_id, const char* label,
                             const Work& work) const {
  dispatch<ResultTask>(request_id, label, [=, this](const ContextPtr& ctx) {
    auto outcome = invokeWithErrorCapture(label, work, ctx);
    if (outcome.IsError()) onAsyncCallError(GCtx(), ctx, outcome.GetError().get_error_code());
    GetManager()->PushNewTask<ResultTask>(ctx, request_id, std::move(outcome));
  });
}

void EscrowService::DeviceIsProvisionedAndApproved(const std::string& request_id) {
  runAsync<OnDeviceIsProvisionedAndApprovedTask>(request_id, __func__, [this](const auto& ctx) {
    return deviceIsProvisionedAndApproved(ctx);
  });
}

ErrorOrResult<bool> EscrowService::deviceIsProvisionedAndApproved(const ContextPtr& worker_ctx) {
  const std::lock_guard lock(provisioning_mutex_);
  const ContextPtr ctx = cloneWithCurrentDeviceKey(worker_ctx);
  ctx->SetBoolValue(kInitializationFlow, true);
  const auto checked = GCtx()->GetUserActor()->CurrentDeviceIsProvisioned(ctx, /*report=*/false);
  if (checked.IsError()) return checked.GetError();

  const auto& [user, state] = checked.GetResult();
  switch (state) {
    case DeviceProvisionedState::PROVISIONED:
      return user->IsLockdownEnabled() && IsThisDeviceLockdownApproved(*GCtx(), *user);
    case DeviceProvisionedState::NOT_PROVISIONED:
    case DeviceProvisionedState::NOT_PROVISIONED_NO_SIGCHAIN:
    case DeviceProvisionedState::PROVISIONED_MAINTENANCE_NEEDED:
      return false;
    case DeviceProvisionedState::NOT_PROVISIONED_LOCAL_MISMATCH:
      GCtx()->OnLogoutAndDeprovision(ctx);
      return ErrorDesc(ErrorCode::kGeneric,
                       "device is not properly provisioned. log back in to retry.");
  }
  throw ClientException(ErrorCode::kGeneric, "unhandled deviceProvisionedState");
}

// The first phase: from the web page's input to a prompt.

void EscrowService::EnsureDeviceIsProvisioned(const std::string& request_id) {
  WebInput(request_id, json::to_string(json::makeObject({{kActionKey, kProvisioningAction}})));
}

void EscrowService::WebInput(const std::string& request_id, const std::string& json) {
  runAsync<DisplayConsentPromptTask>(request_id, __func__, [this, json](const ContextPtr& ctx) {
    ErrorOrResult<WebPromptText> prompt = parseCommand(ctx, json);
    if (prompt.IsError()) escrowees().dispatchAppCleanup(ctx);
    return prompt;
  });
}

ErrorOrResult<WebPromptText> EscrowService::parseCommand(const ContextPtr& ctx,
                                                         const std::string& json) {
  const Json::Value input = json::parseStringAsObject(json);
  if (auto fault = json::findMemberFault(input, kActionKey, &Json::Value::isString)) throw *fault;
  const std::string action = input[kActionKey].asString();
  const CommandKind* const kind = FindCommand(action);
  if (kind == nullptr) return UnknownAction(action);
  if (kind->type != EA_ENSURE_DEVICE_PROVISIONED) return kind->make(this)->Parse(ctx, input);

  const std::lock_guard lock(provisioning_mutex_);
  const ContextPtr current = cloneWithCurrentDeviceKey(ctx);
  current->SetBoolValue(kInitializationFlow, true);
  return kind->make(this)->Parse(current, input);
}

// The second phase: from a confirmed prompt to its outcome.

void EscrowService::GenerateBackupKey(const std::string& request_id) {
  client::EscrowCommandRequestWrapper wrapper;
  wrapper.set_command_type(static_cast<uint64_t>(EA_GENERATE_BACKUP_KEY));
  OnDisplayConsentPrompt(request_id, protoSerializeToString(wrapper), {});
}

void EscrowService::OnDisplayConsentPrompt(const std::string& request_id,
                                           const std::string& request,
                                           const EscrowUIData& ui_data) {
  dispatch<DisplayConsentPromptTask>(request_id, __func__, [=, this](const ContextPtr& ctx) {
    // Also when the request bytes do not parse: an earlier request may have left an instance
    // unused, and only a clean-up frees it before the periodic one.
    bool clean_up = true;
    const Status outcome = invokeWithErrorCapture(
        "operator()", [&] { clean_up = runCommand(ctx, request_id, request, ui_data); });
    if (outcome.IsError()) reportErr(ctx, request_id, outcome.GetError());
    if (clean_up) escrowees().dispatchAppCleanup(ctx);
  });
}

bool EscrowService::runCommand(const ContextPtr& worker_ctx, const std::string& request_id,
                               const std::string& request, const EscrowUIData& ui_data) {
  const auto wrapper = ParseProtoOrThrow<client::EscrowCommandRequestWrapper>(request);
  const EscrowCommandType type = parse_escrow_command_type(wrapper.command_type());
  if (EndsTheFlow(type, ui_data)) return false;
  const CommandKind* const kind = FindCommand(type);
  if (kind == nullptr) {
    reportErr(worker_ctx, request_id, UnknownAction(to_string(type)));
    return false;
  }

  std::unique_lock lock(provisioning_mutex_, std::defer_lock);
  if (type == EA_ENSURE_DEVICE_PROVISIONED) lock.lock();
  // Whoever held the lock may have replaced the device key.
  const ContextPtr ctx = lock ? cloneWithCurrentDeviceKey(worker_ctx) : worker_ctx;
  if (std::unique_ptr<Task> outcome = kind->make(this)->Run(ctx, {request_id, wrapper, ui_data})) {
    GetManager()->PushTask(ctx, std::move(outcome));
  }
  return true;
}

void EscrowService::reportErr(const ContextPtr& ctx, const std::string& request_id,
                              const ErrorDesc& error) const noexcept {
  try {
    if (ManagerIsUsable(ctx)) {
      GetManager()->PushNewTask<DisplayConsentPromptTask>(ctx, request_id, error);
    }
    OV_LOG_ERROR(ctx, error.printf());
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // There is nobody left to tell.
  }
}

}  // namespace orvane
