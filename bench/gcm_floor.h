/*
 * Gives the benchmarks a bare OpenSSL baseline: a buffer is cut into pieces, and each is sealed or
 * opened with its own tag. The constructor sets the key and seals once, so that Open can be called
 * first; the two then work on the same buffers.
 */
#pragma once

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "platform/bytes.h"
#include "platform/openssl.h"

namespace orvane::bench {

// AES-256-GCM over `size` bytes in pieces, with one context and one key schedule.
class GcmFloor {
 public:
  // The size should be a multiple of the piece, as the division drops a remainder: 10 bytes in
  // pieces of 4 give 2 tags, and the last 2 bytes are left alone.
  GcmFloor(size_t size, size_t piece, size_t aad_size)
      : piece_(piece), plain_(size, 1), sealed_(size), tags_(size / piece), aad_(aad_size) {
    EVP_EncryptInit_ex(context_.get(), EVP_aes_256_gcm(), nullptr, kKey, nullptr);
    Seal();
  }

  bool Seal() {
    bool ok = true;
    for (size_t i = 0; i < tags_.size(); ++i) {
      ok = ok && process(1, &plain_[i * piece_], &sealed_[i * piece_]) && finish() &&
           EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, 16, tags_[i].data());
    }
    return ok;
  }

  bool Open() {
    bool ok = true;
    for (size_t i = 0; i < tags_.size(); ++i) ok = ok && OpenPiece(i);
    return ok;
  }

  bool OpenPiece(size_t i) {
    // The expected tag must be set before finish, which checks it; when sealing, the tag exists
    // only after finish.
    return process(0, &sealed_[i * piece_], &plain_[i * piece_]) &&
           EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, 16, tags_[i].data()) &&
           finish();
  }

 private:
  static constexpr uint8_t kKey[32] = {1};

  bool process(int encrypt, const uint8_t* in, uint8_t* out) {
    constexpr uint8_t kIV[12] = {};
    int size = 0;
    // With cipher and key null, the context keeps its key schedule and only restarts with the IV
    // and direction. A null output marks associated data, which has to precede the text.
    return EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, kIV, encrypt) &&
           (aad_.empty() || EVP_CipherUpdate(context_.get(), nullptr, &size, aad_.data(),
                                             static_cast<int>(aad_.size()))) &&
           EVP_CipherUpdate(context_.get(), out, &size, in, static_cast<int>(piece_));
  }

  bool finish() {
    uint8_t unused[16];
    int size = 0;
    return EVP_CipherFinal_ex(context_.get(), unused, &size) == 1;
  }

  openssl::CipherContext context_{EVP_CIPHER_CTX_new()};
  size_t piece_;
  Bytes plain_, sealed_;
  std::vector<std::array<uint8_t, 16>> tags_;
  Bytes aad_;
};

}  // namespace orvane::bench
