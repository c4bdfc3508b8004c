#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "orvane/participant.h"
#include "platform/bytes.h"

namespace orvane {

// One write to the meeting values. The bytes have no version byte.
class OutboundMeetingValue {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{20};

  // With an `old_value`, the host writes only over that. The timeout is for the echo.
  OutboundMeetingValue(std::string key, Bytes value, Bytes old_value = {},
                       std::chrono::seconds timeout = kDefaultTimeout)
      : key_(std::move(key)),
        value_(std::move(value)),
        old_value_(std::move(old_value)),
        timeout_(timeout) {}

  const std::string& get_key() const { return key_; }
  const Bytes& get_value() const { return value_; }
  const Bytes& get_old_value() const { return old_value_; }
  std::chrono::seconds get_timeout() const { return timeout_; }

 private:
  std::string key_;
  Bytes value_;
  Bytes old_value_;
  std::chrono::seconds timeout_;
};

// How a meeting's components write meeting values, on behalf of `me`. Thread-safe.
class IMeetingValueSetter {
 public:
  virtual ~IMeetingValueSetter() = default;

  // For workers: may wait until the host has echoed every value, and throws if it does not.
  virtual void SetMeetingValues(const ContextPtr& ctx, const MeetingParticipant& me,
                                const std::vector<OutboundMeetingValue>& values) = 0;
  void SetMeetingValue(const ContextPtr& ctx, const MeetingParticipant& me, const std::string& key,
                       const Bytes& value, const Bytes& old_value = {},
                       std::chrono::seconds timeout = OutboundMeetingValue::kDefaultTimeout) {
    SetMeetingValues(ctx, me, {OutboundMeetingValue(key, value, old_value, timeout)});
  }

  // These only queue the writes.
  virtual void SetMeetingValuesAsync(const ContextPtr& ctx, const MeetingParticipant& me,
                                     const std::vector<OutboundMeetingValue>& values) = 0;
  void SetMeetingValueAsync(const ContextPtr& ctx, const MeetingParticipant& me,
                            const std::string& key, const Bytes& value,
                            const Bytes& old_value = {}) {
    SetMeetingValuesAsync(ctx, me, {OutboundMeetingValue(key, value, old_value)});
  }

  // Takes every change that the host reports.
  virtual void OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key,
                                     const Bytes& value) = 0;

  // Fails the writes that are waiting, and refuses those that would.
  virtual void Shutdown() = 0;
  virtual bool IsShutdown() const = 0;
};

}  // namespace orvane
