#include "testing/keying/list_meeting.h"

#include "core/compression.h"
#include "core/proto_util.h"
#include "core/versioned_bytes.h"
#include "crypto/random.h"
#include "meeting/lpl/link.h"

namespace orvane::test {

using namespace std::chrono_literals;

Names NamesOf(const std::vector<ParticipantInfoUser>& users) {
  Names names;
  for (const ParticipantInfoUser& user : users) names.insert(user.get_uid());
  return names;
}

ListMember::ListMember(ListMeeting& meeting, const std::string& name)
    : Peer(meeting, name),
      meeting_(meeting),
      crypto_(std::make_shared<aesgcm::StandaloneE2EEMeetingCrypto>(
          nullptr, encryptKeySchedulerFactory(&meeting.clock))),
      runners_packs_(&client.gctx, this, meeting.desc, me) {
  const client::ParticipantKeyPackP2 pack = PostKeyPack();
  user = recordOf(pack, me.profile);
  as_leader = {user, key_pair.PublicKey(), client.device_key->PublicSigningKey(),
               pqc_key_pair.public_key};
  runner.reset(new lpl::Runner(Ctx(), &client.gctx, this, *worker, *worker, timers, crypto_,
                               &runners_packs_, this, this, this, nullptr, me, meeting.desc));
  runner->InitializeMe(user, pack);
}

ListMember::~ListMember() {
  runner->Shutdown();
  timers.Shutdown();
  worker->Stop();
}

ParticipantInfoUser ListMember::recordOf(const client::ParticipantKeyPackP2& pack,
                                         const ParticipantProfile& profile) {
  return participantInfoUserFromPKP(
      packs.GetWithPKPHash(Ctx(), PKPHash::CreateFromKeyPack(pack), PKPVerifyMode::kSkipSignatures),
      profile);
}

ParticipantInfoUser ListMember::PostTwin(const ParticipantProfile& profile) {
  MeetingParticipant twin = me;
  twin.unique_uid += ++twins_;
  ParticipantKeyPackPoster twins_poster(&client.gctx, this, &setter, &challenger, venue.desc, twin,
                                        key_pair.PublicKey(), pqc_key_pair.public_key);
  const auto posted = twins_poster.Post(Ctx(), *worker, nullptr, /*is_leader=*/false);
  Settle();
  return recordOf(posted->WaitForResolveAndGet(Ctx()).pkp, profile);
}

// What is due may schedule more, hence the rounds.
void ListMember::Settle() {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) Advance(0s);
}

void ListMember::Follow(const ListMember& leader, const ListMember* previous) {
  runner->OnLeaderChange(Ctx(),
                         {leader.as_leader, previous ? previous->as_leader : lpl::LeaderInfo()});
  Settle();
}

void ListMember::Receive(const client::LPLHeartbeat& hb) {
  runner->OnLPLHeartbeat(Ctx(), hb);
  Settle();
}

void ListMember::Rotate(uint32_t generation) {
  crypto_->RegisterMeetingKey(wexabox::random::random_secret(), generation);
  runner->OnKeyRotation(Ctx(), generation, 0ms);
}

std::vector<BulletinBoardItem> ListMember::GetFromBoard(const BulletinBoardFilter& filter) {
  std::vector<BulletinBoardItem> items = Peer::GetFromBoard(filter);
  std::erase_if(items, [this](const BulletinBoardItem& item) {
    return meeting_.off_the_board.contains(item.from);
  });
  return items;
}

Bytes ListMember::GetMeetingValue(const std::string& key) {
  if (meeting_.on_read) meeting_.on_read(key);
  return Peer::GetMeetingValue(key);
}

void ListMember::DeleteMeetingValue(const std::string& key) { meeting_.DeleteValue(key); }

ParticipantRoles ListMember::GetParticipantRoles(const MeetingParticipant& participant) {
  ParticipantRoles roles;
  meeting_.cohosts.contains(participant) ? roles.SetCohost() : roles.SetAttendee();
  return roles;
}

void ListMember::SetMeetingValues(const ContextPtr&, const MeetingParticipant&,
                                  const std::vector<OutboundMeetingValue>& values) {
  for (const OutboundMeetingValue& value : values) {
    const Bytes& expected = value.get_old_value();
    if ((meeting_.on_write && !meeting_.on_write(value.get_key())) ||
        (!expected.empty() && expected != meeting_.Value(value.get_key()))) {
      throw SetMeetingValueException();
    }
    meeting_.SetValue(value.get_key(), value.get_value());
    if (meeting_.on_stored && !meeting_.on_stored(value.get_key())) {
      throw SetMeetingValueException();
    }
  }
}

// Nothing is ever on its way here, so a key pack that is missing is not worth waiting for.
ListMeeting::ListMeeting(MeetingType type) : Venue(type) {
  ParticipantKeyPacks::poll_for_meeting_value_timeout = 1ms;
}

ListMember& ListMeeting::NewMember(const std::string& name) {
  return members_.emplace_back(*this, name);
}

void ListMeeting::Tick(std::chrono::seconds time) {
  clock.Advance(time);
  for (ListMember& member : members_) member.Settle();
}

Bytes ListMeeting::Value(const std::string& key) const {
  return checkAndStripVersionAllowEmpty(RawValue(key));
}

client::LPLHeartbeat ListMeeting::Heartbeat() const {
  return ParseProtoOrThrow<client::LPLHeartbeat>(Value(lpl::kHeartbeatKey));
}

std::vector<client::LPLChainLink> ListMeeting::Chain() const {
  std::vector<client::LPLChainLink> links;
  for (std::string tail = Heartbeat().data().tail().hash(); !tail.empty();
       tail = links.back().prev().hash()) {
    links.push_back(
        ParseProtoOrThrow<client::LPLChainLink>(zlibInflate(Value(lpl::linkKey(tail)))));
  }
  return links;
}

void ListMeeting::StoreLink(const std::string& tail, const client::LPLChainLink& link) {
  SetValue(lpl::linkKey(tail), zlibDeflate(protoSerializeToBytes(link)));
}

}  // namespace orvane::test
