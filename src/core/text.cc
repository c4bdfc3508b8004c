/*
 * Changes the case of ASCII letters and checks UTF-8 one character at a time against a table of
 * lead bytes. is_utf8 strips each accepted character from the front until the text is empty or a
 * character is refused. NormalString trims first and then lowers what remains.
 */
#include "core/text.h"

#include <cstdint>

#include "platform/ovtls/str.h"

namespace orvane {
namespace {

// The two cases of an ASCII letter differ in this bit alone: 'A' is 0x41 and 'a' is 0x61.
constexpr char kCaseBit = 'a' - 'A';

struct Range {
  uint8_t first;
  uint8_t last;

  bool Contains(char c) const {
    // char may be signed, and 0xC3 would then compare as a negative number.
    const auto byte = static_cast<uint8_t>(c);
    return byte >= first && byte <= last;
  }
};

constexpr Range kContinuation{0x80, 0xBF};

// The narrower second bytes rule out overlong forms, surrogates and what lies above U+10FFFF.
constexpr struct {
  Range lead;
  size_t size;
  Range second = kContinuation;
} kSequences[] = {
    {{0x20, 0x7E}, 1},
    {{'\t', '\n'}, 1},
    {{'\r', '\r'}, 1},
    {{0xC2, 0xDF}, 2},
    {{0xE0, 0xE0}, 3, {0xA0, 0xBF}},
    {{0xE1, 0xEC}, 3},
    {{0xED, 0xED}, 3, {0x80, 0x9F}},
    {{0xEE, 0xEF}, 3},
    {{0xF0, 0xF0}, 4, {0x90, 0xBF}},
    {{0xF1, 0xF3}, 4},
    {{0xF4, 0xF4}, 4, {0x80, 0x8F}},
};

// The size of the character that `text` begins with, or 0 if that is not acceptable.
size_t FirstCharacterSize(std::string_view text) {
  // The lead ranges do not overlap, so the first match decides. front() needs a non-empty text,
  // which is_utf8 ensures.
  for (const auto& [lead, size, second] : kSequences) {
    if (!lead.Contains(text.front())) continue;
    // Must come before the loop reads text[i]: a lone 0xE2 at the end is refused here.
    if (text.size() < size) return 0;
    for (size_t i = 1; i < size; ++i) {
      if (!(i == 1 ? second : kContinuation).Contains(text[i])) return 0;
    }
    return size;
  }
  // Reached for 0x7F to 0xC1, for bytes above 0xF4 and for the controls that have no row.
  return 0;
}

}  // namespace

namespace ascii {

void to_lower_inplace(std::string& text) {
  for (char& c : text) {
    // Without the test the bit would also turn '@' into '`'.
    if (is_alpha(c)) c |= kCaseBit;
  }
}

void to_upper_inplace(std::string& text) {
  for (char& c : text) {
    if (is_alpha(c)) c &= ~kCaseBit;
  }
}

std::string to_lower(std::string text) {
  to_lower_inplace(text);
  return text;
}

std::string to_upper(std::string text) {
  to_upper_inplace(text);
  return text;
}

}  // namespace ascii

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const size_t size = FirstCharacterSize(text);
    if (size == 0) return false;
    text.remove_prefix(size);
  }
  return true;
}

std::vector<std::string> splitCMakeStringArray(std::string_view text) {
  return ovtls::str::split(text, ',');
}

NormalString::NormalString(std::string_view text)
    : text_(ascii::to_lower(ovtls::str::trim(text))) {}

}  // namespace orvane
