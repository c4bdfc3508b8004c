/*
 * Derives the session key for a sender's packets from the meeting key, the meeting's ids, the
 * sender and a tag, and keeps derived keys in one process-wide map bounded by entry count and id
 * bytes. A lookup tries the map first and derives on a miss, outside the lock; storing the result
 * is a separate step, so a caller can use a key without keeping it. Lookups and stores give up
 * when the lock is taken, which costs only a repeated derivation, while forgetting a meeting key
 * waits for it. The end of the file encrypts meeting keys under a key generated in this process,
 * and a lookup can start from such an encrypted key.
 */
#include "meeting/media/session_keys.h"

#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "crypto/crypto_exception.h"
#include "crypto/labels.h"
#include "crypto/symmetric.h"
#include "crypto/woof_hasher.h"
#include "keys/secret_key_seed.h"
#include "platform/bucket_hash.h"

namespace orvane {
namespace {

namespace symmetric = wexabox::encryption::symmetric;
using SessionKey = CachedDeriveEncryptionKey::SessionKey;

constexpr auto kObfuscationAlgorithm = symmetric::Algorithm::kAesGcm;

// Lets the size check run inside an initializer list, before the bytes are stored or hashed.
ByteView Checked(ByteView meeting_key) {
  CheckMeetingKeySize(meeting_key);
  return meeting_key;
}

}  // namespace

CachedDeriveEncryptionKey* CachedDeriveEncryptionKey::Get() {
  // Never destroyed: the host's media threads may still be running while the process exits.
  static auto* const instance = new CachedDeriveEncryptionKey;
  return instance;
}

// The hash is taken from bytes_, not from the argument, so bytes_ has to be declared before hash_
// in the class. Equal meeting keys hash alike in separate objects, which lets a temporary
// HashedKey find entries that another one owns.
CachedDeriveEncryptionKey::HashedKey::HashedKey(ByteView meeting_key)
    : bytes_(Checked(meeting_key)), hash_(std::hash<std::string_view>()(ToStringView(bytes_))) {}

SessionKey CachedDeriveEncryptionKey::Do(ByteView meeting_key, std::string_view meeting_id,
                                         std::string_view meeting_uuid, ByteView sender_muid,
                                         uint32_t derivation_tag) {
  // A key that is not known may still be in the map, if Find met a taken lock. Keeping it again is
  // then harmless, as emplace leaves an existing entry alone.
  Found found = Peek(meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag);
  if (!found.known) {
    Keep(meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag, found.key);
  }
  return std::move(found.key);
}

CachedDeriveEncryptionKey::Found CachedDeriveEncryptionKey::Peek(ByteView meeting_key,
                                                                 std::string_view meeting_id,
                                                                 std::string_view meeting_uuid,
                                                                 ByteView sender_muid,
                                                                 uint32_t derivation_tag) {
  const HashedKey key(meeting_key);
  if (std::optional<SessionKey> known =
          Find(key, meeting_id, meeting_uuid, sender_muid, derivation_tag)) {
    return {std::move(*known), true};
  }
  // No lock is held here, so two threads may derive the same key at once. Both get the same
  // result, since it depends on nothing but the inputs.
  return {Derive(key, meeting_id, meeting_uuid, sender_muid, derivation_tag), false};
}

void CachedDeriveEncryptionKey::Keep(ByteView meeting_key, std::string_view meeting_id,
                                     std::string_view meeting_uuid, ByteView sender_muid,
                                     uint32_t derivation_tag, const SessionKey& key) {
  // This HashedKey is new, so a forgotten_ mark set on another object with the same bytes does not
  // stop the entry. Only the overload that takes a SharedKey heeds that mark.
  Keep(std::make_shared<const HashedKey>(meeting_key), meeting_id, meeting_uuid, sender_muid,
       derivation_tag, key);
}

std::optional<SessionKey> CachedDeriveEncryptionKey::Find(const HashedKey& meeting_key,
                                                          std::string_view meeting_id,
                                                          std::string_view meeting_uuid,
                                                          ByteView sender_muid,
                                                          uint32_t derivation_tag) {
  // A packet never waits here: a taken lock is reported just as a miss is, and the caller derives
  // the key.
  const std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return std::nullopt;
  const auto found = session_keys_.find(
      viewsOf(meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag));
  if (found == session_keys_.end()) return std::nullopt;
  // The key is copied out before the lock is released, since a later clear or erase would destroy
  // the entry.
  return found->second;
}

SessionKey CachedDeriveEncryptionKey::Derive(const HashedKey& meeting_key,
                                             std::string_view meeting_id,
                                             std::string_view meeting_uuid, ByteView sender_muid,
                                             uint32_t derivation_tag) {
  return deriveEncryptionKey(
      viewsOf(meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag));
}

void CachedDeriveEncryptionKey::Keep(const SharedKey& meeting_key, std::string_view meeting_id,
                                     std::string_view meeting_uuid, ByteView sender_muid,
                                     uint32_t derivation_tag, const SessionKey& key) {
  const std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return;  // It is kept the next time.
  keepLocked(viewsOf(*meeting_key, meeting_id, meeting_uuid, sender_muid, derivation_tag),
             meeting_key, key);
}

// The result only borrows its inputs, so it must not outlive the call that they were passed to. An
// entry that stays in the map gets its own copies in keepLocked.
CachedDeriveEncryptionKey::InputViews CachedDeriveEncryptionKey::viewsOf(
    const HashedKey& meeting_key, std::string_view meeting_id, std::string_view meeting_uuid,
    ByteView sender_muid, uint32_t derivation_tag) {
  return {&meeting_key, meeting_id, meeting_uuid, ToStringView(sender_muid), derivation_tag};
}

namespace {

template <typename Inputs>
size_t IdBytes(const Inputs& inputs) {
  return inputs.meeting_id.size() + inputs.meeting_uuid.size() + inputs.sender_muid.size();
}

}  // namespace

// The caller holds busy_. The forgotten_ test needs that lock too: a thread that derived a key
// before Forget and comes to keep it afterwards sees the mark, and does not bring the entry back.
void CachedDeriveEncryptionKey::keepLocked(const InputViews& inputs, SharedKey owned_key,
                                           const SessionKey& key) {
  const size_t id_bytes = IdBytes(inputs);
  if (id_bytes > kMaxKeptIdBytes || owned_key->forgotten_) return;
  // Ids too long for even an empty map were turned away above, so clearing always makes room.
  // Everything goes at once, with no order of use to track; keys still needed are derived again.
  if (session_keys_.size() >= kMaxKeys || kept_id_bytes_ + id_bytes > kMaxKeptIdBytes) {
    session_keys_.clear();
    kept_id_bytes_ = 0;
  }
  const bool kept =
      session_keys_
          .emplace(OwnedInputs{std::move(owned_key), std::string(inputs.meeting_id),
                               std::string(inputs.meeting_uuid), std::string(inputs.sender_muid),
                               inputs.derivation_tag},
                   key)
          .second;
  // Counted only for a new entry. If a 60-byte set of ids kept twice counted as 120, forgetLocked
  // would take off 60 once and the rest would stay in the total until the next clear.
  if (kept) kept_id_bytes_ += id_bytes;
}

void CachedDeriveEncryptionKey::Forget(ByteView meeting_key) {
  // Unlike Find and Keep, this waits for the lock, because a skipped removal would leave the
  // session keys in the map.
  const std::lock_guard lock(busy_);
  forgetLocked(meeting_key);
}

void CachedDeriveEncryptionKey::Forget(const HashedKey& meeting_key) {
  const std::lock_guard lock(busy_);
  // Marked under the same lock as the removal, so that no Keep with this object can slip in
  // between the two.
  meeting_key.forgotten_ = true;
  forgetLocked(meeting_key.bytes());
}

void CachedDeriveEncryptionKey::forgetLocked(ByteView meeting_key) {
  // Walks the whole map, because an entry's bucket also depends on its sender and tag and cannot
  // be found from the meeting key alone. Entries match by bytes, whichever HashedKey owns them.
  std::erase_if(session_keys_, [&](const auto& entry) {
    if (!ConstantTimeEqual(entry.first.meeting_key->bytes(), meeting_key)) return false;
    kept_id_bytes_ -= IdBytes(entry.first);
    return true;
  });
}

size_t CachedDeriveEncryptionKey::Size() {
  const std::lock_guard lock(busy_);
  return session_keys_.size();
}

SessionKey CachedDeriveEncryptionKey::DoObfuscated(ByteView obfuscated_key,
                                                   std::string_view meeting_id,
                                                   std::string_view meeting_uuid,
                                                   const MeetingUserID& sender,
                                                   uint32_t derivation_tag) {
  Bytes meeting_key = symmetric::decrypt(GetMeetingKeyObfuscator(), labels::kMeetingKeyObfuscation,
                                         kZeroContext, obfuscated_key, kObfuscationAlgorithm);
  // Wipes the decrypted key on every way out, including when Peek throws. Peek rather than Do is
  // called, so this path adds nothing to the map.
  const ScopedWipe wipe(meeting_key);
  return Peek(meeting_key, meeting_id, meeting_uuid, ByteView(sender.id), derivation_tag).key;
}

// The meeting's ids are left out, as the key all but determines them. Whoever holds a meeting key
// names the sender and the tag of each packet that it sends, and so of each key kept: both go
// through the keyed hash, since a sum that took the tag in as it stands would let them file all
// their keys in one bucket, which every packet's lookup then walks.
//
// Every packet's lookup hashes, so the keyed hash is taken once, over the tag and the sender, and
// the meeting key's own hash is mixed in after it: for any one key, the buckets are as hard to
// choose as the keyed hash is to predict.
size_t CachedDeriveEncryptionKey::HashInputs::operator()(const InputViews& inputs) const {
  constexpr size_t kLongestOnStack = 64;
  const std::string_view sender = inputs.sender_muid;
  const uint32_t tag = inputs.derivation_tag;
  const size_t size = sizeof tag + sender.size();
  // Left uninitialized, as only the first `size` bytes are hashed. A 10-byte sender fills 14 bytes
  // here; a 65-byte one takes 69 on the heap.
  std::array<uint8_t, sizeof tag + kLongestOnStack> on_stack;
  Bytes on_heap;
  uint8_t* buffer = on_stack.data();
  if (sender.size() > kLongestOnStack) {
    on_heap.resize(size);
    buffer = on_heap.data();
  }
  std::memcpy(buffer, &tag, sizeof tag);
  // An empty view may have a null data pointer, which memcpy does not allow even for zero bytes.
  if (!sender.empty()) std::memcpy(buffer + sizeof tag, sender.data(), sender.size());
  return BucketHash({buffer, size}) ^ inputs.meeting_key->hash();
}

// Compares the meeting ids that the hash leaves out, so entries differing only there share a hash
// but stay apart. The same HashedKey object matches by address; otherwise the bytes are compared
// in constant time, and last, once all else agrees.
bool CachedDeriveEncryptionKey::SameInputs::operator()(const InputViews& a,
                                                       const InputViews& b) const {
  return a.derivation_tag == b.derivation_tag && a.sender_muid == b.sender_muid &&
         a.meeting_id == b.meeting_id && a.meeting_uuid == b.meeting_uuid &&
         (a.meeting_key == b.meeting_key ||
          ConstantTimeEqual(a.meeting_key->bytes(), b.meeting_key->bytes()));
}

// Unlike in a message's hash, the three ids are written even when they are empty.
Hash32 CachedDeriveEncryptionKey::sessionKeyWoof(const InputViews& inputs) {
  // A tag of 0 is left out altogether, and the map header must count the fields that follow: 3 for
  // tag 0, 4 for tag 7. Field numbers, order and this omission all feed the derivation, so
  // changing any of them changes the session keys.
  const bool has_tag = inputs.derivation_tag != 0;
  woof::WoofHasher hasher;
  hasher.WriteMapHeader(has_tag ? 4 : 3);
  hasher.WriteBytesField(1, inputs.meeting_id.data(), inputs.meeting_id.size());
  hasher.WriteBytesField(2, inputs.meeting_uuid.data(), inputs.meeting_uuid.size());
  hasher.WriteBytesField(3, inputs.sender_muid.data(), inputs.sender_muid.size());
  if (has_tag) {
    hasher.WriteKey(4);
    hasher.WriteUint64(inputs.derivation_tag);
  }
  return hasher.Finalize();
}

SessionKey CachedDeriveEncryptionKey::deriveEncryptionKey(const InputViews& inputs) {
  const auto key = ovtls::SymmetricKey::Derive(inputs.meeting_key->bytes(), sessionKeyWoof(inputs),
                                               labels::kKdfKeySessionKey);
  // Thrown through Peek and Do before anything is kept, so a failed derivation leaves no entry.
  if (!key) throw std::runtime_error("derive failed: " + key.error()->message());
  return SessionKey(*key);
}

void CheckMeetingKeySize(ByteView meeting_key) {
  wexabox::util::check_size(meeting_key.size(), Secret32::size(), "meeting key",
                            wexabox::util::ThrowIf::NOT_EQUAL);
}

symmetric::SecretKey GetMeetingKeyObfuscator() {
  static const auto* const key = new symmetric::SecretKey(symmetric::generate_key());
  return *key;
}

Bytes ObfuscateMeetingKey(ByteView meeting_key) {
  return symmetric::encrypt(GetMeetingKeyObfuscator(), labels::kMeetingKeyObfuscation, kZeroContext,
                            meeting_key, kObfuscationAlgorithm);
}

}  // namespace orvane
