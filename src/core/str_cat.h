// Builds messages out of texts, numbers and anything that has a to_string.

#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {

// A template, so that pointers and numbers do not convert to it.
template <std::same_as<bool> Bool>
std::string to_string(const Bool& value) {
  return value ? "true" : "false";
}

// "[a,b]"
std::string to_string(const std::vector<std::string>& texts);

namespace detail {

template <typename T>
void AppendPiece(std::string& out, const T& piece) {
  if constexpr (std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>) {
    out += piece;
  } else if constexpr (requires { to_string(piece); }) {
    out += to_string(piece);
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(piece));
  } else {
    out += std::to_string(piece);
  }
}

}  // namespace detail

// The pieces, one after the other. An enumeration without a to_string prints as its number.
template <typename... Pieces>
std::string StrCat(const Pieces&... pieces) {
  std::string out;
  (detail::AppendPiece(out, pieces), ...);
  return out;
}

}  // namespace orvane
