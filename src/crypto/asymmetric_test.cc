/*
 * Checks key agreement against recorded answers, from both sides, and checks which keys are
 * refused.
 */
#include "crypto/asymmetric.h"

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::encryption::asymmetric {
namespace {

using AgreementTest = test::FormatTest;

TEST_F(AgreementTest, BothSidesReachTheKnownSecret) {
  const KeyPair own = generate_keypair_from_seed(key_);
  // The peer's private key is the seed behind two leading bytes; the comparison below shows that
  // generating from the seed gives this same pair.
  const KeyPair peer(PrivateKey::from_string(Concat({Bytes{1, 4}, peer_seed_.bytes()})),
                     PublicKey::from_string(Answer("peer_encryption_public_key")));
  EXPECT_EQ(ToBytes(own.public_key.bytes()), Answer("encryption_public_key"));
  EXPECT_EQ(peer, generate_keypair_from_seed(peer_seed_));
  EXPECT_EQ(shared_secret(own, peer.public_key).bytes(), Answer("shared_secret"));
  EXPECT_EQ(shared_secret(peer, own.public_key).bytes(), Answer("shared_secret"));
}

TEST_F(AgreementTest, RefusesLowOrderAndMistypedKeys) {
  const PublicKey low_order(PublicKey::Serialized{1, 3, 1});
  EXPECT_EQ(test::ThrownText([&] { shared_secret(generate_keypair(), low_order); }),
            "shared_secret: Unexpected crypto error code 21");
  // These bytes start with a public key's leading bytes, so parsing them as a private key fails on
  // the type.
  EXPECT_EQ(test::ThrownText([&] { PrivateKey::from_string(low_order.bytes()); }),
            "parse_vtk: Unexpected crypto error code 24");
}

}  // namespace
}  // namespace orvane::wexabox::encryption::asymmetric
