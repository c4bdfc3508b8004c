// How failures reach the host: as values, never as exceptions out of a callback.

#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/device.h"
#include "orvane/error_codes.h"

namespace orvane {

// The kind of exception that an error came from.
enum class ExceptionType : int32_t {
  CurlError = 0,
  HTTPResponseException = 1,
  ClientException = 2,
  InternalError = 3,
  RuntimeError = 4,
  UntypedException = 5,
  UnknownException = 6,
  CannotLoadUserException = 7,
  CannotLoadGroupException = 8,
  SigchainServerError = 9,
  KeyAccessError = 10,
  UserHasNoSigchain = 11,
  InvalidLoadUserArgException = 12,
  InvalidLoadGroupArgException = 13,
  ContextCanceledException = 14,
  InternalEntityDoesNotExist = 15,
};

std::string to_string(ExceptionType type);

// The details of an error. Immutable, so that copies of the error can share them across threads.
class ExceptionInfo {
 public:
  explicit ExceptionInfo(ExceptionType type) : type_(type) {}
  virtual ~ExceptionInfo() = default;

  ExceptionType get_exception_type() const { return type_; }

 private:
  ExceptionType type_;
};

// The details of every error that the library itself raised.
class InternalErrorExceptionInfo : public ExceptionInfo {
 public:
  InternalErrorExceptionInfo(ExceptionType type, InternalErrorExtendedCode ext_code)
      : ExceptionInfo(type), ext_code_(ext_code) {}

  InternalErrorExtendedCode get_ext_code() const { return ext_code_; }

 private:
  InternalErrorExtendedCode ext_code_;
};

// A server answered with a status other than success.
class HTTPResponseExceptionInfo : public InternalErrorExceptionInfo {
 public:
  HTTPResponseExceptionInfo(int http_status, OrvanedErrorCode api_code, std::string body);

  int get_http_status() const { return http_status_; }
  OrvanedErrorCode get_api_code() const { return api_code_; }
  const std::string& get_body() const { return body_; }

 private:
  int http_status_;
  OrvanedErrorCode api_code_;
  std::string body_;
};

// The key server refused to hand out or extend a sigchain.
class SigchainServerErrorInfo : public InternalErrorExceptionInfo {
 public:
  explicit SigchainServerErrorInfo(OrvanedErrorCode api_code);
  SigchainServerErrorInfo(ExceptionType type, OrvanedErrorCode api_code);

  OrvanedErrorCode get_api_code() const { return api_code_; }

 private:
  OrvanedErrorCode api_code_;
};

// This device cannot read a key. Holds what a user interface needs to resolve that.
class KeyAccessErrorExceptionInfo : public InternalErrorExceptionInfo {
 public:
  explicit KeyAccessErrorExceptionInfo(std::vector<BasicUserDeviceInfo> approvers = {});
  KeyAccessErrorExceptionInfo(uint32_t key_generation, std::vector<uint8_t> public_key,
                              std::vector<BasicUserDeviceInfo> approvers);

  // 0 if unknown.
  uint32_t get_key_generation() const { return key_generation_; }
  // The public half of the key, in its 34-byte serialised form.
  const std::optional<std::vector<uint8_t>>& get_public_key() const { return public_key_; }
  // The user's devices that can approve this one.
  const std::vector<BasicUserDeviceInfo>& get_approvers() const { return approvers_; }

 private:
  uint32_t key_generation_ = 0;
  std::optional<std::vector<uint8_t>> public_key_;
  std::vector<BasicUserDeviceInfo> approvers_;
};

// An error: an ErrorCode, a message for people, and details. Some operations deliver a subclass
// with further fields.
class ErrorDesc {
 public:
  // The details are of the kind UntypedException.
  ErrorDesc(int code, std::string message);
  ErrorDesc(int code, std::string message, std::shared_ptr<const ExceptionInfo> info);
  ErrorDesc(const ErrorDesc&) = default;
  ErrorDesc(ErrorDesc&&) = default;
  ErrorDesc& operator=(const ErrorDesc&) = default;
  ErrorDesc& operator=(ErrorDesc&&) = default;
  virtual ~ErrorDesc() = default;

