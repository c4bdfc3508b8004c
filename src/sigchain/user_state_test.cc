// The rules of rotation, lockdown and escrow.

#include "sigchain/user_state.h"

#include <gmock/gmock.h>

#include "core/clock.h"
#include "core/proto_values.h"
#include "keys/escrow_box.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

namespace maker = user_sigchain_maker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using user_sigchain::State;

auto Refused(const std::string& text) { return ThrowsError(ErrorCode::kInvalidSigchain, text); }

// Two devices that have approved each other, and two generations.
class UserStateTest : public ::testing::Test {
 protected:
  UserStateTest() {
    chain.Root(laptop);
    chain.Add(phone);
    chain.Approve(laptop);
  }

  bool RotationPending() const { return chain.state().Record().needs_puk_rotation(); }
  std::set<uint32_t> GenerationsOf(const DeviceKey& key) const {
    return chain.LoadWith({key}).GetPUKWithSeedGenerations();
  }

  UserChain chain{"ada"};
  ChainDevice laptop{"laptop"}, phone{"phone"}, tablet{"tablet"};
};

TEST_F(UserStateTest, ARevocationByTheServerLeavesARotationPending) {
  chain.Append(ServerRevokeLink(chain.state(), {phone.id}, /*time=*/1));
  EXPECT_TRUE(RotationPending());
  chain.Rename(laptop, "desk");
  EXPECT_TRUE(RotationPending());

  chain.RotatePUK(laptop);
  EXPECT_FALSE(RotationPending());
  EXPECT_THAT(GenerationsOf(phone.key), ElementsAre(1, 2));
}

TEST_F(UserStateTest, AKeyFromADeviceThatRevokesItselfIsNotEnough) {
  const UserKeyAdvertisements next{PUK(3, false)};
  const maker::LinkAuthor self{chain.uid(), phone.id};
  EXPECT_THAT(
      [&] { maker::device_approve(self, chain.state(), phone.key, {ToProto(phone.id)}, next, {}); },
      Refused("should not have the latest PUK"));

  chain.Append(ToFetchedLink(
      maker::device_revoke(self, chain.state(), phone.key, {ToProto(phone.id)}, next, {}), 1));
  EXPECT_EQ(chain.state().GetNumPUKs(), 3u);
  EXPECT_TRUE(RotationPending());

  // With the last device gone there is nobody to rotate for.
  chain.Revoke(laptop, {laptop.id});
  EXPECT_FALSE(RotationPending());
  EXPECT_EQ(chain.state().GetApprovalClassCount(), 0u);
}

TEST_F(UserStateTest, AnApprovalSharesOnlyWhatTheApproverCanRead) {
  const ChainDevice desk("desk");
  chain.Add(tablet);
  chain.Add(desk);
  chain.Approve(tablet);

  EXPECT_THAT(GenerationsOf(desk.key), ElementsAre(3, 4));
  EXPECT_EQ(chain.state().approval_class(ToProto(desk.id)), 4u);
  EXPECT_EQ(chain.state().GetEarliestAccessiblePUK(/*desk*/ 5)->Generation(), 3u);
  EXPECT_FALSE(chain.state().has_reviewed(ToProto(laptop.id), ToProto(desk.id)));
}

TEST_F(UserStateTest, LockdownKeepsKeysFromNewDevicesUntilTheyAreApproved) {
  EXPECT_THAT([&] { chain.SetLockdown(laptop, false); }, Refused("to the state it was already in"));
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  chain.RotateDevice(tablet);
  EXPECT_EQ(chain.state().GetNumPUKs(), 2u);
  EXPECT_THAT(GenerationsOf(tablet.key), IsEmpty());

  EXPECT_THAT([&] { chain.SetLockdown(tablet, false); },
              Refused("some devices are still unapproved"));
  EXPECT_THAT([&] { chain.Approve(tablet); },
              Refused("from a device which has not yet been approved"));
  EXPECT_THAT([&] { chain.AddAndApprove(tablet, ChainDevice("friend")); },
              Refused("must be approved before"));
  EXPECT_THAT([&] { chain.RotatePUK(tablet); }, Refused("should not have the latest PUK"));

  // An outsider may revoke, but the key that follows must come from inside.
  chain.Revoke(tablet, {phone.id});
  EXPECT_TRUE(RotationPending());

  chain.Approve(laptop);
  chain.RotatePUK(tablet);
  EXPECT_THAT(GenerationsOf(tablet.key), ElementsAre(1, 2, 3));
  chain.SetLockdown(tablet, false);
  EXPECT_FALSE(chain.state().IsLockdownEnabled());
}

