// How links and key material are refused. A message is the name of the operation, ": " and the
// given pieces.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/exceptions.h"
#include "core/str_cat.h"

namespace orvane::sigchain_utils {

// A chain that does not continue the one verified before: the key server forked it, or rolled it
// back and grew it again. Only the server's answer is refused; what was verified before stands, and
// the refusal is no failure of the chain's owner.
class ForkRefused : public ClientException {
 public:
  ForkRefused(int code, std::string message, ExtCode ext = ExtCode::kNone)
      : ClientException(code, std::move(message), std::make_shared<const Info>(ext)) {}

  // Whether `error` is a refusal's. The error of a load keeps that, so that a load which meets a
  // refusal in another user's load, as it loads that user, refuses its answer as well.
  static bool Describes(const ErrorDesc& error) { return error.get_info_as<Info>() != nullptr; }
  // The refusal that `error`, of which Describes holds, tells of: its code, message and extended
  // code.
  explicit ForkRefused(const ErrorDesc& error)
      : ClientException(error.get_error_code(), error.get_error_msg(), error.get_info_as<Info>()) {}

 private:
  // To the host, the same as any ClientException's.
  class Info : public InternalErrorExceptionInfo {
   public:
    explicit Info(ExtCode ext) : InternalErrorExceptionInfo(ExceptionType::ClientException, ext) {}
  };
};

template <typename... Pieces>
[[noreturn]] void refuse_with(ExtCode ext, std::string_view operation, const Pieces&... pieces) {
  throw ClientException(ErrorCode::kInvalidSigchain, StrCat(operation, ": ", pieces...), ext);
}

// A link breaks a rule of its header, its commitments or an unsigned chain.
template <typename... Pieces>
[[noreturn]] void refuse(std::string_view operation, const Pieces&... pieces) {
  refuse_with(ExtCode::kNone, operation, pieces...);
}

// A link breaks a rule of the user chain.
template <typename... Pieces>
[[noreturn]] void refuse_user_link(std::string_view operation, const Pieces&... pieces) {
  refuse_with(ExtCode::kInvalidLink, operation, pieces...);
}

// A link does not name the chain's tail as the one before it.
template <typename... Pieces>
[[noreturn]] void refuse_fork(std::string_view operation, const Pieces&... pieces) {
  throw ForkRefused(ErrorCode::kInvalidSigchain, StrCat(operation, ": ", pieces...));
}

// Key material that came beside a chain does not fit it. This message names no operation.
template <typename... Pieces>
ErrorDesc mismatch(const Pieces&... pieces) {
  return ErrorDesc(ErrorCode::kGeneric, StrCat(pieces...));
}

}  // namespace orvane::sigchain_utils
