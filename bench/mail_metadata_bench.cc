// A batch of labels that one reader opens, against the public-key operations that they need.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proto_util.h"
#include "fresh_reader.h"
#include "mail/crypto/asymmetric_signcrypt.h"
#include "mail/crypto/signcrypt_config.h"
#include "platform/kem/kem.h"
#include "proto/email_crypto/signcryption.pb.h"
#include "testing/keys/mail_user.h"

namespace orvane::test {
namespace {

using Item = email_crypto::AsymmetricSigncryptCiphertextTransport;

// Labels that `writer` signed for a shared mailbox and `reader`, a post-quantum user.
struct Labels {
  explicit Labels(int count) {
    const std::vector<wmail::EmailEntity> readers{desk, reader.entity};
    for (int i = 0; i < count; ++i) {
      items.push_back(ParseProtoOrThrow<Item>(wmail::asymmetric_encrypt_metadata(
          desk, &writer.entity, readers, "label " + std::to_string(i), config)));
    }
  }

  static wmail::AsymmetricSigncryptConfig LabelConfig() {
    const auto configs = wmail::user_setting_config_for_type(wmail::UserSettingType::LABEL);
    if (!configs.client) throw std::logic_error("labels are written by clients");
    return *configs.client;
  }

  const MailUser writer{"alice", /*pq=*/true}, reader{"bob", /*pq=*/true};
  const wmail::EmailEntity desk =
      wmail::EmailEntity::VirtualEntity(NormalizedWmailAddress("desk@example.com"));
  const wmail::AsymmetricSigncryptConfig config = LabelConfig();
  std::vector<Item> items;
};

int Count(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void MailMetadataBatch(benchmark::State& state) {
  const Labels labels(Count(state));
  for (auto _ : state) {
    const wmail::EmailEntityWithSecrets reader = FreshReader(labels.reader);
    for (const Item& item : labels.items) {
      benchmark::DoNotOptimize(wmail::asymmetric_decrypt_metadata(
          labels.desk, &labels.writer.entity, &reader, item, labels.config,
          /*reject_insecure=*/false));
    }
  }
}

// The reader derives its two pairs once. For each item it agrees on a key with the writer's
// ephemeral one, decapsulates, and checks the writer's signature.
void MailMetadataBatch_floor(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 32> verify_key, point, shared;
  std::array<uint8_t, 64> signing_key, signature, message{};
  Secret32 secret;
  randombytes_buf(secret.data(), secret.size());
  crypto_sign_keypair(verify_key.data(), signing_key.data());
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       signing_key.data());
  const kem::KeyPair kyber = kem::kyber768::GenerateKeyPair(secret, secret);
  const kem::Ciphertext ciphertext =
      kem::kyber768::Encapsulate(kyber.public_key, secret).ciphertext;
  const auto derive_pairs = [&] {
    crypto_scalarmult_base(point.data(), secret.data());
    benchmark::DoNotOptimize(kem::kyber768::GenerateKeyPair(secret, secret));
  };

  for (auto _ : state) {
    derive_pairs();
    for (int i = 0; i < Count(state); ++i) {
      benchmark::DoNotOptimize(crypto_scalarmult(shared.data(), secret.data(), point.data()));
      benchmark::DoNotOptimize(kem::kyber768::Decapsulate(kyber.secret_key, ciphertext));
      benchmark::DoNotOptimize(crypto_sign_verify_detached(signature.data(), message.data(),
                                                           message.size(), verify_key.data()));
    }
  }
}

BENCHMARK(MailMetadataBatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(MailMetadataBatch_floor)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace orvane::test
