/*
 * Derives X25519 and Kyber768 key pairs from an unboxed seed. The constructor picks the key
 * schedule once, from the kind of associated data that came with the seed, and both methods derive
 * from it afresh on each call.
 */
#include "keys/unverified_seed.h"

#include "core/exceptions.h"
#include "keys/key_schedule.h"

namespace orvane {
namespace {

const KeySchedule& ScheduleFor(const orvaned::v1::PerUserKeyDeviceBoxAssociatedData&) {
  return kPerUserSchedule;
}

const KeySchedule& ScheduleFor(const orvaned::v1::PerGroupKeyBoxAssociatedData&) {
  return kPerGroupSchedule;
}

// This kind of data serves several sorts of owner, so the schedule depends on the type it names. A
// device has no schedule here and throws.
const KeySchedule& ScheduleFor(const orvaned::v1::GenericSeedBoxAD& ad) {
  const KeyEntityType owner = parse_key_entity_type(ad.seed_owner().type().value());
  if (owner == KeyEntityType::USER) return kPerUserSchedule;
  if (owner == KeyEntityType::GROUP) return kPerGroupSchedule;
  throw ClientException(ErrorCode::kGeneric,
                        "UnverifiedSigchainEntityKeySeed: Programming error: "
                        "UnverifiedSigchainEntityKeySeed can only be used for User or Group keys, "
                        "not Device keys",
                        ExtCode::kProgrammingError);
}

}  // namespace

UnverifiedSigchainEntityKeySeed::UnverifiedSigchainEntityKeySeed(const SecretKeySeed& seed,
                                                                 bool is_pq,
                                                                 const AssociatedData& ad)
    : seed_(seed),
      is_pq_(is_pq),
      schedule_(std::visit([](const auto& kind) { return &ScheduleFor(kind); }, ad)) {}

Curve25519KeyPair UnverifiedSigchainEntityKeySeed::X25519() const {
  return seed_.DeriveEncryptionKeyPair(schedule_->x25519, kZeroContext);
}

// The pair is derived whatever is_pq_ says, so having a result does not show that the key is
// post-quantum.
std::optional<wexabox::pqc::KeyPair> UnverifiedSigchainEntityKeySeed::Kyber768() const {
  return seed_.DerivePQCKeyPair(schedule_->kyber768, kZeroContext);
}

}  // namespace orvane
