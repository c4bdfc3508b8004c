#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovtls::str {

std::string join(const std::vector<std::string>& pieces, std::string_view separator);

// Keeps empty pieces: "a..b" gives three, and the empty text gives one.
std::vector<std::string> split(std::string_view text, char separator);

// Removes ASCII white space from both ends.
std::string trim(std::string_view text);

inline bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

}  // namespace ovtls::str
