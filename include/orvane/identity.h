// What the library tells a host about a user's identity and devices, and what the host answers.
// All of these are plain values.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/device.h"
#include "orvane/enum_names.h"
#include "orvane/ids.h"

namespace orvane {

// The text by which two people check that they see the same sigchain.
struct FingerprintAndCtime {
  std::string fingerprint;
  int64_t ctime = 0;  // In nanoseconds since the epoch.

  bool operator==(const FingerprintAndCtime&) const = default;
};

enum class GroupMemberType : int64_t { NONE = 0, USER = 1, GROUP = 2 };

inline std::string to_string(GroupMemberType type) {
  return detail::EnumName(type, {"NONE", "USER", "GROUP"}, "<unknown group member type: ");
}

// NONE for every number that names no kind of member.
inline GroupMemberType parse_group_member_type(int64_t value) {
  return detail::EnumOrZero(value, GroupMemberType::GROUP);
}

struct GroupMember {
  GroupMember() = default;
  explicit GroupMember(const UserID& user) : id(user.str()), type(GroupMemberType::USER) {}
  explicit GroupMember(const GroupID& group) : id(group.str()), type(GroupMemberType::GROUP) {}
  GroupMember(std::string id, GroupMemberType type) : id(std::move(id)), type(type) {}

  // "<type number>:<id>", a stored format. FromMapKey throws on any other text.
  std::string ToMapKey() const;
  static GroupMember FromMapKey(const std::string& key);

  std::string printf() const { return to_string(type) + "(" + id + ")"; }
  bool operator==(const GroupMember&) const = default;

  std::string id;
  GroupMemberType type = GroupMemberType::NONE;
};

enum class EntityIdentityType : int64_t { NONE = 0, EMAIL = 1 };

inline std::string to_string(EntityIdentityType type) {
  return detail::EnumName(type, {"NONE", "EMAIL"}, "<Invalid EntityIdentityType value: ");
}

// Throws for a number that names no type.
EntityIdentityType parse_entity_identity_type(uint64_t value);

// A name under which a user or group can be looked up.
struct EntityIdentifier {
  EntityIdentifier() = default;
  // Drops the value for type NONE; throws for an unknown type.
  EntityIdentifier(const std::string& value, EntityIdentityType type);
  static EntityIdentifier FromEmail(const std::string& address) {
    return {address, EntityIdentityType::EMAIL};
  }

  std::string printf() const { return "EntityIdentifier=" + value; }
  bool operator==(const EntityIdentifier&) const = default;

  std::string value;
  EntityIdentityType type = EntityIdentityType::NONE;
};

inline std::string to_string(const EntityIdentifier& identifier) {
  return "EntityIdentifier(" + to_string(identifier.type) + ", \"" + identifier.value + "\")";
}

// The administrator whom an account has designated to hold its users' keys in escrow.
struct BasicEscrowAdminInfo {
  std::string id;                                // Empty when the account has none.
  GroupMemberType type = GroupMemberType::NONE;  // Only USER is supported.
  uint32_t puk_generation = 0;                   // Of the admin's latest per-user key.
  uint32_t lockdown_generation = 0;              // The earliest one still readable in lockdown.
  std::string label;                             // The library leaves it empty.
  FingerprintAndCtime fingerprint;

  // Empty: the record is personal data.
  std::string printf() const { return {}; }
};

// The user's decision after being shown an IdentityAndDevices.
struct ReviewedIdentity {
  // IdentityAndDevices::seqno as it was shown. If the sigchain has moved on since, the decision is
  // refused with code 20005 and the user has to look again.
  uint64_t seqno = 0;
  // The devices that the user REJECTS. Every other device that awaits review is approved.
  std::vector<OVDeviceID> to_revoke;
  // The user has seen the AccessLossWarning for revoking them and goes ahead.
  bool acknowledge_access_loss = false;
  // The user lets `escrow_admin`, as it was shown, hold their keys.
  bool escrow_consent = false;
  BasicEscrowAdminInfo escrow_admin;

  // Empty: the record is personal data.
  std::string printf() const { return {}; }
};

// One e-mail address or phone number of a user.
struct IdentityItem {
  int64_t added_at = 0;      // 0 when unknown.
  int64_t replaced_at = 0;   // 0 while current.
  bool in_sigchain = false;  // Otherwise it is only the key server's word.
  bool unseen = false;       // It changed since the user last reviewed their identity.
  std::string value;
};

// A telephone extension; `value` is its number in decimal.
struct IdentityExtension : IdentityItem {
  std::string extension_id;
};

// The signed-in user as one of their devices sees them.
struct IdentityAndDevices {
  uint64_t seqno = 0;  // Of the user's sigchain; 0 when there is none yet.
  bool current_device_provisioned = false;
  bool lockdown_enabled = false;
  BasicUserDeviceInfo current_device;  // Empty unless provisioned.
  DeviceInfo current_device_info;      // From the sigchain, else from the sign-in options.
  // Every other device, revoked ones too, oldest first. While `pending_escrow_consent` is set, the
  // last one stands for the escrow device to come and has the id kDummyEscrowDeviceID.
  std::vector<BasicUserDeviceInfo> devices;

