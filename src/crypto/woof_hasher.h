// The WOOF hash: SHA-256 over a canonical CBOR form of a message.
//
// Protobuf's wire form is not canonical, so whatever is signed, committed to or fingerprinted is
// hashed this way. Each hashed message has a generated `WoofHashInner(woof::WoofHasher&) const`,
// which decides what is present and writes it here. docs/formats.md describes the encoding.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/ovtls/hash.h"

namespace woof {

// Streams CBOR items, each in its shortest form, into SHA-256. Good for one hash, on one thread.
// Every member throws wexabox::CryptoException (HASH_FAILED) if the digest fails.
class WoofHasher {
 public:
  WoofHasher();
  virtual ~WoofHasher();

  // A message is a map of `fields` pairs: a key, then a value.
  void WriteMapHeader(size_t fields);
  void WriteKey(uint32_t field_number);

  void WriteArrayHeader(size_t elements);
  void WriteBool(bool value);
  void WriteUint64(uint64_t value);
  void WriteInt64(int64_t value);
  void WriteBytes(orvane::ByteView value);
  // The bytes are taken as they are; they need not be UTF-8.
  void WriteString(orvane::ByteView value);

  // A key and its value.
  void WriteBytesField(uint32_t field_number, const char* data, size_t length);
  void WriteStringField(uint32_t field_number, const char* data, size_t length);

  // Nothing may be written afterwards.
  orvane::Hash32 Finalize();

 private:
  enum class MajorType : uint8_t;

  void writeHead(MajorType type, uint64_t argument);
  void update(orvane::ByteView bytes);
  void flush();

  ovtls::Hasher digest_{ovtls::HashAlgorithm::kSha256};
  // Heads are a byte or a few: gathered here, they reach the digest in one call, not one each.
  std::array<uint8_t, 256> pending_;
  size_t pending_size_ = 0;
};

}  // namespace woof

namespace orvane {

template <typename Message>
Hash32 woofSha256(const Message& message) {
  woof::WoofHasher hasher;
  message.WoofHashInner(hasher);
  return hasher.Finalize();
}

}  // namespace orvane
