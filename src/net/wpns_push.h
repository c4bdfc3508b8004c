#pragma once

#include <string>

#include "core/clock.h"

namespace orvane {

// A push notification, as the host hands it on. Nothing in it is authenticated.
struct WPNSPush {
  std::string name;  // The topic.
  std::string id;
  UtcTime timestamp;  // The epoch if the push has none.
  std::string event;  // The payload; empty if the push has none.

  // Replaces all fields. Throws for a malformed push, and leaves the object unusable then.
  WPNSPush& ParseJSON(const std::string& text);

  // For the log: leaves the payload out.
  std::string printf() const;
};

}  // namespace orvane
