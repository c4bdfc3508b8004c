#pragma once

#include <json/value.h>

#include <optional>
#include <string_view>

namespace orvane::test {

// Parses a JSON file of testing/data. Throws if it is missing or malformed.
Json::Value LoadTestData(std::string_view file_name);

// Parses a JSON file of the folder that WYCHEPROOF_DIR names; nothing if the variable is not set.
std::optional<Json::Value> LoadWycheproof(std::string_view file_name);

}  // namespace orvane::test