  std::vector<IdentityItem> emails;
  std::vector<IdentityItem> phone_numbers;
  std::vector<IdentityExtension> extensions;
  std::vector<IdentityItem> email_history;           // Newest first.
  std::vector<IdentityItem> phone_number_history;    // The library leaves it empty.
  std::vector<IdentityExtension> extension_history;  // The library leaves it empty.

  int64_t account_joined_at = 0;  // 0 when the user has been a member from the start.
  int64_t reserved_time = 0;
  bool has_account = false;
  bool account_unseen = false;  // The account changed since the user's last review.
  std::string account_id;

  // The library leaves them empty.
  struct ReservedValues {
    IdentityItem item;
    std::vector<IdentityItem> items;
  } reserved_values;

  FingerprintAndCtime fingerprint;
  bool has_backup_key = false;
  bool pending_escrow_consent = false;  // The user has not yet accepted `escrow_admin`.
  BasicEscrowAdminInfo escrow_admin;
  bool pqc_enabled = false;  // The user's keys are post-quantum.

  bool has_trusted_identity() const { return seqno != 0; }
  bool has_unreviewed_devices() const {
    return std::any_of(devices.begin(), devices.end(),
                       [](const BasicUserDeviceInfo& device) { return device.needs_review; });
  }
  size_t get_device_count() const { return devices.size() + (current_device_provisioned ? 1 : 0); }
  bool is_pqc_enabled() const { return pqc_enabled; }
};

struct EnsureDeviceIsProvisionedResult {
  enum class Result : int32_t {
    ALREADY_PROVISIONED = 0,
    JUST_PROVISIONED = 1,
    NO_TRUSTED_IDENTITY = 2,  // The user has no sigchain: call ProvisionFirstDevice.
  };

  Result result = Result::NO_TRUSTED_IDENTITY;
  IdentityAndDevices identity_and_devices;  // Meaningful only with the flag below.
  bool has_identity_and_devices = false;
};

inline std::string to_string(EnsureDeviceIsProvisionedResult::Result result) {
  return detail::EnumName(result,
                          {"ALREADY_PROVISIONED", "JUST_PROVISIONED", "NO_TRUSTED_IDENTITY"},
                          "<unknown result: ");
}

struct ProvisionFirstDeviceResult {};

struct ReviewIdentityAndDevicesResult {
  bool posted_link = false;  // False when the review changed nothing.
};

// What approving from a backup key would vouch for.
struct DevicesToReviewForBackupKey {
  uint64_t seqno = 0;
  std::vector<BasicUserDeviceInfo> devices;
  IdentityAndDevices identity_and_devices;  // As the backup key sees them.
};

struct GenerateBackupKeyResult {
  std::string backup_key;  // A secret: show it to the user once and keep no copy.
  BasicUserDeviceInfo device;
};

// A revocation would leave no device that can read all of the user's history. To go ahead, repeat
// the call with `seqno` and the acknowledgement.
struct AccessLossWarning {
  int64_t access_loss = 0;  // In seconds since the epoch: what is older becomes unreadable.
  uint64_t seqno = 0;
};

struct IdentityOrDeviceChangedData {};

struct NotifyDismissIdentityOrDeviceChangedData {
  uint64_t seqno = 0;  // Changes up to here have been reviewed.
};

struct DeviceApprovedInfo {
  bool approved_by_backup_key = false;
};

// The user's own fingerprint has changed.
struct FingerprintChangedInfo {
  enum class Reason : int32_t {
    NONE = 0,
    ROOT_DEVICE = 1,
    NEW_DEVICE = 2,
    APPROVE = 3,
    REVOKE = 4,
    ROTATE = 5,
    PUK_ROTATE = 6,
    EMAIL_CHANGE = 7,
    ACCOUNT_CHANGE = 8,
    DEVICE_RENAME = 9,
    LOCKDOWN = 10,
    ACCOUNT_MISC = 11,
    ACCOUNT_ESCROW = 12,
    DELEGATE_CHANGE = 13,
  };

  FingerprintChangedInfo() = default;
  FingerprintChangedInfo(std::string email, int64_t time, Reason reason)
      : email(std::move(email)), time(time), reason(reason) {}

  std::string email;
  int64_t time = 0;
  Reason reason = Reason::NONE;
};

inline std::string to_string(FingerprintChangedInfo::Reason reason) {
  return detail::EnumName(reason,
                          {"NONE", "ROOT_DEVICE", "NEW_DEVICE", "APPROVE", "REVOKE", "ROTATE",
                           "PUK_ROTATE", "EMAIL_CHANGE", "ACCOUNT_CHANGE", "DEVICE_RENAME",
                           "LOCKDOWN", "ACCOUNT_MISC", "ACCOUNT_ESCROW", "DELEGATE_CHANGE"},
                          "<unknown reason: ");
}

// The result type of the identity-changes operations, which IdentityAndDevices has replaced. The
// library never makes one.
struct IdentityChanges {
  uint64_t seqno = 0;
  std::vector<BasicUserDeviceInfo> devices;
  std::vector<std::pair<std::string, uint64_t>> first_changes;
  std::vector<std::pair<std::string, uint64_t>> second_changes;
  std::string data;
};

}  // namespace orvane
