// Owned OpenSSL big numbers. Byte strings are big-endian and unsigned. Failures throw
// CryptoException; a null number is INVALID_ARGUMENT.

#pragma once

#include <cstddef>
#include <memory>

#include "platform/bytes.h"

struct bignum_ctx;
struct bignum_st;

namespace orvane::wexabox {

struct BIGNUM_Ptr_Deleter {
  void operator()(bignum_st* number) const;
  void operator()(bignum_ctx* context) const;
};

using BignumPtr = std::unique_ptr<bignum_st, BIGNUM_Ptr_Deleter>;
using BignumContextPtr = std::unique_ptr<bignum_ctx, BIGNUM_Ptr_Deleter>;

namespace util {

BignumContextPtr make_bn_ctx();
BignumPtr make_bn();
BignumPtr bn_duplicate(const BignumPtr& number);

BignumPtr string_to_bn(ByteView bytes);
// The value must be below `bound`.
BignumPtr string_to_bn(ByteView bytes, const BignumPtr& bound);

// The shortest encoding; zero has none.
Bytes bn_to_bytes(const BignumPtr& number);
// Padded with leading zeros. Throws gsl::narrowing_error if the value does not fit.
Bytes bn_to_bytes(const BignumPtr& number, size_t width);
size_t bn_num_bytes(const BignumPtr& number);

}  // namespace util
}  // namespace orvane::wexabox