TEST_F(UserStateTest, ADeviceThatLockdownDoesNotAdmitCannotEndIt) {
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  chain.Append(ServerRevokeLink(chain.state(), {laptop.id, phone.id}, /*time=*/1));
  ASSERT_EQ(chain.state().GetApprovalClassCount(), 1u);

  EXPECT_THAT([&] { chain.SetLockdown(tablet, false); },
              Refused("disables it from a device which has not yet been approved"));
  EXPECT_TRUE(chain.state().IsLockdownEnabled());
  EXPECT_THAT([&] { chain.RotatePUK(tablet); }, Refused("should not have the latest PUK"));
}

TEST_F(UserStateTest, InLockdownOnlyTheAdmittedClassIsBoxedFor) {
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  const PUK next(3, false);
  const auto receivers = [](const PUKBoxer::Boxes& boxes) {
    std::multiset<std::string> keys;
    for (const v1::UserKeyBox& box : boxes.boxes()) keys.insert(box.receiver_key().kid());
    return keys;
  };
  const auto kid = [](const ChainDevice& device) {
    return device.key.PublicEncryptionKey().to_string();
  };

  EXPECT_EQ(receivers(PUKBoxer(laptop.id).puk_rotate(laptop.Ctx(), chain.state(), next)),
            std::multiset({kid(laptop), kid(phone)}));
  EXPECT_THAT([&] { PUKBoxer(tablet.id).puk_rotate(tablet.Ctx(), chain.state(), next); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kLockdownBoxing));

  // An approval admits the waiting device, which then needs the link's own key as well.
  chain.Approve(laptop, /*revoke=*/{phone.id});
  EXPECT_THAT(GenerationsOf(tablet.key), ElementsAre(1, 2, 3));
}

TEST_F(UserStateTest, AReaderWhoMissedANameAcceptsAnyHigherVersion) {
  chain.Rename(phone, "laptop");
  chain.Rename(phone, "laptop");
  FetchedLinks links = chain.links();
  links[3].clear_preimages();

  State state(chain.uid(), /*is_self=*/false);
  for (const v1::LinkGeneric& link : links)
    user_builder::Builder::append_link_internal(state, link);
  EXPECT_EQ(state.GetDeviceNameVersionOrZero("laptop"), 3u);
  EXPECT_THAT([&] { maker::device_rename(phone.Ctx(), state, "pocket"); },
              ThrowsError(ErrorCode::kGeneric,
                          "cannot rename device without knowing all previous device names"));
}

TEST_F(UserStateTest, MakersDeclineWhatThisDeviceMayNotDo) {
  const auto declined = [](const std::string& text) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kDeviceName, text);
  };
  const ChainDevice backup("backup", DeviceType::BACKUP_KEY);
  chain.AddAndApprove(laptop, backup);
  chain.Add(tablet);
  const maker::LinkAuthor eve{UserID("eve"), laptop.id};

  EXPECT_THAT([&] { chain.Rename(laptop, std::string(257, 'x')); },
              declined("device_rename: invalid device name"));
  EXPECT_THAT([&] { chain.Rename(backup, "paper"); }, Refused("cannot rename backup key"));
  EXPECT_THAT([&] { maker::device_approve(eve, chain.state(), laptop.key, {}, {}, {}); },
              declined("for other user"));
  EXPECT_THAT([&] { chain.Approve(laptop, {}, phone.key); },
              declined("no active escrow admin set"));
  EXPECT_THAT(
      [&] {
        chain.RotatePUK(tablet, /*divulge=*/{3, 2});
      },
      declined("Cannot divulge an inaccesible puk"));
  // A new generation would go to the tablet, which the laptop has not reviewed.
  EXPECT_THAT([&] { chain.RotatePUK(laptop); }, ThrowsError(ErrorCode::kReviewRequired));
  EXPECT_THAT([&] { chain.RotateDevice(laptop); }, ThrowsError(ErrorCode::kReviewRequired));
  EXPECT_THAT([&] { chain.Revoke(laptop, {phone.id}); }, ThrowsError(ErrorCode::kReviewRequired));
}

class EscrowTest : public UserStateTest {
 protected:
  EscrowTest() {
    admin.Root(admin_device);
    chain.AddAndApprove(laptop, escrow, {}, &admin);
  }

  sigchain_utils::EASignatureAndTailCheck LastClaim() const {
    State state(chain.uid(), /*is_self=*/false);
    return user_builder::Builder::VerifyAndApplyChainUpdate(laptop.Ctx(), *g_systemClock, state,
                                                            chain.links())
        .escrow_admin_checks.back();
  }

  client::EscrowDeviceKeySeed OpenEscrowBox(const ChainDevice& sender) const {
    return UnboxDeviceKeyForEscrow(chain.boxes().back(), sender.key.PublicEncryptionKey(),
                                   *admin.LoadWith({admin_device.key}).GetPUKWithSeed(1));
  }

  UserChain admin{"admin"};
  ChainDevice admin_device{"console"};
  ChainDevice escrow{"escrow", DeviceType::ESCROW_DEVICE};
};

