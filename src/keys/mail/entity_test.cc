#include "keys/mail/entity.h"

#include "core/hex.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "keys/mail/entity_with_secrets.h"
#include "keys/mail/recipient_box.h"
#include "proto/email_crypto/mail_manifest.pb.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using test::ThrowsError;

auto Refused(const std::string& text) {
  return ThrowsError(ErrorCode::kGeneric, ExtCode::kEmailEntity, text);
}

class MailEntity : public testing::Test {
 protected:
  EmailEntity WithKeys(EntityType type, std::optional<EmailX25519PublicKey> key,
                       std::optional<EmailKyber768PublicKey> pqc_key = {}) const {
    return EmailEntity(email_, EncodeForExternal(make_entity_id(email_, type)), std::move(key),
                       std::move(pqc_key), {}, std::nullopt, "", std::nullopt, false);
  }

  EmailEntityWithSecrets User(std::vector<EmailSeed> seeds,
                              std::optional<DeviceSigningKeyPair> current = {},
                              std::vector<DeviceSigningPublicKey> signing_keys = {}) const {
    return EmailEntityWithSecrets(email_, make_entity_id(email_, EntityType::E2E_USER),
                                  std::nullopt, std::nullopt, std::move(seeds), std::move(current),
                                  std::move(signing_keys), 1, "", std::nullopt, {});
  }

  const NormalizedWmailAddress email_{"ann@example.com"};
  const SecretKeySeedBase seed_ = SecretKeySeedBase::KeyGen();
};

TEST_F(MailEntity, AcceptsOnlyKeysOfItsOwnKind) {
  // By key type, the entity types that may carry it.
  const std::vector<std::set<uint32_t>> allowed = {{},  {},  {1}, {3, 6, 8}, {3, 6, 8}, {4},
                                                   {5}, {2}, {1}, {2},       {5},       {}};
  const auto public_key = Curve25519KeyPair::KeyGen().PublicKey();
  for (uint32_t entity_type = 0; entity_type <= 9; ++entity_type) {
    EXPECT_NO_THROW(WithKeys(EntityType{entity_type}, std::nullopt));
    for (uint32_t key_type = 0; key_type < allowed.size(); ++key_type) {
      SCOPED_TRACE(StrCat(EntityType{entity_type}, " with ", KeyType{key_type}));
      const auto make = [&] {
        WithKeys(EntityType{entity_type}, EmailX25519PublicKey(public_key, 1, KeyType{key_type}));
      };
      if (allowed[key_type].contains(entity_type)) {
        EXPECT_NO_THROW(make());
      } else {
        EXPECT_THAT(make, Refused("sanity_check_creation: invalid key type "));
      }
    }
  }
}

TEST_F(MailEntity, ItsTwoKeysMustComeFromOneSeed) {
  const EmailSeed seed(seed_, 2, KeyType::PER_USER_EMAIL_PQC_SEED);
  const auto with = [&](const std::optional<EmailX25519PublicKey>& key) {
    return [=, this] { WithKeys(EntityType::E2E_USER, key, EmailKyber768PublicKey(seed)); };
  };
  EXPECT_NO_THROW(with(EmailX25519PublicKey(seed))());
  EXPECT_THAT(with(std::nullopt), Refused("classic key required"));
  EXPECT_THAT(with(EmailSeed(seed_, 3, seed.get_key_type()).PublicKey()),
              Refused("generation mismatch"));
  EXPECT_THAT(with(EmailSeed(seed_, 2, KeyType::PER_USER_EMAIL_SEED).PublicKey()),
              Refused("key type mismatch"));
}

TEST_F(MailEntity, PublicKeysSurviveTheirTextForm) {
  const EmailSeed seed(seed_, 2, KeyType::PER_GROUP_EMAIL_PQC_SEED);
  const EmailX25519PublicKey x25519(seed.PublicKey().serialize());
  const EmailKyber768PublicKey kyber(seed.Kyber768PublicKey().serialize());
  EXPECT_EQ(x25519.get_public_key(), seed.X25519().PublicKey());
  EXPECT_EQ(kyber.get_public_key(), seed.Kyber768().public_key);
  EXPECT_TRUE(x25519.equals(seed.get_kid()) && kyber.equals(seed.get_kid()));
  EXPECT_FALSE(x25519.equals(make_kid(seed.get_key_type(), 3)));
  EXPECT_THAT([] { parseEntityID("ff"); },
              ThrowsError(ErrorCode::kProtobufParse, "email_crypto.EntityID"));
}

