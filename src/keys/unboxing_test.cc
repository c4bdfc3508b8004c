#include "keys/unboxing.h"

#include "keys/escrow_box.h"
#include "keys/pgk.h"
#include "keys/unboxing_tracker.h"
#include "testing/keys/chain_entries.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using KeyIdentifier = UnboxingTracker::SigchainKeyIdentifier;
using test::FailsWith;
using test::PublicHalfOf;
using test::ThrowsError;

const UserID kAlice("alice");
const SigchainKeyEntity kUser(kAlice);
const SigchainKeyEntity kTeam(KeyEntityType::GROUP, "team");
const SigchainKeyEntity kBoard(KeyEntityType::GROUP, "board");

// Each key by its X25519 public key.
using Reached = std::map<KeyIdentifier, std::string>;

std::string Name(const ISigchainEntityKeyForUnboxing& key) { return key.X25519().PublicKeyHex(); }

Reached Reach(const std::vector<GenericBox>& boxes, const KeyGetterForUnbox& getter) {
  Reached reached;
  for (const auto& [id, key] : Unbox(boxes, getter)) reached[id] = Name(*key);
  return reached;
}

class Unboxing : public testing::Test {
 protected:
  GenericBox ToDevice(const PUK& puk, const DeviceKey& device) const {
    return {puk.BoxForDevice(sender_, SigchainDevicePublicKeys(device)), kUser};
  }

  const DeviceKey sender_ = DeviceKey::KeyGen(false);
  const DeviceKey device_ = DeviceKey::KeyGen(true);
  // Built from the two devices above, so it must be declared after them. sender_ is thus a trusted
  // receiver as well.
  const KeyGetterForUnbox getter_ = MakeDeviceKeyGetterForUnbox({sender_, device_});
};

// The device opens puk 3, puk opens both team keys in one box, and team 2 opens board 5. The last
// box holds team 1 again, for board.
TEST_F(Unboxing, FollowsBoxesOfEveryVersionInAnyOrder) {
  const PUK puk(3, true);
  const PGK team1(1, false), team2(2, true), board(5, false);
  const Curve25519KeyPair& from = sender_.GetEncryptionKeyPair();
  const std::vector<GenericBox> boxes = {
      ToDevice(puk, device_),
      GenericBox(IVerifiedSigchainEntityKey::Box({&team1, &team2}, kTeam, kUser, kUser, from,
                                                 puk.X25519().PublicKey(),
                                                 puk.Kyber768()->public_key, 3)),
      GenericBox(board.BoxForMember(from, team2, GroupID("team")), kBoard),
      // Closes a cycle.
      GenericBox(team1.BoxForMember(from, board, GroupID("board")), kTeam),
  };
  const Reached expected = {{{kUser, 3}, Name(puk)},
                            {{kTeam, 1}, Name(team1)},
                            {{kTeam, 2}, Name(team2)},
                            {{kBoard, 5}, Name(board)}};

  // The order starts sorted, so next_permutation goes through all 24 orders before it reports that
  // none is left.
  std::array<size_t, 4> order = {0, 1, 2, 3};
  do {
    std::vector<GenericBox> shuffled;
    shuffled.reserve(order.size());
    for (const size_t i : order) shuffled.push_back(boxes[i]);
    ASSERT_EQ(Reach(shuffled, getter_), expected) << testing::PrintToString(order);
  } while (std::ranges::next_permutation(order).found);

  // Without the box for the device nothing is reached: the board and team keys lead to each other,
  // but none of them is trusted.
  EXPECT_EQ(Reach({boxes.begin() + 1, boxes.end()}, getter_), Reached());
}

