#include "meeting/keying/secret_key_seeds.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "proto/client/meeting_seed.pb.h"

namespace orvane {
namespace {

// How far above the generations that a leader has seen or holds an announcement is believed.
constexpr uint32_t kAnnouncedLead = 1000;

std::chrono::seconds RotationDelay(uint32_t generation, bool newcomer) {
  const bool has_older_key = generation > 1 && !newcomer;
  return has_older_key ? SecretKeySeeds::kRotationDelay : std::chrono::seconds(0);
}

}  // namespace

SecretKeySeeds::SecretKeySeeds(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                               const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "SecretKeySeeds"),
      app_(app),
      desc_(desc),
      me_(me) {}

SecretKeySeeds::Rotation SecretKeySeeds::GenerateNext(const ContextPtr& ctx, uint32_t seen) {
  const uint32_t announced = readAnnouncedGeneration(ctx);

  // What others have written or signed counts only if it leaves a generation to make. Anybody
  // can write the announcement, and a list that names the last plausible generation would
  // otherwise have us make one that every follower refuses, and the next one too.
  const auto leaves_room = [](uint32_t generation) {
    return generation < kFirstImplausibleGeneration - 1 ? generation : 0;
  };
  const std::lock_guard lock(mutex_);
  const uint32_t held = seeds_.empty() ? 0 : seeds_.rbegin()->first;
  const uint32_t known = std::max(leaves_room(seen), held);
  // The announcement is unsigned. It tells of generations that the leaders before us made and we
  // did not see, which are a few; one far above what we know would spend them for nothing. A
  // leader that knows none takes it as it stands.
  const uint32_t told = leaves_room(announced);
  const uint32_t highest = std::max(known == 0 || told <= known + kAnnouncedLead ? told : 0, known);
  if (highest >= kFirstImplausibleGeneration - 1) {
    OV_THROW(kGeneric, kNone, "meeting key generations are exhausted");
  }
  const uint32_t generation = highest + 1;
  setLocked(generation, SecretKeySeed::KeyGen(generation));
  return {generation, RotationDelay(generation, /*newcomer=*/false)};
}

std::optional<std::chrono::seconds> SecretKeySeeds::Set(const ContextPtr&, uint32_t generation,
                                                        const SecretKeySeed& seed, bool newcomer) {
  // No leader makes generation 0: it stands for none, and a stopped scheduler encrypts under it.
  if (generation == 0 || generation >= kFirstImplausibleGeneration) {
    OV_THROW(kGeneric, kNone, "implausible meeting seed generation=", generation);
  }
  const std::lock_guard lock(mutex_);
  const auto held = seeds_.find(generation);
  if (held != seeds_.end()) {
    if (ConstantTimeEqual(held->second.SeedBytes(), seed.SeedBytes())) return std::nullopt;
    OV_THROW(kGeneric, kNone, "another meeting seed is held for generation=", generation);
  }
  setLocked(generation, seed);
  return RotationDelay(generation, newcomer);
}

SecretKeySeed SecretKeySeeds::Get(uint32_t generation) const {
  const std::lock_guard lock(mutex_);
  const auto found = seeds_.find(generation);
  if (found == seeds_.end()) {
    OV_THROW(kKeyGenerationNotFound, kNone,
             "meeting seed is not available. generation=", generation);
  }
  return found->second;
}

SecretKeySeed SecretKeySeeds::GetLatest() const {
  const std::lock_guard lock(mutex_);
  requireSeedLocked(__func__);
  return seeds_.rbegin()->second;
}

uint32_t SecretKeySeeds::GetLatestGeneration() const {
  const std::lock_guard lock(mutex_);
  requireSeedLocked(__func__);
  return seeds_.rbegin()->first;
}

uint32_t SecretKeySeeds::GetOldestGeneration() const {
  const std::lock_guard lock(mutex_);
  requireSeedLocked(__func__);
  return seeds_.begin()->first;
}

bool SecretKeySeeds::Empty() const {
  const std::lock_guard lock(mutex_);
  return seeds_.empty();
}

bool SecretKeySeeds::WaitForGeneration(uint32_t generation, std::chrono::seconds timeout) const {
  std::unique_lock lock(mutex_);
  return seed_arrived_.wait_for(lock, timeout, [&] { return seeds_.contains(generation); });
}

// A malformed value counts as none: failing on it would let anybody stop the rekeying for good.
uint32_t SecretKeySeeds::readAnnouncedGeneration(const ContextPtr& ctx) const {
  try {
    const Bytes value = GetMeetingValuesTask::RunSync(*GetManager(), ctx, app_, desc_, me_,
                                                      std::string(kMeetingKeyGenerationKey));
    const uint32_t generation = ParseProtoOrThrow<client::MeetingSeedMetadata>(value).generation();
    return generation;
  } catch (const ProtoMessageVersionException&) {
    return 0;
  } catch (const ProtobufParseException&) {
    return 0;
  }
}

void SecretKeySeeds::setLocked(uint32_t generation, const SecretKeySeed& seed) {
  seeds_.insert_or_assign(generation, seed);
  seed_arrived_.notify_all();
}

void SecretKeySeeds::requireSeedLocked(std::string_view operation) const {
  if (!seeds_.empty()) return;
  OV_THROW_AS(operation, kKeyGenerationNotFound, kNone, "meeting seed is not available");
}

}  // namespace orvane
