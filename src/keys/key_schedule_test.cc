// The labels are spelled out here: other clients derive with exactly these.

#include "keys/key_schedule.h"

#include <gtest/gtest.h>

#include "core/str_cat.h"
#include "crypto/sha256.h"
#include "keys/key_advertisements.h"
#include "keys/pgk.h"
#include "keys/puk.h"
#include "keys/voicemail/seed.h"

namespace orvane {
namespace {

// Derives under labels that start with `prefix`.
struct Deriver {
  Deriver Child(const std::string& name) const {
    return {SecretKeySeedBase(Symmetric(name)), prefix};
  }
  SecretBytes Symmetric(const std::string& name) const {
    return seed.DeriveSecretKey(prefix + name, {}).Export();
  }
  wexabox::encryption::asymmetric::PublicKey X25519(const std::string& name) const {
    return seed.DeriveEncryptionKeyPair(prefix + name + "X25519", {}).PublicKey();
  }
  wexabox::pqc::PublicKey Kyber(const std::string& name) const {
    return seed.DerivePQCKeyPair(prefix + name + "Kyber768", {}).public_key;
  }
  Hash32 Commitment(const std::string& name) const {
    return wexabox::sha256::hmac_sha256(Symmetric(name + "RandomizationSeed"),
                                        prefix + name + "RandomizationCommitment");
  }

  SecretKeySeedBase seed;
  std::string prefix;
};

template <typename Key>
void ExpectCommonKeys(const Key& key, const Deriver& root) {
  EXPECT_EQ(key.X25519().PublicKey(), root.X25519(""));
  EXPECT_EQ(key.Kyber768().value().public_key, root.Kyber(""));
  EXPECT_EQ(key.GetSymmetricKey().Export(), root.Symmetric("SymmetricKey"));
  EXPECT_EQ(key.RandomizationCommitment(), root.Commitment(""));

  const auto x25519 = key.ApplicationX25519PublicKeys();
  const auto kyber = key.ApplicationKyber768PublicKeys();
  ASSERT_EQ(x25519.size(), 4u);
  ASSERT_EQ(kyber.size(), 4u);
  for (size_t slot = 0; slot < 4; ++slot) {
    const std::string name = StrCat("Application", slot, "_");
    EXPECT_EQ(x25519[slot], root.Child(name + "Seed").X25519(name)) << slot;
    EXPECT_EQ(kyber[slot], root.Child(name + "Seed").Kyber(name)) << slot;
  }
}

TEST(KeySchedule, PerUser) {
  const PUK puk(3, /*is_pq=*/true);
  const Deriver root{puk.Seed(), "Orvane-2-ClientOnly-KDF-PerUser"};
  ExpectCommonKeys(puk, root);

  const UserKeyAdvertisements advertised(puk);
  const Deriver email = root.Child("EmailSeed");
  EXPECT_EQ(advertised.email_encryption, email.X25519("Email"));
  EXPECT_EQ(advertised.pq_email_encryption, email.Kyber("Email"));
  EXPECT_EQ(advertised.email_randomization_commitment, email.Commitment("Email"));
  EXPECT_EQ(puk.GetEmailPUK().get_key_type(), wmail::KeyType::PER_USER_EMAIL_PQC_SEED);

  const voicemail::Seed voicemail(puk.ApplicationSeed(SigchainAppKeyIndex::VOICEMAIL), 3,
                                  voicemail::KeyType::PER_USER_VOICEMAIL_PQC_SEED);
  EXPECT_EQ(voicemail::X25519PublicKey(voicemail).get_public_key(),
            advertised.application_encryption[1]);
  EXPECT_EQ(voicemail::VoicemailKyber768PublicKey(voicemail).get_public_key(),
            advertised.pq_application_encryption[1]);
}

TEST(KeySchedule, PerGroup) {
  const PGK pgk(3, /*is_pq=*/true);
  ExpectCommonKeys(pgk, {pgk.Seed(), "Orvane-3-ClientOnly-KDF-PerGroup"});

  const wmail::EmailSeed email = pgk.CloneWithGen(7).GetEmailPGK();
  EXPECT_EQ(email.get_key_generation(), 7u);
  EXPECT_EQ(email.X25519().PublicKey(), GroupKeyAdvertisements(pgk).application_encryption[0]);
  EXPECT_EQ(email.Kyber768(), pgk.ApplicationKyber768(SigchainAppKeyIndex::EMAIL));
}

}  // namespace
}  // namespace orvane
