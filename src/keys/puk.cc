/*
 * Derives a user's keys from one seed and gates the optional ones by what the generation's entry
 * advertised. Constructors that take an entry fill advertised_; the others leave its defaults,
 * which hold nothing back. A getter for a gated part checks advertised_ and throws before it
 * derives anything, and results are not cached. BoxForDevice and UnboxFromDevice carry the seed
 * between devices. The slot methods come in pairs: the public ones refuse the EMAIL slot, while
 * the private ones accept it, which the public key lists need.
 */
#include "keys/puk.h"

#include "crypto/labels.h"
#include "keys/key_errors.h"
#include "keys/key_schedule.h"
#include "keys/single_seed_box.h"
#include "proto/client/user_state.pb.h"

namespace orvane {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;

// Shared by two cases: a slot past the advertised count, and a Kyber768 key asked of a generation
// that is not post-quantum.
ClientException SlotNotAdvertised() {
  return UserKeyError("application key was not previously advertised");
}

}  // namespace

PUK::PUK(uint32_t generation, bool is_pq) : PUK(SecretKeySeedBase::KeyGen(), generation, is_pq) {}

PUK::PUK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq)
    : generation_(generation), is_pq_(is_pq), seed_(seed) {}

// An empty string in the entry means that the part was not advertised. Application keys are kept
// only as a count, since they fill the slots from number 0 up: with three of them, slot numbers 0
// to 2 exist.
PUK::PUK(const SecretKeySeedBase& seed, uint32_t generation, bool is_pq,
         const client::PerUserKeyEntry& entry)
    : generation_(generation),
      is_pq_(is_pq),
      seed_(seed),
      advertised_{.email_key = !entry.email_encryption().kid().empty(),
                  .email_commitment = !entry.email_randomization_commitment().value().empty(),
                  .commitment = !entry.randomization_commitment().value().empty(),
                  .application_keys = static_cast<size_t>(entry.application_encryption_size())} {}

// The generation is read from the record and everything else about the key from `entry`, so the
// caller must pair a record with the entry of its own generation.
PUK::PUK(const client::PerUserKeyFull& stored, const client::PerUserKeyEntry& entry)
    : PUK(SecretKeySeedBase(stored.seed()), stored.ad().g().value(), IsPQEntry(entry), entry) {}

// The presence of the hash decides, not that of the keys: an entry may carry the hash without the
// post-quantum keys themselves.
bool PUK::IsPQEntry(const client::PerUserKeyEntry& entry) { return entry.has_pq_part_hash(); }

client::PerUserKeyFull PUK::Serialize(
    const orvaned::v1::PerUserKeyDeviceBoxAssociatedData& ad) const {
  client::PerUserKeyFull stored;
  stored.set_seed(ToString(seed_.SeedBytes()));
  *stored.mutable_ad() = ad;
  return stored;
}

SecretBytes PUK::SerializeSecret() const { return SecretBytes(seed_.SeedBytes()); }

// Copies the whole object so that advertised_ goes along. Building the clone from the seed would
// reset it to the defaults and open parts that the entry left out.
PUK PUK::CloneWithGen(uint32_t generation) const {
  PUK clone = *this;
  clone.generation_ = generation;
  return clone;
}

orvaned::v1::UserKeyBox PUK::BoxForDevice(const DeviceKey& sender,
                                          const SigchainDevicePublicKeys& receiver) const {
  // OrNull turns a missing Kyber768 key into a null pointer, which asks for a box with X25519
  // alone.
  return single_seed_box::SealForDevice(
      {seed_.SeedBytes(), is_pq_}, generation_, sender.GetEncryptionKeyPair(),
      {receiver.encryption, single_seed_box::OrNull(receiver.pq_encryption)});
}

PUK PUK::UnboxFromDevice(const orvaned::v1::UserKeyBox& box, const DeviceKey& device_key,
                         const asymmetric::PublicKey& sender_key,
                         const client::PerUserKeyEntry& entry) {
  const SecretBytes seed =
      single_seed_box::OpenAsDevice("UnboxFromDevice", box, device_key, &sender_key);
  return PUK(SecretKeySeedBase(seed), box.ad().g().value(), IsPQEntry(entry), entry);
}

Curve25519KeyPair PUK::X25519() const {
  return seed_.DeriveEncryptionKeyPair(kPerUserSchedule.x25519, kZeroContext);
}

std::optional<pqc::KeyPair> PUK::Kyber768() const {
  if (!is_pq_) return std::nullopt;
  return seed_.DerivePQCKeyPair(kPerUserSchedule.kyber768, kZeroContext);
}

SecretKey PUK::GetSymmetricKey() const {
  return seed_.DeriveSecretKey(kPerUserSchedule.symmetric_key, kZeroContext);
}

