// One signed-in device, below the entry objects: a GlobalContext with its Manager, pool, timers,
// key-server client, server keys and telemetry, on a test host that talks to a test key server.
// Components of the higher layers are installed on `gctx` by whoever tests them.
//
// Nothing needs pumping, so the test's own thread can play a worker:
//
//   KeyServer server;
//   Machine laptop;
//   Client alice(server, laptop, {.uid = uid, .token = server.AddUser({.uid = uid})});
//   alice.PostNewDeviceKey();
//   alice.Api().GetUserContactInfo(alice.Ctx(), uid);

#pragma once

#include <memory>
#include <string>

#include "core/timed_dispatch.h"
#include "core/worker_thread_pool.h"
#include "host/app_logger.h"
#include "host/global_context.h"
#include "keys/device_key.h"
#include "net/curly.h"
#include "net/orvaned_client.h"
#include "orvane/service.h"
#include "testing/host/test_app.h"
#include "testing/host/test_manager.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {

struct ClientOptions {
  UserID uid;
  std::string token;
  InitUserPersistentAuthOptions auth = {};
  IClock* clock = g_systemClock;  // Borrowed.
  bool dedicated_store = true;    // Whether the host hands over the machine's dedicated store.
};

class Client {
 public:
  // `server` and `machine` outlive the client.
  Client(KeyServer& server, Machine& machine, const ClientOptions& options);
  ~Client();

  // A fresh worker context of the service, with `device_key` if there is one.
  ContextPtr Ctx() const;
  IOrvanedClient& Api() const { return *gctx.GetOVClient(); }

  // Takes a new device id and key, and registers them with the server. Nothing is stored locally.
  void PostNewDeviceKey(bool pq = false);

  DeviceKeyPtr device_key;

  // In the order of construction.
  TestApp<IWexaAppService> app;
  WexaAppLogger logger;
  std::shared_ptr<TestManager> manager;
  Curly curly;
  GlobalContext gctx;
  std::unique_ptr<WorkerThreadPool> pool;
  std::unique_ptr<TimedDispatch> timers;
};

}  // namespace orvane::test
