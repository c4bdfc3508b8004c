/*
 * Seals and opens meeting packets under keys that arrive by generation. A key message registers
 * the key, sets the meeting ids and then schedules the generation; Encrypt asks the scheduler
 * which generation to use, while Decrypt reads it from the packet. Both look for a session key
 * with mutex_ held and, on a miss, derive it after the lock is released, from shared objects that
 * stay alive even if the state is replaced meanwhile. When the scheduler reports a generation
 * retired, its session keys are dropped here and in the process-wide cache. The scheduler is
 * called without mutex_ held, since its listener takes that lock itself.
 */
#include "meeting/media/standalone_meeting_crypto.h"

#include <algorithm>
#include <gsl/narrow>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/packet.h"
#include "proto/client_dynamic/meeting_crypto.pb.h"

namespace orvane::aesgcm {
namespace {

namespace packets = wexabox::encryption::symmetric::aesgcm;
using client_dynamic::MeetingCryptoMessage;

// Clamps while the count is still an unsigned number of milliseconds. A signed 64-bit count of
// nanoseconds ends near 9.2e12 ms, so a larger delay from a message would overflow in the
// conversion, which multiplies by 1,000,000.
std::chrono::nanoseconds DelayFromMillis(uint64_t delay_ms) {
  constexpr std::chrono::milliseconds kLongest = EncryptKeyScheduler::kLongestDelay;
  return std::chrono::milliseconds(std::min<uint64_t>(delay_ms, kLongest.count()));
}

}  // namespace

std::shared_ptr<IE2EEMeetingCrypto> CreateE2EEMeetingCrypto(const LogFunction& log) {
  return std::make_shared<StandaloneE2EEMeetingCrypto>(log);
}

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(Log log)
    : StandaloneE2EEMeetingCrypto(std::move(log), encryptKeySchedulerFactory(g_systemClock)) {}

StandaloneE2EEMeetingCrypto::StandaloneE2EEMeetingCrypto(
    Log log, std::unique_ptr<EncryptKeyScheduler> scheduler)
    : log_(std::move(log)), scheduler_(std::move(scheduler)) {
  // The listener holds a bare this, so the scheduler must not call it once this object is gone.
  scheduler_->SetRetiredListener([this](uint32_t generation) { onRetired(generation); });
}

// The cache belongs to the process and shares ownership of these key objects, so it would go on
// holding the session keys after the meeting crypto is gone. Takes no lock: no other thread may
// still be using the object.
StandaloneE2EEMeetingCrypto::~StandaloneE2EEMeetingCrypto() {
  for (const auto& [generation, key] : keys_) CachedDeriveEncryptionKey::Get()->Forget(*key);
}

// The keys are swapped out under the lock and forgotten after it, because Forget waits for the
// cache and packets need mutex_ meanwhile.
void StandaloneE2EEMeetingCrypto::ForgetAll() {
  std::unordered_map<uint32_t, SharedKey> keys;
  {
    const std::lock_guard lock(mutex_);
    keys.swap(keys_);
    // A new join counts afresh. Were this left at 7, its generation 2 would look like yet another
    // join to isOfAnotherJoin and wipe the keys just registered.
    latest_generation_ = 0;
    // A new object, so that a key of our own that a packet derives meanwhile is not kept.
    meeting_ = std::make_shared<const MeetingDesc>(*meeting_);
    own_keys_.clear();
    // The new join uses the same numbers again, and ownKeyFound would refuse a key for any
    // generation still listed here.
    retired_.clear();
  }
  scheduler_->Reset();
  for (const auto& [generation, key] : keys) CachedDeriveEncryptionKey::Get()->Forget(*key);
}

// The key itself stays, for GetMeetingKey. So do the generations that have dropped out of use
// without being retired on their own, such as a seed held back that the schedule has passed: their
// session keys go with the next retirement.
void StandaloneE2EEMeetingCrypto::onRetired(uint32_t generation) {
  // Say 1, 2 and 3 are held, 1 has retired before and 3 retires now: only 2 is put to the
  // scheduler. If it hands 2 back, both 2 and 3 are closed below.
  std::vector<uint32_t> unretired;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [held, key] : keys_) {
      if (held != generation && !retired_.contains(held)) unretired.push_back(held);
    }
  }
  std::vector<uint32_t> closed = scheduler_->NoLongerDecrypting(std::move(unretired));
  closed.push_back(generation);
  std::vector<SharedKey> keys;
  {
    const std::lock_guard lock(mutex_);
    for (const uint32_t done : closed) {
      // Marked before the session keys are forgotten, so an Encrypt that is still deriving under
      // this generation finds the mark in ownKeyFound and does not store its key again.
      retired_.insert(done);
      std::erase_if(own_keys_, [&](const OwnKey& own) { return own.generation == done; });
      // The key can be missing, as ForgetAll may have emptied keys_ between the two locks.
      const auto found = keys_.find(done);
      if (found != keys_.end()) keys.push_back(found->second);
    }
  }
  for (const SharedKey& key : keys) CachedDeriveEncryptionKey::Get()->Forget(*key);
}

