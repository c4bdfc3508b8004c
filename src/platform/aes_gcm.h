#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/openssl.h"

namespace orvane {

// AES-256-GCM under one key, whose schedule is computed once and wiped on destruction. For one
// thread at a time. If the set-up failed, so does every call.
//
// `out` receives as many bytes as the input has, fewer than 2^31. It is either the input itself or
// apart from it.
class AesGcm {
 public:
  static constexpr size_t kTagSize = 16;

  // `key` has 32 bytes.
  AesGcm(const uint8_t* key, size_t iv_size);

  [[nodiscard]] bool Seal(const uint8_t* iv, ByteView associated_data, ByteView plaintext,
                          uint8_t* out, uint8_t* tag);
  // Zeroes `out` if the tag is wrong.
  [[nodiscard]] bool Open(const uint8_t* iv, ByteView associated_data, ByteView ciphertext,
                          const uint8_t* tag, uint8_t* out);

 private:
  enum Direction { kDecrypt = 0, kEncrypt = 1 };

  bool run(Direction direction, const uint8_t* iv, ByteView associated_data, ByteView in,
           uint8_t* out);
  bool update(ByteView in, uint8_t* out);
  bool finish();

  openssl::CipherContext context_;
};

}  // namespace orvane
