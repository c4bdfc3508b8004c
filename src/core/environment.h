// Environment variables. These must not race with code that changes the environment.

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// An empty value counts as set.
std::optional<std::string> GetEnv(const std::string& name);

// Throws std::runtime_error if the variable is unset or empty.
std::string GetNonEmptyEnvOrThrow(const std::string& name);

// The first value that is not empty, or the empty string.
std::string PickEnvVar(const std::vector<std::string>& names);

// Whether the value is 1, TRUE, ON or YES, in any case.
bool EnvIsTruthy(const std::string& name);

}  // namespace orvane