// Turns whatever a step throws as a std::exception into a log entry and false. Anything the step
// wrote before it threw stays written, so callers must ignore their outputs on false.
template <typename Step>
bool StandaloneE2EEMeetingCrypto::attempt(const char* operation, const char* failure_text,
                                          Step step, std::source_location where) const {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    log(operation, StrCat(failure_text, e.what()), where);
    return false;
  }
}

void StandaloneE2EEMeetingCrypto::log(const char* operation, const std::string& text,
                                      std::source_location where) const {
  // The text lives only until log_ returns; a log function that wants it longer has to copy it.
  if (log_) log_(StrCat(operation, ":", where.line(), ": ", text).c_str());
}

void StandaloneE2EEMeetingCrypto::MessageFromIMeeting(const uint8_t* message, uint32_t length) {
  MeetingCryptoMessage parsed;
  if (!attempt(__func__, "failed to parse message: ", [&] {
        ParseProtoOrThrow({message, length}, &parsed);
      })) {
    return;
  }
  if (!parsed.has_e2ee_mk()) return log(__func__, "unknown message, skipping");

  auto& fields = *parsed.mutable_e2ee_mk();
  // Covers every way out of the function, a throwing step included. The key has to stay in this
  // field, not be moved out of it, to be wiped.
  const ScopedWipe wipe(*fields.mutable_meeting_key());
  // Inside the lambda __func__ would name the lambda's call operator.
  const char* const function = __func__;
  attempt(function, "failed to process MK message: ", [&] {
    // The order matters. Old keys go first, or RegisterMeetingKey would refuse other bytes for a
    // generation still held. The ids are set before the generation is scheduled, so that it does
    // not come into use with the previous ids. If registering throws, neither ids nor schedule
    // change.
    if (isOfAnotherJoin(fields.meeting_key(), fields.generation())) {
      log(function, "meeting key of a new join, forgetting every key held");
      ForgetAll();
    }
    RegisterMeetingKey(fields.meeting_key(), fields.generation());
    setMeeting({fields.meeting_id(), fields.meeting_uuid()});
    ScheduleMeetingKey(fields.generation(), fields.delay_ms());
  });
}

// Only reads the message: nothing is registered or scheduled. The outputs are written once the
// message has parsed and is known to carry a meeting key, and are untouched on false.
bool StandaloneE2EEMeetingCrypto::ExtractMeetingKeyFromMCMMessage(std::string& key,
                                                                  uint32_t& generation,
                                                                  uint64_t& delay_ms,
                                                                  const uint8_t* message,
                                                                  uint32_t length) {
  MeetingCryptoMessage parsed;
  try {
    ParseProtoOrThrow({message, length}, &parsed);
  } catch (const InternalError& e) {
    log(__func__, "failed to parse message: " + e.get_error_msg());
    return false;
  }
  if (!parsed.has_e2ee_mk()) {
    log(__func__, "not a meeting key message");
    return false;
  }
  key = std::move(*parsed.mutable_e2ee_mk()->mutable_meeting_key());
  generation = parsed.e2ee_mk().generation();
  delay_ms = parsed.e2ee_mk().delay_ms();
  return true;
}

