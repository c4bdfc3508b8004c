/*
 * Writes meeting values through host tasks and can hold the caller until the host reports the same
 * bytes back. A blocking write registers an acknowledgement per value, hands over the writes, then
 * waits for each in turn. OnMeetingValueChanged resolves them by a key made of meeting, key and
 * value hash; one mutex guards the pending map and the shutdown flag.
 */
#include "meeting/value_setters.h"

#include <algorithm>
#include <gsl/util>

#include "core/hex.h"
#include "crypto/sha256.h"
#include "host/meeting_tasks.h"

namespace orvane {
namespace {

std::string ValueHash(const Bytes& value) { return hexEncode(wexabox::sha256::sha256(value)); }

}  // namespace

void DummyMeetingValueSetter::SetMeetingValuesAsync(
    const ContextPtr& ctx, const MeetingParticipant& me,
    const std::vector<OutboundMeetingValue>& values) {
  for (const OutboundMeetingValue& value : values) {
    manager_->PushOrRunNewTask<SetMeetingValueTask>(ctx, app_, meeting_desc_, me, value.get_key(),
                                                    value.get_value(), value.get_old_value());
  }
}

AckingMeetingValueSetter::AckingMeetingValueSetter(IWexaMeetingApp* app, Manager* manager,
                                                   ILogger* logger, IClock* clock,
                                                   const MeetingDesc& desc)
    : LabelingLogger(logger, "AckingMeetingValueSetter", desc.printf_short() + ")"),
      writer_(app, manager, desc),
      clock_(clock),
      meeting_desc_(desc) {}

void AckingMeetingValueSetter::SetMeetingValues(const ContextPtr& ctx, const MeetingParticipant& me,
                                                const std::vector<OutboundMeetingValue>& values) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  std::vector<Ack> acks;
  // Runs on every exit, a throw from expectEchoes included, so a failed write leaves no entry that
  // would make a retry look like a duplicate.
  const auto clean_up = gsl::finally([&] { forget(acks); });
  // Before the writes, since a host may echo from inside SetMeetingValue.
  expectEchoes(ctx, values, acks);
  SetMeetingValuesAsync(ctx, me, values);

  // Each wait has its own timeout, so the call can last up to their sum. A later value's echo may
  // come first; its wait then returns at once.
  for (size_t i = 0; i < values.size(); ++i) {
    try {
      acks[i]->WaitForResolveAndGet(ctx, values[i].get_timeout());
    } catch (const std::exception& e) {
      // A rejection by Shutdown lands here too and reaches the caller as SetMeetingValueException.
      OV_LOG_ERROR(ctx, "timeout waiting for ack on key: ", values[i].get_key(),
                   " vhash: ", ValueHash(values[i].get_value()), " err: ", e.what());
      throw SetMeetingValueException();
    }
  }
}

void AckingMeetingValueSetter::expectEchoes(const ContextPtr& ctx,
                                            const std::vector<OutboundMeetingValue>& values,
                                            std::vector<Ack>& acks) {
  const std::lock_guard lock(mutex_);
  if (shutdown_) throw WexaAppMeetingShutdownException("AckingMeetingValueSetter shutdown");
  for (const OutboundMeetingValue& value : values) {
    // Goes into acks before the map, so forget can find every entry made if a later value throws.
    acks.push_back(std::make_shared<AsyncValue<Empty>>(clock_, /*refuse_main_thread_waits=*/false));
    // Refuses a pair that is still pending, from this call or another, and leaves the existing
    // entry as it was.
    if (!pending_acks_.emplace(rkey(value.get_key(), value.get_value()), acks.back()).second) {
      OV_LOG_ERROR(ctx, "duplicate key found, throwing an error");
      OV_THROW_INTERNAL(kGeneric, kDuplicateMeetingValue,
                        "duplicate key found for setMeetingValues");
    }
  }
}

// By identity and not by key: after its echo, the key may already serve another caller.
void AckingMeetingValueSetter::forget(const std::vector<Ack>& acks) {
  const std::lock_guard lock(mutex_);
  std::erase_if(pending_acks_, [&acks](const auto& entry) {
    return std::ranges::find(acks, entry.second) != acks.end();
  });
}

void AckingMeetingValueSetter::OnMeetingValueChanged(const ContextPtr&, const std::string& key,
                                                     const Bytes& value) {
  const std::lock_guard lock(mutex_);
  if (pending_acks_.empty()) return;
  // Taking the entry out means a repeated echo finds nothing to resolve twice.
  if (auto entry = pending_acks_.extract(rkey(key, value))) entry.mapped()->Resolve({});
}

void AckingMeetingValueSetter::Shutdown() {
  const std::lock_guard lock(mutex_);
  // Set under the lock that expectEchoes holds, so no acknowledgement can be added once the map is
  // cleared.
  shutdown_ = true;
  for (const auto& [key, ack] : pending_acks_) {
    ack->Reject(std::make_exception_ptr(
        WexaAppMeetingShutdownException("AckingMeetingValueSetter::Shutdown called")));
  }
  pending_acks_.clear();
}

bool AckingMeetingValueSetter::IsShutdown() const {
  const std::lock_guard lock(mutex_);
  return shutdown_;
}

std::string AckingMeetingValueSetter::rkey(const std::string& key, const Bytes& value) const {
  return meeting_desc_.meeting_uuid + key + ValueHash(value);
}

}  // namespace orvane
