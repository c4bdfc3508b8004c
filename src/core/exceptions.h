// The exceptions that failures travel as inside the library, and their conversion to and from the
// ErrorDesc values that cross threads and reach the host.

#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/str_cat.h"
#include "orvane/errors.h"
#include "orvane/ids.h"

// Throws a ClientException whose message is `operation`, ": " and the pieces (see StrCat). `code`
// names an ErrorCode and `ext` an extended code:
//   OV_THROW_AS("Box", kGeneric, kProgrammingError, "no seed of generation ", generation);
#define OV_THROW_AS(operation, code, ext, ...)                                                 \
  ::orvane::ThrowClientException(operation, ::orvane::ErrorCode::code, ::orvane::ExtCode::ext, \
                                 ::orvane::StrCat(__VA_ARGS__))

// The same, with the enclosing function as the operation.
#define OV_THROW(code, ext, ...) OV_THROW_AS(__func__, code, ext, __VA_ARGS__)

// Throws an InternalError whose message is just the pieces.
#define OV_THROW_INTERNAL(code, ext, ...)                                                 \
  throw ::orvane::InternalError(::orvane::ErrorCode::code, ::orvane::StrCat(__VA_ARGS__), \
                                ::orvane::ExtCode::ext)

namespace orvane {

using ExtCode = InternalErrorExtendedCode;

// The base of the library's exceptions. what() is the code, ": " and the message as they were at
// construction.
class InternalError : public std::runtime_error {
 public:
  InternalError(int code, std::string message, ExtCode ext = ExtCode::kNone,
                ExceptionType type = ExceptionType::InternalError);
  InternalError(int code, std::string message,
                std::shared_ptr<const InternalErrorExceptionInfo> info);

  int get_error_code() const { return code_; }
  void set_error_code(int code) { code_ = code; }
  const std::string& get_error_msg() const { return message_; }
  void set_error_msg(std::string message) { message_ = std::move(message); }
  ExtCode get_ext_code() const { return info_->get_ext_code(); }

  ErrorDesc ToErrorDesc() const { return ErrorDesc(code_, message_, info_); }

 protected:
  // For a subclass that passed an `Info` to the constructor.
  template <typename Info>
  const Info& info() const {
    return static_cast<const Info&>(*info_);
  }

 private:
  int code_;
  std::string message_;
  std::shared_ptr<const InternalErrorExceptionInfo> info_;
};

// A request or an input was refused on this side.
class ClientException : public InternalError {
 public:
  ClientException(int code, std::string message, ExtCode ext = ExtCode::kNone);

 protected:
  // For a subclass whose errors carry more than the type and the extended code.
  ClientException(int code, std::string message,
                  std::shared_ptr<const InternalErrorExceptionInfo> info)
      : InternalError(code, std::move(message), std::move(info)) {}
};

[[noreturn]] void ThrowClientException(std::string_view operation, int code, ExtCode ext,
                                       std::string_view text);

// The same error again, with `prefix` and ": " in front of its message.
ClientException WithPrefix(std::string_view prefix, const ClientException& error);

// What an error of unknown kind is rebuilt as.
class UnknownException {};

// Formats.

class ProtoMessageVersionException : public InternalError {
 public:
  // 0 stands for a message without any byte.
  explicit ProtoMessageVersionException(uint8_t version);
};

class ProtobufParseException : public InternalError {
 public:
  ProtobufParseException();
  explicit ProtobufParseException(std::string_view detail);
};

class ProtobufSerializeException : public InternalError {
 public:
  ProtobufSerializeException();
  explicit ProtobufSerializeException(std::string_view detail);
};

class ProtobufMissingFieldException : public InternalError {
 public:
  ProtobufMissingFieldException();
  explicit ProtobufMissingFieldException(std::string_view field);
};

class Base64DecodeException : public InternalError {
 public:
  explicit Base64DecodeException(std::string_view detail);
};

class JSONParseException : public InternalError {
 public:
  explicit JSONParseException(std::string_view detail);
};

class JSONGetValueException : public InternalError {
 public:
  explicit JSONGetValueException(std::string_view detail);
};

class CompressionException : public InternalError {
 public:
  explicit CompressionException(std::string_view detail);
};

// Servers.

// The host could not carry a request.
class CurlError : public InternalError {
 public:
  explicit CurlError(std::string_view detail);
};

class HTTPResponseException : public InternalError {
 public:
  // The body is also the message.
  HTTPResponseException(int code, int http_status, OrvanedErrorCode api_code,
                        const std::string& body);

