// Kyber768 public keys. Links carry only their hashes; the keys are fetched beside the chain and
// accepted only for a hash that the chain already holds.

#include <algorithm>

#include "core/hex.h"
#include "core/manifest_checks.h"
#include "keys/pqc_key_hash.h"
#include "platform/bucket_hash.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain {

using namespace sigchain_utils;

namespace {

// Afterwards `hash` is well formed and, if there is a key, the hash of that key.
void bind_key_to_hash(const std::string& name, const v1::Kyber768PublicKey& key, v1::Hash* hash) {
  // With no key to derive it from, the hash must already be present at full size, so an entry with
  // neither key nor hash fails here. A hash without its key is accepted, as keys may come later.
  if (key.key().empty()) {
    check_size(hash->hash(), sizeof(Hash32), name + " hash");
    return;
  }
  check_size(key.key(), wexabox::pqc::PublicKey::kSize, name);
  const std::string actual = ToString(pqc_public_key_hash(key));
  if (hash->hash().empty()) hash->set_hash(actual);
  // A hash just filled in from the key passes this and the comparison below. Both matter for a
  // hash that came with the key.
  check_size(hash->hash(), sizeof(Hash32), name + " hash (both key and hash present)");
  if (hash->hash() != actual) {
    throw ClientException(ErrorCode::kGeneric,
                          StrCat("Key hash doesn't match for ", name, ": expected: ",
                                 hexEncode(hash->hash()), ", actual: ", hexEncode(actual)),
                          ExtCode::kNone);
  }
}

// Takes its argument by value, so the caller's part stays as it was fetched and the completed copy
// is returned.
v1::PerUserKeyPQPart with_checked_hashes(v1::PerUserKeyPQPart part) {
  bind_key_to_hash("pq_encryption", part.pq_encryption(), part.mutable_pq_encryption_hash());
  bind_key_to_hash("pq_email_encryption", part.pq_email_encryption(),
                   part.mutable_pq_email_encryption_hash());
  const auto& keys = part.pq_application_encryption();
  // Runs to the longer of the two lists. With one key and three hashes, slots 1 and 2 pair an
  // empty key with their hash, and only the size is checked. With three keys and one hash, slots 1
  // and 2 gain a hash computed from their key.
  for (int i = 0; i < std::max(keys.size(), part.pq_application_encryption_hash_size()); ++i) {
    bind_key_to_hash(StrCat("pq_application_encryption[", i, "]"),
                     i < keys.size() ? keys[i] : v1::Kyber768PublicKey::default_instance(),
                     grow_to(part.mutable_pq_application_encryption_hash(), i));
  }
  return part;
}

// Merges slot by slot, and a key already stored is kept. So several fetches, each with some of the
// keys, can fill one part in any order.
void add_missing_keys(v1::PerUserKeyPQPart& stored, const v1::PerUserKeyPQPart& part) {
  if (stored.pq_encryption().key().empty() && !part.pq_encryption().key().empty()) {
    *stored.mutable_pq_encryption() = part.pq_encryption();
  }
  if (stored.pq_email_encryption().key().empty() && !part.pq_email_encryption().key().empty()) {
    *stored.mutable_pq_email_encryption() = part.pq_email_encryption();
  }
  for (int i = 0; i < part.pq_application_encryption_size(); ++i) {
    // Skipped before the list is grown, so that empty entries at the end of the fetched list don't
    // lengthen the stored one.
    if (part.pq_application_encryption(i).key().empty()) continue;
    v1::Kyber768PublicKey* slot = grow_to(stored.mutable_pq_application_encryption(), i);
    if (slot->key().empty()) *slot = part.pq_application_encryption(i);
  }
}

// Whether `part` has a key that `stored` lacks. Adding it fills that slot, and only that slot.
bool has_missing_keys(const v1::PerUserKeyPQPart& stored, const v1::PerUserKeyPQPart& part) {
  // The same test that add_missing_keys makes for each slot, here without changing anything. The
  // two must agree, or adds_pq_part would answer wrongly about what add_pq_part does.
  const auto fills = [](const v1::Kyber768PublicKey& held, const v1::Kyber768PublicKey& fetched) {
    return held.key().empty() && !fetched.key().empty();
  };
  if (fills(stored.pq_encryption(), part.pq_encryption()) ||
      fills(stored.pq_email_encryption(), part.pq_email_encryption())) {
    return true;
  }
  const auto& held = stored.pq_application_encryption();
  for (int i = 0; i < part.pq_application_encryption_size(); ++i) {
    // A slot past the end of the stored list counts as empty, since add_missing_keys would create
    // it.
    if (fills(i < held.size() ? held[i] : v1::Kyber768PublicKey::default_instance(),
              part.pq_application_encryption(i))) {
      return true;
    }
  }
  return false;
}

// Which keys of `device` have the hash: -1 for its current ones, else the index of the first of its
// earlier ones that do; none if no keys have it.
std::optional<int> keys_with_pq_hash(const MemoryCache& cache, const DeviceEntry& device,
                                     const std::string& hash) {
  if (device.keys().pq_public_key_hash() == hash) return -1;
  const std::optional<int> earlier = cache.find_earlier_pq_key(device.seqno().seqno(), hash);
  // The index comes from the cache, so it is checked against the device entry, first for range and
  // then for the hash itself, before a caller uses it to pick a key.
  if (!earlier || *earlier >= device.previous_keys_size()) return std::nullopt;
  if (device.previous_keys(*earlier).pq_public_key_hash() != hash) return std::nullopt;
  return earlier;
}

}  // namespace

