// A user's devices, as they are shown to the host.

#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// The numbers are stored in sigchain links.
enum class DeviceType : int64_t {
  NONE = 0,
  DESKTOP = 1,
  PHONE = 2,
  TABLET = 3,
  PERSONAL_WEXA_ROOM = 4,
  BACKUP_KEY = 5,
  ESCROW_DEVICE = 6,
  WEXA_PHONE_APPLIANCE = 7,
};

std::string to_string(DeviceType type);

// NONE for a number that names no type.
DeviceType parse_device_type(int64_t number);

struct DeviceInfo {
  std::string name;
  DeviceType type = DeviceType::NONE;

  bool operator==(const DeviceInfo&) const = default;
};

// One device as the user's sigchain describes it. Times are seconds since the Unix epoch, and 0
// where the event has not happened.
struct BasicUserDeviceInfo {
  // The raw bytes of the device's OVDeviceID.
  std::string device_id;
  // The position in the chain of the link that added the device.
  uint64_t seqno = 0;
  std::string name;
  DeviceType device_type = DeviceType::NONE;
  uint32_t name_version = 0;
  uint64_t added_at = 0;
  uint64_t rotated_at = 0;
  uint64_t revoked_at = 0;
  // From when on the device can read the user's history.
  uint64_t access_since = 0;
  // Not revoked.
  bool active = false;
  // Lockdown mode is on, and the device is not approved for it.
  bool lockdown_unapproved = false;
  // The signed-in user has yet to review the device.
  bool needs_review = false;
  // The seqno of the device that approved this one.
  uint64_t approved_by = 0;
  bool is_active_escrow_device = false;
  // The device's keys are post-quantum.
  bool is_pqc = false;

  bool operator==(const BasicUserDeviceInfo&) const = default;
};

}  // namespace orvane
