/*
 * Runs one device as a series of Client lifetimes. The identity, access token, machine stores and
 * database file carry over from run to run, while the Client and all that is installed on its
 * context last for one. Each run of the device itself begins in `start`, which adds the logout
 * counter and inbox recorder to what makeClient builds; another process gets makeClient alone.
 * Provision and Review drive the user actor and block until it answers.
 */
#include "testing/device/test_device.h"

#include <stdexcept>

#include "host/user_database.h"
#include "loader/local_sigchain_inbox.h"
#include "loader/reloading_user_loader.h"
#include "net/device_key_request.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "storage/contact_storage.h"
#include "testing/client/client.h"

namespace orvane::test {

TestDevice::TestDevice(KeyServer& server, const UserID& uid, const TestDeviceOptions& options)
    : machine(options.name),
      server_(server),
      uid_(uid),
      options_(options),
      access_token_(server.IssueToken(uid)),
      identity_(options.name, DeviceType::DESKTOP, options.pq),
      keys_(identity_.key) {
  start(std::nullopt);
  registerKey();
}

TestDevice::~TestDevice() = default;

void TestDevice::Restart(const std::optional<client::SecretStoreSigchainInboxState>& saved) {
  // Without this, the assignment in `start` would build the new client on the same stores and
  // database before destroying the old one.
  client_.reset();
  start(saved);
}

void TestDevice::Stop() { client_.reset(); }

void TestDevice::RestartWithoutDatabase(
    const std::optional<client::SecretStoreSigchainInboxState>& saved) {
  // The path is read first because DatabasePath goes through the running client. The file is
  // removed once that client is gone.
  const std::filesystem::path database = DatabasePath();
  client_.reset();
  std::filesystem::remove(database);
  start(saved);
}

UserPtr TestDevice::Provision() {
  // As a host does: it joins a chain that is there, and asks to start one only if there is none.
  for (const bool allow_root : {false, true}) {
    auto [user, result] = actor()
                              .EnsureDeviceIsProvisioned(Ctx(), keys_, allow_root, /*report=*/false)
                              .GetResultOrRethrow();
    // Any other result ends the loop, so a chain is started only after the first pass, with
    // `allow_root` false, has found none.
    if (result != EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY) return user;
  }
  throw std::logic_error("a chain that this device was allowed to start is not there");
}

void TestDevice::Review(const std::vector<OVDeviceID>& to_revoke) {
  // Brings in links that other devices have added, so that a device waiting for approval is among
  // those shown.
  LoadLatest();
  const auto shown = actor().GetIdentityAndDevices(Ctx(), std::nullopt).GetResultOrRethrow();
  // The seqno ties the review to the state just shown, and the escrow fields are copied from it,
  // so the consent matches what is pending.
  const ReviewedIdentity reviewed{.seqno = shown.seqno,
                                  .to_revoke = to_revoke,
                                  .acknowledge_access_loss = true,
                                  .escrow_consent = shown.pending_escrow_consent,
                                  .escrow_admin = shown.escrow_admin};
  actor()
      .ReviewIdentityAndDevices(Ctx(), reviewed, /*escrow_action=*/true, std::nullopt)
      .GetResultOrRethrow();
}

std::filesystem::path TestDevice::DatabasePath() const {
  return getDBFilepath(machine.data_dir.path(), uid_, id(), gctx()->GetOVClient()->IsDev());
}

GlobalContext* TestDevice::gctx() const { return &client_->gctx; }

AppState& TestDevice::app() const { return client_->app; }

void TestDevice::start(const std::optional<client::SecretStoreSigchainInboxState>& saved) {
  client_ = makeClient(saved);
  // Both registrations belong to the new client and are repeated for each run. `logouts` and
  // `notices` are the device's own, so their contents survive a restart.
  gctx()->RegisterOnLogoutAndDeprovisionHandler("TestDevice", [this](const auto&) { ++logouts; });
  inbox().RegisterHandler(Ctx(), notices);
}

std::unique_ptr<Client> TestDevice::StartOtherProcess() { return makeClient(std::nullopt); }

std::unique_ptr<Client> TestDevice::makeClient(
    const std::optional<client::SecretStoreSigchainInboxState>& saved) {
  const InitUserPersistentAuthOptions auth{.device_name = identity_.info.name,
                                           .device_type = identity_.info.type,
                                           .enable_pqc = options_.pq};
  auto client = std::make_unique<Client>(server_, machine,
                                         ClientOptions{uid_, access_token_, auth, options_.clock});
  GlobalContext* const user = &client->gctx;
  // The id comes before the database, whose path is built from it, as in DatabasePath.
  user->setOVDeviceID(id());
  user->setDB(&keys_, machine.data_dir.path());
  InstallLoaders(user);
  user->setContactStorage(std::make_shared<contacts::SQLContactStorage>(user));
  user->setUserActor(std::make_shared<UserActor>(user));
  user->setSigchainInbox(std::make_shared<LocalSigchainInbox>(user, saved));
  user->setInitUserPersistentAuth();
  return client;
}

// Needs a running client, so the constructor calls it after `start`. Restarts do not repeat it,
// since they keep the key and id that the server already has.
void TestDevice::registerKey() {
  const SecretKeySeedBase key_wrapping_key = SecretKeySeedBase::KeyGen();
  gctx()->GetOVClient()->PostDeviceKey(
      Ctx(), MakeDeviceKeyRequest(gctx(), id().ToHexString(), identity_.key, key_wrapping_key,
                                  /*is_ephemeral=*/false, /*is_anonymous=*/false));
}

}  // namespace orvane::test