// The caller must provide as many bytes at out as CiphertextSizeEstimate gives for this width and
// length; the size of the buffer is not passed, so it cannot be checked.
bool StandaloneE2EEMeetingCrypto::Encrypt(uint8_t* out, uint32_t& out_length,
                                          const uint8_t* plaintext, uint32_t length,
                                          const uint8_t* sender_muid, uint32_t sender_muid_length,
                                          uint32_t derivation_tag, uint32_t width) {
  // Read once, so that the key and the generation written into the packet agree even if the
  // schedule moves on meanwhile.
  const uint32_t generation = GetEncryptGeneration();
  const ByteView sender(sender_muid, sender_muid_length);
  PacketKey key;
  std::shared_ptr<const MeetingDesc> meeting;
  if (!attempt(__func__, "failed to get encrypt key: ", [&] {
        key = ownKeyOf(generation, sender, derivation_tag, meeting);
      })) {
    return false;
  }
  return attempt(__func__, "failed to encrypt: ", [&] {
    // A PacketKey that was handed out has either a session key or a source to derive it from. The
    // sender is our own, so the key may be kept before any packet has opened under it.
    if (key.source) {
      key.session_key = key.source->Derive(sender, derivation_tag);
      key.source->Keep(sender, derivation_tag, *key.session_key);
    }
    // The meeting is set only if own_keys_ had no match, which includes a key found in the
    // process-wide cache.
    if (meeting) ownKeyFound(generation, sender, derivation_tag, *key.session_key, meeting);
    const MutableByteView room(out, packets::ciphertext_size_estimate_e2ee(width, length));
    out_length = gsl::narrow<uint32_t>(packets::encrypt_and_package_e2ee(
        width, room, {plaintext, length}, *key.session_key, generation));
  });
}

bool StandaloneE2EEMeetingCrypto::Decrypt(uint8_t* out, uint32_t& out_length, const uint8_t* packet,
                                          uint32_t length, const uint8_t* sender_muid,
                                          uint32_t sender_muid_length, uint32_t derivation_tag,
                                          uint32_t width) {
  return attempt(__func__, "failed to decrypt: ", [&] {
    const ByteView sender(sender_muid, sender_muid_length);
    const packets::E2EEPacket sealed(width, {packet, length});
    const uint32_t generation = sealed.generation();
    // Comes before the scheduler is told: a generation without a key throws here, so a packet
    // naming a made-up one does not reach the schedule.
    PacketKey key = packetKeyOf(generation, sender, derivation_tag);
    // A key that has come decrypts at once, before a heartbeat has named it for encrypting.
    scheduler_->CheckGenerationForPacketDecrypt(generation);
    const MutableByteView room(out, sealed.plaintext_size_estimate());
    if (key.source) key.session_key = key.source->Derive(sender, derivation_tag);
    // Throws if the packet does not open, which skips the Keep below.
    out_length = gsl::narrow<uint32_t>(sealed.decrypt(room, *key.session_key));
    // Only now: anybody can name any sender.
    if (key.source) key.source->Keep(sender, derivation_tag, *key.session_key);
  });
}

uint32_t StandaloneE2EEMeetingCrypto::GetEncryptGeneration() {
  return scheduler_->GetGenerationForEncrypt();
}

// The highest generation scheduled so far, which may be ahead of the one that Encrypt uses while
// its delay runs.
uint32_t StandaloneE2EEMeetingCrypto::GetLatestGeneration() {
  const std::lock_guard lock(mutex_);
  return latest_generation_;
}

// Gives 0 for a packet that cannot be read, a number that RegisterMeetingKey accepts for no key.
uint32_t StandaloneE2EEMeetingCrypto::GetGeneration(const uint8_t* packet, uint32_t length,
                                                    uint32_t width) {
  uint32_t generation = 0;
  attempt(__func__, "failed to get generation: ", [&] {
    generation = packets::get_generation(width, {packet, length});
  });
  return generation;
}

