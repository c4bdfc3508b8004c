// The two ways to write meeting values: waiting for the host's echo, or not.

#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_value.h"
#include "core/logging.h"
#include "meeting/keying/meeting_value_setter.h"
#include "orvane/meeting_app.h"

namespace orvane {

class Manager;

// Hands every write to the host and waits for none. Thread-safe.
class DummyMeetingValueSetter : public IMeetingValueSetter {
 public:
  // Both pointers are borrowed.
  DummyMeetingValueSetter(IWexaMeetingApp* app, Manager* manager, const MeetingDesc& desc)
      : app_(app), manager_(manager), meeting_desc_(desc) {}

  void SetMeetingValues(const ContextPtr& ctx, const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values) override {
    SetMeetingValuesAsync(ctx, me, values);
  }
  void SetMeetingValuesAsync(const ContextPtr& ctx, const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override;
  void OnMeetingValueChanged(const ContextPtr&, const std::string&, const Bytes&) override {}
  void Shutdown() override {}
  bool IsShutdown() const override { return false; }

 private:
  IWexaMeetingApp* const app_;
  Manager* const manager_;
  const MeetingDesc meeting_desc_;
};

// Makes a write a blocking call, which returns once the host has echoed those very bytes under that
// key. Thread-safe; its lock is never held while it waits, so an echo does not block.
class AckingMeetingValueSetter : public IMeetingValueSetter, public LabelingLogger {
 public:
  // All pointers are borrowed.
  AckingMeetingValueSetter(IWexaMeetingApp* app, Manager* manager, ILogger* logger, IClock* clock,
                           const MeetingDesc& desc);

  // For workers only. Throws SetMeetingValueException when an echo does not come in time; the
  // writes are not withdrawn then.
  void SetMeetingValues(const ContextPtr& ctx, const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values) override;
  void SetMeetingValuesAsync(const ContextPtr& ctx, const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override {
    writer_.SetMeetingValuesAsync(ctx, me, values);
  }
  void OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key,
                             const Bytes& value) override;

  // Fails the writes that are waiting and every blocking one that comes later.
  void Shutdown() override;
  bool IsShutdown() const override;

 private:
  using Ack = std::shared_ptr<AsyncValue<Empty>>;

  // Appends one acknowledgement per value to `acks`, even if it throws half-way.
  void expectEchoes(const ContextPtr& ctx, const std::vector<OutboundMeetingValue>& values,
                    std::vector<Ack>& acks);
  void forget(const std::vector<Ack>& acks);
  std::string rkey(const std::string& key, const Bytes& value) const;

  DummyMeetingValueSetter writer_;
  IClock* const clock_;
  const MeetingDesc meeting_desc_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Ack> pending_acks_;  // All unresolved, by rkey.
  bool shutdown_ = false;
};

}  // namespace orvane
