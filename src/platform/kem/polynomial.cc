// The loops are plain and of fixed length, on 16-bit values, so that compilers vectorise them.

#include "platform/kem/polynomial.h"

#include <numeric>

namespace orvane::kem {
namespace {

constexpr size_t kHalf = kDegree / 2;
constexpr size_t kLayers = 7;
constexpr int kRootOfUnity = 17;  // of order 256
constexpr int kMontgomeryRadix = (1 << 16) % kModulus;
constexpr int16_t kModulusInverse = -3327;  // modulo 2^16
static_assert(static_cast<int16_t>(kModulus * kModulusInverse) == 1);

constexpr int16_t Low(int16_t a, int16_t b) { return static_cast<int16_t>(a * b); }
constexpr int16_t High(int16_t a, int16_t b) { return static_cast<int16_t>(a * b >> 16); }

// a * b / 2^16 modulo q. Its magnitude is at most |a * b| / 2^16 + q / 2 + 1.
constexpr int16_t MontgomeryProduct(int16_t a, int16_t b) {
  return static_cast<int16_t>(High(a, b) - High(Low(Low(a, b), kModulusInverse), kModulus));
}

// The representative nearest to zero, by Barrett's method.
constexpr int16_t Reduce(int16_t a) {
  constexpr int16_t kReciprocal = ((1 << 26) + kModulus / 2) / kModulus;
  const auto quotient =
      static_cast<int16_t>(static_cast<int16_t>(High(a, kReciprocal) + 512) >> 10);
  return static_cast<int16_t>(a - Low(quotient, kModulus));
}

// The representative in [0, q).
constexpr uint16_t Canonical(int16_t a) {
  const int16_t centred = Reduce(a);
  return static_cast<uint16_t>(centred + (centred >> 15 & kModulus));
}

// round(x * 2^kBits / q) modulo 2^kBits. A division's time can depend on its operands, so this
// multiplies by a reciprocal, which is exact for numerators below 2^23.
template <int kBits>
constexpr uint16_t Compress(uint16_t x) {
  constexpr uint32_t kReciprocal = (uint64_t{1} << 35) / kModulus + 1;
  const uint32_t numerator = (uint32_t{x} << kBits) + kModulus / 2;
  return static_cast<uint16_t>(uint64_t{numerator} * kReciprocal >> 35 & ((1 << kBits) - 1));
}

// round(y * q / 2^kBits).
template <int kBits>
constexpr int16_t Decompress(int16_t y) {
  return static_cast<int16_t>((y * kModulus + (1 << (kBits - 1))) >> kBits);
}

// Makes the compiler forget what it knows of the values, lest it turn arithmetic on a single secret
// bit into a branch.
void HideValues(Polynomial& p) { asm("" : : "r"(p.data()) : "memory"); }

// Constants, computed by the compiler. They carry a factor 2^16, which MontgomeryProduct removes.

consteval int Power(int base, size_t exponent) {
  int result = 1;
  for (; exponent > 0; exponent /= 2, base = base * base % kModulus) {
    if (exponent % 2 == 1) result = result * base % kModulus;
  }
  return result;
}

consteval int16_t Multiplier(int value) {
  return Reduce(static_cast<int16_t>(value * kMontgomeryRadix % kModulus));
}

consteval size_t ReverseSevenBits(size_t index) {
  size_t reversed = 0;
  for (size_t bit = 0; bit < kLayers; ++bit) reversed = reversed << 1 | (index >> bit & 1);
  return reversed;
}

using Factors = std::array<int16_t, kHalf>;

// The transform has constant geometry: every layer combines coefficients i and i + 128 and stores
// the results at 2i and 2i + 1. That rotates the bits of the index by one place, so in layer l the
// low l bits of i are the number of the block that the textbook transform would be working on.
consteval std::array<Factors, kLayers> LayerFactors(bool inverse) {
  std::array<Factors, kLayers> layers{};
  for (size_t layer = 0; layer < kLayers; ++layer) {
    const size_t blocks = size_t{1} << layer;
    for (size_t i = 0; i < kHalf; ++i) {
      const size_t exponent = ReverseSevenBits(blocks + i % blocks);
      layers[layer][i] = Multiplier(Power(kRootOfUnity, inverse ? kDegree - exponent : exponent));
    }
  }
  return layers;
}

// Transformed coefficients 2i and 2i + 1 are a polynomial modulo X^2 - root i.
consteval Factors PairRoots() {
  Factors roots{};
  for (size_t i = 0; i < kHalf; ++i) {
    roots[i] = Multiplier(Power(kRootOfUnity, 2 * ReverseSevenBits(i) + 1));
  }
  return roots;
}

constexpr auto kForwardFactors = LayerFactors(false);
constexpr auto kInverseFactors = LayerFactors(true);
constexpr Factors kPairRoots = PairRoots();
constexpr int16_t kOneOver128 = Multiplier(Power(kHalf, kModulus - 2));
constexpr int16_t kTimesRadix = Multiplier(kMontgomeryRadix);

// Adds less than q to the magnitudes, so seven layers stay below 8q < 2^15.
void ForwardLayer(const int16_t* __restrict in, const Factors& factors, int16_t* __restrict out) {
  for (size_t i = 0; i < kHalf; ++i) {
    const int16_t product = MontgomeryProduct(in[i + kHalf], factors[i]);
    out[2 * i] = static_cast<int16_t>(in[i] + product);
    out[2 * i + 1] = static_cast<int16_t>(in[i] - product);
  }
}

// Undoes ForwardLayer but for a factor of two. Keeps the magnitudes below q.
void InverseLayer(const int16_t* __restrict in, const Factors& factors, int16_t* __restrict out) {
  for (size_t i = 0; i < kHalf; ++i) {
    out[i] = Reduce(static_cast<int16_t>(in[2 * i] + in[2 * i + 1]));
    out[i + kHalf] = MontgomeryProduct(static_cast<int16_t>(in[2 * i] - in[2 * i + 1]), factors[i]);
  }
}

// The fewest coefficients that fill whole bytes.
template <int kBits>
struct Group {
  static constexpr size_t kValues = 8 / std::gcd(kBits, 8);
  static constexpr size_t kBytes = kValues * kBits / 8;
  static constexpr size_t kCount = kDegree / kValues;
};

template <int kBits>
void Pack(const int16_t* __restrict values, uint8_t* __restrict out) {
  using G = Group<kBits>;
  for (size_t group = 0; group < G::kCount; ++group, values += G::kValues, out += G::kBytes) {
    uint64_t bits = 0;
    for (size_t i = 0; i < G::kValues; ++i) {
      bits |= uint64_t{static_cast<uint16_t>(values[i])} << (kBits * i);
    }
    for (size_t i = 0; i < G::kBytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

template <int kBits>
void Unpack(const uint8_t* __restrict in, int16_t* __restrict values) {
  using G = Group<kBits>;
  for (size_t group = 0; group < G::kCount; ++group, values += G::kValues, in += G::kBytes) {
    uint64_t bits = 0;
    for (size_t i = 0; i < G::kBytes; ++i) bits |= uint64_t{in[i]} << (8 * i);
    for (size_t i = 0; i < G::kValues; ++i) {
      values[i] = static_cast<int16_t>(bits >> (kBits * i) & ((1 << kBits) - 1));
    }
  }
}

}  // namespace

void Add(Polynomial& sum, const Polynomial& addend) {
  for (size_t i = 0; i < kDegree; ++i) sum[i] = static_cast<int16_t>(sum[i] + addend[i]);
}

void Subtract(Polynomial& difference, const Polynomial& subtrahend) {
  for (size_t i = 0; i < kDegree; ++i) {
    difference[i] = static_cast<int16_t>(difference[i] - subtrahend[i]);
  }
}

void Ntt(Polynomial& p) {
  Polynomial scratch;
  int16_t* in = p.data();
  int16_t* out = scratch.data();
  for (const Factors& factors : kForwardFactors) {
    ForwardLayer(in, factors, out);
    std::swap(in, out);
  }
  // An eighth rotation brings every coefficient back to its usual place.
  for (size_t i = 0; i < kHalf; ++i) {
    p[2 * i] = Reduce(scratch[i]);
    p[2 * i + 1] = Reduce(scratch[i + kHalf]);
  }
}

void InverseNtt(Polynomial& p) {
  Polynomial scratch;
  for (size_t i = 0; i < kHalf; ++i) {
    scratch[i] = MontgomeryProduct(p[2 * i], kOneOver128);
    scratch[i + kHalf] = MontgomeryProduct(p[2 * i + 1], kOneOver128);
  }
  int16_t* in = scratch.data();
  int16_t* out = p.data();
  for (size_t layer = kLayers; layer-- > 0;) {
    InverseLayer(in, kInverseFactors[layer], out);
    std::swap(in, out);
  }
}

void DotProduct(const Vector& a, const Vector& b, Polynomial& out) {
  // Six products, each below q, are summed.
  out.fill(0);
  for (size_t row = 0; row < kRank; ++row) {
    const int16_t* __restrict x = a[row].data();
    const int16_t* __restrict y = b[row].data();
    int16_t* __restrict sum = out.data();
    for (size_t i = 0; i < kHalf; ++i, x += 2, y += 2, sum += 2) {
      const int16_t square_term = MontgomeryProduct(MontgomeryProduct(x[1], y[1]), kPairRoots[i]);
      sum[0] = static_cast<int16_t>(sum[0] + MontgomeryProduct(x[0], y[0]) + square_term);
      sum[1] = static_cast<int16_t>(sum[1] + MontgomeryProduct(x[0], y[1]) +
                                    MontgomeryProduct(x[1], y[0]));
    }
  }
  for (int16_t& coefficient : out) coefficient = MontgomeryProduct(coefficient, kTimesRadix);
}

template <int kBits>
void Encode(const Polynomial& p, uint8_t* out) {
  Polynomial values;
  for (size_t i = 0; i < kDegree; ++i) {
    const uint16_t x = Canonical(p[i]);
    values[i] = static_cast<int16_t>(kBits == 12 ? x : Compress<kBits>(x));
  }
  Pack<kBits>(values.data(), out);
}

template <int kBits>
void Decode(const uint8_t* in, Polynomial& p) {
  Unpack<kBits>(in, p.data());
  if constexpr (kBits != 12) {
    HideValues(p);
    for (int16_t& coefficient : p) coefficient = Decompress<kBits>(coefficient);
  }
}

template void Encode<1>(const Polynomial&, uint8_t*);
template void Encode<4>(const Polynomial&, uint8_t*);
template void Encode<10>(const Polynomial&, uint8_t*);
template void Encode<12>(const Polynomial&, uint8_t*);
template void Decode<1>(const uint8_t*, Polynomial&);
template void Decode<4>(const uint8_t*, Polynomial&);
template void Decode<10>(const uint8_t*, Polynomial&);
template void Decode<12>(const uint8_t*, Polynomial&);

void SampleNoise(const uint8_t* __restrict uniform_bytes, Polynomial& p) {
  for (size_t i = 0; i < kHalf; ++i) {
    // Four sums of two bits each.
    const auto sums =
        static_cast<uint8_t>((uniform_bytes[i] & 0x55) + (uniform_bytes[i] >> 1 & 0x55));
    p[2 * i] = static_cast<int16_t>((sums & 3) - (sums >> 2 & 3));
    p[2 * i + 1] = static_cast<int16_t>((sums >> 4 & 3) - (sums >> 6));
  }
}

bool SampleUniform(ByteView uniform_bytes, Polynomial& p) {
  // A candidate is always stored, and kept by moving on; the extra place takes the 257th.
  std::array<int16_t, kDegree + 1> accepted;
  size_t count = 0;
  const uint8_t* in = uniform_bytes.data();
  for (size_t left = uniform_bytes.size(); left >= 3 && count < kDegree; left -= 3, in += 3) {
    const int bits = in[0] | in[1] << 8 | in[2] << 16;
    for (const int candidate : {bits & 0xfff, bits >> 12}) {
      accepted[count] = static_cast<int16_t>(candidate);
      count += candidate < kModulus;
    }
  }
  if (count < kDegree) return false;
  std::copy_n(accepted.begin(), kDegree, p.begin());
  return true;
}

}  // namespace orvane::kem
