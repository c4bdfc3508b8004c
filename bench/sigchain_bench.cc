// Verifying a user's chain from its root, against checking as many bare signatures.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <array>
#include <map>
#include <vector>

#include "core/clock.h"
#include "core/proto_values.h"
#include "sigchain/commitment.h"
#include "sigchain/puk_adverts.h"
#include "testing/chains/server_links.h"
#include "testing/chains/user_chain.h"

namespace orvane::test {
namespace {

constexpr int kDevices = 5;

// The makers try each link on a copy of the state, which is too slow for a chain of this length.
class LongChain {
 public:
  explicit LongChain(int length) {
    for (int i = 0; i < kDevices; ++i) {
      const ChainDevice& device = devices_.emplace_back("device");
      i == 0 ? chain_.Root(device) : chain_.Add(device);
    }
    chain_.Approve(devices_[0]);

    // Of ten links five are new names, four new per-user keys, and one a new device key.
    for (int i = 0; chain_.links().size() < length; ++i) {
      ChainDevice& device = devices_[i / 10 % kDevices];
      chain_.Append(i % 2 == 1    ? rename(device)
                    : i % 10 == 0 ? rotateDevice(device)
                                  : rotatePUK(device));
    }
  }

  const UserChain& chain() const { return chain_; }

 private:
  template <typename Inner>
  static Inner madeBy(const ChainDevice& device) {
    Inner inner;
    *inner.mutable_base()->mutable_kid() = device.SigningKID();
    return inner;
  }

  template <typename Inner>
  static Inner withNewPUK(Inner inner) {
    sigchain_utils::set_puk_adverts(inner.mutable_puk(),
                                    UserKeyAdvertisements(PUK(1, /*is_pq=*/false)));
    return inner;
  }

  v1::LinkGeneric rename(const ChainDevice& device) const {
    v1::LinkPreimages hidden;
    v1::DeviceName& name = *hidden.mutable_device()->mutable_value();
    name.set_name("device " + std::to_string(chain_.links().size()));
    name.mutable_version()->set_version(1);
    auto inner = madeBy<v1::InnerLinkDeviceRename>(device);
    *inner.mutable_device_name() = sigchain_utils::hide(*hidden.mutable_device());
    return SignedLink(chain_.state(), LinkType::USER_DEVICE_RENAME, inner,
                      {{SigType::PREVIOUSLY_VALID, device.key}}, hidden);
  }

  v1::LinkGeneric rotatePUK(const ChainDevice& device) const {
    return SignedLink(chain_.state(), LinkType::USER_PER_USER_KEY_ROTATE,
                      withNewPUK(madeBy<v1::InnerLinkPerUserKeyRotate>(device)),
                      {{SigType::PREVIOUSLY_VALID, device.key}});
  }

  v1::LinkGeneric rotateDevice(ChainDevice& device) const {
    auto inner = withNewPUK(madeBy<v1::InnerLinkDeviceRotate>(device));
    const DeviceKey old_key = std::exchange(device.key, DeviceKey::KeyGen(/*pq=*/false));
    *inner.mutable_to_rotate() = ToProto(device.id);
    *inner.mutable_new_key_bag()->mutable_signing() = device.SigningKID();
    inner.mutable_new_key_bag()->mutable_encryption()->set_kid(
        device.key.PublicEncryptionKey().to_string());
    return SignedLink(chain_.state(), LinkType::USER_DEVICE_ROTATE, inner,
                      {{SigType::INTRODUCING, device.key}, {SigType::PREVIOUSLY_VALID, old_key}});
  }

  UserChain chain_{"ada"};
  std::vector<ChainDevice> devices_;
};

const UserChain& ChainOfLength(int length) {
  static std::map<int, LongChain> chains;
  return chains.try_emplace(length, length).first->second.chain();
}

// Devices that the server adds, each signing for itself with a key the server made, and then
// revokes unsigned; with `approved`, the user's first device approves each before it goes.
class ServerDeviceChain {
 public:
  ServerDeviceChain(int devices, bool approved) {
    chain_.Root(root_);
    for (int i = 0; i < devices; ++i) {
      const ChainDevice device("server " + std::to_string(i));
      chain_.Append(SelfAddedDeviceLink(chain_.state(), device));
      if (approved) {
        v1::InnerLinkDeviceApprove inner;
        *inner.mutable_base()->mutable_kid() = root_.SigningKID();
        chain_.Append(SignedLink(chain_.state(), LinkType::USER_DEVICE_APPROVE, inner,
                                 {{SigType::PREVIOUSLY_VALID, root_.key}}));
      }
      chain_.Append(ServerRevokeLink(chain_.state(), {device.id}, /*time=*/1));
    }
  }

