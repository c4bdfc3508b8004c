#include "core/environment.h"

#include <cstdlib>
#include <stdexcept>

#include "core/text.h"

namespace orvane {

std::optional<std::string> GetEnv(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the library never changes its environment
  const char* const value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

std::string GetNonEmptyEnvOrThrow(const std::string& name) {
  const std::optional<std::string> value = GetEnv(name);
  if (value && !value->empty()) return *value;
  throw std::runtime_error("environment variable \"" + name + "\"" +
                           (value ? " is empty" : " is not set"));
}

std::string PickEnvVar(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string value = GetEnv(name).value_or("");
    if (!value.empty()) return value;
  }
  return "";
}

bool EnvIsTruthy(const std::string& name) {
  const std::string value = ascii::to_upper(GetEnv(name).value_or(""));
  return value == "1" || value == "TRUE" || value == "ON" || value == "YES";
}

}  // namespace orvane
