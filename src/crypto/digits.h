#pragma once

#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace orvane::wexabox::digits {

// Forty decimal digits that stand for `hash` under `label`, for people to compare.
std::string hash_to_digits(const Hash32& hash, std::string_view label);

}  // namespace orvane::wexabox::digits
