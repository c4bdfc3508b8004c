/*
 * Pins down which keys an entity accepts, what makes two entities equal, and how seeds are found
 * or their errors rethrown. The fixture gives each test a user in cloud 0 and a fresh random seed,
 * so expectations rest on types, generations and messages rather than on key bytes.
 */
#include "keys/voicemail/entity.h"

#include "testing/runtime/errors.h"

namespace orvane::voicemail {
namespace {

using test::ThrowsError;

constexpr KeyType kClassical = KeyType::PER_USER_VOICEMAIL_SEED;
constexpr KeyType kPQ = KeyType::PER_USER_VOICEMAIL_PQC_SEED;

class VoicemailEntity : public testing::Test {
 protected:
  const EntityID user_{EntityType::E2E_USER, "abc", 0};
  const SecretKeySeedBase seed_ = SecretKeySeedBase::KeyGen();
};

TEST_F(VoicemailEntity, OnlyAUserCarriesKeysAndThoseOfOneSeed) {
  const Seed seed(seed_, 4, kPQ);
  EXPECT_EQ(Entity(user_, seed.PublicKey(), seed.Kyber768PublicKey()).printf(),
            "VoicemailEntity[[E2E_USER: \"abc\" (cloud=COMMERCIAL)], gen=4, pqc_gen=4]");

  const auto refused = [](const char* text) { return ThrowsError(ErrorCode::kGeneric, text); };
  const EntityID group(EntityType::E2E_GROUP, "g", 0);
  EXPECT_NO_THROW(Entity(group, std::nullopt, std::nullopt));
  // The key type itself is valid here; the group is what gets refused, and the message still names
  // the key type.
  EXPECT_THAT([&] { Entity(group, seed.PublicKey(), std::nullopt); },
              refused("invalid key type PER_USER_VOICEMAIL_PQC_SEED for VoicemailEntity["));
  EXPECT_THAT([&] { Entity(user_, Seed(seed_, 4, KeyType{7}).PublicKey(), std::nullopt); },
              refused("invalid key type NONE"));
  // Both keys come from the same seed bytes and generation 4, so the type alone sets them apart.
  EXPECT_THAT(
      [&] { Entity(user_, Seed(seed_, 4, kClassical).PublicKey(), seed.Kyber768PublicKey()); },
      refused("key type mismatch"));
}

TEST_F(VoicemailEntity, IsIdentifiedByTypeIdAndCloud) {
  const Entity entity(user_, std::nullopt, std::nullopt);
  voicemail_proto::VoicemailEntityID id = user_.ToProto();
  EXPECT_EQ(Entity(EntityID(id), std::nullopt, std::nullopt), entity);
  // The cloud was 0 before, yet clearing the field changes the hash: an absent message is not the
  // same as one holding zero.
  id.clear_cloud_id();
  EXPECT_FALSE(entity.equals(id));
  id.set_type(static_cast<uint32_t>(EntityType::E2E_GROUP));
  EXPECT_EQ(EntityID(id).GetType(), EntityType::UNKNOWN);

  const Entity abroad({EntityType::E2E_USER, "abc", 2}, std::nullopt, std::nullopt);
  EXPECT_NE(abroad, entity);
  // The order ignores the cloud, so neither comes first although they are unequal.
  EXPECT_FALSE(abroad < entity || entity < abroad);
  EXPECT_LT(entity, Entity({EntityType::E2E_USER, "abd", 0}, std::nullopt, std::nullopt));
}

TEST_F(VoicemailEntity, FindsSeedsAndRethrowsWhyOneCannotBeRead) {
  const KeyAccessError locked(ErrorCode::kNeedsDeviceApproval, "approve me");
  // Generation 3 holds an error in place of a seed, and as the last entry it is also the latest.
  const std::vector<Seed> seeds = {{seed_, 1, kClassical}, {seed_, 2, kPQ}, {locked, 3, kPQ}};
  const EntityWithSecrets entity(user_, std::nullopt, std::nullopt, seeds);

  // No classical seed of generation 2 exists; the post-quantum one is found through the
  // alternative id.
  EXPECT_TRUE(entity.get_seed_by_kid(KID(kClassical, 2).ToProto()).is_pqc_seed());
  EXPECT_THAT([&] { entity.get_seed_by_kid(KID(kPQ, 1).ToProto()); },
              ThrowsError<KeyAccessError>(ErrorCode::kKeyUnavailable,
                                          "gen=1, type=PER_USER_VOICEMAIL_PQC_SEED is not"));
  // The lookup does find generation 3, so its own stored error surfaces instead of
  // kKeyUnavailable.
  EXPECT_THAT([&] { entity.get_seed_by_kid(KID(kClassical, 3).ToProto()); },
              ThrowsError<KeyAccessError>(ErrorCode::kNeedsDeviceApproval, "approve me"));
  EXPECT_FALSE(entity.get_latest_seed().is_valid());
  EXPECT_EQ(StaticVoicemailKeysProvider(seeds).get_valid_seeds().size(), 2u);
  EXPECT_THAT([&] { EntityWithSecrets(user_, std::nullopt, std::nullopt, {}).get_latest_seed(); },
              ThrowsError(ErrorCode::kGeneric, "no seeds"));
}

}  // namespace
}  // namespace orvane::voicemail
