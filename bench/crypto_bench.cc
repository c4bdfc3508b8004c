/*
 * Times sealing and opening of a long stream, of one packet and of a packet through the meeting
 * interface, and the three KEM operations, against plain AES-256-GCM or X25519. Each symmetric
 * subject is a struct whose constructor leaves it holding sealed data and whose Seal and Open
 * return whether they succeeded. The Seal and Open templates build a subject before the clock
 * starts and hand its method to Run, which has the timed loop. The names given at registration let
 * bench/main.cc pair a case with its floor.
 */
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/gcm_floor.h"
#include "crypto/packet.h"
#include "crypto/pqc.h"
#include "meeting/media/standalone_meeting_crypto.h"
#include "orvane/chunk_aes.h"

namespace orvane {
namespace {

namespace packets = wexabox::encryption::symmetric::aesgcm;
namespace pqc = wexabox::pqc;
using wexabox::encryption::symmetric::generate_key;

constexpr size_t kStreamSize = 16 << 20;
constexpr size_t kPacketSize = 1200;
constexpr size_t kPacketWidth = 2;
constexpr uint8_t kKey[32] = {1};

void Run(benchmark::State& state, auto succeeds) {
  for (auto _ : state) {
    // SkipWithError does not leave the loop by itself, hence the break. A case that failed also
    // makes main return 1.
    if (!succeeds()) {
      state.SkipWithError("the operation failed");
      break;
    }
  }
}

struct Stream {
  Stream() {
    uint64_t size = 0;
    // The buffer is empty until here, and must have its full length before Seal writes into it.
    chunk_aes_ciphertext_len(plain.size(), &size);
    sealed.resize(size);
    Seal();
  }

  bool Seal() { return chunk_aes_encrypt(kKey, plain.data(), plain.size(), sealed.data()) == 0; }
  bool Open() { return chunk_aes_decrypt(kKey, sealed.data(), sealed.size(), plain.data()) == 0; }

  Bytes plain = Bytes(kStreamSize, 1);
  Bytes sealed;
};

struct StreamFloor : bench::GcmFloor {
  StreamFloor() : GcmFloor(kStreamSize, CHUNK_AES_CHUNK_LEN, 0) {}
};

struct Packet {
  Packet() { Seal(); }

  bool Seal() {
    size = packets::encrypt_and_package_e2ee(kPacketWidth, sealed, plain, key, 1);
    return size > 0;
  }
  bool Open() {
    // The buffer is as long as the estimate, so the span is cut to the size that the last Seal
    // returned.
    return packets::decrypt_package(kPacketWidth, plain, {sealed.data(), size}, key) > 0;
  }

  const wexabox::encryption::symmetric::SecretKey key = generate_key();
  Bytes plain = Bytes(kPacketSize, 1);
  Bytes sealed = Bytes(packets::ciphertext_size_estimate_e2ee(kPacketWidth, kPacketSize));
  size_t size = 0;
};

// The same packet as a host handles it: key schedule, session key and all.
struct Media {
  Media() {
    // The key is registered and scheduled through the concrete type, under the same number 1,
    // before the first Seal needs it. The timed calls then go through the interface.
    auto meeting = std::make_shared<aesgcm::StandaloneE2EEMeetingCrypto>(nullptr);
    meeting->RegisterMeetingKey({kKey, sizeof kKey}, 1);
    meeting->ScheduleMeetingKey(1, 0);
    crypto = meeting;
    Seal();
  }

  bool Seal() {
    return crypto->Encrypt(sealed.data(), size, plain.data(), kPacketSize, kSender, sizeof kSender,
                           kTag, kPacketWidth);
  }
  bool Open() {
    uint32_t opened = 0;
    return crypto->Decrypt(plain.data(), opened, sealed.data(), size, kSender, sizeof kSender, kTag,
                           kPacketWidth);
  }

