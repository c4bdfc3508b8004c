/*
 * Loads JSON test data from two folders, one given by ORVANE_TEST_DATA_DIR and one by an
 * environment variable. Both loaders go through ParseFile, which throws on a file it cannot open
 * or parse.
 */
#include "testing/support/test_data.h"

#include <json/reader.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace orvane::test {
namespace {

Json::Value ParseFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  Json::Value document;
  std::string errors;
  // A file that did not open is not parsed, so the message then has no detail after the path.
  if (!file || !Json::parseFromStream(Json::CharReaderBuilder(), file, &document, &errors)) {
    throw std::runtime_error("cannot read " + path.string() + ": " + errors);
  }
  return document;
}

}  // namespace

Json::Value LoadTestData(std::string_view file_name) {
  return ParseFile(std::filesystem::path(ORVANE_TEST_DATA_DIR) / file_name);
}

std::optional<Json::Value> LoadWycheproof(std::string_view file_name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no test changes this variable
  const char* folder = std::getenv("WYCHEPROOF_DIR");
  // An empty value counts as unset. A folder that is set but lacks the file throws instead.
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return ParseFile(std::filesystem::path(folder) / file_name);
}

}  // namespace orvane::test
