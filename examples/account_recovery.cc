// Escrow. testing/escrow/escrow_client.cc shows the calls that a host makes.

#include "examples/story.h"
#include "testing/escrow/escrow_client.h"

namespace orvane::demo {
namespace {

// Escrow is for a whole account, so this story has a firm of its own.
UserID Hire(World& world, const std::string& name, bool is_admin = false) {
  // The shared account_id puts everyone hired here in one account, so that Erin can administer
  // Bob's.
  world.server.AddUser({.uid = UserID(name),
                        .email = name + "@firm.example",
                        .account_id = "firm",
                        .is_account_admin = is_admin});
  return UserID(name);
}

// Returns the copy cut for this address. The sending client lasts only for the call; the device it
// runs on belongs to the caller.
test::Mail MailTo(const std::string& address, ServiceClient& senders_device) {
  test::MailClient sender(senders_device);
  sender.Start();
  return Deliver(Require(sender.Compose({.to = {address}, .pieces = {"The code is 4711."}})),
                 address);
}

}  // namespace

void AccountRecovery(World& world) {
  const UserID bob = Hire(world, "robert");
  ServiceClient laptop(world.server, bob, {.name = "Bob's laptop"});
  laptop.Enroll();
  // Written while the laptop is Bob's only device, so the phone enrolled later is not among those
  // it was encrypted for.
  const test::Mail old_mail = MailTo(laptop.options.email, world.laptop);

  ServiceClient desk(world.server, Hire(world, "erin", /*is_admin=*/true), {.name = "Erin's desk"});
  desk.Enroll();
  test::EscrowClient admin(desk);
  admin.Start();
  admin.SetUp();
  Check(Require(admin.DeviceIsProvisionedAndApproved()), "the administrator is set up");
  Say("Erin sets up the firm's escrow administrator: a sigchain in lockdown, and a backup key.");

  // The same mail is tried three times: here by the administrator, then by the unapproved phone,
  // and at the end by the approved phone.
  const ErrorOrResult<test::ReadMail> refused = admin.Read(old_mail);
  Check(refused.IsError(), "the administrator reads nothing without consent");
  Say("That alone gives her none of Bob's keys (error ", refused.GetError().get_error_code(), ").");
  // Has to happen before the laptop quits, since consent is given from a device Bob still holds.
  laptop.Review();
  Say("Bob consents, which puts an escrow device on his own sigchain for everybody to see.");

  // Kept now because the administrator has to name this device later, when the laptop is no longer
  // running.
  const OVDeviceID lost = laptop.device_id();
  laptop.Quit();
  ServiceClient phone(world.server, bob, {.name = "Bob's phone", .type = DeviceType::PHONE});
  phone.Enroll();
  test::MailClient bobs_mail(phone);
  bobs_mail.Start();
  Check(bobs_mail.Read(old_mail).IsError(), "a new device cannot read old mail");
  Say("He loses his laptop. His new phone cannot read old mail, and he has nothing to approve it.");

  // Opens the recovery for Bob's uid. What it returns is passed to Confirm, together with the
  // devices that Erin has reviewed, here just the lost laptop.
  const auto shown = admin.Input({{"escrow_action", "account-recovery"}, {"uid", bob.str()}});
  Require(admin.Confirm(*shown, {.reviewed_device_ids = {lost}}).prompt);
  // The phone has to hear of the changed sigchain first; the next line then takes the approval
  // notice that follows, before the mail is tried again.
  phone.PushSelfUpdate();
  phone.app().approvals.Next();
  Say("Erin is shown his devices. She revokes the laptop, and the escrow device approves the "
      "phone:");
  // Piece 0 is the only one that MailTo wrote, so this prints "The code is 4711."
  Say("    \"", Require(bobs_mail.Read(old_mail)).pieces.at(0), "\"");
}

}  // namespace orvane::demo