  int get_http_status() const { return info<HTTPResponseExceptionInfo>().get_http_status(); }
  OrvanedErrorCode get_api_code() const { return info<HTTPResponseExceptionInfo>().get_api_code(); }
  const std::string& get_body() const { return info<HTTPResponseExceptionInfo>().get_body(); }
};

class SigchainServerError : public InternalError {
 public:
  SigchainServerError(OrvanedErrorCode api_code, std::string message,
                      ExceptionType type = ExceptionType::SigchainServerError);

  OrvanedErrorCode get_api_code() const { return info<SigchainServerErrorInfo>().get_api_code(); }
};

class UserHasNoSigchain : public SigchainServerError {
 public:
  explicit UserHasNoSigchain(const UserID& uid);
  // The same error again, from the message that it was made with, which already names the user.
  static UserHasNoSigchain FromMessage(std::string message);

 private:
  struct Message {
    std::string text;
  };
  explicit UserHasNoSigchain(Message message);
};

// Users, groups and keys.

class CannotLoadUserException : public InternalError {
 public:
  explicit CannotLoadUserException(std::string_view detail);
  CannotLoadUserException(int code, std::string_view detail);
};

class CannotLoadGroupException : public InternalError {
 public:
  explicit CannotLoadGroupException(std::string_view detail);
};

class InvalidLoadUserArgException : public InternalError {
 public:
  explicit InvalidLoadUserArgException(std::string_view detail);
};

class InvalidLoadGroupArgException : public InternalError {
 public:
  explicit InvalidLoadGroupArgException(std::string_view detail);
};

class InternalEntityDoesNotExist : public InternalError {
 public:
  explicit InternalEntityDoesNotExist(std::string_view entity);
};

class UnknownUserError : public InternalError {
 public:
  UnknownUserError(const UserID& uid, uint64_t known_users);
};

class OldDeviceKeyException : public InternalError {
 public:
  OldDeviceKeyException();
};

class SecretKeySeedNotFoundException : public InternalError {
 public:
  // 0 stands for any generation.
  explicit SecretKeySeedNotFoundException(uint32_t generation);
};

// The identity-provider options of a user lack a value or contradict an attestation.
class WakInfoError : public ClientException {
 public:
  explicit WakInfoError(std::string_view detail);
};

// Meetings.

// Why a leader's heartbeat was refused. The numbers are reported in telemetry.
enum class HeartbeatFailureServerReason : int32_t {
  kNone = 0,
  kSetMeetingValue = 1,
  kLeaderChange = 2,
  kOther = 3,
  kNullFromState = 4,
  kInvalidLinkHashSize = 5,
  kHeartbeatAnnexMismatch = 6,
  kLeaderCounter = 7,
  kFollowerCounter = 8,
  kKeySeqno = 10,
  kListBehindKeyInUse = 11,
  kKeyInUseBehindList = 12,
  kLinkHashMismatch = 13,
  kListAnnexMismatch = 14,
  kLinkEmpty = 15,
  kLinkDecompression = 16,
  kHeartbeatEmpty = 17,
  kChainCycle = 18,
  kLeaderNotKeyed = 19,
  kMissedHeartbeat = 20,
  kNotInMasterMeeting = 21,
  kNoLeaderSigningKey = 22,
  kPreviousHeartbeatHash = 23,
};

class HeartbeatException : public InternalError {
 public:
  HeartbeatException(std::string_view detail, HeartbeatFailureServerReason reason);

  HeartbeatFailureServerReason get_server_reason() const { return reason_; }

