// The tasks that more than one kind of entry object pushes.

#pragma once

#include <string>
#include <utility>

#include "host/callback_task.h"
#include "orvane/app.h"
#include "orvane/identity.h"

namespace orvane {

class GlobalContext;

// A cancellation or a meeting's shutdown is reported as a transient error.
class OnOrvaneErrorTask : public CallbackTask<"OnOrvaneErrorTask", &IAppCommon::OnOrvaneError,
                                              kFlushable | kAllowedInOneshot> {
 public:
  explicit OnOrvaneErrorTask(ErrorDesc error);
};

using OnInitUserPersistentAuthTask =
    CallbackTask<"OnInitUserPersistentAuthTask", &IAppCommon::OnInitUserPersistentAuthEx>;

// To the service or the escrow host, by source application.
class OnLogoutAndDeprovisionTask
    : public NamedTask<"OnLogoutAndDeprovisionTask", kFlushable | kAllowedInOneshot> {
 public:
  explicit OnLogoutAndDeprovisionTask(UserID uid) : uid_(std::move(uid)) {}

  FollowUps Run(const TaskInput& input) override;

 private:
  const UserID uid_;
};

// To the service, mail, voicemail or escrow host, by source application.
class NotifyDeviceApprovedTask : public NamedTask<"NotifyDeviceApprovedTask"> {
 public:
  explicit NotifyDeviceApprovedTask(DeviceApprovedInfo info = {}) : info_(info) {}

  FollowUps Run(const TaskInput& input) override;

 private:
  const DeviceApprovedInfo info_;
};

// Does nothing where there is no service host.
class OnIdentityOrDeviceChangedTask : public NamedTask<"OnIdentityOrDeviceChangedTask"> {
 public:
  explicit OnIdentityOrDeviceChangedTask(IdentityOrDeviceChangedData data = {}) : data_(data) {}

  FollowUps Run(const TaskInput& input) override;

 private:
  const IdentityOrDeviceChangedData data_;
};

// Does nothing for source applications other than the service.
class NotifyDismissIdentityOrDeviceChangedTask
    : public NamedTask<"NotifyDismissIdentityOrDeviceChangedTask"> {
 public:
  explicit NotifyDismissIdentityOrDeviceChangedTask(uint64_t seqno) : seqno_(seqno) {}

  FollowUps Run(const TaskInput& input) override;

 private:
  const uint64_t seqno_;
};

// Call with the code of every failed asynchronous operation, before pushing its answer. When the
// code means that the user has something to review, it tells the service host.
void onAsyncCallError(GlobalContext* gctx, const ContextPtr& ctx, int code);

}  // namespace orvane
