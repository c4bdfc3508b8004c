// Arithmetic in Z_q[X] / (X^256 + 1), q = 3329. The time taken never depends on a coefficient.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace orvane::kem {

inline constexpr int kModulus = 3329;
inline constexpr size_t kDegree = 256;
// The length of vectors in the 768 parameter set.
inline constexpr size_t kRank = 3;

// A coefficient is any 16-bit representative of its class; each function states how large it may
// be. Most polynomials are secret, so all are wiped.
struct Polynomial : std::array<int16_t, kDegree> {
  Polynomial() {}  // Not zeroed: every one is filled before it is read.
  Polynomial(const Polynomial&) = delete;
  Polynomial& operator=(const Polynomial&) = delete;
  ~Polynomial() { Wipe(data(), sizeof(*this)); }
};

using Vector = std::array<Polynomial, kRank>;

// Without reduction.
void Add(Polynomial& sum, const Polynomial& addend);
void Subtract(Polynomial& difference, const Polynomial& subtrahend);

// The number-theoretic transform and its inverse. Coefficients lie within (-q, q) before and after.
void Ntt(Polynomial& p);
void InverseNtt(Polynomial& p);

// Of transformed vectors with coefficients within (-2^12, 2^12). The result lies within (-q, q).
void DotProduct(const Vector& a, const Vector& b, Polynomial& out);

// `kBits` bits per coefficient, least significant first.
template <int kBits>
inline constexpr size_t kEncodedSize = kDegree* kBits / 8;

// With 12 bits, the coefficients modulo q; with fewer (1, 4 or 10), rounded to a multiple of
// q / 2^kBits. Coefficients may have any size.
template <int kBits>
void Encode(const Polynomial& p, uint8_t* out);
// With 12 bits, the values as they stand, even if they are q or more.
template <int kBits>
void Decode(const uint8_t* in, Polynomial& p);

// Small coefficients, in [-2, 2], from the centred binomial distribution.
inline constexpr size_t kNoiseSourceSize = kEncodedSize<4>;
void SampleNoise(const uint8_t* uniform_bytes, Polynomial& p);

// Uniform coefficients by rejection; false if the bytes run out. For public input only.
bool SampleUniform(ByteView uniform_bytes, Polynomial& p);

}  // namespace orvane::kem
