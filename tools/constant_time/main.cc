// Shows that the KEM's running time does not depend on its secrets. They are marked as undefined,
// so that valgrind reports every branch and every address that is computed from them. Only what is
// published is marked as defined again: the matrix seed, the public key and the ciphertext.

#include <valgrind/memcheck.h>

#include <cstdio>

#include "platform/kem/kem.h"
#include "platform/kem/lattice.h"

namespace {

using orvane::ByteView;
using orvane::Secret32;
namespace kem = orvane::kem;

Secret32 MakeSecret(uint8_t value) {
  Secret32 secret;
  std::ranges::fill(secret, value);
  VALGRIND_MAKE_MEM_UNDEFINED(secret.data(), secret.size());
  return secret;
}

void Publish(ByteView bytes) { VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size()); }

// Silence proves something only if valgrind is running and has followed the secrets to the end.
bool IsTracked(const Secret32& secret) {
  Secret32 undefined_bits;
  return VALGRIND_GET_VBITS(secret.data(), undefined_bits.data(), secret.size()) == 1 &&
         !orvane::ConstantTimeIsZero(undefined_bits);
}

bool Exercise(auto generate, auto encapsulate, auto decapsulate) {
  const kem::KeyPair pair = generate(MakeSecret(1), MakeSecret(2));
  Publish(pair.public_key);
  Publish(ByteView(pair.secret_key).subspan(kem::lattice::kSecretSize, sizeof(kem::PublicKey)));

  kem::Encapsulation sent = encapsulate(pair.public_key, MakeSecret(3));
  Publish(sent.ciphertext);
  const Secret32 received = decapsulate(pair.secret_key, sent.ciphertext);
  sent.ciphertext[0] ^= 1;
  const Secret32 rejected = decapsulate(pair.secret_key, sent.ciphertext);
  return IsTracked(sent.shared_secret) && IsTracked(received) && IsTracked(rejected);
}

}  // namespace

int main() {
  namespace round3 = kem::kyber768;
  namespace fips = kem::mlkem768;
  if (Exercise(round3::GenerateKeyPair, round3::Encapsulate, round3::Decapsulate) &&
      Exercise(fips::GenerateKeyPair, fips::Encapsulate, fips::Decapsulate)) {
    return 0;
  }
  std::fputs("The secrets were not tracked: run this program under valgrind.\n", stderr);
  return 1;
}