  static constexpr uint8_t kSender[16] = {2};
  static constexpr uint32_t kTag = 1;

  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> crypto;
  Bytes plain = Bytes(kPacketSize, 1);
  Bytes sealed = Bytes(packets::ciphertext_size_estimate_e2ee(kPacketWidth, kPacketSize));
  uint32_t size = 0;
};

struct PacketFloor : bench::GcmFloor {
  // Size and piece are equal, so there is 1200 / 1200 = 1 tag, over the packet and 4 bytes of
  // associated data.
  PacketFloor() : GcmFloor(kPacketSize, kPacketSize, sizeof(uint32_t)) {}
};

template <typename Subject>
void Seal(benchmark::State& state) {
  Subject subject;
  Run(state, [&] { return subject.Seal(); });
}

template <typename Subject>
void Open(benchmark::State& state) {
  // The constructor has sealed once, so the first Open already has valid input.
  Subject subject;
  Run(state, [&] { return subject.Open(); });
}

BENCHMARK(Seal<Stream>)->Name("StreamEncrypt");
BENCHMARK(Seal<StreamFloor>)->Name("StreamEncrypt_floor");
BENCHMARK(Open<Stream>)->Name("StreamDecrypt");
BENCHMARK(Open<StreamFloor>)->Name("StreamDecrypt_floor");
BENCHMARK(Seal<Packet>)->Name("PacketSeal");
BENCHMARK(Seal<PacketFloor>)->Name("PacketSeal_floor");
BENCHMARK(Open<Packet>)->Name("PacketOpen");
BENCHMARK(Open<PacketFloor>)->Name("PacketOpen_floor");
BENCHMARK(Seal<Media>)->Name("MediaEncrypt");
// The same floor as PacketSeal's, registered again because the ratio is looked up under the case's
// own name plus "_floor".
BENCHMARK(Seal<PacketFloor>)->Name("MediaEncrypt_floor");
BENCHMARK(Open<Media>)->Name("MediaDecrypt");
BENCHMARK(Open<PacketFloor>)->Name("MediaDecrypt_floor");

// Round 3 hashes more than ML-KEM does, so it is the one measured.
constexpr pqc::Mode kMode = pqc::Mode::KYBER;

void KemKeygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pqc::generate_keypair(kMode));
}

void KemEncapsulate(benchmark::State& state) {
  const pqc::KeyPair pair = pqc::generate_keypair(kMode);
  for (auto _ : state) benchmark::DoNotOptimize(pqc::encapsulate(pair.public_key));
}

void KemDecapsulate(benchmark::State& state) {
  const pqc::KeyPair pair = pqc::generate_keypair(kMode);
  const pqc::EncapsulationResult sent = pqc::encapsulate(pair.public_key);
  Run(state, [&] {
    // Kyber answers a wrong ciphertext with a different secret, not an error, so only the
    // comparison shows that decapsulation worked.
    return pqc::decapsulate(sent.ciphertext, pair.private_key, kMode) == sent.shared_secret;
  });
}

// The yardstick of the KEM: the classical operation that it is combined with.
void X25519(benchmark::State& state) {
  uint8_t point[32], shared[32];
  // sodium_init returns 1 if it has run before, so only a negative value is a failure. The key
  // doubles as the scalar, and the agreement is with its own public point, which costs as much as
  // with another's.
  if (sodium_init() < 0 || crypto_scalarmult_base(point, kKey) != 0) {
    return state.SkipWithError("libsodium failed");
  }
  Run(state, [&] { return crypto_scalarmult(shared, kKey, point) == 0; });
}

BENCHMARK(KemKeygen);
BENCHMARK(X25519)->Name("KemKeygen_floor");
BENCHMARK(KemEncapsulate);
BENCHMARK(X25519)->Name("KemEncapsulate_floor");
BENCHMARK(KemDecapsulate);
BENCHMARK(X25519)->Name("KemDecapsulate_floor");

}  // namespace
}  // namespace orvane
