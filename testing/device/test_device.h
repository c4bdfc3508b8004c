// One signed-in device below the entry objects. Its GlobalContext has the real worker pool,
// database file, key-server client, telemetry, loaders, contact storage, user actor and inbox. A
// test calls them right from its body, which blocks as a worker would; nothing needs pumping.
//
//   KeyServer server;
//   server.AddUser({.uid = alice, .email = "alice@example.com", .account_id = "acme"});
//   TestDevice laptop(server, alice), phone(server, alice, {.name = "Phone"});
//   laptop.Provision();
//   phone.Provision();
//   laptop.Review();  // Approves the phone.
//
// There is no device-key poster, entity cache or key finder: a test that needs one sets it on
// gctx(), and again after a restart.

#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_key_provider.h"
#include "host/global_context.h"
#include "proto/client/secret_store.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "storage/sigchain_inbox.h"
#include "testing/chains/user_chain.h"
#include "testing/device/inbox_recorder.h"
#include "testing/host/test_app.h"
#include "testing/keyserver/key_server.h"
#include "user/user.h"
#include "user/user_actor.h"

namespace orvane::test {

class Client;

struct TestDeviceOptions {
  std::string name = "Laptop";
  bool pq = false;                // For the device key and for the sign-in options.
  IClock* clock = g_systemClock;  // Borrowed.
};

// Make, restart and destroy it on the test's main thread, while none of its calls is running. The
// rest is thread-safe. Operations throw what fails.
class TestDevice {
 public:
  // Signs in `uid`, whom `server` must know, and registers a fresh device key there.
  TestDevice(KeyServer& server, const UserID& uid, const TestDeviceOptions& options = {});
  ~TestDevice();

  // Shuts down and starts again with the same key, stores and database file. No User, context or
  // component of the earlier run may be used afterwards. `saved` stands for the counters in the
  // secret store, which an inbox without its record starts from.
  void Restart(const std::optional<client::SecretStoreSigchainInboxState>& saved = std::nullopt);
  // Shuts down as a process of the device does when it ends, leaving no thread behind (so that the
  // test may fork a second process of the device); nothing but Restart may be called until then.
  void Stop();
  // The same, but the database is lost. `saved` stands for the counters in the secret store.
  void RestartWithoutDatabase(
      const std::optional<client::SecretStoreSigchainInboxState>& saved = std::nullopt);

  // Another process of this device: the same key, stores and database file, with memory of its
  // own (its caches, its inbox), and no handler of the inbox. It must end before this device does.
  std::unique_ptr<Client> StartOtherProcess();

  // Fresh contexts of the service, with the device key.
  ContextPtr Ctx() const { return keys_.WorkerCtx(SourceApplication::OV_SERVICE); }
  ContextPtr MainCtx() const {
    return keys_.MainCtxAllowNoDeviceKey(SourceApplication::OV_SERVICE);
  }

  UserPtr Load(const LoadUserArg& arg) { return loader().LoadUser(Ctx(), arg); }
  // The own user, as the server has them now.
  UserPtr LoadLatest() { return Load(LoadUserArg(uid_).SetForceLatest()); }
  // Puts this device on the user's chain, which it starts if there is none.
  UserPtr Provision();
  // Approves every waiting device except those in `to_revoke`, and consents to the account's escrow
  // administrator if there is one.
  void Review(const std::vector<OVDeviceID>& to_revoke = {});

  const UserID& uid() const { return uid_; }
  const OVDeviceID& id() const { return identity_.id; }
  // With this a UserChain signs as the device.
  const ChainDevice& identity() const { return identity_; }
  DeviceKeyProvider& keys() { return keys_; }
  std::filesystem::path DatabasePath() const;

  GlobalContext* gctx() const;
  IUserLoader& loader() const { return *gctx()->GetUserLoader(); }
  IUserActor& actor() const { return *gctx()->GetUserActor(); }
  SigchainInbox& inbox() const { return *gctx()->GetSigchainInbox(); }
  // The host of this run: its log, its errors and its network.
  AppState& app() const;

  Machine machine;
  InboxRecorder notices{sigchain_inbox::HandlerType::SERVICE};
  // How often the library has found the device revoked.
  std::atomic<int> logouts = 0;

 private:
  void start(const std::optional<client::SecretStoreSigchainInboxState>& saved);
  std::unique_ptr<Client> makeClient(
      const std::optional<client::SecretStoreSigchainInboxState>& saved);
  void registerKey();

  KeyServer& server_;
  const UserID uid_;
  const TestDeviceOptions options_;
  const std::string access_token_;
  const ChainDevice identity_;
  DeviceKeyProvider keys_;
  std::unique_ptr<Client> client_;  // Lasts for one run.
};

}  // namespace orvane::test