  const UserChain& chain() const { return chain_; }

 private:
  ChainDevice root_{"root"};
  UserChain chain_{"ada"};
};

const UserChain& ChainOfServerDevices(int devices, bool approved) {
  static std::map<std::pair<int, bool>, ServerDeviceChain> chains;
  return chains.try_emplace({devices, approved}, devices, approved).first->second.chain();
}

double HeapBytes() {
  const auto heap = mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd);
}

// Also counts the heap that a verified state holds, per link: what a load from scratch keeps.
void Verify(benchmark::State& bench, const UserChain& chain) {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  const auto verify = [&] {
    user_sigchain::State state(chain.uid(), /*is_self=*/true);
    user_builder::Builder::VerifyAndApplyChainUpdate(ctx, *g_systemClock, state, chain.links());
    if (state.GetTailHash().hash() != chain.state().GetTailHash().hash())
      bench.SkipWithError("wrong tail");
    return state;
  };
  for (auto _ : bench) verify();

  const double before = HeapBytes();
  const user_sigchain::State kept = verify();
  bench.counters["state_B_per_link"] = (HeapBytes() - before) / chain.links().size();
}

// As many bare signature checks as the chain has signatures.
void VerifyFloor(benchmark::State& bench, const UserChain& chain) {
  // As long as what a link's signature covers: the hash of the label, then that of the header.
  struct Signed {
    std::array<uint8_t, 64> message;
    std::array<uint8_t, crypto_sign_BYTES> signature;
  };
  size_t count = 0;
  for (const v1::LinkGeneric& link : chain.links())
    count += link.link_signatures().signatures_size();

  uint8_t public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  std::vector<Signed> all(count);
  for (auto& [message, signature] : all) {
    randombytes_buf(message.data(), message.size());
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key);
  }

  for (auto _ : bench) {
    for (const auto& [message, signature] : all) {
      if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                      public_key) != 0) {
        bench.SkipWithError("bad signature");
      }
    }
  }
}

int Size(const benchmark::State& bench) { return static_cast<int>(bench.range(0)); }

void ChainVerify(benchmark::State& bench) { Verify(bench, ChainOfLength(Size(bench))); }
void ChainVerify_floor(benchmark::State& bench) { VerifyFloor(bench, ChainOfLength(Size(bench))); }
void ChainServerDevices(benchmark::State& bench) {
  Verify(bench, ChainOfServerDevices(Size(bench), /*approved=*/false));
}
void ChainServerDevices_floor(benchmark::State& bench) {
  VerifyFloor(bench, ChainOfServerDevices(Size(bench), /*approved=*/false));
}
void ChainServerDevicesApproved(benchmark::State& bench) {
  Verify(bench, ChainOfServerDevices(Size(bench), /*approved=*/true));
}
void ChainServerDevicesApproved_floor(benchmark::State& bench) {
  VerifyFloor(bench, ChainOfServerDevices(Size(bench), /*approved=*/true));
}

// One run at the larger sizes would fill the default measuring time.
BENCHMARK(ChainVerify)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->MinTime(1);
BENCHMARK(ChainVerify_floor)->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->MinTime(1);
BENCHMARK(ChainServerDevices)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(5000)->MinTime(1);
BENCHMARK(ChainServerDevices_floor)->Unit(benchmark::kMillisecond)->Arg(500)->Arg(5000)->MinTime(1);
BENCHMARK(ChainServerDevicesApproved)
    ->Unit(benchmark::kMillisecond)
    ->Arg(500)
    ->Arg(5000)
    ->MinTime(1);
BENCHMARK(ChainServerDevicesApproved_floor)
    ->Unit(benchmark::kMillisecond)
    ->Arg(500)
    ->Arg(5000)
    ->MinTime(1);

}  // namespace
}  // namespace orvane::test
