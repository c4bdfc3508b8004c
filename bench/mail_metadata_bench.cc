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
  // The server writes without a signer of its own: each item is signed by the seed it conveys.
  explicit Labels(int count, bool by_server = false)
      : by_server(by_server), config(LabelConfig(by_server)) {
    const std::vector<wmail::EmailEntity> readers{desk, reader.entity};
    for (int i = 0; i < count; ++i) {
      items.push_back(ParseProtoOrThrow<Item>(
          wmail::asymmetric_encrypt_metadata(desk, by_server ? nullptr : &writer.entity, readers,
                                             "label " + std::to_string(i), config)));
    }
  }

  static wmail::AsymmetricSigncryptConfig LabelConfig(bool by_server) {
    const auto configs = wmail::user_setting_config_for_type(wmail::UserSettingType::LABEL);
    const auto& chosen = by_server ? configs.server : configs.client;
    if (!chosen) throw std::logic_error("labels are written by clients and the server");
    return *chosen;
  }

  const MailUser writer{"alice", /*pq=*/true}, reader{"bob", /*pq=*/true};
  const wmail::EmailEntity desk =
      wmail::EmailEntity::VirtualEntity(NormalizedWmailAddress("desk@example.com"));
  const bool by_server;
  const wmail::AsymmetricSigncryptConfig config;
  std::vector<Item> items;
};

int Count(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void OpenAll(benchmark::State& state, const Labels& labels) {
  const wmail::EmailEntity* signer = labels.by_server ? nullptr : &labels.writer.entity;
  for (auto _ : state) {
    const wmail::EmailEntityWithSecrets reader = FreshReader(labels.reader);
    for (const Item& item : labels.items) {
      benchmark::DoNotOptimize(wmail::asymmetric_decrypt_metadata(
          labels.desk, signer, &reader, item, labels.config, /*reject_insecure=*/false));
    }
  }
}

void MailMetadataBatch(benchmark::State& state) { OpenAll(state, Labels(Count(state))); }

// Labels that the server wrote: the floor adds, for each, the signing pair of the seed that it
// conveys, whose public half checks the signature.
void MailMetadataBatchServer(benchmark::State& state) {
  OpenAll(state, Labels(Count(state), /*by_server=*/true));
}

// The reader derives its two pairs once. For each item it agrees on a key with the writer's
// ephemeral one, decapsulates, and checks the writer's signature; for an item of the server's, the
// writer's key is the public half of a signing pair that the agreed seed derives first.
void MetadataFloor(benchmark::State& state, bool signing_pair_per_item) {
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
  std::array<uint8_t, 32> derived_public;
  std::array<uint8_t, 64> derived_secret;

  for (auto _ : state) {
    derive_pairs();
    for (int i = 0; i < Count(state); ++i) {
      benchmark::DoNotOptimize(crypto_scalarmult(shared.data(), secret.data(), point.data()));
      benchmark::DoNotOptimize(kem::kyber768::Decapsulate(kyber.secret_key, ciphertext));
      if (signing_pair_per_item) {
        benchmark::DoNotOptimize(
            crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), shared.data()));
      }
      benchmark::DoNotOptimize(crypto_sign_verify_detached(signature.data(), message.data(),
                                                           message.size(), verify_key.data()));
    }
  }
}

void MailMetadataBatch_floor(benchmark::State& state) { MetadataFloor(state, false); }
void MailMetadataBatchServer_floor(benchmark::State& state) { MetadataFloor(state, true); }

BENCHMARK(MailMetadataBatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(MailMetadataBatch_floor)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(MailMetadataBatchServer)->Arg(100)->Arg(1000);
BENCHMARK(MailMetadataBatchServer_floor)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace orvane::test
