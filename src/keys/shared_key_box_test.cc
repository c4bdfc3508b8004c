/*
 * Checks the box functions against an independent opening built from the lower-level primitives,
 * then changes one input at a time and expects decryption to fail. The fixture supplies three key
 * pairs and a context; the third pair stands for someone the box was not meant for.
 */
#include "keys/shared_key_box.h"

#include "crypto/symmetric.h"
#include "keys/secret_key_seed.h"
#include "testing/keys/crypto_errors.h"

namespace orvane::crypto_utils {
namespace {

namespace pqc = wexabox::pqc;
namespace symmetric = wexabox::encryption::symmetric;
using test::FailsToDecrypt;

class SharedKeyBox : public testing::Test {
 protected:
  // What a peer does once it has the box key.
  std::string OpenByHand(const symmetric::SecretKey& key, ByteView box) const {
    // The label "ad" and the algorithm are written out rather than taken from the tested code, so
    // a change of either on the sealing side makes this fail.
    return ToString(
        symmetric::decrypt(key, "ad", context_, box, symmetric::Algorithm::kXChaCha20Poly1305));
  }

  const Curve25519KeyPair alice_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair bob_ = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair eve_ = Curve25519KeyPair::KeyGen();
  // Computed from the recipient's side, while the box is sealed from the sender's. Members are
  // initialized in order of declaration, so this must stay below both key pairs.
  const symmetric::SecretKey agreed_ = bob_.DiffieHellmanExchange(alice_.PublicKey()).Seed();
  const Hash32 context_ = {7};
};

TEST_F(SharedKeyBox, PlainOpensOnlyForItsRecipientSenderAndPurpose) {
  const std::string box = BoxSharedKey(alice_, bob_.PublicKey(), "ad", "secret", context_);
  const auto open = [&](const auto& from, const auto& as, const char* label, Hash32 context) {
    // The returned callable runs after the outer lambda has ended, so it copies the label, the
    // context and the keys instead of referring to them.
    return [=] { return ToString(UnboxSharedKey(from.PublicKey(), as, label, box, context)); };
  };
  EXPECT_EQ(open(alice_, bob_, "ad", context_)(), "secret");
  EXPECT_EQ(OpenByHand(agreed_, box), "secret");
  EXPECT_THAT(open(alice_, eve_, "ad", context_), FailsToDecrypt());
  EXPECT_THAT(open(eve_, bob_, "ad", context_), FailsToDecrypt());
  EXPECT_THAT(open(alice_, bob_, "other", context_), FailsToDecrypt());
  // `{}` is an all-zero context, which differs from context_ in its first byte, 7 against 0.
  EXPECT_THAT(open(alice_, bob_, "ad", {}), FailsToDecrypt());
}

TEST_F(SharedKeyBox, HybridNeedsBothOfTheRecipientsKeys) {
  const pqc::KeyPair bob_pq = pqc::generate_keypair(pqc::Mode::KYBER);
  const pqc::KeyPair eve_pq = pqc::generate_keypair(pqc::Mode::KYBER);
  const auto sealed =
      BoxSharedKeyPQC(alice_, bob_.PublicKey(), bob_pq.public_key, "kdf", "ad", "secret", context_);
  const auto open = [&](const auto& from, const auto& as, const pqc::KeyPair& as_pq) {
    return [=, this] {
      return ToString(UnboxSharedKeyPQC(from.PublicKey(), as, as_pq, sealed.second, "kdf", "ad",
                                        sealed.first, context_));
    };
  };
  EXPECT_EQ(open(alice_, bob_, bob_pq)(), "secret");
  // Repeats the recipient's steps one by one: decapsulate, combine with the X25519 secret under
  // "kdf", then decrypt. This pins the derivation itself, not just that the two functions agree.
  const auto kem_secret = pqc::decapsulate(sealed.second, bob_pq.private_key, pqc::Mode::KYBER);
  EXPECT_EQ(OpenByHand(pqc::combine_mlkem_ecdh_secrets(agreed_, kem_secret, context_, "kdf"),
                       sealed.first),
            "secret");
  // Each case swaps a single key and keeps the other two right, so neither the X25519 nor the
  // Kyber768 part can be ignored unnoticed.
  EXPECT_THAT(open(alice_, bob_, eve_pq), FailsToDecrypt());
  EXPECT_THAT(open(alice_, eve_, bob_pq), FailsToDecrypt());
  EXPECT_THAT(open(eve_, bob_, bob_pq), FailsToDecrypt());
}

}  // namespace
}  // namespace orvane::crypto_utils
