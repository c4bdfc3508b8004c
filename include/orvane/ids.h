// Identifiers. Each is a string with a type of its own, so that one cannot stand in for another.

#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace orvane {

struct DeviceIdTag;

// Ordered and compared byte by byte.
template <typename Tag>
class StringId {
 public:
  StringId() = default;
  explicit StringId(std::string value) : value_(std::move(value)) {}

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }

  // A device id as 32 lower-case hex digits. An id of 32 characters is taken to be those already.
  std::string ToHexString() const requires std::same_as<Tag, DeviceIdTag> {
    if (value_.size() == 32) return value_;
    constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : value_) hex += {kDigits[byte >> 4], kDigits[byte & 15]};
    return hex;
  }

  friend auto operator<=>(const StringId&, const StringId&) = default;

 private:
  std::string value_;
};

// A user, as the host and the key server name them.
using UserID = StringId<struct UserIdTag>;

// A group of users.
using GroupID = StringId<struct GroupIdTag>;

// One device of a user: 16 raw bytes, not printable text. Empty until the device has a key.
using OVDeviceID = StringId<DeviceIdTag>;

// Stands, in a list of devices, for an escrow device that the user has yet to consent to.
inline const OVDeviceID kDummyEscrowDeviceID{"dummy escrow device"};

inline const std::string& to_string(const UserID& uid) { return uid.str(); }
inline const std::string& to_string(const GroupID& gid) { return gid.str(); }

}  // namespace orvane

template <typename Tag>
struct std::hash<orvane::StringId<Tag>> {
  size_t operator()(const orvane::StringId<Tag>& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