TEST_F(EscrowTest, TheAdministratorOpensTheDeviceKeyAndThenTheSeeds) {
  const auto claim = LastClaim();
  EXPECT_FALSE(claim.kid);
  EXPECT_EQ(claim.escrow_admin.id(), "admin");
  EXPECT_EQ(claim.tail_hash->hash(), admin.state().GetTailHash().hash());

  State state = chain.LoadWith({});
  EXPECT_EQ(state.GetActiveEscrowAdminUserID(), admin.uid());
  EXPECT_FALSE(state.GetEscrowAdminDeviceAndKey(GroupMember(GroupID("admin"))));
  state.SetEscrowDeviceKey(4, OpenEscrowBox(laptop));
  EXPECT_THAT(GenerationsOf(*state.GetEscrowAdminDeviceAndKey(GroupMember(admin.uid()))->second),
              ElementsAre(1, 2));

  // A rotation makes the stored key worthless.
  admin.Rename(admin_device, "desk");
  chain.RotateDevice(escrow, &admin, admin_device.key);
  user_builder::Builder::append_link_internal(state, chain.links()[4]);
  EXPECT_FALSE(state.GetEscrowDeviceKey(4));
  EXPECT_EQ(state.GetActiveEscrowDevice()->escrow_admin_tail(), admin.state().GetTailHash().hash());
  EXPECT_EQ(LastClaim().tail_hash->hash(), admin.state().GetTailHash().hash());
  EXPECT_THAT(GenerationsOf(DeviceKey::Parse(OpenEscrowBox(escrow).device_key())),
              ElementsAre(1, 2, 3));
}

TEST_F(EscrowTest, ItsLinksNeedTheAdministratorsSignature) {
  chain.Add(tablet);
  const std::function<void(const UserChain::AdminKey&)> actions[] = {
      [&](const auto& key) { chain.Approve(escrow, {}, key); },
      [&](const auto& key) { chain.Revoke(escrow, {phone.id}, key); },
      [&](const auto& key) { chain.RotateDevice(escrow, &admin, key); },
      [&](const auto& key) {
        chain.RotatePUK(escrow, /*divulge=*/{2, 1, 2}, key);
      },
  };
  for (const auto& act : actions) {
    EXPECT_THAT([&] { act(std::nullopt); }, Refused("Missing ESCROW_ADMIN signature"));
    State before = chain.state();
    act(admin_device.key);
    EXPECT_EQ(LastClaim().kid->kid(), admin_device.SigningKID().kid());
    EXPECT_EQ(GroupMemberFromProto(LastClaim().escrow_admin), GroupMember(admin.uid()));

    v1::LinkGeneric forged = *chain.links().rbegin();
    forged.mutable_link_signatures()->mutable_signatures()->RemoveLast();
    maker::add_signature(forged.outer(), escrow.key, SigType::ESCROW_ADMIN,
                         *forged.mutable_link_signatures());
    EXPECT_THAT([&] { user_builder::Builder::append_link_internal(before, forged); },
                Refused("invalid signature"));
  }
  EXPECT_EQ(chain.state().GetDivulgedKeyGenerations().generations_size(), 2);

  EXPECT_THAT([&] { chain.RotateDevice(escrow, nullptr, admin_device.key); },
              Refused("but no ea tail"));
  EXPECT_NO_THROW(chain.AddAndApprove(escrow, ChainDevice("rescue", DeviceType::BACKUP_KEY)));
}

TEST_F(EscrowTest, TheAdministratorMayApproveAsThemselvesAndNothingElse) {
  const maker::LinkAuthor self{admin.uid(), admin_device.id};
  EXPECT_NO_THROW(maker::device_approve(self, chain.state(), escrow.key, {}, {}, admin_device.key));
  EXPECT_THAT(
      [&] {
        maker::device_revoke(self, chain.state(), escrow.key, {ToProto(phone.id)}, {},
                             admin_device.key);
      },
      ThrowsError(ErrorCode::kGeneric, "for other user"));
}

TEST_F(EscrowTest, ThereIsOneEscrowDeviceAtATime) {
  const ChainDevice successor("escrow", DeviceType::ESCROW_DEVICE);
  EXPECT_THAT([&] { chain.AddAndApprove(laptop, successor, {phone.id}, &admin); },
              Refused("without revoking old one"));

  chain.AddAndApprove(laptop, successor, {escrow.id}, &admin);
  EXPECT_EQ(chain.state().GetActiveEscrowDevice()->seqno().seqno(), 5u);
  EXPECT_THAT(GenerationsOf(escrow.key), ElementsAre(1, 2));
  EXPECT_THAT(GenerationsOf(successor.key), ElementsAre(1, 2, 3));

  chain.Revoke(laptop, {successor.id});
  EXPECT_FALSE(chain.state().GetActiveEscrowDevice());
  EXPECT_EQ(
      chain.state().GetEscrowAdminDeviceAndKey(GroupMember(admin.uid()))->first.seqno().seqno(),
      5u);
}

}  // namespace
}  // namespace orvane::test
