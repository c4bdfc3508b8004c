// Making and opening a mail manifest, against the public-key operations that each of them needs.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <string>

#include "core/proto_util.h"
#include "fresh_reader.h"
#include "mail/crypto/doctoring.h"
#include "mail/crypto/manifest_creation.h"
#include "mail/crypto/piece_decrypter.h"
#include "platform/kem/kem.h"
#include "testing/keys/mail_user.h"

namespace orvane::test {
namespace {

int Count(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// From `sender` to `count` post-quantum recipients, the first of whom is `reader`.
wmail::OutgoingMail MailTo(const MailUser& sender, const MailUser& reader, int count) {
  // Two entries, each with its own 32-byte value, whatever the count, so that only the recipient
  // list grows with the size.
  wmail::OutgoingMail mail{.sender_address = sender.address,
                           .sender_entities = {sender.entity},
                           .recipients = {reader.entity},
                           .entries = {{Bytes(32, 1), {}}, {Bytes(32, 2), {}}}};
  // Starts at 1 because the reader is already in the list: a count of 100 adds user1 to user99. A
  // count of 0 would still leave the reader.
  for (int i = 1; i < count; ++i) {
    mail.recipients.push_back(MailUser("user" + std::to_string(i), /*pq=*/true).entity);
  }
  return mail;
}

class Primitives {
 public:
  Primitives() {
    // The library must be ready before the key and random calls below. A constructor has no result
    // to report a failure with, so the process ends.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(verify_key_.data(), signing_key_.data());
    randombytes_buf(secret_.data(), secret_.size());
    // Verify and Agree read the signature and the point, so both are filled here and a floor may
    // call the operations in any order.
    Sign();
    DeriveX25519();
  }

  void Sign() {
    crypto_sign_detached(signature_.data(), nullptr, message_.data(), message_.size(),
                         signing_key_.data());
  }
  void Verify() {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(signature_.data(), message_.data(),
                                                         message_.size(), verify_key_.data()));
  }
  void DeriveX25519() { crypto_scalarmult_base(point_.data(), secret_.data()); }
  // Agrees with the point of its own secret, which takes the same work as a point from somebody
  // else.
  void Agree() {
    std::array<uint8_t, 32> shared;
    benchmark::DoNotOptimize(crypto_scalarmult(shared.data(), secret_.data(), point_.data()));
  }
  void DeriveKyber() { benchmark::DoNotOptimize(kem::kyber768::GenerateKeyPair(secret_, secret_)); }
  void Encapsulate() {
    benchmark::DoNotOptimize(kem::kyber768::Encapsulate(kyber_.public_key, secret_));
  }
  void Decapsulate() {
    benchmark::DoNotOptimize(kem::kyber768::Decapsulate(kyber_.secret_key, ciphertext_));
  }

 private:
  std::array<uint8_t, 32> verify_key_, point_;
  std::array<uint8_t, 64> signing_key_, signature_, message_{};
  Secret32 secret_;
  // Members are initialised in the order of declaration, so this pair must stay above the
  // ciphertext, which is made for its public key. Decapsulate then works on a matching pair.
  const kem::KeyPair kyber_ = kem::kyber768::GenerateKeyPair(secret_, secret_);
  const kem::Ciphertext ciphertext_ =
      kem::kyber768::Encapsulate(kyber_.public_key, secret_).ciphertext;
};

void MailManifest(benchmark::State& state) {
  const MailUser alice("alice", /*pq=*/true);
  // Alice is sender and first recipient at once, so the list has exactly as many entries as the
  // benchmark's argument. The mail is built outside the loop, which leaves the making of the other
  // users' keys untimed.
  const wmail::OutgoingMail mail = MailTo(alice, alice, Count(state));
  for (auto _ : state) {
    benchmark::DoNotOptimize(wmail::encrypt_maybe_sign_manifest(mail, &alice.entity));
  }
}
BENCHMARK(MailManifest)->Arg(100)->Arg(1000);

// Each recipient has a signed box and a signed token, and the list is signed once. Validation
// verifies the tokens and the list.
void MailManifest_floor(benchmark::State& state) {
  Primitives primitives;
  for (auto _ : state) {
    primitives.DeriveX25519();
    // For 100 recipients, one iteration comes to 1 derivation, 100 agreements, 100 encapsulations,
    // 201 signatures and 101 verifications, counting the two calls after the loop.
    for (int i = 0; i < Count(state); ++i) {
      primitives.Agree();
      primitives.Encapsulate();
      primitives.Sign();
      primitives.Sign();
      primitives.Verify();
    }
    primitives.Sign();
    primitives.Verify();
  }
}
BENCHMARK(MailManifest_floor)->Arg(100)->Arg(1000);

void MailOpen(benchmark::State& state) {
  const MailUser alice("alice", /*pq=*/true), bob("bob", /*pq=*/true);
  wmail::OutgoingMail mail = MailTo(alice, bob, Count(state));
  // The sender is added as a recipient too, so a size of 100 means 101 recipients here.
  mail.recipients.push_back(alice.entity);
  const auto sent = ParseProtoOrThrow<email_crypto::ManifestCiphertextTransport>(
      wmail::encrypt_maybe_sign_manifest(mail, &alice.entity));
  // The copy for Bob is made once, before the loop, so the timing covers only what the reader does
  // with it.
  const std::string copy = protoSerializeToString(wmail::doctor_for_recipient(
      alice.address, mail.sender_entities, bob.address, {bob.entity}, sent, mail.bcc_header));
  const std::optional<wmail::EmailEntity> signer = alice.entity;
  for (auto _ : state) {
    // FreshReader is called inside the loop on purpose: a reader kept from the previous iteration
    // would already hold its derived pairs, and their cost would vanish from the figure.
    benchmark::DoNotOptimize(wmail::CreatePieceDecrypter(copy, alice.address, mail.sender_entities,
                                                         signer, std::nullopt, FreshReader(bob), "",
                                                         {}, /*divulged=*/false));
  }
}
BENCHMARK(MailOpen)->Arg(100)->Arg(1000);

// The reader derives both key pairs from a seed, and verifies the token and the box.
void MailOpen_floor(benchmark::State& state) {
  Primitives primitives;
  // The work is the same at either size, so the floor's growth per tenfold size comes out near 1.
  // Growth of the case above that is the cost of a longer recipient list.
  for (auto _ : state) {
    primitives.DeriveX25519();
    primitives.DeriveKyber();
    primitives.Agree();
    primitives.Decapsulate();
    primitives.Verify();
    primitives.Verify();
  }
}
// The floor ignores its argument, but needs the same sizes as the case, since the two are matched
// by name and size.
BENCHMARK(MailOpen_floor)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace orvane::test