TEST_F(Unboxing, SkipsWhatDoesNotOpenAndKeepsTheFirstOfTwoKeys) {
  const PUK first(1, false), rival(1, false);
  orvaned::v1::UserKeyBox damaged = ToDevice(PUK(2, false), device_).GetBox().user_key_box();
  // One flipped bit in the last byte is enough to make decryption fail.
  damaged.mutable_ciphertext()->mutable_value()->back() ^= 1;

  // Generation 2 is damaged and generation 3 is for a device that the getter does not know, so
  // both are left out. Two different keys claim generation 1 and both boxes open; `first` stays
  // because its box comes earlier.
  EXPECT_EQ(Reach({{damaged, kUser},
                   ToDevice(PUK(3, false), DeviceKey::KeyGen(false)),
                   ToDevice(first, sender_),
                   ToDevice(rival, device_)},
                  getter_),
            Reached({{{kUser, 1}, Name(first)}}));
}

// A box that does not open leaves out only what it holds: another box of the same key for the same
// receiver still opens, whether that receiver is known as the boxes arrive or only later.
TEST_F(Unboxing, ABoxThatDoesNotOpenKeepsNoOtherBoxOfItsKeyFromOpening) {
  const PUK puk(3, false);
  const PGK team(1, false);
  const Curve25519KeyPair& from = sender_.GetEncryptionKeyPair();
  const PUKPublicHalf half = PublicHalfOf(puk);
  orvaned::v1::PerGroupKeyBox damaged = team.BoxForMember(from, half, kAlice, false);
  damaged.mutable_ciphertext()->mutable_value()->back() ^= 1;
  const GenericBox to_user = ToDevice(puk, device_);
  const GenericBox bad(damaged, kTeam);
  const GenericBox good(team.BoxForMember(from, half, kAlice, false), kTeam);
  const Reached expected = {{{kUser, 3}, Name(puk)}, {{kTeam, 1}, Name(team)}};

  // The user key is known when the team boxes arrive, so each is settled on its first try.
  EXPECT_EQ(Reach({to_user, bad, good}, getter_), expected);
  // Now both team boxes wait for {kUser, 3}. When that key is known the bad box is retried first
  // and fails. Team 1 is then still unknown, so the good box gets its turn.
  EXPECT_EQ(Reach({bad, good, to_user}, getter_), expected);
}

// The server chooses how many boxes it sends for one receiver and how many generations each claims
// to hold: once the receiver is known, each of its closed boxes is tried once, not once for every
// generation that it claims.
TEST_F(Unboxing, EachClosedBoxIsTriedOnceWhenItsReceiverBecomesKnown) {
  const PUK puk(3, true);
  const KeyIdentifier receiver{kUser, 3};
  const Curve25519KeyPair& from = sender_.GetEncryptionKeyPair();
  const auto multi_box = [&](uint32_t generations) {
    std::vector<PGK> keys;
    for (uint32_t generation = 1; generation <= generations; ++generation) {
      keys.emplace_back(generation, false);
    }
    std::vector<gsl::not_null<const IVerifiedSigchainEntityKey*>> held;
    held.reserve(keys.size());
    // Pointers are taken only once `keys` is full, since a growing vector moves its elements.
    for (const PGK& key : keys) held.emplace_back(&key);
    return GenericBox(IVerifiedSigchainEntityKey::Box(
        held, kTeam, kUser, kUser, from, puk.X25519().PublicKey(), puk.Kyber768()->public_key, 3));
  };
  struct Case {
    int junk;
    uint32_t generations;
  };
  // With 6 junk boxes of 24 generations, 7 boxes are tried twice, 14 tries in all. A retry for
  // each claimed generation would cost up to 24 for every box.
  for (const Case& c : {Case{0, 2}, Case{0, 24}, Case{6, 24}}) {
    std::vector<GenericBox> boxes;
    boxes.reserve(static_cast<size_t>(c.junk) + 1);
    for (int i = 0; i < c.junk; ++i) boxes.push_back(multi_box(c.generations));
    // The box that opens comes after the junk. Were it first, its generations would be known by
    // the time the junk came up, and the tracker would skip the junk without a try.
    const GenericBox good = multi_box(c.generations);
    boxes.push_back(good);
    // The receiver's own key comes last, so that every box waits for it.
    boxes.push_back(ToDevice(puk, device_));

    bool receiver_open = false;
    int tries = 0;
    UnboxingTracker tracker([&](const GenericBox& box) -> Status {
      // Only the box with the receiver's own key is for someone else. Letting it open makes
      // {kUser, 3} known to the tracker.
      if (KeyIdentifier::ReceiverOf(box) != receiver) {
        receiver_open = true;
        return kSuccess;
      }
      ++tries;
      // Every multi_box call makes fresh keys, so the serialized bytes tell the good box from the
      // junk.
      const bool opens =
          receiver_open && box.GetBox().SerializeAsString() == good.GetBox().SerializeAsString();
      return opens ? kSuccess : Status(ErrorDesc(ErrorCode::kGeneric, "does not open"));
    });
    for (const GenericBox& box : boxes) tracker.AddBox(box.GetEntity(), box);
    tracker.Unbox();
    // Once as it arrives, and once more when its receiver is known.
    EXPECT_EQ(tries, 2 * (c.junk + 1)) << c.junk << " junk boxes of " << c.generations;
  }
}

