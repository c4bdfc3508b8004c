// What the users and meetings of one entry object share between an Init and its Uninit.
//
// The host may keep an IMeeting for longer, and may answer a request while Uninit runs. So these
// objects are shared and not freed by Uninit, which only cuts them off from the host.

#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "device/device_secret_storage.h"
#include "device/global_context_with_device_key.h"
#include "host/detachable_logger.h"
#include "host/manager.h"
#include "net/curly.h"

namespace orvane {

struct MeetingRuntime {
  MeetingRuntime(std::shared_ptr<DetachableLogger> logger, std::shared_ptr<Manager> manager);

  // Binds the host's web service. The function keeps alive all that it uses.
  Curly::ResponseCallback Connect(IWebService* web_service);

  ICurly& curly() const { return *transports.back(); }

  const std::shared_ptr<DetachableLogger> logger;
  const std::shared_ptr<Manager> manager;
  MemoryStoreDeviceSecretStorageCache device_secret_cache;
  // The last is the current one; clients that were made earlier keep using theirs. Main thread.
  std::vector<std::shared_ptr<ICurly>> transports;
};

// One user's components, and the runtime that they point into.
struct MeetingUser {
  // Once only.
  void Attach(std::shared_ptr<MeetingRuntime> to);

  GlobalContext* gctx() const { return context.GetGlobalContext(); }
  DeviceKeyProvider* provider() const { return context.GetDeviceKeyProvider(); }

  std::shared_ptr<MeetingRuntime> runtime;  // Null for a user who is named before Init.
  // Signed in as a guest under an id made up for the sign-in: nobody asks for it again. Main
  // thread.
  bool is_guest = false;
  GlobalContextWithDeviceKey context;
};

}  // namespace orvane
