/*
 * Follows one escrow device through refusal, consent, installation, clearing and withdrawal, in a
 * single test whose steps build on one another. The user's laptop reviews and loads her chain, and
 * the administrator's console loads the same user with the escrow key, so that Make is asked with
 * the consent or the key absent as well as with both.
 */
#include "device/escrow_device_key_poster.h"

#include "core/proto_values.h"
#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

class EscrowPosterTest : public ::testing::Test, public Colleagues {};

TEST_F(EscrowPosterTest, InstallsTheEscrowDeviceOfAUserWhoHasConsented) {
  const UserID admin("hv-vuid:acme");
  server.AddUser({.uid = admin, .account_id = "acme"});
  TestDevice console(server, admin, {.name = "Console", .clock = &clock});
  UserChain admin_chain = server.Provision(admin, console.identity());
  admin_chain.AddAndApprove(console.identity(), ChainDevice("ABCD", DeviceType::BACKUP_KEY));
  admin_chain.SetLockdown(console.identity(), true);
  server.Import(admin_chain);
  server.SetEscrowAdmin("acme", admin);

  GlobalContext escrowee;
  const GroupMember member(admin);
  const auto make = [&](const UserPtr& user) {
    return EscrowDeviceKeyPoster::Make(member, &escrowee, user);
  };
  const auto refused = ThrowsError(ErrorCode::kEscrowAccessDenied, ExtCode::kNoEscrowDevice);
  EXPECT_THAT([&] { make(laptop.LoadLatest()); }, refused);
  // From here on the chain shows her consent, so the second refusal is for the key that the
  // laptop's load lacks.
  laptop.Review();
  EXPECT_THAT([&] { make(laptop.LoadLatest()); }, refused) << "only the administrator has the key";

  const UserPtr user = console.Load(LoadUserArg(alice).SetNeedEscrowDeviceKey(member));
  const auto poster = make(user);
  DeviceKeyProvider keys;
  poster->EnsureDeviceKey(console.Ctx(), keys, {});
  const User::Device device = user->GetActiveEscrowDevice().value();
  // EnsureDeviceKey fills two places, the escrowee's context and the provider, and both are held
  // against the chain.
  EXPECT_EQ(escrowee.GetOVDeviceID(), FromProto(device.device_id()));
  EXPECT_NO_THROW(keys.GetDeviceKey()->VerifyConsistencyWithSigchain(device.keys()));

  poster->ClearDeviceKeyLocal(console.Ctx(), keys);
  EXPECT_FALSE(keys.HasDeviceKey() || escrowee.HasOVDeviceID());

  // The account names nobody, and Alice's review revokes the escrow device. Its key is still there
  // to be read, but it no longer lets the administrator in.
  server.SetEscrowAdmin("acme", UserID());
  laptop.Review();
  const UserPtr withdrawn =
      console.Load(LoadUserArg(alice).SetForceLatest().SetNeedEscrowDeviceKey(member));
  // Ends the test if the device is still active: the refusal below has to come from the missing
  // consent, as this load did ask for the key.
  ASSERT_FALSE(withdrawn->GetActiveEscrowDevice());
  EXPECT_THAT([&] { make(withdrawn); }, refused);
}

}  // namespace
}  // namespace orvane::test