bool StandaloneE2EEMeetingCrypto::CiphertextSizeEstimate(uint32_t& size, uint32_t plaintext_length,
                                                         uint32_t width) {
  return attempt(__func__, "failed to get cipher size estimate: ", [&] {
    size = gsl::narrow<uint32_t>(packets::ciphertext_size_estimate_e2ee(width, plaintext_length));
  });
}

bool StandaloneE2EEMeetingCrypto::PlaintextSizeEstimate(uint32_t& size, const uint8_t* packet,
                                                        uint32_t length, uint32_t width) {
  return attempt(__func__, "failed to get plaintext size estimate: ", [&] {
    size = gsl::narrow<uint32_t>(packets::plaintext_size_estimate(width, {packet, length}));
  });
}

// Unlike the methods that return a bool, this lets the exception for a generation not held reach
// the caller.
MeetingKey StandaloneE2EEMeetingCrypto::GetMeetingKey(uint32_t generation) {
  const std::lock_guard lock(mutex_);
  return ToBytes(keyLocked(generation)->bytes());
}

void StandaloneE2EEMeetingCrypto::ScheduleMeetingKey(uint32_t generation, uint64_t delay_ms) {
  {
    const std::lock_guard lock(mutex_);
    // Scheduling 5 and then 3 leaves 5 here; isOfAnotherJoin relies on the number not falling
    // within a join.
    latest_generation_ = std::max(latest_generation_, generation);
  }
  scheduler_->Schedule(generation, DelayFromMillis(delay_ms));
}

void StandaloneE2EEMeetingCrypto::RegisterMeetingKey(ByteView key, uint32_t generation) {
  // Nobody makes it: a key under it is one that a leaver chose, and Encrypt would take it for the
  // one in use once encryption has stopped.
  if (generation == 0) OV_THROW_INTERNAL(kGeneric, kNone, "no meeting key has generation 0");
  // Checks the length and hashes before the lock is taken.
  auto hashed = std::make_shared<const CachedDeriveEncryptionKey::HashedKey>(key);
  const std::lock_guard lock(mutex_);
  // A key already held stays in place, so registering the same bytes again changes nothing.
  const auto [held, added] = keys_.try_emplace(generation, std::move(hashed));
  // Whoever encrypts under the one could not be heard by whoever holds the other.
  if (!added && !ConstantTimeEqual(held->second->bytes(), key)) {
    OV_THROW_INTERNAL(kGeneric, kNone, "another key is held for generation: ", generation);
  }
}

// One join hands each generation over with one key, and in rising order: a message of a session
// that it has opened after another, or again, names only generations that are held already or
// come after them. Other bytes for a generation held, or a generation below the newest that is not
// held, can only be another join's, which starts its count afresh.
// A message that RegisterMeetingKey refuses forgets nothing.
bool StandaloneE2EEMeetingCrypto::isOfAnotherJoin(ByteView key, uint32_t generation) const {
  // With 3, 4 and 5 held and 5 the latest, the same bytes for 4 give false, other bytes for 4 give
  // true, 2 gives true and 6 gives false.
  if (generation == 0 || key.size() != Secret32::size()) return false;
  const std::lock_guard lock(mutex_);
  if (const auto held = keys_.find(generation); held != keys_.end()) {
    return !ConstantTimeEqual(held->second->bytes(), key);
  }
  return generation < latest_generation_;
}

bool StandaloneE2EEMeetingCrypto::HasMeetingKey(uint32_t generation) const {
  const std::lock_guard lock(mutex_);
  return keys_.contains(generation);
}

// The entries of own_keys_ do not record the ids they were derived for, so they must be emptied
// whenever the ids are replaced.
void StandaloneE2EEMeetingCrypto::setMeeting(MeetingDesc meeting) {
  const std::lock_guard lock(mutex_);
  meeting_ = std::make_shared<const MeetingDesc>(std::move(meeting));
  own_keys_.clear();
}

