#include "testing/keying/peer.h"

#include <utility>

#include "core/proto_util.h"
#include "keys/device_key.h"

namespace orvane::test {
namespace {

const Bytes kVersionByte = {1};

ClientOptions Enrol(Venue& venue, const UserID& uid, const InitUserPersistentAuthOptions& auth) {
  return {
      .uid = uid, .token = venue.server.AddUser({.uid = uid}), .auth = auth, .clock = &venue.clock};
}

}  // namespace

void Venue::SetRawValue(const std::string& key, Bytes value) {
  const std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

Bytes Venue::RawValue(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  return found == values_.end() ? Bytes() : found->second;
}

std::map<std::string, Bytes> Venue::RawValues() const {
  const std::lock_guard lock(mutex_);
  return values_;
}

void Venue::SetValue(const std::string& key, ByteView value) {
  SetRawValue(key, Concat({kVersionByte, value}));
}

PKPHash Venue::Store(const client::ParticipantKeyPackP2& pack) {
  const PKPHash hash = ParticipantKeyPacks::MakeHash(pack);
  SetValue(hash.toMeetingValueKey(), protoSerializeToBytes(pack));
  return hash;
}

Peer::Peer(Venue& venue, const std::string& name, const InitUserPersistentAuthOptions& auth,
           wexabox::pqc::Mode pqc_mode)
    : venue(venue),
      client(venue.server, machine, Enrol(venue, UserID(name), auth)),
      me{{ToBytes(name)}, 42, name + "-laptop", {}},
      pqc_key_pair(wexabox::pqc::generate_keypair(pqc_mode)),
      worker(CreateWorkerThread(&client.logger, client.manager.get())) {
  client.device_key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(/*pq=*/false));
  worker->Start(Ctx(), "peer");
}

Peer::~Peer() {
  timers.Shutdown();
  if (!worker->IsStopped()) worker->Stop();
}

client::ParticipantKeyPackP2 Peer::PostKeyPack(bool is_leader) {
  const auto result = poster.Post(Ctx(), *worker, &packs, is_leader);
  worker->PushTask(Ctx(), [](const ContextPtr&) {}).wait_for(kWaitLimit);
  if (!result->IsResolved()) throw std::logic_error("the poster has not finished");
  return result->WaitForResolveAndGet(Ctx()).pkp;
}

void Peer::Advance(std::chrono::nanoseconds duration) {
  venue.clock.Advance(duration);
  const auto reached = std::make_shared<Event>();
  timers.ScheduleTask(
      Ctx(), [reached](const ContextPtr&) { reached->Set(); }, venue.clock.UTCnow());
  reached->Await();
}

std::vector<BulletinBoardItem> Peer::GetFromBoard(const BulletinBoardFilter& filter) {
  std::vector<BulletinBoardItem> items = venue.board.Entries();
  if (board_ignores_filter) return items;
  std::erase_if(items, [&](const BulletinBoardItem& item) {
    return (filter.type && item.type != *filter.type) || (filter.from && item.from != *filter.from);
  });
  return items;
}

void Peer::SetMeetingValue(const std::string& key, const Bytes& value) {
  venue.SetRawValue(key, value);
  setter.OnMeetingValueChanged(Ctx(), key, Bytes(value.begin() + 1, value.end()));
}

Bytes Peer::GetMeetingValue(const std::string& key) {
  ++reads;
  if (reads_to_garble == 0) return venue.RawValue(key);
  --reads_to_garble;
  return Concat({kVersionByte, "\xff"});
}

}  // namespace orvane::test
