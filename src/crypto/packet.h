// AES-256-GCM packets of meeting media and data; docs/formats.md has the layouts.
//
// `width` is the size of a packet's length field, 1, 2 or 4 bytes, which both sides must know. The
// caller sizes `out` with the matching estimate, apart from the input, and is told how many bytes
// were written. All functions may run on many threads with one key.
//
// Failures throw CryptoException: BAD_LENGTH_FIELD_SIZE for another width, MALFORMED_PACKET,
// DECRYPTION_FAILED, or BUFFER_TOO_SMALL for a short `out`.

#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "platform/bytes.h"

namespace orvane::wexabox::encryption::symmetric::aesgcm {

// The tag of an item in the associated data of a packet that is not end-to-end encrypted. It fixes
// the length of the data that follows.
enum class AADHeader : uint8_t { kNoData = 0, k64Bytes = 1, k32Bytes = 2 };

void throwOnInvalidCiphertextLenFieldSize(size_t width);

// Sixteen bytes more than the packet will have.
uint64_t ciphertext_size_estimate_e2ee(size_t width, uint64_t plaintext_size);
uint64_t ciphertext_size_estimate_for_non_e2ee(size_t width, uint64_t plaintext_size,
                                               uint8_t aad_size);
uint64_t ciphertext_size_estimate_e2ee_confmgr(uint64_t plaintext_size);

// Never more than the packet's size, whatever its length field claims.
uint64_t plaintext_size_estimate(size_t width, ByteView packet);
uint64_t plaintext_size_estimate_confmgr(ByteView packet);

// The associated data has at most 255 bytes.
size_t encrypt_and_package_with_aad(size_t width, MutableByteView out, ByteView plaintext,
                                    const SecretKey& key, ByteView aad);
// The associated data is the key's generation.
size_t encrypt_and_package_e2ee(size_t width, MutableByteView out, ByteView plaintext,
                                const SecretKey& key, uint32_t generation);
size_t decrypt_package(size_t width, MutableByteView out, ByteView packet, const SecretKey& key);

// The layout for traffic with the conference manager.
size_t encrypt_and_package_e2ee_confmgr(MutableByteView out, ByteView plaintext,
                                        const SecretKey& key);
size_t decrypt_package_confmgr(MutableByteView out, ByteView packet, const SecretKey& key);

// These read without a key, so what they return is not authenticated yet.
Bytes get_iv(size_t width, ByteView packet);
uint32_t get_generation(size_t width, ByteView packet);
// The data of the first item with the wanted tag, inside `packet`; empty if there is none.
ByteView get_aad_non_e2ee(size_t width, ByteView packet, AADHeader wanted);

// An end-to-end encrypted packet whose header is read once, for a receiver that looks at its
// generation before it decrypts. Each step throws what the matching function above throws, in the
// same order: the constructor as get_generation, then plaintext_size_estimate, then
// decrypt_package.
class E2EEPacket {
 public:
  E2EEPacket(size_t width, ByteView packet);

  // Not authenticated yet.
  uint32_t generation() const { return generation_; }
  uint64_t plaintext_size_estimate() const;
  size_t decrypt(MutableByteView out, const SecretKey& key) const;

 private:
  ByteView iv_;
  ByteView aad_;
  size_t ciphertext_size_;
  ByteView body_;  // What follows the header.
  uint32_t generation_;
};

}  // namespace orvane::wexabox::encryption::symmetric::aesgcm