 private:
  HeartbeatFailureServerReason reason_;
};

// A remote clock and the local one have drifted too far apart.
class ElapsedTimeException : public InternalError {
 public:
  ElapsedTimeException(std::chrono::nanoseconds remote_elapsed,
                       std::chrono::nanoseconds perceived_elapsed,
                       std::chrono::nanoseconds max_difference);

  std::chrono::nanoseconds remote_elapsed() const { return remote_elapsed_; }
  std::chrono::nanoseconds perceived_elapsed() const { return perceived_elapsed_; }
  std::chrono::nanoseconds max_difference() const { return max_difference_; }

 private:
  std::chrono::nanoseconds remote_elapsed_;
  std::chrono::nanoseconds perceived_elapsed_;
  std::chrono::nanoseconds max_difference_;
};

class SetMeetingValueException : public InternalError {
 public:
  SetMeetingValueException();
};

class MeetingLockRejectionError : public InternalError {
 public:
  MeetingLockRejectionError();
};

// Work that was cut short.

class ContextCanceledException : public InternalError {
 public:
  ContextCanceledException();
};

class AsyncValueTimeoutError : public InternalError {
 public:
  AsyncValueTimeoutError();
};

class WexaAppMeetingShutdownException : public InternalError {
 public:
  explicit WexaAppMeetingShutdownException(std::string_view operation);
};

class WexaAppManagerShutdownException : public InternalError {
 public:
  explicit WexaAppManagerShutdownException(std::string_view operation);
};

class NotImplementedInDummyException : public InternalError {
 public:
  explicit NotImplementedInDummyException(std::string_view operation);
};

// Conversions. Every input has an answer; an exception pointer must not be empty.

// An InternalError keeps its code and details; anything else becomes ErrorCode::kGeneric. A label
// that is not empty names the operation in the message.
ErrorDesc ExceptionToErrorDesc(std::string_view label, const std::exception_ptr& exception);
ErrorDesc ExceptionToErrorDesc(const std::exception_ptr& exception);

// Rebuilds the exception by the kind that the error's details name. A class that puts a prefix
// before its argument does so once more.
std::exception_ptr ErrorDescToException(const ErrorDesc& error);

// The error for a refusal by the key server.
ErrorDesc APICodeToErrorDesc(OrvanedErrorCode api_code, int http_status,
                             const std::string& message);

// The message without the code in front.
std::string GetExceptionMessage(const std::exception_ptr& exception);

// The raw and the readable type name of the exception being handled.
std::pair<std::string, std::string> current_exception_type();

// Calls `body`. If that throws, hands the error to `on_error(ctx, error)` and returns false.
template <typename ContextArg, typename Body, typename OnError>
bool runWithReportCallbackErr(const ContextArg& ctx, std::string_view label, Body&& body,
                              OnError&& on_error) {
  try {
    body();
    return true;
  } catch (...) {
    on_error(ctx, ExceptionToErrorDesc(label, std::current_exception()));
    return false;
  }
}

namespace detail {

template <typename T>
struct Outcome {
  using Type = ErrorOrResult<T>;
};
template <typename T, typename E>
struct Outcome<ErrorOrResult<T, E>> {
  using Type = ErrorOrResult<T, E>;
};
template <>
struct Outcome<void> {
  using Type = Status;
};

// Calls `body(args...)`; what it throws becomes the error. A body may return an ErrorOrResult, a
// plain result, or nothing, which gives a Status.
template <typename Body, typename... Args,
          typename Returned = std::remove_cvref_t<std::invoke_result_t<Body, Args...>>>
typename Outcome<Returned>::Type invokeWithErrorCapture(std::string_view label, Body&& body,
                                                        Args&&... args) {
  try {
    if constexpr (std::is_void_v<Returned>) {
      body(std::forward<Args>(args)...);
      return nullptr;
    } else {
      return body(std::forward<Args>(args)...);
    }
  } catch (...) {
    return ExceptionToErrorDesc(label, std::current_exception());
  }
}

}  // namespace detail

using detail::invokeWithErrorCapture;

}  // namespace orvane