TEST_F(MailEntity, ASignerMustMeetTheRequirement) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  std::vector<DeviceSigningPublicKey> keys;
  for (uint32_t validity = 0; validity <= 2; ++validity) {
    keys.emplace_back(OVDeviceID("d"), validity + 1, pair.PublicKey(), KeyValidity{validity});
  }
  const EmailEntity entity = User({}, std::nullopt, keys);

  const std::pair<SignerRequirement, KeyValidity> least[] = {
      {SignerRequirement::CURRENT_KEY, KeyValidity::CURRENT_KEY},
      {SignerRequirement::ACTIVE_DEVICE, KeyValidity::ROTATED_KEY},
      {SignerRequirement::ANY, KeyValidity::REVOKED_DEVICE}};
  for (const auto& [requirement, least_validity] : least) {
    for (const DeviceSigningPublicKey& key : keys) {
      const auto find = [&] { return entity.get_signing_key_by_kid(key.get_kid(), requirement); };
      if (key.get_validity() >= least_validity) {
        EXPECT_EQ(find().get_device_generation(), key.get_device_generation());
      } else {
        EXPECT_THAT(find, Refused("check_satisfies_requirement: signing key for device_id=64"));
      }
    }
  }
  EXPECT_THAT([&] { entity.get_signing_key_by_kid(keys[2].get_kid(), SignerRequirement{3}); },
              Refused("unknown signer requirement"));

  const DeviceSigningKeyPair stranger(OVDeviceID("e"), 1, pair, KeyValidity::CURRENT_KEY);
  EXPECT_THAT(
      [&] { User({}, stranger, keys); },
      ThrowsError<KeyAccessError>(ErrorCode::kGeneric, "not found for device_id=65, gen=1"));
}

TEST_F(MailEntity, FindsSeedsAndRethrowsWhyOneCannotBeRead) {
  constexpr KeyType kClassical = KeyType::PER_USER_EMAIL_SEED;
  constexpr KeyType kPQ = KeyType::PER_USER_EMAIL_PQC_SEED;
  const KeyAccessError locked(ErrorCode::kNeedsDeviceApproval, "approve me");
  const EmailEntityWithSecrets user =
      User({{seed_, 1, kClassical}, {seed_, 2, kPQ}, {locked, 3, kPQ}});

  EXPECT_EQ(user.get_seed_by_kid(make_kid(kClassical, 2)).get_key_type(), kPQ);
  EXPECT_THAT([&] { user.get_seed_by_kid(make_kid(kPQ, 1)); },
              ThrowsError<KeyAccessError>(ErrorCode::kKeyUnavailable,
                                          "gen=1, type=PER_USER_EMAIL_PQC_SEED is not available"));
  EXPECT_THAT([&] { user.get_seed_by_kid(make_kid(kPQ, 3)); },
              ThrowsError<KeyAccessError>(ErrorCode::kNeedsDeviceApproval, "approve me"));
  EXPECT_FALSE(user.get_latest_seed().is_valid());
  EXPECT_FALSE(user.has_key_generation(3));

  const EmailEntityWithSecrets copy(user.Serialize());
  EXPECT_EQ(copy, user);
  EXPECT_TRUE(copy.has_key_generation(1));
  EXPECT_TRUE(copy.get_latest_seed().equals(make_kid(kPQ, 2)));
  EXPECT_EQ(copy.get_latest_seed().get_seed_or_throw().Seed(), seed_.Seed());

  EXPECT_THAT([&] { User({}).get_latest_seed(); }, Refused("no seeds"));
  EXPECT_THAT(
      [&] {
        User({{seed_, 3, kPQ}, {locked, 3, kPQ}});
      },
      ThrowsError(ErrorCode::kGeneric, "attempt to emplace more than once"));
}

// A provider whose one generation becomes readable when the test says so, and that counts lookups.
class UnlockingProvider final : public StaticEmailKeysProvider {
 public:
  explicit UnlockingProvider(const SecretKeySeedBase& seed)
      : StaticEmailKeysProvider({}), seed_(seed) {}