TEST_F(Unboxing, OnlyAVerifiedAdministratorKeyOpensAnEscrowDevice) {
  const UserID admin_id("admin");
  const auto admin = std::make_shared<PUK>(2, true);
  const DeviceKey escrowed = DeviceKey::KeyGen(true);
  const SigchainKeyEntity escrow_device(KeyEntityType::DEVICE,
                                        escrowed.PublicEncryptionKey().to_string());
  const PUK puk(7, true);
  // The user key's box comes first, so it has to wait until the escrow box yields the device that
  // opens it.
  std::vector<GenericBox> boxes = {
      ToDevice(puk, escrowed),
      {BoxDeviceKeyForEscrow(sender_, PublicHalfOf(*admin), escrowed, 1), escrow_device, admin_id,
       2}};

  // Vouches for the administrator's key at generation 2 and leaves all other requests to the
  // device getter.
  const auto as_admin = [&](const KeyIdentifier& id) -> ErrorOrResult<VerifiedKeyPtr> {
    if (id != KeyIdentifier{SigchainKeyEntity(admin_id), 2}) return getter_(id);
    return VerifiedKeyPtr(admin);
  };
  EXPECT_EQ(Reach(boxes, as_admin),
            Reached({{{escrow_device, 0}, escrowed.GetEncryptionKeyPair().PublicKeyHex()},
                     {{kUser, 7}, Name(puk)}}));

  // The administrator's key can now be unboxed through device_, but only as an unverified key.
  // That does not open the escrow box, so neither the escrowed device nor the user key behind it
  // is reached.
  boxes.emplace_back(ToDevice(*admin, device_).GetBox(), SigchainKeyEntity(admin_id));
  EXPECT_EQ(Reach(boxes, getter_), Reached({{{SigchainKeyEntity(admin_id), 2}, Name(*admin)}}));
}

TEST_F(Unboxing, ReportsBoxesAndRequestsThatNameNoKey) {
  const GenericBox empty(orvaned::v1::SigchainEntitySeedBox(), kUser);
  // A box of no kind names no receiver, so Unbox throws and does not just leave it out.
  EXPECT_THAT([&] { Unbox({empty}, getter_); },
              ThrowsError(ErrorCode::kGeneric, "Unknown box type"));
  // The owner's type is unset, so the box is refused as soon as it is wrapped.
  EXPECT_THAT([] { GenericBox{orvaned::v1::MultiSeedBox()}; },
              ThrowsError(ErrorCode::kGeneric, "Invalid KeyEntityType in proto: NONE"));
  EXPECT_THAT(getter_({kUser, 1}),
              FailsWith(ErrorCode::kGeneric, "Non-device key requested: type is USER"));
  EXPECT_THAT(getter_({{KeyEntityType::DEVICE, "other"}, 0}),
              FailsWith(ErrorCode::kGeneric, "Receiver device key not found"));
}

}  // namespace
}  // namespace orvane
