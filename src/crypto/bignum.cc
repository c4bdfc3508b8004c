/*
 * Wraps OpenSSL numbers in owning pointers and converts them to and from byte strings. The
 * functions that allocate pass the raw result through Own, which throws on null, so a returned
 * pointer is not null. Number arguments are checked for null before OpenSSL sees them.
 */
#include "crypto/bignum.h"

#include <openssl/bn.h>

#include <climits>
#include <gsl/narrow>

#include "crypto/crypto_exception.h"

namespace orvane::wexabox {

void BIGNUM_Ptr_Deleter::operator()(BIGNUM* number) const { BN_free(number); }
void BIGNUM_Ptr_Deleter::operator()(BN_CTX* context) const { BN_CTX_free(context); }

namespace util {
namespace {

template <typename T>
std::unique_ptr<T, BIGNUM_Ptr_Deleter> Own(T* made, std::string_view operation, WexaboxError code) {
  require(made, operation, code);
  return std::unique_ptr<T, BIGNUM_Ptr_Deleter>(made);
}

}  // namespace

BignumContextPtr make_bn_ctx() { return Own(BN_CTX_new(), "make_bn_ctx", LIBCRYPTO_CALL_FAILED); }

BignumPtr make_bn() { return Own(BN_new(), "make_bn", LIBCRYPTO_CALL_FAILED); }

BignumPtr bn_duplicate(const BignumPtr& number) {
  require(number, "bn_duplicate", INVALID_ARGUMENT);
  return Own(BN_dup(number.get()), "bn_duplicate", LIBCRYPTO_CALL_FAILED);
}

BignumPtr string_to_bn(ByteView bytes) {
  // BN_bin2bn takes an int length, so the cast below must not overflow.
  require(bytes.size() < INT_MAX, "string_to_bn", BIGNUM_CONVERSION_FAILED);
  return Own(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), "string_to_bn",
             BIGNUM_CONVERSION_FAILED);
}

BignumPtr string_to_bn(ByteView bytes, const BignumPtr& bound) {
  require(bound, "string_to_bn", INVALID_ARGUMENT);
  BignumPtr number = string_to_bn(bytes);
  // A number equal to the bound is already too large; on a throw, number frees itself.
  require(BN_cmp(number.get(), bound.get()) < 0, "string_to_bn", BIGNUM_OUT_OF_RANGE);
  return number;
}

Bytes bn_to_bytes(const BignumPtr& number) {
  require(number, "bn_to_bytes", INVALID_ARGUMENT);
  Bytes bytes(bn_num_bytes(number));
  // Zero has no bytes, so BN_bn2bin returns 0 and this throws instead of returning an empty
  // string.
  require(BN_bn2bin(number.get(), bytes.data()) > 0, "bn_to_bytes", BIGNUM_ENCODING_FAILED);
  return bytes;
}

Bytes bn_to_bytes(const BignumPtr& number, size_t width) {
  require(number, "bn_to_bytes", INVALID_ARGUMENT);
  Bytes bytes(width);
  const int written = BN_bn2binpad(number.get(), bytes.data(), gsl::narrow<int>(width));
  // BN_bn2binpad returns -1 for a value wider than width, and narrowing that to size_t throws
  // before the comparison.
  require(gsl::narrow<size_t>(written) == width, "bn_to_bytes", BIGNUM_SIZE_MISMATCH);
  return bytes;
}

size_t bn_num_bytes(const BignumPtr& number) {
  require(number, "bn_num_bytes", INVALID_ARGUMENT);
  return static_cast<size_t>(BN_num_bytes(number.get()));
}

}  // namespace util
}  // namespace orvane::wexabox
