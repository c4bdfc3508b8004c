// Signing in, starting a sigchain and making a backup key.

#include "examples/story.h"

namespace orvane::demo {
namespace {

// Spelled out this once: every operation takes a request id and is answered by a callback, which
// comes while the host pumps the event loop. The methods of ServiceClient do just this.
EnsureDeviceIsProvisionedResult AskWhetherProvisioned(ServiceClient& client) {
  IService& service = client.service();
  service.EnsureDeviceIsProvisioned("start-up");
  return Require(
      client.app().answers.Take<ErrorOrResult<EnsureDeviceIsProvisionedResult>>("start-up"));
}

}  // namespace

void FirstDevice(World& world) {
  ServiceClient& laptop = world.laptop;

  Check(laptop.SignIn().ok, "Alice can sign in");
  const OVDeviceID id = laptop.device_id();
  Say("Alice signs in. The laptop makes its device key, whose private half never leaves it.");

  const EnsureDeviceIsProvisionedResult start = AskWhetherProvisioned(laptop);
  Check(start.result == EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY,
        "a new user has no sigchain");
  Say("The key server knows her as ", start.identity_and_devices.emails.at(0).value,
      ", but so far that is only its word.");

  Require(laptop.ProvisionFirstDevice());
  Say("The laptop signs the first link of her sigchain, the history of her devices and keys.");
  Say("Her fingerprint, for others to compare: ",
      Require(laptop.GetIdentityAndDevices()).fingerprint.fingerprint);

  laptop.app().backup_key_prompts.Next();
  const GenerateBackupKeyResult backup = Require(laptop.GenerateBackupKey());
  Say("The library asks for a backup key. She writes it down: ", backup.device.name, "...");

  laptop.Restart();
  Check(laptop.device_id() == id && Require(laptop.DeviceIsProvisioned()),
        "the laptop is the same device after a restart");
  Say("After a restart the laptop unlocks the same key, and with it its encrypted database.");
}

}  // namespace orvane::demo
