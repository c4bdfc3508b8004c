#include "host/service_tasks.h"

namespace orvane {

Task::FollowUps OnProvisionFirstDeviceTask::Run(const TaskInput& input) {
  FollowUps follow_ups = CallbackTask::Run(input);
  const auto& [request_id, result] = args();
  if (!result.IsError()) follow_ups.push_back(std::make_unique<NotifyNeedBackupKeyTask>());
  return follow_ups;
}

Task::FollowUps OnGenerateBackupKeyTask::Run(const TaskInput& input) {
  using Text = ErrorOrResult<std::string>;
  const auto& [request_id, result] = args();
  input.GetWexaAppService()->OnGenerateBackupKey(
      request_id, result.IsError() ? Text(result.GetError()) : Text(result.GetResult().backup_key));
  return CallbackTask::Run(input);
}

void OnGenerateBackupKeyTask::AfterRun() {
  CallbackTask::AfterRun();
  const auto& [request_id, result] = args();
  if (const Shown shown = std::exchange(shown_, nullptr); shown && !result.IsError()) {
    shown(OVDeviceID(result.GetResult().device.device_id));
  }
}

}  // namespace orvane