  std::optional<EmailSeed> get_seed_by_kid(
      const email_crypto::EmailKID& kid,
      const std::optional<email_crypto::EmailKID>&) const override {
    ++lookups;
    if (!unlocked)
      return EmailSeed(KeyAccessError(ErrorCode::kNeedsDeviceApproval, "approve me"), 1, kType);
    return kid.key_generation() == 1 ? std::optional(EmailSeed(seed_, 1, kType)) : std::nullopt;
  }

  static constexpr KeyType kType = KeyType::PER_USER_EMAIL_PQC_SEED;
  mutable int lookups = 0;
  bool unlocked = false;

 private:
  SecretKeySeedBase seed_;
};

TEST_F(MailEntity, AReadSeedIsKeptWithItsPairsAndOneNotYetReadableIsAskedForAgain) {
  const auto provider = std::make_shared<UnlockingProvider>(seed_);
  const EmailEntityWithSecrets user(provider, email_, make_entity_id(email_, EntityType::E2E_USER),
                                    std::nullopt, std::nullopt, std::nullopt, 1, "", std::nullopt);
  const email_crypto::EmailKID kid = make_kid(UnlockingProvider::kType, 1);
  EXPECT_THAT([&] { user.get_seed_by_kid(kid); },
              ThrowsError<KeyAccessError>(ErrorCode::kNeedsDeviceApproval, "approve me"));

  provider->unlocked = true;
  const EmailSeed fresh(seed_, 1, UnlockingProvider::kType);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a copy shares what was read
  const EmailEntityWithSecrets copy = user;
  for (const EmailEntityWithSecrets* reader : {&user, &copy, &user}) {
    const EmailSeed seed = reader->get_seed_by_kid(kid);
    EXPECT_EQ(seed.X25519().PublicKey(), fresh.X25519().PublicKey());
    EXPECT_EQ(seed.Kyber768(), fresh.Kyber768());
  }
  EXPECT_EQ(provider->lookups, 2);
  EXPECT_THAT([&] { user.get_seed_by_kid(make_kid(UnlockingProvider::kType, 2)); },
              ThrowsError<KeyAccessError>(ErrorCode::kKeyUnavailable));
  // A classical seed has no post-quantum pair, however often it is asked.
  const EmailSeed classical(seed_, 1, KeyType::PER_USER_EMAIL_SEED);
  for (int i = 0; i < 2; ++i) EXPECT_THROW(classical.Kyber768(), KeyAccessError);
}

// The mail server keeps each item's key id in the clear. A field that this version does not know
// changes the id's bytes, but neither its hash nor the key that it names, so the item still opens:
// however the server spells the id, the seed is asked for, and derives its pairs, once.
TEST_F(MailEntity, AKeyIdSpeltAnotherWayNamesTheSeedAlreadyRead) {
  const auto provider = std::make_shared<UnlockingProvider>(seed_);
  provider->unlocked = true;
  const EmailEntityWithSecrets user(provider, email_, make_entity_id(email_, EntityType::E2E_USER),
                                    std::nullopt, std::nullopt, std::nullopt, 1, "", std::nullopt);
  const email_crypto::EmailKID kid = make_kid(UnlockingProvider::kType, 1);
  const EmailSeed fresh(seed_, 1, UnlockingProvider::kType);
  for (const char extra : {'\x00', '\x01', '\x02', '\x03'}) {
    // Field 3, a varint.
    const auto respelt = ParseProtoOrThrow<email_crypto::EmailKID>(protoSerializeToString(kid) +
                                                                   std::string{'\x18', extra});
    ASSERT_NE(protoSerializeToString(respelt), protoSerializeToString(kid));
    ASSERT_EQ(woofSha256(respelt), woofSha256(kid));
    EXPECT_EQ(user.get_seed_by_kid(respelt).Kyber768(), fresh.Kyber768());
  }
  EXPECT_EQ(user.get_seed_by_kid(kid).Kyber768(), fresh.Kyber768());
  EXPECT_EQ(provider->lookups, 1);
}

