// `ovtls` is the platform's cryptography, over OpenSSL and libsodium. It reports failure by value:
// each call that can fail returns a Result. Keys and certificates are immutable, cheap to copy and
// usable from many threads at once.

#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/bytes.h"

namespace ovtls {

using orvane::Bytes;
using orvane::ByteView;
using orvane::MutableByteView;

// The message is for logs; it never holds a secret.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  virtual ~Error() = default;

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A certificate is not valid at the time of the check: no longer, or not yet.
class ExpiredError : public Error {
 public:
  using Error::Error;
};

using ErrorPtr = std::shared_ptr<const Error>;

inline ErrorPtr MakeError(std::string message) {
  return std::make_shared<const Error>(std::move(message));
}

// A value or an error. Reading the side that is not there throws std::bad_variant_access.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(ErrorPtr error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

  const ErrorPtr& error() const { return std::get<1>(state_); }

  // Whether this is an error of kind E, such as ExpiredError.
  template <typename E>
  bool FailedWith() const {
    return !ok() && dynamic_cast<const E*>(error().get()) != nullptr;
  }

 private:
  std::variant<T, ErrorPtr> state_;
};

using Status = Result<std::monostate>;
inline constexpr std::monostate kOk;

}  // namespace ovtls
