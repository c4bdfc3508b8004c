#pragma once

#include <array>
#include <string>

#include "orvane/device.h"
#include "orvane/ids.h"

namespace orvane {

// A user on one device.
struct UserAndDevice {
  UserID uid;
  // Carried for the record's owner; the library gives them no meaning.
  std::array<std::string, 4> details;
  DeviceInfo device;
};

}  // namespace orvane
