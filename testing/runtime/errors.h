// Matchers for errors, thrown or returned:
//   EXPECT_THAT([&] { Parse(text); }, ThrowsError(ErrorCode::kInvalidFormat, "too short"));
//   EXPECT_THAT(result, FailsWith(ErrorCode::kUninitialized));

#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "core/exceptions.h"

namespace orvane {

// How a failed expectation shows these.
inline void PrintTo(const ErrorDesc& error, std::ostream* out) { *out << error.printf(); }

template <typename T, typename E>
void PrintTo(const ErrorOrResult<T, E>& outcome, std::ostream* out) {
  *out << (outcome.IsError() ? outcome.GetError().printf() : "a result");
}

template <typename Tag>
void PrintTo(const StringId<Tag>& id, std::ostream* out) {
  *out << ::testing::PrintToString(id.str());
}

namespace test {

// A function that throws an `Exception` with this code and with `text` in its message.
template <typename Exception = InternalError>
auto ThrowsError(int code, const std::string& text = "") {
  using namespace ::testing;
  return Throws<Exception>(
      AllOf(Property("code", &InternalError::get_error_code, code),
            Property("message", &InternalError::get_error_msg, HasSubstr(text))));
}

// The same, with this extended code.
template <typename Exception = InternalError>
auto ThrowsError(int code, ExtCode ext, const std::string& text = "") {
  using namespace ::testing;
  return Throws<Exception>(
      AllOf(Property("code", &InternalError::get_error_code, code),
            Property("extended code", &InternalError::get_ext_code, ext),
            Property("message", &InternalError::get_error_msg, HasSubstr(text))));
}

// An ErrorOrResult that holds an error with this code and with `text` in its message.
MATCHER_P2(FailsWith, code, text, "") {
  return arg.IsError() && arg.GetError().get_error_code() == code &&
         arg.GetError().get_error_msg().find(text) != std::string::npos;
}

inline auto FailsWith(int code) { return FailsWith(code, ""); }

// An ErrorOrResult that holds a result.
MATCHER(Succeeds, "") { return !arg.IsError(); }

}  // namespace test
}  // namespace orvane