TEST_F(MailEntity, PublicAndSecretFactoriesAgree) {
  using Secret = EmailEntityWithSecrets;
  const struct {
    EmailEntity entity;
    Secret with_secrets;
    EntityType type;
    bool pqc;
  } cases[] = {
      {EmailEntity::ExternalPlaintextEntity(email_, seed_),
       Secret::ExternalPlaintextEntity(email_, seed_), EntityType::EXTERNAL, false},
      {EmailEntity::PlaintextGroupEntity(email_, seed_),
       Secret::PlaintextGroupEntity(email_, seed_), EntityType::PLAINTEXT_GROUP, false},
      {EmailEntity::PreprovisionEntity(email_, seed_), Secret::PreprovisionEntity(email_, seed_),
       EntityType::PREPROVISION_USER, false},
      {EmailEntity::PasswordEntity(email_, seed_), Secret::PasswordEntity(email_, seed_),
       EntityType::EXTERNAL, true},
  };
  for (const auto& [entity, with_secrets, type, pqc] : cases) {
    SCOPED_TRACE(entity.printf());
    EXPECT_EQ(entity, with_secrets);
    EXPECT_NE(entity, EmailEntity::DraftEntity(email_));
    EXPECT_EQ(entity.get_entity_type(), type);
    EXPECT_EQ(entity.has_seqno(), type == EntityType::PREPROVISION_USER);
    EXPECT_EQ(entity.has_pqc_encryption_key(), pqc);
    EXPECT_EQ(with_secrets.has_pqc_encryption_key(), pqc);
    const EmailX25519PublicKey& key = entity.get_latest_encryption_key();
    EXPECT_EQ(with_secrets.get_seed_by_kid(key.get_kid()).X25519().PublicKey(),
              key.get_public_key());
  }
}

TEST_F(MailEntity, ServiceEntitiesSignWithTheirSeed) {
  using Secret = EmailEntityWithSecrets;
  const std::string hex = hexEncode(seed_.SeedBytes());
  const struct {
    Secret entity;
    std::string address;
    uint32_t generation;
    bool pqc;
  } cases[] = {
      {Secret::CSMSEntity(hex, 7, true), "csms@example.com", 7, true},
      {Secret::CSMSEntity(hex, 7, false), "csms@service.example.com", 7, true},
      {Secret::EntityFromServerMetadataDHSeed(seed_), "server-dh@example.com", 0, false},
      {Secret::EntityFromServerMetadataPQCSeed(seed_), "server-dh@example.com", 0, true},
  };
  for (const auto& [entity, address, generation, pqc] : cases) {
    const DeviceSigningPublicKey signer = entity.get_current_signing_keypair().to_public_key();
    EXPECT_EQ(signer.get_public_key(),
              wexabox::signing::generate_keypair_from_seed(seed_.Seed()).public_key);
    EXPECT_EQ(signer.get_ov_device_id().str(), address);
    EXPECT_EQ(entity.get_entity_id().id(), address);
    EXPECT_EQ(signer.get_device_generation(), generation);
    EXPECT_EQ(entity.get_latest_encryption_key().get_generation(), generation);
    EXPECT_EQ(entity.has_pqc_encryption_key(), pqc);
  }
}

TEST(RecipientBox, APasswordBoxIsPostQuantumOnlyWithAKemCiphertext) {
  email_crypto::RecipientBoxes_RecipientBox box;
  box.mutable_recipient_id()->set_type(static_cast<uint32_t>(EntityType::EXTERNAL));
  *box.mutable_recipient_encryption_kid() = make_kid(KeyType::EXTERNAL_PASSWORD_ENCRYPTED, 1);
  EXPECT_TRUE(entity_is_external_password_encrypted(box));
  EXPECT_FALSE(entity_is_external_plaintext(box) || has_pqc_key_type(box));

  box.mutable_spare_fields()->add_spare_bytes("ciphertext");
  EXPECT_TRUE(has_pqc_key_type(box));
  EXPECT_FALSE(entity_is_e2e_pqc(box));

  box.mutable_recipient_id()->set_type(static_cast<uint32_t>(EntityType::E2E_USER));
  *box.mutable_recipient_encryption_kid() = make_kid(KeyType::PER_USER_EMAIL_SEED, 1);
  EXPECT_FALSE(entity_is_e2e_pqc(box));
  *box.mutable_recipient_encryption_kid() = make_kid(KeyType::PER_USER_EMAIL_PQC_SEED, 1);
  EXPECT_TRUE(entity_is_e2e_pqc(box));
}

}  // namespace
}  // namespace orvane::wmail
