#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "core/exceptions.h"
#include "core/key_access_error.h"

namespace orvane {
namespace {

using std::make_exception_ptr;

// For an error whose details are not those that its kind calls for.
std::exception_ptr RebuildUntyped(const ErrorDesc& error) {
  return make_exception_ptr(
      InternalError(error.get_error_code(), error.get_error_msg(), ExtCode::kRebuiltFromErrorDesc));
}

template <typename Exception>
std::exception_ptr RebuildWithExtCode(const ErrorDesc& error) {
  const auto info = error.get_info_as<InternalErrorExceptionInfo>();
  return make_exception_ptr(
      Exception(error.get_error_code(), error.get_error_msg(),
                info ? info->get_ext_code() : ExtCode::kRebuiltFromErrorDesc));
}

std::exception_ptr RebuildRuntimeError(const ErrorDesc& error) {
  if (error.get_info_as<InternalErrorExceptionInfo>()) {
    return RebuildWithExtCode<InternalError>(error);
  }
  return make_exception_ptr(std::runtime_error(error.get_error_msg()));
}

std::exception_ptr RebuildHttpResponse(const ErrorDesc& error) {
  const auto info = error.get_info_as<HTTPResponseExceptionInfo>();
  if (!info) return RebuildUntyped(error);
  return make_exception_ptr(HTTPResponseException(error.get_error_code(), info->get_http_status(),
                                                  info->get_api_code(), info->get_body()));
}

std::exception_ptr RebuildSigchainServerError(const ErrorDesc& error) {
  const auto info = error.get_info_as<SigchainServerErrorInfo>();
  if (!info) return RebuildUntyped(error);
  return make_exception_ptr(SigchainServerError(info->get_api_code(), error.get_error_msg()));
}

std::exception_ptr RebuildKeyAccessError(const ErrorDesc& error) {
  const auto info = error.get_info_as<KeyAccessErrorExceptionInfo>();
  if (!info) return RebuildUntyped(error);
  const std::optional<Bytes> public_key = info->get_public_key();
  if (!public_key) {
    return make_exception_ptr(
        KeyAccessError(error.get_error_code(), error.get_error_msg(), info->get_approvers()));
  }
  return make_exception_ptr(KeyAccessError(info->get_key_generation(), *public_key,
                                           error.get_error_code(), error.get_error_msg(),
                                           info->get_approvers()));
}

bool IsSigchainRefusal(OrvanedErrorCode code) {
  using enum OrvanedErrorCode;
  return (code >= kSigchainFirst && code <= kSigchainLast) || code == kUserHasNoSigchain ||
         code == kSigchainStaleEntity || code == kSigchainUnavailable || code == kSigchainRefused;
}

int CodeOfRefusal(OrvanedErrorCode api_code) {
  switch (api_code) {
    case OrvanedErrorCode::kServerVersion:
      return ErrorCode::kKeyServerVersion;
    case OrvanedErrorCode::kClientVersionInvalid:
      return ErrorCode::kUpgradeRequired;
    case OrvanedErrorCode::kRefusal:
      return ErrorCode::kKeyServerRefusal;
    case OrvanedErrorCode::kFormatRefused:
      return ErrorCode::kFormatRefusedByServer;
    case OrvanedErrorCode::kActionRefused:
      return ErrorCode::kActionRefusedByServer;
    default:
      return ErrorCode::kGeneric;
  }
}

}  // namespace

ErrorDesc ExceptionToErrorDesc(std::string_view label, const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const InternalError& e) {
    ErrorDesc error = e.ToErrorDesc();
    if (!label.empty()) {
      error.set_error_msg(StrCat("internal error during ", label, ": ", e.get_error_msg()));
    }
    return error;
  } catch (const std::exception& e) {
    return ErrorDesc(ErrorCode::kGeneric,
                     label.empty() ? e.what() : StrCat("error during ", label, ": ", e.what()));
  } catch (...) {
    return ErrorDesc(ErrorCode::kGeneric,
                     label.empty() ? "unknown error"
                                   : StrCat("an unexpected error has occurred during ", label));
  }
}

ErrorDesc ExceptionToErrorDesc(const std::exception_ptr& exception) {
  return ExceptionToErrorDesc("", exception);
}

std::exception_ptr ErrorDescToException(const ErrorDesc& error) {
  const std::string message = error.get_error_msg();
  switch (error.get_exception_type()) {
    case ExceptionType::CurlError:
      return make_exception_ptr(CurlError(message));
    case ExceptionType::HTTPResponseException:
      return RebuildHttpResponse(error);
    case ExceptionType::ClientException:
      return RebuildWithExtCode<ClientException>(error);
    case ExceptionType::InternalError:
      return RebuildWithExtCode<InternalError>(error);
    case ExceptionType::RuntimeError:
      return RebuildRuntimeError(error);
    case ExceptionType::UntypedException:
      return RebuildUntyped(error);
    case ExceptionType::CannotLoadUserException:
      return make_exception_ptr(CannotLoadUserException(message));
    case ExceptionType::CannotLoadGroupException:
      return make_exception_ptr(CannotLoadGroupException(message));
    case ExceptionType::SigchainServerError:
      return RebuildSigchainServerError(error);
    case ExceptionType::KeyAccessError:
      return RebuildKeyAccessError(error);
    case ExceptionType::UserHasNoSigchain:
      return make_exception_ptr(UserHasNoSigchain::FromMessage(message));
    case ExceptionType::InvalidLoadUserArgException:
      return make_exception_ptr(InvalidLoadUserArgException(message));
    case ExceptionType::InvalidLoadGroupArgException:
      return make_exception_ptr(InvalidLoadGroupArgException(message));
    case ExceptionType::ContextCanceledException:
      return make_exception_ptr(ContextCanceledException());
    case ExceptionType::InternalEntityDoesNotExist:
      return make_exception_ptr(InternalEntityDoesNotExist(message));
    case ExceptionType::UnknownException:
      break;
  }
  return make_exception_ptr(UnknownException());
}

void RethrowErrorDesc(const ErrorDesc& error) {
  std::rethrow_exception(ErrorDescToException(error));
}

ErrorDesc APICodeToErrorDesc(OrvanedErrorCode api_code, int http_status,
                             const std::string& message) {
  if (IsSigchainRefusal(api_code)) return SigchainServerError(api_code, message).ToErrorDesc();
  const std::string body =
      api_code == OrvanedErrorCode::kClientVersionInvalid
          ? "Client version invalid, please upgrade to the latest to continue (" + message + ")"
          : message;
  return HTTPResponseException(CodeOfRefusal(api_code), http_status, api_code, body).ToErrorDesc();
}

std::string GetExceptionMessage(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const InternalError& e) {
    return e.get_error_msg();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<unknown exception type>";
  }
}

std::pair<std::string, std::string> current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {"<unknown>", "<unknown>"};
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, nullptr), std::free);
  return {type->name(), readable ? readable.get() : "<demangle fail>"};
}

}  // namespace orvane
