/*
 * Turns each value into a CBOR head, plus its bytes for text and byte strings, and feeds the
 * result to SHA-256. Heads and short items gather in a 256-byte buffer, which is flushed when the
 * next piece does not fit and once more before the digest is finalized. The hasher does not count
 * items, so callers must write as many as their map and array headers announce.
 */
#include "crypto/woof_hasher.h"

#include <array>
#include <cstring>

#include "crypto/crypto_exception.h"

namespace woof {
namespace {

constexpr uint8_t kFalse = 20;
constexpr uint8_t kTrue = 21;
// Smaller arguments fit in the initial byte; from here on it says how many bytes follow.
constexpr uint8_t kOneByteFollows = 24;

void Check(bool succeeded) {
  orvane::wexabox::require(succeeded, "WoofHasher", orvane::wexabox::HASH_FAILED);
}

}  // namespace

// The type fills the top three bits of an item's first byte.
enum class WoofHasher::MajorType : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kSimple = 7,
};

// A hasher that failed to start fails at its first write: here, so that it throws at once.
WoofHasher::WoofHasher() { Check(digest_.Write(orvane::ByteView()).ok()); }

WoofHasher::~WoofHasher() = default;

void WoofHasher::WriteMapHeader(size_t fields) { writeHead(MajorType::kMap, fields); }

void WoofHasher::WriteKey(uint32_t field_number) { WriteUint64(field_number); }

void WoofHasher::WriteArrayHeader(size_t elements) { writeHead(MajorType::kArray, elements); }

void WoofHasher::WriteBool(bool value) { writeHead(MajorType::kSimple, value ? kTrue : kFalse); }

void WoofHasher::WriteUint64(uint64_t value) { writeHead(MajorType::kUnsigned, value); }

void WoofHasher::WriteInt64(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  if (value < 0) {
    // CBOR stores a negative n as -1 - n, which is the complement of its bits: -25 becomes 24.
    // Unlike negation, this cannot overflow for INT64_MIN.
    writeHead(MajorType::kNegative, ~bits);
  } else {
    writeHead(MajorType::kUnsigned, bits);
  }
}

void WoofHasher::WriteBytes(orvane::ByteView value) {
  writeHead(MajorType::kBytes, value.size());
  update(value);
}

void WoofHasher::WriteString(orvane::ByteView value) {
  writeHead(MajorType::kText, value.size());
  update(value);
}

void WoofHasher::WriteBytesField(uint32_t field_number, const char* data, size_t length) {
  WriteKey(field_number);
  WriteBytes({data, length});
}

void WoofHasher::WriteStringField(uint32_t field_number, const char* data, size_t length) {
  WriteKey(field_number);
  WriteString({data, length});
}

orvane::Hash32 WoofHasher::Finalize() {
  orvane::Hash32 hash{};
  // The last items may still be in the buffer and would otherwise be missing from the hash.
  flush();
  Check(digest_.Finalize(hash).ok());
  return hash;
}

void WoofHasher::writeHead(MajorType type, uint64_t argument) {
  uint8_t info = static_cast<uint8_t>(argument);
  size_t width = 0;
  if (argument >= kOneByteFollows) {
    info = kOneByteFollows;
    // Widths run 1, 2, 4, 8 as info runs 24 to 27. For 65536 the loop stops at width 4 and info
    // 26. Testing width < 8 first avoids a shift by 64, which is undefined.
    for (width = 1; width < 8 && argument >> (8 * width) != 0; width *= 2) ++info;
  }
  uint8_t head[9] = {static_cast<uint8_t>(static_cast<uint8_t>(type) << 5 | info)};
  // Most significant byte first: 500 is 0x01f4, so head becomes 19 01 f4 for an unsigned integer.
  for (size_t i = 0; i < width; ++i) head[width - i] = static_cast<uint8_t>(argument >> (8 * i));
  update({head, 1 + width});
}

void WoofHasher::update(orvane::ByteView bytes) {
  // An empty item may come with no buffer at all, which memcpy must not be given.
  if (bytes.empty()) return;
  if (bytes.size() > pending_.size() - pending_size_) {
    // What was gathered earlier must reach the digest before these bytes do, whether they are then
    // written directly or buffered.
    flush();
    if (bytes.size() >= pending_.size()) {
      Check(digest_.Write(bytes).ok());
      return;
    }
  }
  std::memcpy(pending_.data() + pending_size_, bytes.data(), bytes.size());
  pending_size_ += bytes.size();
}

void WoofHasher::flush() {
  Check(digest_.Write({pending_.data(), pending_size_}).ok());
  pending_size_ = 0;
}

}  // namespace woof
