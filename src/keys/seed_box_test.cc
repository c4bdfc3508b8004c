/*
 * Seals multi-seed boxes, opens them, and checks that a box which disagrees with its own
 * declarations is refused with the right error. The fixture supplies both parties' keys and two
 * user keys to carry. Damage is done either to the finished box alone or followed by Reseal, which
 * makes the box decrypt again so that the checks behind decryption are reached.
 */
#include "keys/seed_box.h"

#include <gsl/narrow>

#include "crypto/woof_hasher.h"
#include "keys/device_key_wrapper.h"
#include "keys/key_entity.h"
#include "keys/puk.h"
#include "keys/shared_key_box.h"
#include "proto/client/group_keys.pb.h"
#include "testing/keys/crypto_errors.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using orvaned::v1::MultiSeedBox;
using test::ThrowsError;

// Generation 1 is classical and generation 2 post-quantum, so a mixed box shows that the flag
// travels with each seed separately.
class MultiSeed : public testing::Test {
 protected:
  MultiSeedBox Box(std::vector<gsl::not_null<const IVerifiedSigchainEntityKey*>> keys,
                   KeyEntityType owner = KeyEntityType::USER) const {
    const SigchainKeyEntity alice(UserID("alice"));
    return IVerifiedSigchainEntityKey::Box(std::move(keys), {owner, "owner"}, alice, alice, sender_,
                                           x25519_.PublicKey(), kyber_.public_key, 1);
  }

  // Replaces the contents, as a sender can who holds no key of ours.
  void Reseal(MultiSeedBox& box, std::initializer_list<uint64_t> generations) const {
    // The seeds are 32 zero bytes each, since only their generations matter here. The hash is
    // taken over the box's current AD, so any change to the AD must come before the call.
    client::MultipleSeedsForBox seeds;
    for (const uint64_t generation : generations) (*seeds.mutable_seeds())[generation].resize(32);
    const auto [ciphertext, kem] =
        crypto_utils::BoxSharedKeyPQC(sender_, x25519_.PublicKey(), kyber_.public_key,
                                      "Orvane-3-ClientOnly-KDF-CombinePQCAndDHSigchainSeed",
                                      "Orvane-3-ClientOnly-AD-SeedPropagationPQ",
                                      seeds.SerializeAsString(), woofSha256(box.ad()));
    box.mutable_ciphertext()->set_value(ciphertext);
    box.mutable_pqc_kem_ciphertext()->set_value(kem.to_string());
  }

  const Curve25519KeyPair sender_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair x25519_ = Curve25519KeyPair::KeyGen();
  const wexabox::pqc::KeyPair kyber_ = wexabox::pqc::generate_keypair(wexabox::pqc::Mode::KYBER);
  const PUK first_{1, false};
  const PUK second_{2, true};
};

TEST_F(MultiSeed, CarriesGenerationsInAscendingOrder) {
  // The keys go in as 2, 1 and must be declared as 1, 2.
  const MultiSeedBox box = Box({&second_, &first_});
  EXPECT_EQ(box.ad().seed_infos(0).generation().value(), 1u);

  const auto keys = UnboxFrom(box, x25519_, kyber_);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(1)->X25519().PublicKey(), first_.X25519().PublicKey());
  EXPECT_FALSE(keys.at(1)->IsPQ());
  EXPECT_EQ(keys.at(2)->Kyber768(), second_.Kyber768());
  EXPECT_TRUE(keys.at(2)->IsPQ());

  EXPECT_TRUE(UnboxFrom(Box({}), x25519_, kyber_).empty());
  EXPECT_THAT(
      [&] {
        // The repeated generation is the first key itself, so even an identical secret is not
        // accepted twice.
        Box({&first_, &second_, &first_});
      },
      ThrowsError(ErrorCode::kGeneric, "multiple seeds with the same generation"));
}

TEST_F(MultiSeed, CarriesAWholeDeviceKey) {
  const VerifiedDeviceKey device(DeviceKey::KeyGen(true));
  const auto keys = UnboxFrom(Box({&device}, KeyEntityType::DEVICE), x25519_, kyber_);
  // A device key sits at generation 0 in the result, and its complete serialized form must
  // survive, not just a seed.
  EXPECT_EQ(dynamic_cast<const UnverifiedDeviceKey&>(*keys.at(0)).GetDeviceKey().Serialize(),
            device.SerializeSecret());
}

TEST_F(MultiSeed, RefusesABoxThatIsNotWhatItDeclares) {
  const MultiSeedBox good = Box({&first_, &second_});
  using Damage = std::function<void(MultiSeedBox&)>;
  // The first four cases are refused before decryption, so they can damage the box without sealing
  // it again. The other three have to get through decryption first and therefore call Reseal.
  const std::pair<const char*, Damage> cases[] = {
      {"Unsupported seed box AD version: 2",
       [](auto& b) { b.mutable_ad()->mutable_v()->set_version(2); }},
      {"KEM ciphertext is empty", [](auto& b) { b.clear_pqc_kem_ciphertext(); }},
      {"Receiver encryption key does not match box AD",
       [](auto& b) { *b.mutable_ad()->mutable_recipient_encryption_key()->mutable_key() += 'x'; }},
      {"Receiver PQC encryption key does not match box AD",
       [](auto& b) { b.mutable_ad()->clear_recipient_pqc_encryption_key(); }},
      {"Invalid seed box missing seed for generation 2", [&](auto& b) { Reseal(b, {1}); }},
      {"Seed generation 3 found in ciphertext but not declared in AD",
       [&](auto& b) {
         // Generations 1 and 2 satisfy the declared list, which leaves 3 for the check on
         // undeclared contents.
         Reseal(b, {1, 2, 3});
       }},
      {"Boxed seed of unknown type 4",
       [&](auto& b) {
         // The type is part of the hashed AD, so it is set before resealing. The other way round,
         // the box would fail to decrypt and never reach the check on the type.
         b.mutable_ad()->mutable_seed_owner()->mutable_type()->set_value(4);
         Reseal(b, {1, 2});
       }},
  };
  for (const auto& [text, damage] : cases) {
    MultiSeedBox box = good;
    damage(box);
    EXPECT_THAT([&] { UnboxFrom(box, x25519_, kyber_); }, ThrowsError(ErrorCode::kGeneric, text));
  }

  // The owner's id is not compared with anything when a box is opened. Changing it without
  // resealing is noticed only because the hash of the AD no longer matches.
  MultiSeedBox box = good;
  box.mutable_ad()->mutable_seed_owner()->set_id("someone else");
  EXPECT_THAT([&] { UnboxFrom(box, x25519_, kyber_); }, test::FailsToDecrypt());
  // Cut to 32 bits, this would pass for generation 1.
  Reseal(box, {1, 2, (uint64_t{1} << 32) + 1});
  // The reseal also covers the changed owner, so decryption succeeds, and generations 1 and 2 are
  // found as declared. What remains is 4294967297, which does not fit into 32 bits and is refused
  // by gsl, not with a ClientException.
  EXPECT_THROW(UnboxFrom(box, x25519_, kyber_), gsl::narrowing_error);
}

}  // namespace
}  // namespace orvane
