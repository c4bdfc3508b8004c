// Opening seed boxes. A seed is accepted only if it yields the keys that the chain advertises.

#include <algorithm>
#include <utility>

#include <gsl/narrow>

#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "keys/key_advertisements.h"
#include "keys/pqc_key_hash.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;

namespace {

using EncryptionKey = wexabox::encryption::asymmetric::PublicKey;

// The caller may hold several device keys, so the message lists the encryption key of each one it
// tried beside the receiver that the box names. With no keys at all the list is empty.
ErrorDesc wrong_receiver(const v1::UserKeyBox& box, const std::vector<DeviceKey>& keys) {
  std::string tried;
  for (const DeviceKey& key : keys) {
    tried += (tried.empty() ? "" : ", ") + hexEncode(key.PublicEncryptionKey().bytes());
  }
  return mismatch("invalid UserKeyBox for generation=", box.ad().g().value(),
                  " version=", box.ad().v().version(),
                  " (for device: ", hexEncode(box.receiver_key().kid()),
                  ", current device is: ", tried, ")");
}

// `derived` holds only the parts that `entry` advertises.
Status compare_classical_keys(const UserKeyAdvertisements& derived,
                              const client::PerUserKeyEntry& entry) {
  const std::string of_generation = StrCat(" for generation=", entry.generation().value());
  const auto wrong_key = [](const std::string& name, const EncryptionKey& key, const v1::KID& kid) {
    return mismatch(name, " doesn't match KID from the sigchain (got KID=", hexEncode(key.bytes()),
                    ", expected KID=", hexEncode(kid.kid()), ")");
  };
  const auto wrong_commitment = [](const std::string& name, const Hash32& got,
                                   const v1::Commitment& expected) {
    return mismatch(name, " doesn't match commitment from the sigchain (got<", hexEncode(got),
                    ">, expected<", hexEncode(expected.value()), ">)");
  };

  // The encryption key is compared unconditionally, the parts below only where the seed derived
  // them. The checks stop at the first mismatch, so the error names one part even if several
  // differ.
  if (derived.encryption.to_string() != entry.encryption().kid()) {
    return wrong_key("PUK seed" + of_generation, derived.encryption, entry.encryption());
  }
  // An absent optional means that there is nothing to compare, so it passes here and is not an
  // error.
  if (const auto& key = derived.email_encryption;
      key && key->to_string() != entry.email_encryption().kid()) {
    return wrong_key("email PUK seed" + of_generation, *key, entry.email_encryption());
  }
  if (const auto& got = derived.email_randomization_commitment;
      got && ToStringView(*got) != entry.email_randomization_commitment().value()) {
    return wrong_commitment("email randomization commitment" + of_generation, *got,
                            entry.email_randomization_commitment());
  }
  if (const auto& got = derived.randomization_commitment;
      got && ToStringView(*got) != entry.randomization_commitment().value()) {
    return wrong_commitment("randomization commitment" + of_generation, *got,
                            entry.randomization_commitment());
  }
  // A later version may advertise more application keys than this one derives.
  const int count = std::min(entry.application_encryption_size(),
                             static_cast<int>(derived.application_encryption.size()));
  // With 5 advertised and 3 derived keys, indexes 0 to 2 are compared and the other two are left
  // alone. The order counts: key i must match the KID at position i.
  for (int i = 0; i < count; ++i) {
    const EncryptionKey& key = derived.application_encryption[i];
    if (key.to_string() != entry.application_encryption(i).kid()) {
      return wrong_key(StrCat("puk.application_key[", i, "]"), key,
                       entry.application_encryption(i));
    }
  }
  return kSuccess;
}

// The hash in a part that came from the server must be that of `derived`; a part that is being
// rebuilt takes it.
Status complete_pq_key(const client::PerUserKeyEntry& entry, std::string_view name,
                       const wexabox::pqc::PublicKey& derived, v1::Hash* hash,
                       v1::Kyber768PublicKey* key) {
  const uint32_t generation = entry.generation().value();
  const std::string derived_hash = ToString(pqc_public_key_hash(derived));
  // The test reads `entry`, not the part being filled. The part changes as keys are completed,
  // while `entry` still tells whether there was a part at the start. A hash set here is not
  // compared yet; derive_pq_part does that for the whole part at once.
  if (!entry.has_pq_part()) {
    hash->set_hash(derived_hash);
  } else if (hash->hash().empty()) {
    // A part that is already held is never given a missing hash from the seed: the gap is
    // reported, since otherwise the derived key would be compared with nothing.
    return mismatch("Hash for ", name, " for generation ", generation, " is missing in PQ part");
  } else if (hash->hash() != derived_hash) {
    return mismatch("Derived ", name, " for generation=", generation,
                    " doesn't match PQ part (actual hash: ", hexEncode(derived_hash),
                    ", expected: ", hexEncode(hash->hash()), ")");
  }
  // A held part can have hashes without all the keys, so a missing key is filled from the seed
  // once its hash has matched. A key that is already there stays as it is.
  if (key->key().empty()) key->set_key(derived.to_string());
  return kSuccess;
}

Status complete_pq_keys(const UserKeyAdvertisements& derived, const client::PerUserKeyEntry& entry,
                        v1::PerUserKeyPQPart& part) {
  // Only post-quantum seeds get here, so a missing key is an internal error. It must be ruled out
  // before the optional is dereferenced below.
  if (!derived.pq_encryption) return mismatch("BUG: key_adverts.pq_encryption_ is none");
  Status status = complete_pq_key(entry, "PQ encryption", *derived.pq_encryption,
                                  part.mutable_pq_encryption_hash(), part.mutable_pq_encryption());
  if (status.IsError()) return status;

  if (!derived.pq_email_encryption)
    return mismatch("BUG: key_adverts.pq_email_encryption_ is none");
  // An error from this call is not returned at once. It keeps the loop below from running and then
  // leaves through the final return.
  status =
      complete_pq_key(entry, "PQ email encryption", *derived.pq_email_encryption,
                      part.mutable_pq_email_encryption_hash(), part.mutable_pq_email_encryption());

  // The number of classical application keys in the entry also bounds the post-quantum ones: 2
  // advertised classical keys and 5 derived post-quantum keys complete 2.
  const int count = std::min(entry.application_encryption_size(),
                             static_cast<int>(derived.pq_application_encryption.size()));
  for (int i = 0; i < count && !status.IsError(); ++i) {
    // Indexes rise from 0, so a part that starts empty gets its keys and hashes in the order of
    // the application keys. The hash over the whole part depends on that order.
    status = complete_pq_key(entry, StrCat("PQ application key ", i),
                             derived.pq_application_encryption[i],
                             grow_to(part.mutable_pq_application_encryption_hash(), i),
                             grow_to(part.mutable_pq_application_encryption(), i));
  }
  return status;
}

ErrorOrResult<v1::PerUserKeyPQPart> derive_pq_part(const UserKeyAdvertisements& derived,
                                                   const client::PerUserKeyEntry& entry) {
  const uint32_t generation = entry.generation().value();
  // Without this hash in the entry a rebuilt part would have nothing to be checked against, so the
  // seed is refused before any part is made.
  if (!entry.has_pq_part_hash()) {
    return mismatch("PUK seed for generation ", generation, " is PQ but PUK in sigchain is not PQ");
  }
  // This is a copy, and it is empty if the entry has no part. The state is not touched here, so a
  // failure below leaves it as it was.
  v1::PerUserKeyPQPart part = entry.pq_part();
  // The part must be complete before it is hashed, because the advertised hash covers all of it.
  if (const Status status = complete_pq_keys(derived, entry, part); status.IsError())
    return status.GetError();

  // A part that was already there was matched with the chain when it was added.
  if (const Hash32 hash = woofSha256(part);
      !entry.has_pq_part() && ToStringView(hash) != entry.pq_part_hash()) {
    return mismatch("Derived PerUserKeyPQPart hash does not match for PUK generation ", generation,
                    ": expected: ", hexEncode(entry.pq_part_hash()), ", actual: ", hexEncode(hash));
  }
  return part;
}

// A KID that is unset reads as an empty string, so two entries that both lack an email key, for
// example, agree on it.
bool same_kid(const v1::KID& a, const v1::KID& b) { return a.kid() == b.kid(); }

// Whether two entries of one generation advertise the same keys, made by the link of one seqno.
bool same_advertised_keys(const client::PerUserKeyEntry& a, const client::PerUserKeyEntry& b) {
  // The part itself is not compared, only its hash, because one record may hold the part while the
  // other does not. Lists of application keys with different lengths are unequal, even if the
  // shorter one begins the longer.
  return a.seqno().seqno() == b.seqno().seqno() &&
         a.generation().value() == b.generation().value() &&
         same_kid(a.encryption(), b.encryption()) &&
         same_kid(a.email_encryption(), b.email_encryption()) &&
         a.email_randomization_commitment().value() == b.email_randomization_commitment().value() &&
         a.randomization_commitment().value() == b.randomization_commitment().value() &&
         std::ranges::equal(a.application_encryption(), b.application_encryption(), same_kid) &&
         a.pq_part_hash() == b.pq_part_hash();
}

// The entry of `generation` in `record`, if it has one.
const client::PerUserKeyEntry* entry_of(const client::UserChainState& record, uint32_t generation) {
  // Generations count from 1 and the list from 0. With 2 entries, generation 2 is at index 1 and
  // generation 3 gives null. Generation 0 must be refused first, or the index would be -1.
  if (generation == 0 || std::cmp_greater(generation, record.puks_size())) return nullptr;
  return &record.puks(static_cast<int>(generation) - 1);
}

// Whether `record` would take `earlier`'s seed of `generation`.
bool keeps_seed(const client::UserChainState& record, const client::UserChainState& earlier,
                uint32_t generation) {
  // A seed that the record already has is never replaced.
  if (record.puk_secrets().contains(generation)) return false;
  const client::PerUserKeyEntry* mine = entry_of(record, generation);
  const client::PerUserKeyEntry* theirs = entry_of(earlier, generation);
  // Both entries must exist. KeepKeysHeldBy relies on this when it dereferences them without a
  // null check of its own.
  return mine && theirs && same_advertised_keys(*mine, *theirs);
}

// Whether `record` would take `earlier`'s key of the escrow device of `device_seqno`.
bool keeps_escrow_key(const client::UserChainState& record, const client::UserChainState& earlier,
                      uint64_t device_seqno) {
  // As with seeds, a key already held wins over the earlier one.
  if (record.escrow_device_keys().contains(device_seqno)) return false;
  const auto mine = record.devices().find(device_seqno);
  const auto theirs = earlier.devices().find(device_seqno);
  if (mine == record.devices().end() || theirs == earlier.devices().end()) return false;
  const client::SigchainDevicePublicKeys& a = mine->second.keys();
  const client::SigchainDevicePublicKeys& b = theirs->second.keys();
  // Only the current keys of the device are compared. If it has changed them between the two
  // records, the escrow key is not carried over.
  return same_kid(a.signing(), b.signing()) && same_kid(a.encryption(), b.encryption()) &&
         a.pq_public_key_hash() == b.pq_public_key_hash();
}

}  // namespace

