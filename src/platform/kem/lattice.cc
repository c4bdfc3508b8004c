#include "platform/kem/lattice.h"

#ifdef ORVANE_CONSTANT_TIME_CHECK
#include <valgrind/memcheck.h>
#endif

namespace orvane::kem::lattice {
namespace {

// A public key is the vector t, then the matrix seed. A ciphertext is the vector u, then v.
constexpr int kBitsU = 10;
constexpr int kBitsV = 4;
constexpr size_t kOffsetV = kRank * kEncodedSize<kBitsU>;
static_assert(sizeof(PublicKey) == kSecretSize + 32);
static_assert(sizeof(Ciphertext) == kOffsetV + kEncodedSize<kBitsV>);

// Tells the constant-time check that bytes computed from a secret are going to be published.
void Declassify([[maybe_unused]] ByteView bytes) {
#ifdef ORVANE_CONSTANT_TIME_CHECK
  VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
#endif
}

void SampleMatrixEntry(Sha3& sha3, ByteView seed, size_t row, size_t column, Polynomial& entry) {
  const uint8_t position[] = {static_cast<uint8_t>(column), static_cast<uint8_t>(row)};
  // Three blocks of SHAKE128 are enough 99 times in 100. OpenSSL 3.0 cannot squeeze more output
  // later, so otherwise the stream is computed again, longer.
  constexpr size_t kBlockSize = 168;
  std::array<uint8_t, 3 * kBlockSize> usual;
  Bytes longer;
  for (MutableByteView stream = usual;; stream = longer) {
    sha3.Shake128({seed, position}, stream);
    if (SampleUniform(stream, entry)) return;
    longer.resize(stream.size() + kBlockSize);
  }
}

// The polynomials of small coefficients that one seed gives, in order.
class NoiseSource {
 public:
  NoiseSource(Sha3& sha3, ByteView seed) : sha3_(sha3), seed_(seed) {}

  void Draw(Polynomial& p) {
    sha3_.Shake256({seed_, ByteView(&counter_, 1)}, uniform_);
    ++counter_;
    SampleNoise(uniform_.data(), p);
  }

  void DrawTransformed(Polynomial& p) {
    Draw(p);
    Ntt(p);
  }

 private:
  Sha3& sha3_;
  ByteView seed_;
  uint8_t counter_ = 0;
  SecretArray<kNoiseSourceSize> uniform_;
};

template <int kBits>
void DecodeVector(const uint8_t* in, Vector& v) {
  for (size_t i = 0; i < kRank; ++i) Decode<kBits>(in + i * kEncodedSize<kBits>, v[i]);
}

}  // namespace

// t = A s + e, all transformed.
void GenerateKeys(Sha3& sha3, ByteView matrix_seed, ByteView noise_seed, PublicKey& public_key,
                  uint8_t* secret) {
  Declassify(matrix_seed);
  NoiseSource noise(sha3, noise_seed);
  Vector s, row;
  for (Polynomial& p : s) noise.DrawTransformed(p);

  Polynomial t, e;
  for (size_t i = 0; i < kRank; ++i) {
    for (size_t j = 0; j < kRank; ++j) SampleMatrixEntry(sha3, matrix_seed, i, j, row[j]);
    DotProduct(row, s, t);
    noise.DrawTransformed(e);
    Add(t, e);
    Encode<12>(t, public_key.data() + i * kEncodedSize<12>);
    Encode<12>(s[i], secret + i * kEncodedSize<12>);
  }
  CopyExactly(matrix_seed, MutableByteView(public_key).subspan(kSecretSize));
}

// u = transpose(A) y + e1, and v = t y + e2 + message.
void Encrypt(Sha3& sha3, ByteView public_key, const Secret32& message, ByteView noise_seed,
             uint8_t* ciphertext) {
  const ByteView matrix_seed = public_key.subspan(kSecretSize);
  NoiseSource noise(sha3, noise_seed);
  Vector y, factor;
  for (Polynomial& p : y) noise.DrawTransformed(p);

  Polynomial sum, addend;
  const auto multiply_and_add_noise = [&] {
    DotProduct(factor, y, sum);
    InverseNtt(sum);
    noise.Draw(addend);
    Add(sum, addend);
  };

  for (size_t i = 0; i < kRank; ++i) {
    for (size_t j = 0; j < kRank; ++j) SampleMatrixEntry(sha3, matrix_seed, j, i, factor[j]);
    multiply_and_add_noise();
    Encode<kBitsU>(sum, ciphertext + i * kEncodedSize<kBitsU>);
  }

  DecodeVector<12>(public_key.data(), factor);
  multiply_and_add_noise();
  Decode<1>(message.data(), addend);
  Add(sum, addend);
  Encode<kBitsV>(sum, ciphertext + kOffsetV);
}

// v - s u is the message plus noise, which the rounding removes.
Secret32 Decrypt(ByteView secret, const Ciphertext& ciphertext) {
  Vector s, u;
  DecodeVector<12>(secret.data(), s);
  DecodeVector<kBitsU>(ciphertext.data(), u);
  for (Polynomial& p : u) Ntt(p);

  Polynomial mask, v;
  DotProduct(s, u, mask);
  InverseNtt(mask);
  Decode<kBitsV>(ciphertext.data() + kOffsetV, v);
  Subtract(v, mask);

  Secret32 message;
  Encode<1>(v, message.data());
  return message;
}

bool IsCanonical(const PublicKey& public_key) {
  Vector t;
  DecodeVector<12>(public_key.data(), t);
  return std::ranges::all_of(t, [](const Polynomial& p) { return std::ranges::max(p) < kModulus; });
}

}  // namespace orvane::kem::lattice
