// The participant-list Runners of one meeting with nothing above them, so that a test decides who
// is admitted and which heartbeat reaches whom. Keys, key packs and the key server are real. The
// test's thread plays each participant's worker.

#pragma once

#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "meeting/lpl/runner.h"
#include "testing/host/recorder.h"
#include "testing/keying/peer.h"

namespace orvane::test {

class ListMeeting;

using Names = std::multiset<std::string>;
Names NamesOf(const std::vector<ParticipantInfoUser>& users);

// One participant, with its key pack posted, and the host around its Runner.
class ListMember : public Peer,
                   private IMeetingValueSetter,
                   private lpl::IHeartbeatListener,
                   private lpl::IMainMeeting {
 public:
  struct Failure {
    std::string text;
    std::vector<HeartbeatFailureServerReason> reasons;
  };

  ListMember(ListMeeting& meeting, const std::string& name);
  ~ListMember() override;

  Names Keyed() const { return NamesOf(runner->GetKeyedParticipants()); }
  Names Left() const { return NamesOf(runner->GetLeftParticipants()); }
  Names Kicked() const { return NamesOf(runner->GetKickedParticipants()); }

  // One more participant on this device, with a key pack and without a Runner.
  ParticipantInfoUser PostTwin(const ParticipantProfile& profile = {});

  // These return when the Runner has done all that is due.
  void Settle();
  void Follow(const ListMember& leader, const ListMember* previous = nullptr);
  void Receive(const client::LPLHeartbeat& hb);

  void Admit(const ParticipantInfoUser& other) { runner->AddKeyedParticipant(Ctx(), other); }
  void Rotate(uint32_t generation);

  ParticipantInfoUser user;
  lpl::LeaderInfo as_leader;
  std::unique_ptr<lpl::Runner> runner;

  std::vector<ParticipantInfoUser> main_meeting;
  Recorder<Failure> failures;
  Recorder<MeetingParticipant> rejected;
  Recorder<ParticipantInfo> reports;
  Recorder<bool> pqc_reports;
  Recorder<bool> lock_reports;
  Recorder<uint32_t> rotations;

 private:
  ParticipantInfoUser recordOf(const client::ParticipantKeyPackP2& pack,
                               const ParticipantProfile& profile);

  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override;
  Bytes GetMeetingValue(const std::string& key) override;
  void DeleteMeetingValue(const std::string& key) override;
  ParticipantRoles GetParticipantRoles(const MeetingParticipant& participant) override;
  void OnKeyRotation(const uint32_t& generation, const uint64_t&) override {
    rotations.Add(generation);
  }
  void OnParticipantInfoChanged(const ParticipantInfo& info) override { reports.Add(info); }
  void OnPQCProtectedChanged(bool is_protected) override { pqc_reports.Add(is_protected); }
  void OnMeetingLockChanged(bool locked) override { lock_reports.Add(locked); }

  // A write that is lost fails at once, and not after the wait for its echo.
  void SetMeetingValues(const ContextPtr& ctx, const MeetingParticipant& me,
                        const std::vector<OutboundMeetingValue>& values) override;
  void SetMeetingValuesAsync(const ContextPtr& ctx, const MeetingParticipant& me,
                             const std::vector<OutboundMeetingValue>& values) override {
    SetMeetingValues(ctx, me, values);
  }
  void OnMeetingValueChanged(const ContextPtr&, const std::string&, const Bytes&) override {}
  void Shutdown() override {}
  bool IsShutdown() const override { return false; }

  void OnHeartbeatFailure(const ContextPtr&, const std::string& text,
                          const std::vector<HeartbeatFailureServerReason>& reasons) override {
    failures.Add({text, reasons});
  }
  using IWexaMeetingApp::OnParticipantRejected;
  void OnParticipantRejected(const ContextPtr&, const MeetingParticipant& participant) override {
    rejected.Add(participant);
  }
  // The test hands out the generations itself.
  void OnSeedMissing(const ContextPtr&) override {}
  std::vector<ParticipantInfoUser> GetMainMeetingKeyedParticipants() override {
    return main_meeting;
  }

  ListMeeting& meeting_;
  const std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> crypto_;
  ParticipantKeyPacks runners_packs_;  // Knows only what the Runner has fetched.
  uint64_t twins_ = 0;
};

class ListMeeting : public Venue {
 public:
  explicit ListMeeting(MeetingType type = MeetingType::kMain);

  // Belongs to no list yet, and knows no leader.
  ListMember& NewMember(const std::string& name);

  // Lets time pass, by default enough for the leader's next timed pass, and settles everybody.
  void Tick(std::chrono::seconds time = std::chrono::seconds(2));

  // Without its version byte.
  Bytes Value(const std::string& key) const;
  void DeleteValue(const std::string& key) { SetRawValue(key, {}); }

  client::LPLHeartbeat Heartbeat() const;
  // The stored links from the heartbeat's tail, newest first.
  std::vector<client::LPLChainLink> Chain() const;
  void StoreLink(const std::string& tail, const client::LPLChainLink& link);

  // Set these while all are settled. The hooks run on the Runners' threads.
  std::set<MeetingParticipant> cohosts;
  std::set<MeetingParticipant> off_the_board;
  std::function<bool(const std::string& key)> on_write;   // False loses the write.
  std::function<bool(const std::string& key)> on_stored;  // False reports a stored write as lost.
  std::function<void(const std::string& key)> on_read;

 private:
  std::list<ListMember> members_;
};

}  // namespace orvane::test
