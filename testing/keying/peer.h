// One participant's keying components without a Meeting around them, for tests that call those
// directly. Nothing needs pumping, so the test's own thread plays a worker:
//
//   Venue venue;
//   Peer alice(venue, "alice"), bob(venue, "bob");
//   alice.PostKeyPack();
//   bob.PostKeyPack();
//   alice.packs.GetForMeetingParticipant(alice.Ctx(), bob.me);

#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/timed_dispatch.h"
#include "core/worker_thread_pool.h"
#include "meeting/keying/key_challenger.h"
#include "meeting/keying/key_pack_poster.h"
#include "meeting/keying/participant_key_packs.h"
#include "meeting/keying/seed_message_packager.h"
#include "meeting/value_setters.h"
#include "testing/client/client.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {

// What the peers of one meeting share. Thread-safe.
class Venue {
  struct Surroundings {
    FakeClock clock;
    KeyServer server{{.clock = &clock}};
  };
  const std::unique_ptr<Surroundings> own_;

 public:
  // With a clock and a key server of its own, or with borrowed ones.
  explicit Venue(MeetingType type = MeetingType::kMain)
      : own_(std::make_unique<Surroundings>()),
        desc{"meeting", "instance", type},
        clock(own_->clock),
        server(own_->server) {}
  Venue(MeetingDesc desc, FakeClock& clock, KeyServer& server)
      : desc(std::move(desc)), clock(clock), server(server) {}

  // Values here are as on the wire, with their version byte.
  void SetRawValue(const std::string& key, Bytes value);
  Bytes RawValue(const std::string& key) const;
  std::map<std::string, Bytes> RawValues() const;

  void SetValue(const std::string& key, ByteView value);
  // Stores a pack under the hash that it has, and returns that.
  PKPHash Store(const client::ParticipantKeyPackP2& pack);

  const MeetingDesc desc;
  FakeClock& clock;
  KeyServer& server;
  Journal<BulletinBoardItem> board;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> values_;
};

class Peer : public IWexaMeetingApp, public IMeetingParticipantCountSource {
 public:
  // The name is the user id and the meeting user id.
  Peer(Venue& venue, const std::string& name, const InitUserPersistentAuthOptions& auth = {},
       wexabox::pqc::Mode pqc_mode = wexabox::pqc::Mode::MLKEM);
  ~Peer() override;

  ContextPtr Ctx() const { return client.Ctx(); }

  // Waits for the poster and for all that it reports. Throws what it failed with.
  client::ParticipantKeyPackP2 PostKeyPack(bool is_leader = false);

  // Moves the clock, and waits for the timer's tasks that are due by then.
  void Advance(std::chrono::nanoseconds duration);

  Venue& venue;
  Machine machine;
  Client client;
  const MeetingParticipant me;
  const Curve25519KeyPair key_pair = Curve25519KeyPair::KeyGen();
  const wexabox::pqc::KeyPair pqc_key_pair;

  const std::unique_ptr<WorkerThreadPool> worker;  // Of one thread.
  TimedDispatch timers{&client.gctx, *worker};
  AckingMeetingValueSetter setter{this, client.manager.get(), &client.logger, &venue.clock,
                                  venue.desc};
  ParticipantKeyPacks packs{&client.gctx, this, venue.desc, me};
  MeetingKeyChallenger challenger{&client.gctx, this, venue.desc, me, this, &timers, &setter};
  ParticipantKeyPackPoster poster{
      &client.gctx,           this, &setter, &challenger, venue.desc, me, key_pair.PublicKey(),
      pqc_key_pair.public_key};
  MeetingSeedMessagePackager packager{
      this, client.manager.get(), &client.logger, venue.desc, me, key_pair, pqc_key_pair};

  std::atomic<size_t> participant_count = 3;
  std::atomic<int> reads = 0;
  std::atomic<int> reads_to_garble = 0;
  std::atomic<bool> board_ignores_filter = false;

  Journal<BulletinBoardItem> private_posts;
  Journal<std::string> aborts;

  size_t GetMeetingParticipantCount() override { return participant_count; }
  void PostToBoard(const BulletinBoardItem& item) override { venue.board.Add(item); }
  void PostToUser(const BulletinBoardItem& item, const MeetingParticipant&) override {
    private_posts.Add(item);
  }
  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override;
  using IWexaMeetingApp::SetMeetingValue;
  void SetMeetingValue(const std::string& key, const Bytes& value) override;
  Bytes GetMeetingValue(const std::string& key) override;
  void OnMeetingAborted(const std::string& reason) override { aborts.Add(reason); }
};

}  // namespace orvane::test
