// Reading known answers.

#pragma once

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/test_data.h"

namespace orvane::test {

inline std::vector<uint8_t> Unhex(const Json::Value& hex) {
  const std::string digits = hex.asString();
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Calls `check(group, test)` for every case of a Wycheproof file, or skips the running test if the
// files are not there.
void ForEachWycheproofCase(std::string_view file_name, auto check) {
  const std::optional<Json::Value> file = LoadWycheproof(file_name);
  if (!file) GTEST_SKIP() << "WYCHEPROOF_DIR is not set";
  int count = 0;
  for (const Json::Value& group : (*file)["testGroups"]) {
    for (const Json::Value& test : group["tests"]) {
      SCOPED_TRACE(std::string(file_name) + " case " + test["tcId"].asString());
      check(group, test);
      ++count;
    }
  }
  EXPECT_EQ(count, (*file)["numberOfTests"].asInt());
}

}  // namespace orvane::test
