/*
 * Translates records, times and error codes between the library's types and the host's, field by
 * field and without state of its own. Larger records are built from the smaller converters, with
 * ConvertEach applying one to a whole list. Times become milliseconds on the way to the host, and
 * binary ids become hex text. The escrow administrator is the exception: it travels to the host
 * and back, so its values are carried over unrounded.
 */
#include "glue/conversions.h"

#include <algorithm>
#include <utility>

#include "core/hex.h"
#include "glue/host_platform.h"
#include "orvane/service.h"

namespace WxJqHvCryptoNS {
namespace {

using namespace orvane;

// Library code, host code.
constexpr std::pair<int32_t, int32_t> kRenumberedCodes[] = {
    {1, 16},    {2, 5},     {16, 27},      {1001, 17},    {1002, 6},    {1003, 7},  {1004, 8},
    {1005, 9},  {1006, 10}, {2001, 11},    {2002, 18},    {3001, 19},   {3002, 20}, {3004, 21},
    {3005, 12}, {3006, 22}, {5001, 13},    {6001, 23},    {6002, 24},   {7001, 14}, {7002, 25},
    {7003, 26}, {7004, 15}, {20004, 1000}, {20005, 1001}, {20006, 1002}};

// First and last of each run of codes that the host knows under the library's number.
constexpr std::pair<int32_t, int32_t> kUnchangedCodes[] = {
    {1007, 1011}, {2003, 2003}, {20001, 20003}, {20007, 20007}, {20012, 20015}, {50000, 50005}};

// The division drops the fraction towards zero: 1'999'999 ns gives 1 ms, and -1'999'999 ns gives
// -1 ms.
Kvq::Time TimeToHost(int64_t nanoseconds) {
  return Kvq::Time::FromTimeTInMS(nanoseconds / 1'000'000);
}

// Fills just the fingerprint's time and value. The start and end times and both flags keep their
// defaults, and a caller that needs the flags sets them afterwards.
WxHvIdentityItem FingerprintToHost(const FingerprintAndCtime& fingerprint) {
  return {.fingerprint_time = TimeToHost(fingerprint.ctime), .value = fingerprint.fingerprint};
}

// The time stays in nanoseconds here, unlike in FingerprintToHost, because EscrowAdminFromHost has
// to give back the same administrator. By way of milliseconds, 7'000'001 would come back as
// 7'000'000 and no longer match.
WxHvEscrowAdminInfo EscrowAdminToHost(const BasicEscrowAdminInfo& admin) {
  return {.member_id = admin.id,
          .member_type = static_cast<int64_t>(admin.type),
          .puk_generation = static_cast<int32_t>(admin.puk_generation),
          .minimum_puk_generation = static_cast<int32_t>(admin.lockdown_generation),
          .fingerprint = admin.fingerprint.fingerprint,
          .fingerprint_time = admin.fingerprint.ctime};
}

// The older layout that the identity-changes operations use.
WxHvDeviceInfo ChangedDeviceToHost(const BasicUserDeviceInfo& device) {
  // Starts from the current layout and then overwrites what differs: the device type moves to
  // `reserved`, and the fields that the older layout leaves unset go back to zero or false. A
  // field added to DeviceInfoToHost shows up here too unless it is cleared as well.
  WxHvDeviceInfo host = DeviceInfoToHost(device);
  host.approved_at = 0;
  host.reserved = static_cast<int64_t>(device.device_type);
  host.device_type = 0;
  host.is_escrow_device = host.needs_lockdown_approval = host.is_pqc_device = false;
  return host;
}

WxHvChangedItem ChangedItemToHost(const std::pair<std::string, uint64_t>& item) {
  return {.text = item.first, .value = item.second};
}

}  // namespace

// Empty as long as no host platform is set. A path is cut at its first NUL.
std::string GetHostDataDirectory() {
  return FromHostString(Kvq::GetSpecialDirectory(Kvq::SpecialDirectory::kData));
}

// Items 0 and 1 both name the data directory; other items get an empty string.
std::string GetHostConfigStr(WexaAppConfigStrTyp item) {
  const auto number = static_cast<int32_t>(item);
  return number == 0 || number == 1 ? GetHostDataDirectory() : "";
}

// Looks for an exact match among the renumbered codes first, then for a run that contains the
// code. The two tables share no code, so the order does not change a result. For example, 1006
// becomes 10, 1009 lies between 1007 and 1011 and stays 1009, and 1012 is in neither table and
// becomes 100.
int32_t MapErrorCodeToHost(int32_t library_code) {
  for (const auto& [library, host] : kRenumberedCodes) {
    if (library_code == library) return host;
  }
  for (const auto& [first, last] : kUnchangedCodes) {
    if (library_code >= first && library_code <= last) return library_code;
  }
  return kHostUnknownError;
}

// The library's own code goes along unchanged, so failures that share the host code 100 can still
// be told apart.
WxHvErrorInfo ErrorDescToHostError(const ErrorDesc& error) {
  return {.host_code = MapErrorCodeToHost(error.get_error_code()),
          .library_code = error.get_error_code(),
          .message = error.get_error_msg()};
}

// The ordinary error conversion, plus the devices that could give the approval.
WxHvErrorInfo NeedApprovalErrorToHost(const wmail::NeedApprovalError& error) {
  WxHvErrorInfo host = ErrorDescToHostError(error);
  host.approver_devices = ConvertEach(error.approvers, DeviceInfoToHost);
  return host;
}

// The id is binary and may hold NULs, so it is written as hex: the bytes 00 01 fe become "0001fe".
// `approved_at` comes from `access_since`, not from a field of a similar name.
WxHvDeviceInfo DeviceInfoToHost(const BasicUserDeviceInfo& device) {
  return {.device_id = hexEncode(device.device_id),
          .seqno = device.seqno,
          .name = device.name,
          .name_version = static_cast<int32_t>(device.name_version),
          .added_at = static_cast<int64_t>(device.added_at),
          .approved_at = static_cast<int64_t>(device.access_since),
          .rotated_at = static_cast<int64_t>(device.rotated_at),
          .active = device.active,
          .needs_review = device.needs_review,
          .device_type = static_cast<int32_t>(device.device_type),
          .is_escrow_device = device.is_active_escrow_device,
          .needs_lockdown_approval = device.lockdown_unapproved,
          .is_pqc_device = device.is_pqc};
}

// Leaves `fingerprint_time` at its default, as FingerprintToHost does with the start and end
// times: the two kinds of item share one host type.
WxHvIdentityItem IdentityItemToHost(const IdentityItem& item) {
  return {.start_time = TimeToHost(item.added_at),
          .end_time = TimeToHost(item.replaced_at),
          .present = item.in_sigchain,
          .unseen = item.unseen,
          .value = item.value};
}

// The account has no item of its own in the library's record, so one is put together from the
// separate account fields and converted like the others.
WxHvIdentityAndDevices IdentityAndDevicesToHost(const IdentityAndDevices& identity) {
  WxHvIdentityAndDevices host{
      .seqno = static_cast<int64_t>(identity.seqno),
      .has_current_device = identity.current_device_provisioned,
      .current_device = DeviceInfoToHost(identity.current_device),
      .devices = ConvertEach(identity.devices, DeviceInfoToHost),
      .emails = ConvertEach(identity.emails, IdentityItemToHost),
      .phone_numbers = ConvertEach(identity.phone_numbers, IdentityItemToHost),
      .extensions = ConvertEach(identity.extensions, IdentityItemToHost),
      .reserved_item = IdentityItemToHost(identity.reserved_values.item),
      .account = IdentityItemToHost({.added_at = identity.account_joined_at,
                                     .replaced_at = identity.reserved_time,
                                     .in_sigchain = identity.has_account,
                                     .unseen = identity.account_unseen,
                                     .value = identity.account_id}),
      .fingerprint = FingerprintToHost(identity.fingerprint),
      .email_history = ConvertEach(identity.email_history, IdentityItemToHost),
      .phone_history = ConvertEach(identity.phone_number_history, IdentityItemToHost),
      .extension_history = ConvertEach(identity.extension_history, IdentityItemToHost),
      .reserved_items = ConvertEach(identity.reserved_values.items, IdentityItemToHost),
      .has_backup_key = identity.has_backup_key,
      .escrow = FingerprintToHost(identity.escrow_admin.fingerprint),
      .escrow_admin = EscrowAdminToHost(identity.escrow_admin),
      .pqc_enabled = identity.is_pqc_enabled()};
  // Entries without a value are dropped from the current e-mail addresses alone; the e-mail
  // history keeps them.
  std::erase_if(host.emails, [](const WxHvIdentityItem& email) { return email.value.empty(); });
  // FingerprintToHost left both flags false. For the escrow item, `unseen` tells the host that a
  // consent is pending.
  host.escrow.present = true;
  host.escrow.unseen = identity.pending_escrow_consent;
  return host;
}

// Uses the older device layout, so a device here does not equal the same device in
// IdentityAndDevicesToHost.
WxHvIdentityChanges IdentityChangesToHost(const IdentityChanges& changes) {
  return {.seqno = changes.seqno,
          .devices = ConvertEach(changes.devices, ChangedDeviceToHost),
          .first_changes = ConvertEach(changes.first_changes, ChangedItemToHost),
          .second_changes = ConvertEach(changes.second_changes, ChangedItemToHost),
          .data = hexEncode(changes.data)};
}

WxHvBackupKeyResult BackupKeyResultToHost(const GenerateBackupKeyResult& result) {
  return {.backup_key = result.backup_key, .device = DeviceInfoToHost(result.device)};
}

WxHvTextAndTime TextAndTimeToHost(const FingerprintInfo& fingerprint) {
  return {.text = fingerprint.fingerprint, .time = TimeToHost(fingerprint.fingerprint_time)};
}

// Ids keep the order of the input, and an empty list is a success with no ids. The first id that
// cannot be decoded ends the loop, and the ids decoded before it are discarded with its error
// returned.
ErrorOrResult<std::vector<OVDeviceID>> DeviceIdsFromHost(const HostStrings& ids) {
  std::vector<OVDeviceID> decoded;
  for (const Kvq::CStringT& id : ids) {
    const auto bytes = DecodeFromHex(FromHostString(id));
    if (bytes.IsError()) return bytes.GetError();
    decoded.emplace_back(bytes.GetResult());
  }
  return decoded;
}

// The inverse of EscrowAdminToHost: `minimum_puk_generation` goes back to `lockdown_generation`,
// and the fingerprint time is taken over as it is.
BasicEscrowAdminInfo EscrowAdminFromHost(const WxHvEscrowAdminInfo& admin) {
  return {.id = admin.member_id,
          .type = static_cast<GroupMemberType>(admin.member_type),
          .puk_generation = static_cast<uint32_t>(admin.puk_generation),
          .lockdown_generation = static_cast<uint32_t>(admin.minimum_puk_generation),
          .fingerprint = {.fingerprint = admin.fingerprint, .ctime = admin.fingerprint_time}};
}

// The PQC option is switched on here whatever the host passes, since its record has no say in it.
// The device name ends at its first NUL.
InitUserPersistentAuthOptions OptionsFromHost(const WxHvInitUserPersistentAuthInfo& info) {
  return {.is_ephemeral = info.is_ephemeral,
          .is_anonymous = info.is_anonymous,
          .hide_email = info.hide_email,
          .device_name = FromHostString(info.device_name),
          .device_type = static_cast<DeviceType>(info.device_type),
          .reason = static_cast<InitUserPersistentAuthOptions::Reason>(info.reason),
          .enable_pqc = true};
}

}  // namespace WxJqHvCryptoNS
