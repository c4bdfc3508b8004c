// A real leader of a large meeting. The others have published their key packs and do no more.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "testing/keying/peer.h"
#include "testing/room/meeting_world.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace pqc = wexabox::pqc;

double HeapMegabytes() {
  const auto heap = mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
}

class LargeMeeting : public test::MeetingWorld {
 public:
  explicit LargeMeeting(size_t guests) : guests_count_(guests) {
    for (size_t i = 0; i < guests; ++i) test::Peer(guests_, StrCat("guest", i)).PostKeyPack();
    mappings_ = guests_.board.Entries();
  }

  // The same meeting once more, with a leader who has not seen it before.
  void Open() {
    if (hall_ != nullptr) hall_->Leave(*hall_->leader());
    hall_ = &NewRoom(room.desc.meeting_uuid, MeetingType::kMain);
    Join(StrCat("leader", ++leaders_), *hall_);
    hall_->on_private_post = [this](const BulletinBoardItem& item, const MeetingParticipant& to) {
      if (item.type == kMeetingSeedItemType) keyed_.insert(to.muid);
    };
  }

  void AdmitAll() {
    for (const auto& [key, value] : guests_.RawValues()) hall_->SetValue(key, value);
    for (const BulletinBoardItem& mapping : mappings_) hall_->Post(mapping);
    AwaitSeedsForAll();
  }

  // Until the last rotation has been broadcast and the leader's rekey timeout (10 s) has passed
  // since it, after which a guest who announces itself again brings a new one about at once.
  void Rest() {
    RunFor(11s);
    keyed_.clear();
  }

  // One guest announces itself again.
  void Rekey() {
    hall_->RemoveItemsOf(mappings_.front().from);
    hall_->Post(mappings_.front());
    AwaitSeedsForAll();
  }

 private:
  void AwaitSeedsForAll() {
    test::PumpUntil([this] { return keyed_.size() == guests_count_; }, "everybody's seed");
  }

  size_t guests_count_;
  test::Venue guests_{room.desc, clock, server};
  std::vector<BulletinBoardItem> mappings_;
  test::Room* hall_ = nullptr;
  int leaders_ = 0;
  std::set<MeetingUserID> keyed_;
};

size_t Guests(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// Made once for each size and use, as the guests' packs take long to make: `admitted` is for the
// rekeys, which all go to one leader.
LargeMeeting& MeetingOf(size_t guests, bool admitted) {
  static std::map<std::pair<size_t, bool>, std::unique_ptr<LargeMeeting>> meetings;
  std::unique_ptr<LargeMeeting>& meeting = meetings[{guests, admitted}];
  if (!meeting) {
    meeting = std::make_unique<LargeMeeting>(guests);
    if (admitted) {
      meeting->Open();
      meeting->AdmitAll();
    }
  }
  return *meeting;
}

void MeetingAdmit(benchmark::State& state) {
  LargeMeeting& meeting = MeetingOf(Guests(state), /*admitted=*/false);
  for (auto _ : state) {
    state.PauseTiming();
    const double heap_before = HeapMegabytes();
    meeting.Open();
    meeting.Rest();
    state.ResumeTiming();

    meeting.AdmitAll();

    state.PauseTiming();
    meeting.Rest();
    // The room's own copy of the values is counted too.
    double& leader_megabytes = state.counters["leader_MB"].value;
    leader_megabytes = std::max(leader_megabytes, HeapMegabytes() - heap_before);
    state.ResumeTiming();
  }
}

void MeetingRekey(benchmark::State& state) {
  LargeMeeting& meeting = MeetingOf(Guests(state), /*admitted=*/true);
  for (auto _ : state) {
    state.PauseTiming();
    meeting.Rest();
    state.ResumeTiming();
    meeting.Rekey();
  }
}

struct Primitives {
  Primitives() {
    uint8_t signing_secret[crypto_sign_SECRETKEYBYTES];
    ready =
        sodium_init() >= 0 && crypto_sign_keypair(signer, signing_secret) == 0 &&
        crypto_sign_detached(signature, nullptr, message, sizeof message, signing_secret) == 0 &&
        crypto_box_keypair(point, scalar) == 0;
  }

  bool Verify() const {
    return crypto_sign_verify_detached(signature, message, sizeof message, signer) == 0;
  }
  bool Agree() { return crypto_scalarmult(shared, scalar, point) == 0; }
  bool Box() {
    constexpr uint8_t kNonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    uint8_t box[sizeof message + crypto_aead_xchacha20poly1305_ietf_ABYTES];
    return crypto_aead_xchacha20poly1305_ietf_encrypt(box, nullptr, message, sizeof message,
                                                      nullptr, 0, nullptr, kNonce, shared) == 0;
  }

  bool ready;
  uint8_t message[64] = {}, signature[crypto_sign_BYTES], signer[crypto_sign_PUBLICKEYBYTES];
  uint8_t point[32], scalar[32], shared[32];
};

void ForEachGuest(benchmark::State& state, auto succeeds) {
  Primitives primitives;
  bool ok = primitives.ready;
  for (auto _ : state) {
    for (size_t i = 0; i < Guests(state); ++i) ok = ok && succeeds(primitives);
  }
  if (!ok) state.SkipWithError("libsodium failed");
}

// A pack has four signatures: the device's request, the server's binding, and one for each key.
void MeetingAdmit_floor(benchmark::State& state) {
  const pqc::KeyPair kem = pqc::generate_keypair(pqc::Mode::MLKEM);
  ForEachGuest(state, [&](Primitives& p) {
    benchmark::DoNotOptimize(pqc::encapsulate(kem.public_key));
    return p.Verify() && p.Verify() && p.Verify() && p.Verify() && p.Agree();
  });
}

// A yardstick: what a rekey would cost at least if the leader did not keep the pairwise keys.
void MeetingRekey_floor(benchmark::State& state) {
  ForEachGuest(state, [](Primitives& p) { return p.Agree() && p.Box(); });
}

// Each case and its floor, at the same sizes, timed alike.
void Admissions(benchmark::internal::Benchmark* bench) {
  bench->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1000)->Arg(3000);
}
void Rekeys(benchmark::internal::Benchmark* bench) {
  bench->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Arg(1000)->Arg(10000);
}

BENCHMARK(MeetingAdmit)->Apply(Admissions);
BENCHMARK(MeetingAdmit_floor)->Apply(Admissions);
BENCHMARK(MeetingRekey)->Apply(Rekeys);
BENCHMARK(MeetingRekey_floor)->Apply(Rekeys);

}  // namespace
}  // namespace orvane
