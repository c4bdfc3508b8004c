// Between the library's types and the host's.

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "orvane/app.h"
#include "orvane/errors.h"
#include "orvane/escrow.h"
#include "orvane/identity.h"
#include "orvane/mail_types.h"
#include "orvane/module/records.h"
#include "orvane/module/service.h"

namespace WxJqHvCryptoNS {

// The host codes of failures that the module finds by itself.
inline constexpr int32_t kHostRequestFailed = 1;
inline constexpr int32_t kHostUnparsable = 28;
inline constexpr int32_t kHostUnknownError = 100;

// Keeps every byte.
inline Kvq::CStringT ToHostString(const std::string& text) { return text; }
// Stops at the first NUL. Binary arguments are read through bytes() instead.
inline std::string FromHostString(const Kvq::CStringT& text) { return text.bytes().c_str(); }

template <typename T, typename Convert>
auto ConvertEach(const std::vector<T>& items, const Convert& convert) {
  std::vector<std::decay_t<std::invoke_result_t<Convert, const T&>>> converted;
  converted.reserve(items.size());
  for (const T& item : items) converted.push_back(std::invoke(convert, item));
  return converted;
}

std::string GetHostDataDirectory();
// The answer to IAppCommon::GetConfigStr.
std::string GetHostConfigStr(orvane::WexaAppConfigStrTyp item);

int32_t MapErrorCodeToHost(int32_t library_code);
WxHvErrorInfo ErrorDescToHostError(const orvane::ErrorDesc& error);
WxHvErrorInfo NeedApprovalErrorToHost(const orvane::wmail::NeedApprovalError& error);

// Empty for a success.
template <typename T, typename E>
WxHvErrorInfo HostErrorOf(const orvane::ErrorOrResult<T, E>& result) {
  return result.IsError() ? ErrorDescToHostError(result.GetError()) : WxHvErrorInfo();
}

// The host's record of `result`. For a success, `fill(record, value)` sets the value members.
template <typename Record, typename T, typename Fill>
Record ToHostResult(const orvane::ErrorOrResult<T>& result, const Fill& fill) {
  Record record;
  record.error = HostErrorOf(result);
  record.success = !result.IsError();
  if (record.success) fill(record, result.GetResult());
  return record;
}

template <typename T>
WxHvStatusResult ToHostStatus(const orvane::ErrorOrResult<T>& result) {
  return ToHostResult<WxHvStatusResult>(result, [](WxHvStatusResult&, const T&) {});
}

// A failure that the library had no part in.
inline WxHvOutcome HostFailure(int32_t host_code) { return {.error = {.host_code = host_code}}; }
inline WxHvOutcome HostSuccess() { return {.success = 1}; }

WxHvDeviceInfo DeviceInfoToHost(const orvane::BasicUserDeviceInfo& device);
WxHvIdentityItem IdentityItemToHost(const orvane::IdentityItem& item);
WxHvIdentityAndDevices IdentityAndDevicesToHost(const orvane::IdentityAndDevices& identity);
WxHvIdentityChanges IdentityChangesToHost(const orvane::IdentityChanges& changes);
WxHvBackupKeyResult BackupKeyResultToHost(const orvane::GenerateBackupKeyResult& result);
WxHvTextAndTime TextAndTimeToHost(const orvane::FingerprintInfo& fingerprint);

// Fails as a whole if any id is not hex: leaving one out would approve a device that the user
// meant to revoke.
orvane::ErrorOrResult<std::vector<orvane::OVDeviceID>> DeviceIdsFromHost(const HostStrings& ids);
orvane::BasicEscrowAdminInfo EscrowAdminFromHost(const WxHvEscrowAdminInfo& admin);
orvane::InitUserPersistentAuthOptions OptionsFromHost(const WxHvInitUserPersistentAuthInfo& info);

}  // namespace WxJqHvCryptoNS
