// What the to_string overloads of the library's enumerations have in common.

#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::detail {

// `names` holds the text of the values 0, 1, 2 and so on, empty where a value has none. Any other
// value prints as `unknown_prefix`, its number and ">".
template <typename Enum>
std::string EnumName(Enum value, std::initializer_list<std::string_view> names,
                     std::string_view unknown_prefix) {
  const auto number = static_cast<std::underlying_type_t<Enum>>(value);
  const auto index = static_cast<unsigned long long>(number);
  if (index < names.size() && !names.begin()[index].empty()) {
    return std::string(names.begin()[index]);
  }
  return std::string(unknown_prefix) + std::to_string(number) + ">";
}

// The enumerator numbered `number` if that is at most `last`, else the one numbered 0.
template <typename Enum>
constexpr Enum EnumOrZero(std::underlying_type_t<Enum> number, Enum last) {
  const auto value = static_cast<Enum>(number);
  return value >= Enum{} && value <= last ? value : Enum{};
}

}  // namespace orvane::detail
