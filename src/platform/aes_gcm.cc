/*
 * Seals and opens messages through OpenSSL's EVP interface. The constructor sets the key and the
 * IV length once; each call then goes through run, which sets direction and IV and feeds the
 * associated data before the input, and finish, which completes the tag. A step that fails makes
 * the call return false.
 */
#include "platform/aes_gcm.h"

#include <climits>

namespace orvane {

AesGcm::AesGcm(const uint8_t* key, size_t iv_size) : context_(EVP_CIPHER_CTX_new()) {
  EVP_CIPHER_CTX* context = context_.get();
  const bool ready =
      context != nullptr &&
      EVP_EncryptInit_ex(context, openssl::Aes256Gcm(), nullptr, key, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_size), nullptr) == 1;
  // An empty context marks the failed set-up; run tests for it.
  if (!ready) context_.reset();
}

bool AesGcm::Seal(const uint8_t* iv, ByteView associated_data, ByteView plaintext, uint8_t* out,
                  uint8_t* tag) {
  // The tag can be read only after finish.
  return run(kEncrypt, iv, associated_data, plaintext, out) && finish() &&
         EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

bool AesGcm::Open(const uint8_t* iv, ByteView associated_data, ByteView ciphertext,
                  const uint8_t* tag, uint8_t* out) {
  if (!run(kDecrypt, iv, associated_data, ciphertext, out)) return false;
  // The expected tag has to be set before finish, which compares it.
  const bool authentic = EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                             const_cast<uint8_t*>(tag)) == 1 &&
                         finish();
  // The plaintext was written before the tag was checked. If `out` is the input, the ciphertext is
  // gone too.
  if (!authentic) Wipe(out, ciphertext.size());
  return authentic;
}

bool AesGcm::run(Direction direction, const uint8_t* iv, ByteView associated_data, ByteView in,
                 uint8_t* out) {
  // The null cipher and key keep those of the constructor.
  return context_ &&
         EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr, iv, direction) == 1 &&
         update(associated_data, nullptr) && update(in, out);
}

// To OpenSSL, input without an output is associated data.
bool AesGcm::update(ByteView in, uint8_t* out) {
  if (in.empty()) return true;
  if (in.size() > INT_MAX) return false;
  const int size = static_cast<int>(in.size());
  int taken = 0;
  return EVP_CipherUpdate(context_.get(), out, &taken, in.data(), size) == 1 && taken == size;
}

bool AesGcm::finish() {
  uint8_t unused[EVP_MAX_BLOCK_LENGTH];
  int written = 0;
  // GCM holds no bytes back, so nothing may come out here.
  return EVP_CipherFinal_ex(context_.get(), unused, &written) == 1 && written == 0;
}

}  // namespace orvane
