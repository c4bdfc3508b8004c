// Tests and conversions of byte strings. None depends on the locale.

#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace ascii {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

void to_lower_inplace(std::string& text);
void to_upper_inplace(std::string& text);
std::string to_lower(std::string text);
std::string to_upper(std::string text);

}  // namespace ascii

inline bool HasPrefixString(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
inline bool HasSuffixString(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

// Whether the text is well-formed UTF-8 whose only ASCII control characters are tab, line feed and
// carriage return.
bool is_utf8(std::string_view text);

// Splits at commas and keeps empty pieces.
std::vector<std::string> splitCMakeStringArray(std::string_view text);

// A text with no white space around it and no ASCII capitals: the form in which addresses are
// compared and committed to.
class NormalString {
 public:
  NormalString() = default;
  explicit NormalString(std::string_view text);

  const std::string& ToString() const { return text_; }

  auto operator<=>(const NormalString&) const = default;

 private:
  std::string text_;
};

}  // namespace orvane
