#include "orvane/errors.h"

#include <stdexcept>

#include "core/str_cat.h"
#include "orvane/enum_names.h"

namespace orvane {

std::string to_string(ExceptionType type) {
  return detail::EnumName(
      type,
      {"CurlError", "HTTPResponseException", "ClientException", "InternalError", "RuntimeError",
       "UntypedException", "UnknownException", "CannotLoadUserException",
       "CannotLoadGroupException", "SigchainServerError", "KeyAccessError", "UserHasNoSigchain",
       "InvalidLoadUserArgException", "InvalidLoadGroupArgException", "ContextCanceledException",
       "InternalEntityDoesNotExist"},
      "<unknown exception type: ");
}

HTTPResponseExceptionInfo::HTTPResponseExceptionInfo(int http_status, OrvanedErrorCode api_code,
                                                     std::string body)
    : InternalErrorExceptionInfo(ExceptionType::HTTPResponseException,
                                 InternalErrorExtendedCode::kHttpResponse),
      http_status_(http_status),
      api_code_(api_code),
      body_(std::move(body)) {}

SigchainServerErrorInfo::SigchainServerErrorInfo(OrvanedErrorCode api_code)
    : SigchainServerErrorInfo(ExceptionType::SigchainServerError, api_code) {}

SigchainServerErrorInfo::SigchainServerErrorInfo(ExceptionType type, OrvanedErrorCode api_code)
    : InternalErrorExceptionInfo(type, InternalErrorExtendedCode::kSigchainServer),
      api_code_(api_code) {}

KeyAccessErrorExceptionInfo::KeyAccessErrorExceptionInfo(std::vector<BasicUserDeviceInfo> approvers)
    : InternalErrorExceptionInfo(ExceptionType::KeyAccessError,
                                 InternalErrorExtendedCode::kKeyAccess),
      approvers_(std::move(approvers)) {}

KeyAccessErrorExceptionInfo::KeyAccessErrorExceptionInfo(uint32_t key_generation,
                                                         std::vector<uint8_t> public_key,
                                                         std::vector<BasicUserDeviceInfo> approvers)
    : KeyAccessErrorExceptionInfo(std::move(approvers)) {
  key_generation_ = key_generation;
  public_key_ = std::move(public_key);
}

ErrorDesc::ErrorDesc(int code, std::string message)
    : ErrorDesc(code, std::move(message),
                std::make_shared<ExceptionInfo>(ExceptionType::UntypedException)) {}

ErrorDesc::ErrorDesc(int code, std::string message, std::shared_ptr<const ExceptionInfo> info)
    : code_(code), message_(std::move(message)), info_(std::move(info)) {}

std::string ErrorDesc::printf() const {
  return StrCat("<error code:", get_error_code(), ">: ", get_error_msg());
}

ExceptionType ErrorDesc::get_exception_type() const {
  const auto info = get_exception_info();
  return info ? info->get_exception_type() : ExceptionType::UntypedException;
}

void orvane_throw_error(const std::string& message) { throw std::runtime_error(message); }

void orvane_throw_unimplemented(const std::string& name) {
  orvane_throw_error(name + " not implemented");
}

const Status kSuccess = nullptr;
const ErrorDesc kErrorDescNotImplemented(ErrorCode::kGeneric, "Not implemented");

}  // namespace orvane