  // May be null.
  virtual std::shared_ptr<const ExceptionInfo> get_exception_info() const { return info_; }
  virtual int get_error_code() const { return code_; }
  virtual std::string get_error_msg() const { return message_; }
  // "<error code:N>: message"
  virtual std::string printf() const;

  // The kind of the details; UntypedException if there are none.
  ExceptionType get_exception_type() const;

  // The details if they are an `Info`, else null.
  template <std::derived_from<ExceptionInfo> Info>
  std::shared_ptr<const Info> get_info_as() const {
    return std::dynamic_pointer_cast<const Info>(get_exception_info());
  }

  void set_exception_info(std::shared_ptr<const ExceptionInfo> info) { info_ = std::move(info); }
  void set_error_code(int code) { code_ = code; }
  void set_error_msg(std::string message) { message_ = std::move(message); }

 private:
  int code_;
  std::string message_;
  std::shared_ptr<const ExceptionInfo> info_;
};

// Throws std::runtime_error.
[[noreturn]] void orvane_throw_error(const std::string& message);

// Throws std::runtime_error: `name` followed by " not implemented".
[[noreturn]] void orvane_throw_unimplemented(const std::string& name);

// Throws the exception that `error` describes.
[[noreturn]] void RethrowErrorDesc(const ErrorDesc& error);

// The outcome of an operation: an error or a result. It converts implicitly from either. Reading
// the side that is not there throws std::runtime_error.
template <typename T, typename E = ErrorDesc>
class ErrorOrResult {
  template <typename U>
  static constexpr bool kIsError = std::is_base_of_v<ErrorDesc, std::remove_cvref_t<U>>;

 public:
  using ResultType = T;
  using ErrorType = E;

  template <typename U>
  requires(kIsError<U>&& std::is_constructible_v<E, U>) ErrorOrResult(U&& error)
      : value_(std::in_place_index<0>, std::forward<U>(error)) {}

  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, ErrorOrResult> && !kIsError<U> &&
           std::is_convertible_v<U, T>) ErrorOrResult(U&& result)
      : value_(std::in_place_index<1>, std::forward<U>(result)) {}

  bool IsError() const { return value_.index() == 0; }

  const E& GetError() const {
    if (value_.index() == 1) {
      orvane_throw_error("ErrorOrResult: tried to get an error but it's a result");
    }
    return std::get<0>(value_);
  }

  const T& GetResult() const& { return std::get<1>(requireResult().value_); }
  T& GetResult() & { return const_cast<T&>(std::as_const(*this).GetResult()); }
  T GetResult() && { return std::move(GetResult()); }

  // Like GetResult, but an error is thrown as the exception that it came from.
  const T& GetResultOrRethrow() const& {
    if (IsError()) RethrowErrorDesc(GetError());
    return GetResult();
  }
  T& GetResultOrRethrow() & { return const_cast<T&>(std::as_const(*this).GetResultOrRethrow()); }
  T GetResultOrRethrow() && { return std::move(GetResultOrRethrow()); }

 private:
  const ErrorOrResult& requireResult() const {
    if (IsError()) orvane_throw_error("ErrorOrResult: tried to get a result but it's an error");
    return *this;
  }

  std::variant<E, T> value_;
};

// The same outcome, where it travels through a future.
template <typename T, typename E = ErrorDesc>
using ErrorOrResultPartial = ErrorOrResult<T, E>;

// The outcome of an operation that has no result.
using Status = ErrorOrResult<std::nullptr_t>;

extern const Status kSuccess;
extern const ErrorDesc kErrorDescNotImplemented;

}  // namespace orvane
