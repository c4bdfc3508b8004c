// Adding, approving and revoking a device.

#include "examples/story.h"

namespace orvane::demo {
namespace {

void ListDevices(const IdentityAndDevices& identity) {
  Say("    ", identity.current_device.name, " (this device)");
  for (const BasicUserDeviceInfo& device : identity.devices) {
    // Revocation is tested first, so a revoked device that also still needs review is listed as
    // revoked.
    const char* const state = !device.active        ? "revoked"
                              : device.needs_review ? "waits for review"
                                                    : "approved";
    Say("    ", device.name, " (", to_string(device.device_type), ", ", state, ")");
  }
}

}  // namespace

// Leaves the phone revoked in the shared World. Rollback builds on that: it treats the last link
// of Alice's chain as the revocation and expects the last device listed to be inactive.
void SecondDevice(World& world) {
  ServiceClient& laptop = world.laptop;
  ServiceClient phone(world.server, world.alice,
                      {.name = "Alice's phone", .type = DeviceType::PHONE});

  phone.Enroll();
  Say("Alice signs in on her phone. It joins the sigchain, but gets none of her older keys.");

  laptop.PushSelfUpdate();
  laptop.app().review_prompts.Next();
  const IdentityAndDevices shown = Require(laptop.GetIdentityAndDevices());
  Check(shown.has_unreviewed_devices(), "the laptop notices the phone");
  Say("A push notice wakes the laptop, which verifies the new link and asks her to look:");
  ListDevices(shown);

  ReviewedIdentity decision;
  // The decision carries the seqno of the identity that was just listed, which ties the approval
  // to the chain as Alice saw it.
  decision.seqno = shown.seqno;
  Require(laptop.ReviewIdentityAndDevices(decision));
  phone.PushSelfUpdate();
  phone.app().approvals.Next();
  Say("She approves it. The laptop encrypts her older keys for the phone.");

  Require(laptop.RevokeDevice({phone.device_id()}));
  Say("She leaves the phone on a train, and revokes it. Her keys are replaced by new ones:");
  ListDevices(Require(laptop.GetIdentityAndDevices()));

  // The sign-out is taken from the queue before the secret store is examined, so the check looks
  // at what the phone holds after it has learnt of its revocation.
  phone.PushSelfUpdate();
  phone.app().logouts.Next();
  Check(phone.machine.secrets.entries().empty(), "a revoked device deletes its key");
  Say("When the phone is next online it finds out, deletes its key and signs her out.");
}

}  // namespace orvane::demo
