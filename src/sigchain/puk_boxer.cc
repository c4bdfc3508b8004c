#include "sigchain/puk_boxer.h"

#include "core/exceptions.h"
#include "core/str_cat.h"
#include "crypto/crypto_exception.h"
#include "keys/device_public_keys.h"

namespace orvane {

using user_sigchain::DeviceEntry;
using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

namespace {

// The boxes of one link, all from one sender.
class BoxPlan {
 public:
  using Readers = PUKBoxer::Readers;

  BoxPlan(const State& state, const OVDeviceID& actor, const DeviceKey& sender,
          PUKBoxer::DeviceSet revoked, PUKBoxer::LeftOuts* left_out)
      : state_(state),
        actor_(actor),
        sender_(sender),
        revoked_(std::move(revoked)),
        left_out_(left_out) {}

  void NewGeneration(const PUK& puk, Readers readers) {
    const std::string sender_kid = sender_.PublicEncryptionKey().to_string();
    bool sender_served = false;
    state_.ForEachActiveDevice([&](const DeviceEntry& device) {
      if (!stays(device) ||
          (readers == Readers::kEntitledNow && !state_.ShouldHaveLatestPUK(device)))
        return;
      Box(puk, device);
      sender_served |= device.keys().encryption().kid() == sender_kid;
    });
    if (sender_served || revoked_.contains(actor_)) return;

    // The sender is the device that the link adds.
    if (state_.IsLockdownEnabled()) {
      throw ClientException(
          ErrorCode::kGeneric,
          "Programming error: In lockdown mode, we shouldn't box for a device not in the sigchain",
          ExtCode::kLockdownBoxing);
    }
    Box(puk, sender_);
  }

  // Gives each device that the actor approves the generations from before its class began.
  void HistoryForApprovedDevices() {
    const uint64_t own_class =
        State::approval_class(state_.find_device_by_id(actor_, ShouldAllowRevoked::kNo));
    const std::vector<PUK> history = readable_by_actor();
    state_.ForEachActiveDevice([&](const DeviceEntry& device) {
      if (!stays(device) || State::approval_class(device) <= own_class) return;
      for (const PUK& puk : history) {
        if (introduced_at(puk) >= State::approval_class(device)) break;
        Box(puk, device);
      }
    });
  }

  void HistoryFor(const DeviceKey& receiver) {
    for (const PUK& puk : readable_by_actor()) Box(puk, receiver);
  }

  // A key of this process's own is whole.
  void Box(const PUK& puk, const DeviceKey& receiver) {
    *boxes_.add_boxes() = puk.BoxForDevice(sender_, SigchainDevicePublicKeys(receiver));
  }

  // The chain's entry of another device is the server's word on its keys: a key that it lacks, that
  // does not parse or agrees no secret, or a post-quantum generation for a device without a
  // post-quantum key costs that device that box alone. The sender's own entry must be whole.
  void Box(const PUK& puk, const DeviceEntry& receiver) {
    std::optional<SigchainDevicePublicKeys> keys;
    try {
      keys.emplace(receiver);
    } catch (const ClientException& missing) {
      if (is_sender(receiver)) throw;
      leaveOut(receiver, missing.what());
      return;
    } catch (const wexabox::CryptoException& unparsed) {
      if (is_sender(receiver)) throw;
      leaveOut(receiver, unparsed.what());
      return;
    }
    // A classical box of a post-quantum generation would undo what that generation is for.
    if (puk.IsPQ() && !keys->pq_encryption && !is_sender(receiver)) {
      leaveOut(receiver,
               StrCat("no post-quantum key to box generation ", puk.Generation(), " for"));
      return;
    }
    try {
      *boxes_.add_boxes() = puk.BoxForDevice(sender_, *keys);
    } catch (const wexabox::CryptoException& unusable) {
      // A key that parses may still be of low order: no secret can be agreed with it. Any other
      // failure is this process's own and stops the link.
      if (unusable.code() != wexabox::KEY_AGREEMENT_FAILED || is_sender(receiver)) throw;
      leaveOut(receiver, unusable.what());
    }
  }

  PUKBoxer::Boxes Finish() { return std::move(boxes_); }

 private:
  void leaveOut(const DeviceEntry& device, std::string why) {
    OVDeviceID id(device.device_id().device_id());
    if (left_out_ && named_.insert(id).second)
      left_out_->push_back({std::move(id), std::move(why)});
  }

  bool is_sender(const DeviceEntry& device) const {
    return OVDeviceID(device.device_id().device_id()) == actor_ ||
           device.keys().encryption().kid() == sender_.PublicEncryptionKey().to_string();
  }

