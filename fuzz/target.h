// A target feeds one kind of outside input to the library. The sanitizers and the limits in
// fuzz/run catch crashes, hangs and greed for memory; the target checks what else must hold.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "orvane/errors.h"

namespace orvane::test {

struct Input {
  // Picks one of the target's entry points or situations. Every value is valid.
  uint8_t variant;
  std::string data;
};

class FuzzTarget {
 public:
  virtual ~FuzzTarget() = default;

  // Valid inputs to start from. The program stops unless Run accepts each, so a target cannot
  // unnoticed come to test nothing but the first refusal.
  virtual std::vector<Input> Seeds() = 0;

  // Whether the library accepted the input.
  virtual bool Run(const Input& input) = 0;
};

using TargetMaker = std::function<std::unique_ptr<FuzzTarget>()>;
bool RegisterTarget(const char* name, TargetMaker make);

template <typename Target>
bool RegisterTarget(const char* name) {
  return RegisterTarget(name, [] { return std::make_unique<Target>(); });
}

// Ends the program with a report.
[[noreturn]] void Fail(const char* rule, std::source_location where);

// Ends the program with a report unless `holds`.
void Expect(bool holds, const char* rule,
            std::source_location where = std::source_location::current());

// What the target's own set-up guarantees; the program ends with a report if it is missing.
template <typename T>
const T& Present(const std::optional<T>& value, const char* what,
                 std::source_location where = std::source_location::current()) {
  if (!value) Fail(what, where);
  return *value;
}
template <typename T>
const T& Present(const T* value, const char* what,
                 std::source_location where = std::source_location::current()) {
  if (value == nullptr) Fail(what, where);
  return *value;
}
// A temporary's value is moved out, so that no reference outlives it.
template <typename T>
T Present(std::optional<T>&& value, const char* what,
          std::source_location where = std::source_location::current()) {
  if (!value) Fail(what, where);
  return std::move(*value);
}

// False if `step` throws one of the library's own errors. Any other exception, such as a
// std::out_of_range, stands for a check that is missing, and ends the program.
bool Accepts(const std::function<void()>& step);

void ExpectClearError(const ErrorDesc& error);

template <typename T, typename E>
bool Accepted(const ErrorOrResult<T, E>& outcome) {
  if (outcome.IsError()) ExpectClearError(outcome.GetError());
  return !outcome.IsError();
}

}  // namespace orvane::test
