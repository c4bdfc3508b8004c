#include "orvane/device.h"

#include "orvane/enum_names.h"

namespace orvane {

std::string to_string(DeviceType type) {
  return detail::EnumName(type,
                          {"NONE", "DESKTOP", "PHONE", "TABLET", "PERSONAL_WEXA_ROOM", "BACKUP_KEY",
                           "ESCROW_DEVICE", "WEXA_PHONE_APPLIANCE"},
                          "<Invalid DeviceType value: ");
}

DeviceType parse_device_type(int64_t number) {
  return detail::EnumOrZero(number, DeviceType::WEXA_PHONE_APPLIANCE);
}

}  // namespace orvane