// A generation is divulged only by a rotation link whose list matched its commitment, and a chain
// that applied `earlier`'s tail applied every link before it: what `earlier` saw divulged is so in
// this chain too, even where the list came with `earlier`'s answer only.
bool State::keeps_divulged_of(const State& earlier) const {
  // One generation that this state does not yet know as divulged is enough. If `earlier` has 1 and
  // 2 and the cache only 1, the answer is true, provided the tail of `earlier` was seen.
  return HasSeenLink(earlier.GetTailHash()) &&
         std::ranges::any_of(
             earlier.state_->divulged_key_gens().generations(),
             [&](const auto& generation) { return !cache_.is_divulged(generation.value()); });
}

// Tells without a change whether KeepKeysHeldBy would take anything. Both use the same three
// predicates and must go on doing so, or this could still answer true after the keys were taken.
bool State::LacksKeysHeldBy(const State& earlier) const {
  // Generation numbers and seqnos mean something only within one user's chain, so another user's
  // state counts as holding nothing of use, without an error.
  if (&earlier == this || earlier.UserIDString() != UserIDString()) return false;
  const client::UserChainState& held = *earlier.state_;
  return std::ranges::any_of(
             held.puk_secrets(),
             [&](const auto& secret) { return keeps_seed(*state_, held, secret.first); }) ||
         std::ranges::any_of(
             held.escrow_device_keys(),
             [&](const auto& key) { return keeps_escrow_key(*state_, held, key.first); }) ||
         keeps_divulged_of(earlier);
}