StandaloneE2EEMeetingCrypto::PacketKey StandaloneE2EEMeetingCrypto::packetKeyOf(
    uint32_t generation, ByteView sender_muid, uint32_t tag) const {
  const std::lock_guard lock(mutex_);
  return packetKeyLocked(generation, sender_muid, tag);
}

StandaloneE2EEMeetingCrypto::PacketKey StandaloneE2EEMeetingCrypto::ownKeyOf(
    uint32_t generation, ByteView sender_muid, uint32_t tag,
    std::shared_ptr<const MeetingDesc>& meeting) const {
  const std::lock_guard lock(mutex_);
  const std::string_view sender = ToStringView(sender_muid);
  for (const OwnKey& own : own_keys_) {
    if (own.generation == generation && own.tag == tag && own.sender == sender) {
      return {own.key, std::nullopt};
    }
  }
  // Handed out under the same lock as the key, so that ownKeyFound can tell by the pointer whether
  // the ids were replaced during the derivation.
  meeting = meeting_;
  return packetKeyLocked(generation, sender_muid, tag);
}

void StandaloneE2EEMeetingCrypto::ownKeyFound(uint32_t generation, ByteView sender_muid,
                                              uint32_t tag, const SessionKey& key,
                                              const std::shared_ptr<const MeetingDesc>& meeting) {
  const std::lock_guard lock(mutex_);
  // Derived for ids that have been replaced meanwhile, or under a generation that has retired
  // since it was handed out: its keys are forgotten, and this one is not to outlive them.
  if (meeting != meeting_ || retired_.contains(generation)) return;
  // Entries are appended, so the first is the oldest.
  if (own_keys_.size() == kOwnKeys) own_keys_.erase(own_keys_.begin());
  own_keys_.push_back({generation, tag, std::string(ToStringView(sender_muid)), key});
}

// Needs mutex_ held. Find also comes back empty when the cache is busy, so a source does not mean
// that the key is new; deriving it again gives the same key.
StandaloneE2EEMeetingCrypto::PacketKey StandaloneE2EEMeetingCrypto::packetKeyLocked(
    uint32_t generation, ByteView sender_muid, uint32_t tag) const {
  const SharedKey& key = keyLocked(generation);
  std::optional<SessionKey> known = CachedDeriveEncryptionKey::Get()->Find(
      *key, meeting_->meeting_id, meeting_->meeting_uuid, sender_muid, tag);
  if (known) return {std::move(known), std::nullopt};
  return {std::nullopt, KeyAndMeeting{key, meeting_}};
}

// Needs mutex_ held, and the reference is good only as long as it is: ForgetAll can take the entry
// away afterwards. Whoever needs the key longer copies the shared pointer.
const CachedDeriveEncryptionKey::SharedKey& StandaloneE2EEMeetingCrypto::keyLocked(
    uint32_t generation) const {
  const auto found = keys_.find(generation);
  if (found == keys_.end()) {
    OV_THROW_INTERNAL(kKeyGenerationNotFound, kNone, "key generation not found: gen: ", generation,
                      " keys.size(): ", keys_.size());
  }
  return found->second;
}

CachedDeriveEncryptionKey::SessionKey StandaloneE2EEMeetingCrypto::KeyAndMeeting::Derive(
    ByteView sender_muid, uint32_t tag) const {
  return CachedDeriveEncryptionKey::Get()->Derive(*key, meeting->meeting_id, meeting->meeting_uuid,
                                                  sender_muid, tag);
}

void StandaloneE2EEMeetingCrypto::KeyAndMeeting::Keep(ByteView sender_muid, uint32_t tag,
                                                      const SessionKey& session_key) const {
  CachedDeriveEncryptionKey::Get()->Keep(key, meeting->meeting_id, meeting->meeting_uuid,
                                         sender_muid, tag, session_key);
}

}  // namespace orvane::aesgcm
