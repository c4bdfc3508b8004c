#pragma once

#include <memory>

#include "core/logging.h"
#include "host/contextified.h"
#include "keys/secret_key_seed.h"
#include "orvane/participant.h"

namespace orvane {

class IMeetingValueSetter;
class RekeyController;
class SecretKeySeeds;

// Tells the leader which seed to hand out. Thread-safe.
class IMeetingKeyManager {
 public:
  virtual ~IMeetingKeyManager() = default;

  // The latest seed, or null if the join has made a rekey due, which will reach the newcomer too.
  virtual std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(const ContextPtr& ctx) = 0;

  virtual void OnParticipantLeft(const ContextPtr& ctx) = 0;

  // For a worker. The seed of a new generation above `seen` (see SecretKeySeeds::GenerateNext),
  // whose number the host has stored for later leaders.
  virtual std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const ContextPtr& ctx,
                                                             uint32_t seen) = 0;
};

class MeetingKeyManager : public IMeetingKeyManager, public Contextified, public LabelingLogger {
 public:
  // All of them are borrowed.
  MeetingKeyManager(GlobalContext* gctx, const MeetingDesc& desc, const MeetingParticipant& me,
                    RekeyController* controller, IMeetingValueSetter* value_setter,
                    SecretKeySeeds* seeds);

  std::shared_ptr<SecretKeySeed> GetSKSForNewParticipant(const ContextPtr& ctx) override;
  void OnParticipantLeft(const ContextPtr& ctx) override;
  std::shared_ptr<SecretKeySeed> GetNextFullRekeySKS(const ContextPtr& ctx, uint32_t seen) override;

 private:
  void setMVGen(const ContextPtr& ctx, uint32_t generation);

  const MeetingParticipant me_;
  RekeyController* const controller_;
  IMeetingValueSetter* const value_setter_;
  SecretKeySeeds* const seeds_;
};

}  // namespace orvane