SecretKeySeedBase PUK::DiffieHellmanExchange(const asymmetric::PublicKey& peer) const {
  return X25519().DiffieHellmanExchange(peer);
}

Hash32 PUK::RandomizationCommitment() const {
  if (!HasRandomizationCommitment()) {
    throw UserKeyError("puk did not previously have a randomization commitment");
  }
  return kPerUserSchedule.RandomizationCommitment(seed_);
}

wmail::EmailSeed PUK::GetEmailPUK() const {
  if (!HasEmailPUK()) throw UserKeyError("email key was not previously advertised");
  return wmail::EmailSeed(
      DeriveSubSeed(seed_, labels::kKdfPerUserEmailSeed), generation_,
      is_pq_ ? wmail::KeyType::PER_USER_EMAIL_PQC_SEED : wmail::KeyType::PER_USER_EMAIL_SEED);
}

Curve25519KeyPair PUK::EmailX25519() const { return GetEmailPUK().X25519(); }

pqc::KeyPair PUK::EmailKyber768() const { return GetEmailPUK().Kyber768(); }

// Needs both parts advertised: the commitment is checked here and the mail key in GetEmailPUK().
// What is committed to is the randomization key derived from the mail seed, not the seed itself.
Hash32 PUK::EmailRandomizationCommitment() const {
  if (!HasEmailRandomizationCommitment()) {
    throw UserKeyError("puk did not previously have a email randomization commitment");
  }
  return CommitTo(GetEmailPUK().derive_randomization_key(),
                  labels::kKdfPerUserEmailRandomizationCommitment);
}

bool PUK::HasApplicationX25519(SigchainAppKeyIndex slot) const {
  // Without an entry the count is the largest size_t, so this holds for every slot number that a
  // key schedule would use.
  return static_cast<uint64_t>(slot) < advertised_.application_keys;
}

bool PUK::HasApplicationKyber768(SigchainAppKeyIndex slot) const {
  // No separate count of post-quantum keys is kept; the count of classical keys stands for both
  // kinds.
  return is_pq_ && HasApplicationX25519(slot);
}

SecretKeySeedBase PUK::ApplicationSeed(SigchainAppKeyIndex slot) const {
  RefuseEmailSlot(slot, "ApplicationSeed");
  return applicationSeed(slot);
}

Curve25519KeyPair PUK::ApplicationX25519(SigchainAppKeyIndex slot) const {
  RefuseEmailSlot(slot, "ApplicationX25519");
  return applicationX25519(slot);
}

pqc::KeyPair PUK::ApplicationKyber768(SigchainAppKeyIndex slot) const {
  RefuseEmailSlot(slot, "ApplicationKyber768");
  return applicationKyber768(slot);
}

std::vector<asymmetric::PublicKey> PUK::ApplicationX25519PublicKeys() const {
  std::vector<asymmetric::PublicKey> keys;
  for (const SigchainAppKeyIndex slot : kApplicationSlots) {
    // Slots that were not advertised are skipped, not thrown for. The private method is called
    // because the public one would throw at the EMAIL slot.
    if (HasApplicationX25519(slot)) keys.push_back(applicationX25519(slot).PublicKey());
  }
  return keys;
}

std::vector<pqc::PublicKey> PUK::ApplicationKyber768PublicKeys() const {
  std::vector<pqc::PublicKey> keys;
  for (const SigchainAppKeyIndex slot : kApplicationSlots) {
    if (HasApplicationKyber768(slot)) keys.push_back(applicationKyber768(slot).public_key);
  }
  return keys;
}

SecretKeySeedBase PUK::applicationSeed(SigchainAppKeyIndex slot) const {
  const std::string_view label = kPerUserSchedule.Application(slot, "applicationSeed").seed;
  if (!HasApplicationX25519(slot)) throw SlotNotAdvertised();
  return DeriveSubSeed(seed_, label);
}

Curve25519KeyPair PUK::applicationX25519(SigchainAppKeyIndex slot) const {
  const std::string_view label = kPerUserSchedule.Application(slot, "applicationX25519").x25519;
  // applicationSeed() makes the advertised check, so an absent slot throws before a pair is
  // derived.
  return applicationSeed(slot).DeriveEncryptionKeyPair(label, kZeroContext);
}

pqc::KeyPair PUK::applicationKyber768(SigchainAppKeyIndex slot) const {
  const std::string_view label = kPerUserSchedule.Application(slot, "applicationKyber768").kyber768;
  // Covers the flag, and applicationSeed() below covers the count; together they match
  // HasApplicationKyber768().
  if (!is_pq_) throw SlotNotAdvertised();
  return applicationSeed(slot).DerivePQCKeyPair(label, kZeroContext);
}

}  // namespace orvane