// Takes over divulged generations, escrow keys and seeds from a state of the same user. What this
// chain does not advertise in the same way is skipped silently.
void State::KeepKeysHeldBy(const State& earlier) {
  if (&earlier == this || earlier.UserIDString() != UserIDString()) return;
  const client::UserChainState& held = *earlier.state_;
  // The whole list is handed over, including generations that this state already knows.
  if (keeps_divulged_of(earlier)) update_divulged_generations(held.divulged_key_gens());
  for (const auto& [device_seqno, key] : held.escrow_device_keys()) {
    if (keeps_escrow_key(*state_, held, device_seqno)) SetEscrowDeviceKey(device_seqno, key);
  }
  for (const auto& [generation, secret] : held.puk_secrets()) {
    if (!keeps_seed(*state_, held, generation)) continue;
    // A post-quantum seed's part was completed and matched with the hash that both advertise.
    const client::PerUserKeyEntry& theirs = *entry_of(held, generation);
    // A part that this state already holds is left alone. With nullopt, save_puk_seed writes the
    // seed only.
    const bool takes_part = theirs.has_pq_part() && !entry_of(*state_, generation)->has_pq_part();
    const Status saved =
        save_puk_seed({secret, takes_part ? std::optional(theirs.pq_part()) : std::nullopt});
    // There is no status to return, so a failed save goes to RethrowErrorDesc. Seeds saved in
    // earlier turns of the loop stay saved.
    if (saved.IsError()) RethrowErrorDesc(saved.GetError());
  }
}

