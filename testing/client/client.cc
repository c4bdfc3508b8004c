/*
 * Brings up one signed-in client of a key server and takes it down again. The constructor joins
 * the network layer to the test host, starts the worker pool, and then fills the GlobalContext
 * with parts that are handed that same context. The destructor shuts the parts down by hand while
 * all the members still exist.
 */
#include "testing/client/client.h"

#include "core/hex.h"
#include "net/device_key_request.h"
#include "net/rest_orvaned_client.h"
#include "net/server_keys.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/device_key_post.pb.h"

namespace orvane::test {
namespace {

constexpr size_t kPoolThreads = 15;

ContextPtr MainContext() { return Context::NewMainThreadContext(SourceApplication::OV_SERVICE); }

}  // namespace

Client::Client(KeyServer& server, Machine& machine, const ClientOptions& options)
    : app(machine, &server, WebLink::Delivery::kOwnThread),
      logger(&app),
      manager(std::make_shared<TestManager>(
          std::make_shared<LooperMainThreadRunner>(), &app, &machine.secrets,
          options.dedicated_store ? &machine.dedicated_secrets : nullptr)),
      curly(options.clock, &logger),
      pool(CreateWorkerThreadPool(&logger, manager.get(), kPoolThreads)) {
  app.web.Connect(curly.Init(&app));
  pool->Start(MainContext(), "test_client");

  gctx.setManager(manager.get());
  gctx.SetLog(&logger);
  gctx.setClock(options.clock);
  gctx.SetWorkerPool(pool.get());
  timers = std::make_unique<TimedDispatch>(&gctx, *pool);
  gctx.SetTimedDispatch(timers.get());

  gctx.setUID(options.uid);
  gctx.setHardwareID(machine.hardware_id);
  gctx.setInitAuthOptions(options.auth);
  gctx.setOVClient(
      std::make_shared<RESTOrvanedClient>(&gctx, server.Address(), options.token, &curly));
  gctx.setServerKeys(std::make_shared<ServerKeys>(&gctx));
  gctx.setTelemetry(MainContext(), std::make_shared<Telemetry>(&gctx));
}

Client::~Client() {
  const ContextPtr ctx = MainContext();
  // A test may have stopped the pool already. It goes first because its jobs may still use the
  // timers, context and manager shut down below.
  if (!pool->IsStopped()) pool->Stop();
  timers->Shutdown();
  gctx.Shutdown(ctx);
  manager->Shutdown(ctx);
  // Connect tied the host's web link to `curly`, which is declared after `app` and so destroyed
  // before it. The tie is cut while both are alive.
  app.web.Disconnect();
}

ContextPtr Client::Ctx() const {
  ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  ctx->SetDeviceKey(device_key);
  return ctx;
}

void Client::PostNewDeviceKey(bool pq) {
  // Key and id are set before the post, since Ctx() reads `device_key` and the request reads the
  // id from `gctx`. A second call replaces both, and if the post throws, the new ones stay.
  device_key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(pq));
  gctx.setOVDeviceID(GenerateOVDeviceID());
  Api().PostDeviceKey(Ctx(), MakeDeviceKeyRequest(&gctx, hexEncode(gctx.GetOVDeviceID().str()),
                                                  *device_key, SecretKeySeedBase::KeyGen(),
                                                  /*is_ephemeral=*/false, /*is_anonymous=*/false));
}

}  // namespace orvane::test
