#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// libFuzzer's own mutation, which knows no format.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace orvane::test {

// Drops, repeats, adds or changes one field of a serialised message, at any depth, and keeps the
// lengths around it right: a blind change of size rarely gets past the parser. It needs no schema.
// What is no message is changed blindly.
std::string MutateMessage(const std::string& bytes, unsigned seed);

}  // namespace orvane::test
