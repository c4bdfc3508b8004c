// The host's forms of the library's records. orvane/identity.h and orvane/device.h explain the
// members. Device ids are lower-case hex.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/module/kvq.h"

namespace WxJqHvCryptoNS {

using HostStrings = std::vector<Kvq::CStringT>;

struct WxHvDeviceInfo {
  Kvq::CStringT device_id;
  uint64_t seqno = 0;
  Kvq::CStringT name;
  int32_t name_version = 0;
  int64_t added_at = 0;  // The three times are in seconds since the epoch.
  int64_t approved_at = 0;
  int64_t rotated_at = 0;
  uint32_t active = 0;
  uint32_t needs_review = 0;
  int64_t reserved = 0;
  int32_t device_type = 0;
  bool is_escrow_device = false;
  bool needs_lockdown_approval = false;
  bool is_pqc_device = false;
};

// Empty on success.
struct WxHvErrorInfo {
  int32_t host_code = 0;
  int32_t library_code = 0;  // An orvane::ErrorCode; 0 for a failure of the module's own.
  Kvq::CStringT message;
  std::vector<WxHvDeviceInfo> approver_devices;
};

// The base of every result record. After a failure the record's other members are empty.
struct WxHvOutcome {
  WxHvErrorInfo error;
  int32_t success = 0;
};

struct WxHvStatusResult : WxHvOutcome {
  int64_t reserved = 0;
};

struct WxHvIdentityItem {
  Kvq::Time start_time;
  Kvq::Time end_time;
  Kvq::Time fingerprint_time;  // Only for the fingerprint and escrow items.
  bool present = false;
  bool unseen = false;
  Kvq::CStringT value;
};

struct WxHvEscrowAdminInfo {
  std::string member_id;
  int64_t member_type = 0;
  int32_t puk_generation = 0;
  int32_t minimum_puk_generation = 0;
  std::string fingerprint;
  int64_t fingerprint_time = 0;  // In nanoseconds since the epoch.
};

struct WxHvIdentityAndDevices {
  int64_t seqno = 0;
  bool has_current_device = false;
  WxHvDeviceInfo current_device;
  std::vector<WxHvDeviceInfo> devices;
  std::vector<WxHvIdentityItem> emails;
  std::vector<WxHvIdentityItem> phone_numbers;
  std::vector<WxHvIdentityItem> extensions;
  WxHvIdentityItem reserved_item;
  WxHvIdentityItem account;
  WxHvIdentityItem fingerprint;
  std::vector<WxHvIdentityItem> email_history;
  std::vector<WxHvIdentityItem> phone_history;
  std::vector<WxHvIdentityItem> extension_history;
  std::vector<WxHvIdentityItem> reserved_items;
  bool has_backup_key = false;
  // The administrator's fingerprint. Always `present`; `unseen` while consent is pending.
  WxHvIdentityItem escrow;
  WxHvEscrowAdminInfo escrow_admin;
  bool pqc_enabled = false;
};

struct WxHvBackupKeyResult {
  Kvq::CStringT backup_key;  // A secret.
  WxHvDeviceInfo device;
};

// For a contact, the texts are their address and their new fingerprint. For the user's own
// fingerprint the first is empty and the second is the user's address.
struct WxHvFingerprintChange {
  Kvq::CStringT first_text;
  Kvq::CStringT second_text;
  int64_t time = 0;
};

struct WxHvTextAndTime {
  std::string text;
  Kvq::Time time;
};

struct WxHvDeviceApproved {
  bool approved_by_backup_key = false;
};

// orvane/options.h explains the members.
struct WxHvInitUserPersistentAuthInfo {
  Kvq::CStringT hardware_id;
  Kvq::CStringT device_name;
  Kvq::CStringT user_id;
  Kvq::CStringT access_token;
  Kvq::CStringT keyserver_address;
  bool is_ephemeral = false;
  bool is_anonymous = false;
  bool hide_email = false;
  int32_t reason = 0;
  int32_t device_type = 0;
};

struct WxHvEscrowUserInfo : WxHvInitUserPersistentAuthInfo {
  Kvq::CStringT escrow_service_account_id;
};

}  // namespace WxJqHvCryptoNS