// Goes from the key's hash to the link that introduced it, then to the device that owns that link,
// then to the set of keys within the device. For a device added at link 5 that rotated its keys
// once, at link 9, the newer key leads from 9 to device 5 and gives -1, while the first key gives
// index 0.
ErrorOrResult<State::PQKeyPlace> State::place_of_device_pq_pub_key(
    const v1::Kyber768PublicKey& key) const try {
  const std::string hash = ToString(pqc_public_key_hash(
      wexabox::pqc::PublicKey::from_string(key.key(), wexabox::pqc::Mode::KYBER)));
  const std::optional<uint64_t> introduced_at = cache_.find_device_by_pq_hash(hash);
  if (!introduced_at) return mismatch("Device for PQ public key not found in the sigchain state");

  const uint64_t seqno =
      ProtoAt(state_->device_key_to_device(), *introduced_at, "device seqno for pq key seqno");
  const DeviceEntry& device = ProtoAt(GetDevices(), seqno, "device for PQ key");
  const std::optional<int> keys = keys_with_pq_hash(cache_, device, hash);
  if (!keys) return mismatch("BUG: Device keys for PQ public hash not found in device entry");
  return PQKeyPlace{.device_seqno = seqno, .keys = *keys};
} catch (...) {
  return ExceptionToErrorDesc("add_device_pq_pub_key", std::current_exception());
}

// Answers without changing the state whether add_device_pq_pub_key would change the stored key. A
// key whose hash the chain doesn't hold gives an error, not false.
ErrorOrResult<bool> State::adds_device_pq_pub_key(const v1::Kyber768PublicKey& key) const {
  auto place = place_of_device_pq_pub_key(key);
  if (place.IsError()) return place.GetError();
  const auto [seqno, index] = place.GetResult();
  // The look-up above has already found this seqno among the devices.
  const DeviceEntry& device = GetDevices().at(seqno);
  const auto& keys = index < 0 ? device.keys() : device.previous_keys(index);
  return keys.pq_encryption().key() != key.key();
}

Status State::add_device_pq_pub_key(const v1::Kyber768PublicKey& key) try {
  auto place = place_of_device_pq_pub_key(key);
  if (place.IsError()) return place.GetError();
  const auto [seqno, index] = place.GetResult();
  DeviceEntry& device = mutable_device(GetDevices().at(seqno));
  auto* keys = index < 0 ? device.mutable_keys() : device.mutable_previous_keys(index);
  // Reached only once the hash of this key has been found in the chain and in this very set of
  // keys. Adding the same key again leaves the same value.
  keys->mutable_pq_encryption()->set_key(key.key());
  return kSuccess;
} catch (...) {
  return ExceptionToErrorDesc("add_device_pq_pub_key", std::current_exception());
}

