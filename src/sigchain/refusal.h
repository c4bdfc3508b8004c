// How links and key material are refused. A message is the name of the operation, ": " and the
// given pieces.

#pragma once

#include <string_view>

#include "core/exceptions.h"
#include "core/str_cat.h"

namespace orvane::sigchain_utils {

// A chain that does not continue the one verified before: the key server forked it, or rolled it
// back and grew it again. Only the server's answer is refused; what was verified before stands, and
// the refusal is no failure of the chain's owner.
class ForkRefused : public ClientException {
 public:
  using ClientException::ClientException;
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
