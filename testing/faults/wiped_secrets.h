#pragma once

#include <functional>
#include <set>
#include <string>

namespace orvane::test {

// Runs `story` and returns all that was wiped meanwhile, on any thread. The library wipes each of
// its keys and seeds when it is done with it, so these are its secrets, the derived ones too.
std::set<std::string> SecretsWipedDuring(const std::function<void()>& story);

}  // namespace orvane::test