// The checks shared by adds_pq_part and add_pq_part. It changes nothing, and returns the completed
// part with the index of the generation it belongs to.
ErrorOrResult<State::CheckedPQPart> State::check_pq_part(const v1::PerUserKeyPQPart& fetched) const
    try {
  // The hashes are completed first, so that the part is looked up and checked for duplicates in
  // its completed form.
  v1::PerUserKeyPQPart part = with_checked_hashes(fetched);
  const std::optional<uint64_t> generation =
      cache_.find_puk_generation_by_pq_part(ToString(woofSha256(part)));
  if (!generation) return mismatch("PQ part with hash not found");
  // Generations count from 1 and indexes from 0: generation 3 is at index 2. Zero has to be
  // refused before the subtraction, as the type is unsigned and it would wrap.
  if (*generation == 0 || *generation > GetNumPUKs()) {
    return mismatch("BUG: Invalid PUK generation in cache: ", *generation);
  }
  const int index = static_cast<int>(*generation - 1);
  // The seqno passed is that of the generation's own entry, so that hashes already recorded for it
  // don't count as reuse.
  if (Status status = check_pq_part_for_duplicate_keys(part, state_->puks(index).seqno().seqno());
      status.IsError()) {
    return status.GetError();
  }
  return CheckedPQPart{.part = std::move(part), .index = index};
} catch (...) {
  return ExceptionToErrorDesc("add_pq_part", std::current_exception());
}

ErrorOrResult<bool> State::adds_pq_part(const v1::PerUserKeyPQPart& fetched) const {
  auto checked = check_pq_part(fetched);
  if (checked.IsError()) return checked.GetError();
  const client::PerUserKeyEntry& entry = state_->puks(checked.GetResult().index);
  // An entry with no part yet takes the fetched one whole, even if it carries hashes alone.
  return !entry.has_pq_part() || has_missing_keys(entry.pq_part(), checked.GetResult().part);
}

Status State::add_pq_part(const v1::PerUserKeyPQPart& fetched) try {
  auto checked = check_pq_part(fetched);
  if (checked.IsError()) return checked.GetError();
  auto [part, index] = std::move(checked).GetResult();
  client::PerUserKeyEntry& entry = *state_->mutable_puks(index);
  if (entry.has_pq_part()) {
    add_missing_keys(*entry.mutable_pq_part(), part);
  } else {
    *entry.mutable_pq_part() = std::move(part);
  }
  // Indexes what the entry now holds, not the local part, which may have been moved from above.
  cache_.index_pq_part(entry.pq_part(), entry.seqno().seqno());
  return kSuccess;
} catch (...) {
  return ExceptionToErrorDesc("add_pq_part", std::current_exception());
}

// Compares hashes rather than keys, so that keys not yet fetched are covered too. A hash may
// appear once within the part, and may otherwise be held only by the generation at `seqno`.
Status State::check_pq_part_for_duplicate_keys(const v1::PerUserKeyPQPart& part,
                                               uint64_t seqno) const {
  std::vector<std::pair<std::string, std::string>> named_hashes = {
      {"puk.pq_encryption_hash", part.pq_encryption_hash().hash()},
      {"puk.pq_email_encryption_hash", part.pq_email_encryption_hash().hash()}};
  for (int i = 0; i < part.pq_application_encryption_hash_size(); ++i) {
    named_hashes.emplace_back(StrCat("puk.pq_application_encryption_hash[", i, "]: "),
                              part.pq_application_encryption_hash(i).hash());
  }

  std::unordered_set<std::string, TextBuckets> seen;
  const auto earlier_use = [&](const std::string& hash) -> std::optional<uint64_t> {
    // A repeat within the part itself is reported with the part's own seqno as the old one.
    if (!seen.insert(hash).second) return seqno;
    const std::optional<uint64_t> holder = cache_.find_puk_by_pq_key_hash(hash);
    // The same seqno means the same generation, which lets a part be added again when more of its
    // keys arrive.
    if (!holder || *holder == seqno) return std::nullopt;
    return holder;
  };
  for (const auto& [name, hash] : named_hashes) {
    // Tested before the search for reuse, so that two empty hashes aren't reported as a reused
    // key.
    if (hash.empty()) return mismatch("BUG: When checking ", name, ", key_hash was empty");
    if (const std::optional<uint64_t> old_seqno = earlier_use(hash)) {
      return mismatch("reused ", name, ": ", hexEncode(hash), " (old seqno ", *old_seqno, ")");
    }
  }
  return kSuccess;
}

}  // namespace orvane::user_sigchain