  bool stays(const DeviceEntry& device) const {
    return device.active() && !revoked_.contains(OVDeviceID(device.device_id().device_id()));
  }

  // A generation that nobody boxed for the actor is not its to give, and is left out; one whose
  // box has not come yet stops the link, which could not hand it on later.
  std::vector<PUK> readable_by_actor() const { return state_.GetPUKsToHandOn(actor_); }

  uint64_t introduced_at(const PUK& puk) const {
    const std::optional<PUKPublicHalf> half = state_.GetPUKPublicHalf(puk.Generation());
    if (!half) {
      OV_THROW_AS("device_approve_helper", kGeneric, kUserKeys, "puk generation", puk.Generation(),
                  " unexpectedly not available.");
    }
    return half->GetSeqno();
  }

  const State& state_;
  const OVDeviceID& actor_;
  const DeviceKey& sender_;
  const PUKBoxer::DeviceSet revoked_;
  PUKBoxer::LeftOuts* left_out_;
  PUKBoxer::DeviceSet named_;  // those in `left_out_`
  PUKBoxer::Boxes boxes_;
};

}  // namespace

PUKBoxer::Boxes PUKBoxer::root(const ContextPtr& ctx, const PUK& puk) {
  const DeviceKey& key = ctx->GetDeviceKey();
  Boxes boxes;
  *boxes.add_boxes() = puk.BoxForDevice(key, SigchainDevicePublicKeys(key));
  return boxes;
}

PUKBoxer::Boxes PUKBoxer::device_add(const State& state, const DeviceKey& sender, const PUK& puk,
                                     const DeviceSet& revoked, LeftOuts* left_out) const {
  BoxPlan plan(state, own_device_, sender, revoked, left_out);
  plan.NewGeneration(puk, BoxPlan::Readers::kEntitledNow);
  return plan.Finish();
}

PUKBoxer::Boxes PUKBoxer::puk_rotate(const ContextPtr& ctx, const State& state, const PUK& puk,
                                     LeftOuts* left_out) const {
  BoxPlan plan(state, own_device_, ctx->GetDeviceKey(), {}, left_out);
  plan.NewGeneration(puk, BoxPlan::Readers::kEntitledNow);
  return plan.Finish();
}

PUKBoxer::Boxes PUKBoxer::device_approve(const State& state, const OVDeviceID& approver,
                                         const DeviceKey& sender, const std::optional<PUK>& new_puk,
                                         const DeviceSet& revoked, LeftOuts* left_out) {
  BoxPlan plan(state, approver, sender, revoked, left_out);
  if (new_puk) plan.NewGeneration(*new_puk, BoxPlan::Readers::kAllActive);
  plan.HistoryForApprovedDevices();
  return plan.Finish();
}

PUKBoxer::Boxes PUKBoxer::device_revoke(const State& state, const OVDeviceID& revoker,
                                        const DeviceKey& sender, const std::optional<PUK>& new_puk,
                                        const DeviceSet& revoked, LeftOuts* left_out) {
  BoxPlan plan(state, revoker, sender, revoked, left_out);
  if (new_puk) plan.NewGeneration(*new_puk, BoxPlan::Readers::kEntitledNow);
  return plan.Finish();
}

PUKBoxer::Boxes PUKBoxer::device_rotate(const State& state, const PUK& puk,
                                        const DeviceKey& new_key, LeftOuts* left_out) const {
  // The chain still holds the old key, which is to get nothing.
  BoxPlan plan(state, own_device_, new_key, {own_device_}, left_out);
  plan.NewGeneration(puk, BoxPlan::Readers::kEntitledNow);
  plan.Box(puk, new_key);
  plan.HistoryFor(new_key);
  return plan.Finish();
}

PUKBoxer::Boxes PUKBoxer::device_add_and_approve(const ContextPtr& ctx, const State& state,
                                                 const DeviceKey& added_key,
                                                 const std::optional<PUK>& new_puk,
                                                 const DeviceSet& revoked,
                                                 LeftOuts* left_out) const {
  BoxPlan plan(state, own_device_, ctx->GetDeviceKey(), revoked, left_out);
  if (new_puk) {
    plan.NewGeneration(*new_puk, BoxPlan::Readers::kAllActive);
    plan.Box(*new_puk, added_key);
  }
  plan.HistoryForApprovedDevices();
  plan.HistoryFor(added_key);
  return plan.Finish();
}

}  // namespace orvane
