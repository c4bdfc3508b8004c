/*
 * Serves the leader's need for seeds by joining the rekey controller, the seed store and the
 * host's meeting values. Joins and departures go to the controller, which may schedule a rekey. A
 * full rekey takes a new generation from the store and publishes its number before handing the
 * seed back.
 */
#include "meeting/keying/meeting_key_manager.h"

#include "core/proto_util.h"
#include "meeting/keying/meeting_value_setter.h"
#include "meeting/keying/rekey_controller.h"
#include "meeting/keying/secret_key_seeds.h"
#include "proto/client/meeting_seed.pb.h"

namespace orvane {

MeetingKeyManager::MeetingKeyManager(GlobalContext* gctx, const MeetingDesc& desc,
                                     const MeetingParticipant& me, RekeyController* controller,
                                     IMeetingValueSetter* value_setter, SecretKeySeeds* seeds)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MeetingKeyManager", desc.printf_short()),
      me_(me),
      controller_(controller),
      value_setter_(value_setter),
      seeds_(seeds) {}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(const ContextPtr& ctx) {
  if (controller_->ScheduleRekeyForJoin(ctx)) return nullptr;
  return std::make_shared<SecretKeySeed>(seeds_->GetLatest());
}

void MeetingKeyManager::OnParticipantLeft(const ContextPtr& ctx) {
  controller_->ScheduleRekeyForLeave(ctx);
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(const ContextPtr& ctx,
                                                                      uint32_t seen) {
  const uint32_t generation = seeds_->GenerateNext(ctx, seen).generation;
  // This waits for the host's echo and throws without it, so no caller gets a seed whose number
  // was not stored.
  setMVGen(ctx, generation);
  // Read by number and not as the latest, since another thread may have made a later generation
  // during the wait.
  return std::make_shared<SecretKeySeed>(seeds_->Get(generation));
}

// Writes the generation number alone; the seed itself stays out of the meeting values.
void MeetingKeyManager::setMVGen(const ContextPtr& ctx, uint32_t generation) {
  client::MeetingSeedMetadata metadata;
  metadata.set_generation(generation);
  value_setter_->SetMeetingValue(ctx, me_, kMeetingKeyGenerationKey,
                                 protoSerializeToBytes(metadata));
}

}  // namespace orvane