// Opens a box and checks its seed against the chain without changing the state; save_puk_seed
// stores the result. The function-level try turns exceptions from parsing or decryption into
// returned errors, as with a receiver KID of "garbage" or a changed ciphertext.
ErrorOrResult<unboxedSeed> State::unbox_puk_seed(const std::vector<DeviceKey>& keys,
                                                 const v1::UserKeyBox& box) const try {
  const uint32_t generation = box.ad().g().value();
  // A box with no generation set reads as 0 and ends here. Together with the upper bound below
  // this keeps the index generation - 1 within the list.
  if (generation == 0) return mismatch("invalid PUK generation=", generation);
  if (generation > GetNumPUKs()) {
    return mismatch("unexpected PUK seed with generation=", generation, " (we only know of ",
                    GetNumPUKs(), " PUKs total)");
  }
  const client::PerUserKeyEntry& entry = state_->puks(static_cast<int>(generation - 1));

  const auto receiver = std::ranges::find(
      keys, EncryptionKey::from_string(box.receiver_key().kid()), &DeviceKey::PublicEncryptionKey);
  if (receiver == keys.end()) return wrong_receiver(box, keys);

  // The box may be older than its sender's revocation or present key.
  const DeviceEntry* sender = find_device_by_encryption_kid_optional(
      box.sender_key(), ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
  if (!sender) return mismatch("cannot find sender device for PUK generation=", generation);
  // Finding the device is not enough: it may have had several encryption keys, and opening the box
  // needs the very one that the box names.
  const std::optional<EncryptionKey> sender_key =
      findDeviceEncryptionKey(*sender, box.sender_key());
  if (!sender_key) {
    return mismatch("cannot find sender encryption key (kid=", hexEncode(box.sender_key().kid()),
                    ") for PUK generation=", generation);
  }

  // A box that claims post-quantum keys for a classical generation claims more than the chain does.
  if (box.ad().is_pq() && !PUK::IsPQEntry(entry)) {
    return mismatch("PUK seed for generation ", generation, " is PQ but PUK in sigchain is not PQ");
  }
  // The chain, not the box, says whether the seed is post-quantum: a sender may box a post-quantum
  // seed as classical. Such a seed is taken as the chain has it, and its part checked as any other.
  const PUK puk = PUK::UnboxFromDevice(box, *receiver, *sender_key, entry);
  // The stored associated data takes the chain's answer, not the box's. A post-quantum seed boxed
  // as classical is therefore saved with is_pq set and opens as post-quantum later.
  v1::PerUserKeyDeviceBoxAssociatedData ad = box.ad();
  ad.set_is_pq(puk.IsPQ());
  const UserKeyAdvertisements derived(puk);
  if (const Status status = compare_classical_keys(derived, entry); status.IsError())
    return status.GetError();
  // A classical seed has no part, and the empty optional tells save_puk_seed to leave the entry
  // alone.
  if (!puk.IsPQ()) return unboxedSeed{puk.Serialize(ad), std::nullopt};

  const ErrorOrResult<v1::PerUserKeyPQPart> part = derive_pq_part(derived, entry);
  if (part.IsError()) return part.GetError();
  return unboxedSeed{puk.Serialize(ad), part.GetResult()};
} catch (...) {
  return ExceptionToErrorDesc("unbox_puk_seed", std::current_exception());
}

// Stores without comparing keys, so the seed must already have been matched with this chain, by
// unbox_puk_seed or by keeps_seed.
Status State::save_puk_seed(const unboxedSeed& unboxed) try {
  const uint32_t generation = unboxed.seed.ad().g().value();
  if (unboxed.pq_part) {
    // gsl::narrow throws if the generation does not fit an int, and the catch below returns that
    // as an error before anything has been written.
    const int index = gsl::narrow<int>(generation) - 1;
    // The value is not used; the call puts the index through ProtoAt before mutable_puks writes at
    // it, so it has to stay first.
    ProtoAt(state_->puks(), index, "save_puk_seed state_->mutable_puks()");
    *state_->mutable_puks(index)->mutable_pq_part() = *unboxed.pq_part;
    // The part is indexed under the seqno of the link that made its generation. A later generation
    // that reuses one of its Kyber keys is then refused with that seqno, as it would be for a
    // fetched part.
    cache_.index_pq_part(*unboxed.pq_part, state_->puks(index).seqno().seqno());
  }
  (*state_->mutable_puk_secrets())[generation] = unboxed.seed;
  // The cache must hear of each seed written to the map, since the first seed lacking is followed
  // as seeds arrive. With three generations, saving 3, 1 and 2 in turn moves it from 1 to 2 and
  // then to none; saving 3 twice changes nothing.
  cache_.note_seeded(generation);
  return kSuccess;
} catch (...) {
  return ExceptionToErrorDesc("save_puk_seed", std::current_exception());
}

}  // namespace orvane::user_sigchain
