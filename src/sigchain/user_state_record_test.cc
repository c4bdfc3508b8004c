// Every way of applying the same links leaves the same record and gives the same answers.

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "core/exceptions.h"
#include "core/str_cat.h"
#include "sigchain/user_builder.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using user_sigchain::DeviceEntry;
using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

// A stored record, its maps in a fixed order, without the time of the update that it came from.
std::string Stored(const std::string& bytes) {
  auto record = ParseProtoOrThrow<client::UserChainState>(bytes);
  record.mutable_chain_state()->clear_cached_at();
  std::string fixed;
  google::protobuf::io::StringOutputStream stream(&fixed);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  record.SerializeToCodedStream(&coded);
  coded.Trim();
  return fixed;
}

// The administrators whom the escrow devices of a random chain name.
constexpr const char* kAdmins[] = {"boss", "chief"};

// A chain of `steps` random actions by the user's devices and by the server. With `revoking`, the
// links that approve or add devices also revoke some, and devices revoke themselves.
UserChain RandomChain(int index, int steps, bool revoking = false) {
  std::mt19937 random(static_cast<uint32_t>(index) * 7919 + 1);
  const auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };
  UserChain chain("user" + std::to_string(index));
  std::vector<ChainDevice> devices;
  // Held by reference while more are added.
  devices.reserve(steps + 1);
  devices.emplace_back("laptop");
  chain.Root(devices[0]);
  // Escrow devices name one of two administrators.
  std::vector<UserChain> admins;
  for (const char* name : kAdmins) admins.emplace_back(name).Root(ChainDevice("console"));
  const auto active = [&] {
    std::vector<size_t> found;
    for (size_t i = 0; i < devices.size(); ++i) {
      const DeviceEntry* entry =
          chain.state().find_device_by_id_optional(devices[i].id, ShouldAllowRevoked::kNo);
      if (entry) found.push_back(i);
    }
    return found;
  };
  for (int step = 0; step < steps; ++step) {
    const std::vector<size_t> live = active();
    if (live.empty()) break;
    ChainDevice& some = devices[live[pick(live.size())]];
    const size_t action = pick(revoking ? 16 : index % 3 == 0 ? 6 : 11);
    const auto other = [&]() -> UserChain::Devices {
      if (live.size() <= 2) return {};
      return {devices[live[pick(live.size())]].id};
    };
    try {
      switch (action) {
        case 0:
        case 1: {
          const ChainDevice& added = devices.emplace_back("server " + std::to_string(step));
          chain.Append(SelfAddedDeviceLink(chain.state(), added));
          break;
        }
        case 2:
        case 3: {
          v1::InnerLinkDeviceApprove inner;
          *inner.mutable_base()->mutable_kid() = some.SigningKID();
          chain.Append(SignedLink(chain.state(), LinkType::USER_DEVICE_APPROVE, inner,
                                  {{SigType::PREVIOUSLY_VALID, some.key}}));
          break;
        }
        case 4:
          if (live.size() > 2)
            chain.Append(ServerRevokeLink(chain.state(), {devices[live[pick(live.size())]].id}, 1));
          break;
        case 5: {
          const ChainDevice& added = devices.emplace_back("added " + std::to_string(step));
          chain.AddAndApprove(some, added);
          break;
        }
        case 6:
          chain.Approve(some);
          break;
        case 7:
          chain.RotatePUK(some);
          break;
        case 8:
          chain.RotateDevice(some);
          break;
        case 9:
          chain.SetLockdown(some, !chain.state().IsLockdownEnabled());
          break;
        case 10:
          if (live.size() > 2) chain.Revoke(some, {devices[live[pick(live.size())]].id});
          break;
        case 11:
          chain.Approve(some, other());
          break;
        case 12: {
          const ChainDevice& added = devices.emplace_back("added " + std::to_string(step));
          chain.AddAndApprove(some, added, other());
          break;
        }
        case 13:
          if (live.size() > 2) chain.Revoke(some, {some.id});
          break;
        case 14: {
          const ChainDevice& added = devices.emplace_back("own " + std::to_string(step));
          chain.Add(added, other());
          break;
        }
        case 15: {
          // Refused while another escrow device is active.
          const ChainDevice& added =
              devices.emplace_back("escrow " + std::to_string(step), DeviceType::ESCROW_DEVICE);
          chain.AddAndApprove(some, added, other(), &admins[pick(admins.size())]);
          break;
        }
        default:
          break;
      }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
      // Refused actions add nothing.
    }
  }
  return chain;
}

// The answers that the finders give, without reading the record whole.
std::string Answers(const State& state, const std::vector<v1::DeviceID>& ids) {
  std::ostringstream answers;
  answers << state.GetSeqno() << " classes=" << state.GetApprovalClassCount()
          << " lockdown=" << state.LockdownModeApprovalClass().value_or(0);
  for (const v1::DeviceID& id : ids) {
    const DeviceEntry* device = nullptr;
    try {
      device = &state.find_device_by_device_id(id, ShouldAllowRevoked::kYes);
    } catch (const std::exception&) {
      continue;
    }
    const DeviceEntry& root = state.find_device_by_device_id(ids[0], ShouldAllowRevoked::kYes);
    answers << " [" << state.approval_class(id) << " " << State::approval_class(*device) << " "
            << state.is_stable(id) << " " << state.has_reviewed(id, ids[0]) << " "
            << State::has_reviewed(*device, root) << " " << state.IsLockdownApproved(*device) << " "
            << state.GetEarliestAccessiblePUKGeneration(device->seqno().seqno()).value_or(0) << "]";
    answers << " retired";
    for (const auto& keys : device->previous_keys())
      answers << " " << state.signing_key_retired_at(*device, keys.signing()).value_or(0);
    answers << " " << state.signing_key_retired_at(*device, device->keys().signing()).value_or(0);
  }
  state.ForEachActiveDevice(
      [&](const DeviceEntry& device) { answers << " " << State::approval_class(device); });
  if (state.GetNumPUKs() != 0)
    answers << " held=" << state.MayBeHeldByRevokedDevice(state.GetNumPUKs());
  if (!ids.empty()) {
    const DeviceEntry& root = state.find_device_by_device_id(ids[0], ShouldAllowRevoked::kYes);
    answers << " lacking=" << state.FirstMissingAccessiblePUK(root).value_or(0);
  }
  if (const auto escrow = state.GetActiveEscrowDevice())
    answers << " escrow=" << escrow->seqno().seqno();
  for (const char* admin : kAdmins) {
    const auto named = state.GetEscrowAdminDeviceAndKey(GroupMember(UserID(admin)));
    answers << " " << admin << "=" << (named ? named->first.seqno().seqno() : 0);
  }
  return answers.str();
}

// The same answers, found by plain scans of the record whole rather than through the indexes.
std::string Scanned(const State& state, const std::vector<v1::DeviceID>& ids) {
  const client::UserChainState& record = state.Record();
  const auto find = [&](const v1::DeviceID& id) -> const DeviceEntry* {
    for (const auto& [seqno, device] : record.devices()) {
      if (device.device_id().device_id() == id.device_id()) return &device;
    }
    return nullptr;
  };
  const auto class_of = [](const DeviceEntry& device) { return device.approved_by().seqno(); };
  uint64_t latest = 0;
  std::map<uint64_t, const DeviceEntry*> active;
  std::set<uint64_t> classes;
  for (const auto& [seqno, device] : record.devices()) {
    latest = std::max(latest, seqno);
    if (!device.active()) continue;
    active.emplace(seqno, &device);
    classes.insert(class_of(device));
  }
  const uint64_t lockdown = record.lockdown_mode_approval_class().seqno();

  std::ostringstream answers;
  answers << record.chain_state().seqno().seqno() << " classes=" << classes.size()
          << " lockdown=" << lockdown;
  const DeviceEntry* root = ids.empty() ? nullptr : find(ids[0]);
  for (const v1::DeviceID& id : ids) {
    const DeviceEntry* device = find(id);
    if (!device) continue;
    const uint64_t own = class_of(*device);
    uint32_t earliest = 0;
    for (int i = 0; i < record.puks_size() && earliest == 0; ++i) {
      if (record.puks(i).latest_seqno_with_access().seqno() >= device->seqno().seqno()) {
        earliest = i + 1;
      }
    }
    const bool reviewed_root = own >= class_of(*root);
    answers << " [" << own << " " << own << " " << (own >= class_of(record.devices().at(latest)))
            << " " << reviewed_root << " " << reviewed_root << " " << (own == lockdown) << " "
            << earliest << "]";
    // Each key goes with the link that gave the device its next one, the last with the device.
    std::vector<uint64_t> introduced;
    for (const auto& [link, owner] : record.device_key_to_device()) {
      if (owner == device->seqno().seqno()) introduced.push_back(link);
    }
    std::ranges::sort(introduced);
    answers << " retired";
    for (size_t i = 1; i < introduced.size(); ++i) answers << " " << introduced[i];
    answers << " " << (device->active() ? 0 : device->revoking_link().seqno());
  }
  for (const auto& [seqno, device] : active) answers << " " << class_of(*device);
  if (record.puks_size() != 0) {
    const uint64_t made = record.puks(record.puks_size() - 1).seqno().seqno();
    bool held = false;
    for (const auto& [seqno, device] : record.devices()) {
      held |= device.has_revoked_seqno() && device.revoked_seqno().seqno() > made &&
              device.has_readable_since() && device.readable_since().seqno() <= made;
    }
    answers << " held=" << held;
  }
  if (root) {
    uint32_t lacking = 0;
    for (const client::PerUserKeyEntry& puk : record.puks()) {
      if (puk.seqno().seqno() >= class_of(*root) &&
          !record.puk_secrets().contains(puk.generation().value())) {
        lacking = puk.generation().value();
        break;
      }
    }
    answers << " lacking=" << lacking;
  }
  if (const auto escrow = state.GetActiveEscrowDevice())
    answers << " escrow=" << escrow->seqno().seqno();
  for (const char* admin : kAdmins) {
    uint64_t newest = 0;
    for (const auto& [seqno, device] : record.devices()) {
      if (device.escrow_admin().id() == admin) newest = std::max(newest, seqno);
    }
    answers << " " << admin << "=" << newest;
  }
  return answers.str();
}

// Every device that the chain adds, in order.
std::vector<v1::DeviceID> IdsOf(const FetchedLinks& links, const UserID& uid) {
  State state(uid, true);
  for (const auto& link : links) user_builder::Builder::append_link_internal(state, link);
  // In the order they were added, the root's first.
  std::map<uint64_t, v1::DeviceID> by_seqno;
  for (const auto& [seqno, device] : state.GetDevices()) by_seqno[seqno] = device.device_id();
  std::vector<v1::DeviceID> ids;
  ids.reserve(by_seqno.size());
  for (const auto& [seqno, id] : by_seqno) ids.push_back(id);
  return ids;
}

// What a watcher finds after each link: the finders' answers, and the record if it reads it whole
// (as stored, copied and stored, and stored and read again).
class Watcher final : public user_builder::ILinkObserver {
 public:
  Watcher(const std::vector<v1::DeviceID>& ids, bool whole) : ids_(ids), whole_(whole) {}
  void ObserveLink(const ContextPtr&, const v1::LinkGeneric&, const State& state) override {
    answers.push_back(Answers(state, ids_));
    if (!whole_) return;
    records.push_back(Stored(state.Serialize()));
    copies.push_back(Stored(state.Clone().Serialize()));
    reparsed.push_back(Stored(State(state.Serialize()).Serialize()));
  }

  std::vector<std::string> answers, records, copies, reparsed;

 private:
  const std::vector<v1::DeviceID>& ids_;
  bool whole_;
};

// Wherever someone can see or store the state, an update leaves it as applying its links one at a
// time does: after each link to whoever watches, after a refused link, after pages of links, in
// copies and in records stored and read again, and with the same answers from the finders.
void ExpectEveryWayOfApplyingTheLinksLeavesTheStateAsEachLinkDoes(bool revoking) {
  const FakeClock clock;
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  for (int index = 0; index < 6; ++index) {
    SCOPED_TRACE(StrCat("chain ", index));
    const UserChain chain = RandomChain(index, 30 + 12 * index, revoking);
    const FetchedLinks& links = chain.links();
    const std::vector<v1::DeviceID> ids = IdsOf(links, chain.uid());
    std::vector<std::string> records, answers;
    State single(chain.uid(), true);
    for (const auto& link : links) {
      user_builder::Builder::append_link_internal(single, link);
      records.push_back(Stored(single.Serialize()));
      answers.push_back(Answers(single, ids));
      // The indexes against the plain scans that they replaced.
      EXPECT_EQ(answers.back(), Scanned(single, ids)) << answers.size() << " links";
    }
    const auto update = [&](State& state, const FetchedLinks& batch, Watcher* watcher) {
      user_builder::Builder::VerifyAndApplyChainUpdate(ctx, clock, state, batch, watcher);
    };
    // The finders first, as they answer before anything reads the record whole.
    const auto expect_at = [&](const State& state, size_t applied) {
      EXPECT_EQ(Answers(state, ids), answers[applied - 1]) << applied << " links";
      EXPECT_EQ(Stored(state.Serialize()), records[applied - 1]) << applied << " links";
      EXPECT_EQ(Stored(state.Clone().Serialize()), records[applied - 1]) << applied << " links";
    };

    for (const bool whole : {false, true}) {
      Watcher watcher(ids, whole);
      State watched(chain.uid(), true);
      update(watched, links, &watcher);
      EXPECT_EQ(watcher.answers, answers);
      if (whole) {
        EXPECT_EQ(watcher.records, records);
        EXPECT_EQ(watcher.copies, records);
        EXPECT_EQ(watcher.reparsed, records);
      }
      expect_at(watched, links.size());
    }

    State paged(chain.uid(), true);
    for (int from = 0, size = 1; from < links.size(); from += size, size = size % 7 + 1) {
      const FetchedLinks page(links.begin() + from,
                              links.begin() + std::min(links.size(), from + size));
      Watcher watcher(ids, false);
      update(paged, page, size % 2 == 0 ? &watcher : nullptr);
      expect_at(paged, from + page.size());
      if (size == 5) paged = State(paged.Serialize());
    }

    // As a load applies them: pages of varied sizes under one deferral of the record, which
    // outlasts each update and the whole reads between them.
    State loaded(chain.uid(), true);
    std::optional<State::DeferredRecord> load(std::in_place, loaded);
    for (int from = 0, size = 1; from < links.size(); from += size, size = size % 5 + 1) {
      const FetchedLinks page(links.begin() + from,
                              links.begin() + std::min(links.size(), from + size));
      Watcher watcher(ids, false);
      update(loaded, page, size % 2 == 1 ? &watcher : nullptr);
      const size_t applied = from + page.size();
      EXPECT_EQ(Answers(loaded, ids), answers[applied - 1]) << applied << " links";
      if (size == 4) expect_at(loaded, applied);
    }
    load.reset();
    expect_at(loaded, links.size());

    for (const int refused : {links.size() / 3, links.size() / 2, links.size() - 1}) {
      FetchedLinks broken = links;
      std::string& inner = *broken[refused].mutable_inner();
      inner.back() = static_cast<char>(inner.back() ^ 1);
      for (const auto [watched, deferred] : {std::pair(false, false), std::pair(true, false),
                                             std::pair(false, true), std::pair(true, true)}) {
        Watcher watcher(ids, false);
        State state(chain.uid(), true);
        // As in a load that holds the record's deferral across its pages.
        std::optional<State::DeferredRecord> deferral;
        if (deferred) deferral.emplace(state);
        EXPECT_THROW(update(state, broken, watched ? &watcher : nullptr), InternalError);
        expect_at(state, refused);
        update(state, links, nullptr);
        expect_at(state, links.size());
      }
    }
  }
}

// What the state tells of each device beyond the finders' answers: the lockdown history from a few
// links on, which generations it is owed, and who else may hold each generation.
std::string HistoryAnswers(const State& state, const std::vector<v1::DeviceID>& ids) {
  std::ostringstream answers;
  const uint64_t now = state.GetSeqno();
  std::vector<uint32_t> generations;
  for (uint32_t generation = 1; generation <= state.GetNumPUKs(); ++generation) {
    generations.push_back(generation);
    answers << " g" << generation << "=" << state.MayBeHeldByRevokedDevice(generation);
  }
  for (const v1::DeviceID& id : ids) {
    const DeviceEntry* device = nullptr;
    try {
      device = &state.find_device_by_device_id(id, ShouldAllowRevoked::kYes);
    } catch (const std::exception&) {
      continue;
    }
    const uint64_t added = device->seqno().seqno();
    const std::optional<uint64_t> went =
        device->active() ? std::nullopt : std::optional(device->revoking_link().seqno());
    answers << " [" << added;
    for (const uint64_t from : {added, (added + now) / 2, now}) {
      for (const std::optional<uint64_t> until :
           {std::optional<uint64_t>(), std::optional(from + 1), went}) {
        const std::optional<bool> admitted = state.lockdown_admitted_between(*device, from, until);
        answers << " " << (admitted ? *admitted ? "y" : "n" : "-");
      }
    }
    answers << " owed";
    for (const uint32_t generation : state.OwedPUKs(*device, generations))
      answers << " " << generation;
    if (device->active()) {
      answers << " latest=" << state.ShouldHaveLatestPUK(*device)
              << " has=" << state.HasAccessiblePUKs(*device);
      const DeviceEntry* by_key = state.find_device_by_encryption_kid_optional(
          device->keys().encryption(), ShouldAllowRevoked::kNo,
          user_sigchain::ShouldAllowRotated::kNo);
      answers << " found=" << (by_key ? by_key->seqno().seqno() : 0);
    }
    answers << "]";
  }
  return answers.str();
}

// A record stored and read back after every link, each time extended by the next link, answers
// every question as the state that applied the links one after another: whatever the tables keep
// beside the record is rebuilt from it whole.
TEST(UserStateRecord, ARecordReadBackAtEveryLinkAnswersAsTheStateBuiltLinkByLink) {
  for (const bool revoking : {false, true}) {
    for (int index = 0; index < 8; ++index) {
      SCOPED_TRACE(StrCat(revoking ? "revoking chain " : "chain ", index));
      const UserChain chain = RandomChain(index, 40 + 8 * index, revoking);
      const FetchedLinks& links = chain.links();
      const std::vector<v1::DeviceID> ids = IdsOf(links, chain.uid());
      State single(chain.uid(), true);
      State read_back(chain.uid(), true);
      for (int applied = 1; applied <= links.size(); ++applied) {
        user_builder::Builder::append_link_internal(single, links[applied - 1]);
        read_back = State(read_back.Serialize());
        user_builder::Builder::append_link_internal(read_back, links[applied - 1]);
        const State stored(single.Serialize());
        for (const State* state : {static_cast<const State*>(&read_back), &stored}) {
          EXPECT_EQ(Answers(*state, ids), Answers(single, ids)) << applied << " links";
          EXPECT_EQ(HistoryAnswers(*state, ids), HistoryAnswers(single, ids))
              << applied << " links";
        }
        EXPECT_EQ(Stored(read_back.Serialize()), Stored(single.Serialize())) << applied << " links";
      }
    }
  }
}

// The seqno of each link applied is kept beside its hash. A record stored before it was kept holds
// `true`, read as 1, for every link, and tells none; nor does it tell which link revoked a device,
// where the seqno from which it was revoked stands in.
TEST(UserStateRecord, LinkSeqnosAreKeptAndAnOlderRecordTellsNone) {
  UserChain chain("olive");
  const ChainDevice laptop("laptop"), phone("phone");
  chain.Root(laptop);
  chain.Add(phone);
  chain.Approve(laptop);
  const v1::LinkHash approval = chain.state().GetTailHash();
  chain.Revoke(laptop, {phone.id});
  const State stored(chain.state().Serialize());
  EXPECT_EQ(stored.SeqnoOfSeenLink(approval), 3u);
  EXPECT_EQ(stored.SeqnoOfSeenLink(stored.GetTailHash()), 4u);
  const DeviceEntry& revoked = stored.find_device_by_id(phone.id, ShouldAllowRevoked::kYes);
  EXPECT_EQ(stored.signing_key_retired_at(revoked, revoked.keys().signing()), 4u);

  client::UserChainState older = stored.Record();
  for (auto& [hash, seqno] : *older.mutable_chain_state()->mutable_seen_links()) seqno = 1;
  for (auto& [seqno, device] : *older.mutable_devices()) device.clear_revoking_link();
  const State read(older);
  EXPECT_EQ(read.SeqnoOfSeenLink(approval), std::nullopt);
  EXPECT_EQ(read.SeqnoOfSeenLink(read.GetTailHash()), std::nullopt);
  const DeviceEntry& still = read.find_device_by_id(phone.id, ShouldAllowRevoked::kYes);
  EXPECT_EQ(read.signing_key_retired_at(still, still.keys().signing()), 4u);
}

TEST(UserStateRecord, EveryWayOfApplyingTheLinksLeavesTheStateAsEachLinkDoes) {
  ExpectEveryWayOfApplyingTheLinksLeavesTheStateAsEachLinkDoes(/*revoking=*/false);
}

// The same where approvals and additions revoke devices as they go, and devices revoke themselves:
// what revocations note of a device's class and of who may read a generation comes from the
// classes that the approvals before them, in the same update, left.
TEST(UserStateRecord, LinksThatRevokeAsTheyApproveLeaveTheStateAsEachLinkDoes) {
  ExpectEveryWayOfApplyingTheLinksLeavesTheStateAsEachLinkDoes(/*revoking=*/true);
}

// The lockdown history answers, at each link of random chains that enter and leave lockdown, as
// the state did as the chain stood there: whether lockdown admitted each active device, by its
// class against the admitted one, at that link and at any link until the device went. A record
// stored before the history was kept tells nothing.
TEST(UserStateRecord, TheLockdownHistoryAnswersAsLockdownStoodAtEachLink) {
  struct Asked {
    uint64_t seqno;
    v1::DeviceID id;
    bool admitted;
  };
  int kept_out = 0, taken_in_later = 0, rotated_keys = 0;
  for (const bool revoking : {false, true}) {
    for (int index = 0; index < 10; ++index) {
      SCOPED_TRACE(StrCat(revoking ? "revoking chain " : "chain ", index));
      const UserChain chain = RandomChain(index, 40 + 10 * index, revoking);
      std::vector<Asked> asked;
      State single(chain.uid(), true);
      for (const auto& link : chain.links()) {
        user_builder::Builder::append_link_internal(single, link);
        single.ForEachActiveDevice([&](const DeviceEntry& device) {
          const bool admitted = !single.IsLockdownEnabled() || single.IsLockdownApproved(device);
          kept_out += admitted ? 0 : 1;
          asked.push_back({single.GetSeqno(), device.device_id(), admitted});
        });
      }
      const State stored(single.Serialize());
      for (size_t i = 0; i < asked.size(); ++i) {
        const DeviceEntry& device =
            stored.find_device_by_device_id(asked[i].id, ShouldAllowRevoked::kYes);
        const std::optional<uint64_t> went =
            device.active() ? std::nullopt : std::optional(device.revoking_link().seqno());
        bool ever = false;
        for (size_t later = i; later < asked.size(); ++later) {
          ever |= asked[later].id.device_id() == asked[i].id.device_id() && asked[later].admitted;
        }
        taken_in_later += ever && !asked[i].admitted ? 1 : 0;
        const uint64_t at = asked[i].seqno;
        EXPECT_EQ(stored.lockdown_admitted_between(device, at, at + 1), asked[i].admitted)
            << "device " << device.seqno().seqno() << " at link " << at;
        EXPECT_EQ(stored.lockdown_admitted_between(device, at, went), ever)
            << "device " << device.seqno().seqno() << " from link " << at;
        // A key that a rotation retired counts only until that link.
        for (const auto& keys : device.previous_keys()) {
          const std::optional<uint64_t> retired =
              stored.signing_key_retired_at(device, keys.signing());
          if (!retired || *retired <= at) continue;
          bool before = false;
          for (size_t later = i; later < asked.size() && asked[later].seqno < *retired; ++later) {
            before |=
                asked[later].id.device_id() == asked[i].id.device_id() && asked[later].admitted;
          }
          ++rotated_keys;
          EXPECT_EQ(stored.lockdown_admitted_between(device, at, retired), before)
              << "device " << device.seqno().seqno() << " from link " << at << " until its key"
              << " went at " << *retired;
        }
      }
      client::UserChainState older = stored.Record();
      older.clear_lockdown_history_kept();
      const State read(older);
      const DeviceEntry& root =
          read.find_device_by_device_id(asked[0].id, ShouldAllowRevoked::kYes);
      EXPECT_EQ(read.lockdown_admitted_between(root, 1, std::nullopt), std::nullopt);
    }
  }
  // The chains must keep devices out of lockdown, and let some of them in later, for the history
  // to be tested at all.
  EXPECT_GT(kept_out, 20);
  EXPECT_GT(taken_in_later, 5);
  EXPECT_GT(rotated_keys, 20);
}

// What a build from before the lockdown history does to a record of this one: it reads the record
// without fields 25 to 27 and 29, which it keeps as bytes that it does not know, applies `links` as
// it would to any record without the history, and writes those bytes back after what it knows.
State ExtendedByABuildBeforeTheLockdownHistory(client::UserChainState record,
                                               const FetchedLinks& links) {
  client::UserChainState unknown;
  unknown.set_lockdown_history_kept(record.lockdown_history_kept());
  *unknown.mutable_lockdown_changes() = record.lockdown_changes();
  *unknown.mutable_lockdown_approvals() = record.lockdown_approvals();
  if (record.has_lockdown_history_seqno())
    unknown.set_lockdown_history_seqno(record.lockdown_history_seqno());
  record.clear_lockdown_history_kept();
  record.clear_lockdown_changes();
  record.clear_lockdown_approvals();
  record.clear_lockdown_history_seqno();
  State earlier(std::move(record));
  for (const auto& link : links) user_builder::Builder::append_link_internal(earlier, link);
  return State(earlier.Serialize() + unknown.SerializeAsString());
}

State ExtendedByABuildBeforeTheLockdownHistory(const State& state, const FetchedLinks& links) {
  return ExtendedByABuildBeforeTheLockdownHistory(state.Record(), links);
}

// The same database may be opened by an earlier build of the application, which keeps what it
// does not know as it writes the record back. An administrator enters lockdown, and the server
// adds a device of its own to their chain, both while such a build has the record: the record read
// back here must not take that device for one that lockdown admitted, as a record built from the
// root does not; without a history it can judge only by lockdown as it is now.
TEST(UserStateRecord, ARecordThatAnEarlierBuildExtendedDoesNotAdmitWhatItsLockdownKeptOut) {
  UserChain chain("ada");
  const ChainDevice console("console"), intruder("intruder");
  chain.Root(console);
  const State stored(chain.state().Serialize());
  chain.SetLockdown(console, true);
  chain.Add(intruder);
  FetchedLinks later;
  for (int i = static_cast<int>(stored.GetSeqno()); i < chain.links().size(); ++i) {
    *later.Add() = chain.links()[i];
  }

  const State read = ExtendedByABuildBeforeTheLockdownHistory(stored, later);
  ASSERT_EQ(read.GetSeqno(), chain.state().GetSeqno());
  ASSERT_TRUE(read.IsLockdownEnabled());
  const DeviceEntry& device = read.find_device_by_id(intruder.id, ShouldAllowRevoked::kNo);
  const uint64_t added = device.seqno().seqno();
  ASSERT_EQ(chain.state().lockdown_admitted_between(device, added, std::nullopt), false)
      << "the record built from the root";
  EXPECT_NE(read.lockdown_admitted_between(device, added, std::nullopt), true)
      << "the history lacks the lockdown that the earlier build applied";
}

// What a build from before vouchers were kept does to a record of this one: it knows none of
// fields 24 to 29, keeps them as bytes that it does not know, applies `links` as it would to any
// record without them, and writes those bytes back after what it knows. Each device entry it had
// keeps its voucher among its own unknown bytes; the entries it adds or changes get none from it,
// and a rotation that hides the list of what it divulges goes unnoted.
State ExtendedByABuildBeforeVouchers(const State& state, const FetchedLinks& links) {
  client::UserChainState record = state.Record();
  client::UserChainState unknown;
  unknown.set_vouchers_kept(record.vouchers_kept());
  unknown.set_lockdown_history_kept(record.lockdown_history_kept());
  *unknown.mutable_lockdown_changes() = record.lockdown_changes();
  *unknown.mutable_lockdown_approvals() = record.lockdown_approvals();
  if (record.has_divulged_list_withheld())
    unknown.set_divulged_list_withheld(record.divulged_list_withheld());
  if (record.has_lockdown_history_seqno())
    unknown.set_lockdown_history_seqno(record.lockdown_history_seqno());
  record.clear_vouchers_kept();
  record.clear_lockdown_history_kept();
  record.clear_lockdown_changes();
  record.clear_lockdown_approvals();
  record.clear_divulged_list_withheld();
  record.clear_lockdown_history_seqno();
  State earlier(std::move(record));
  for (const auto& link : links) user_builder::Builder::append_link_internal(earlier, link);
  client::UserChainState written = earlier.Record();
  written.clear_divulged_list_withheld();
  return State(written.SerializeAsString() + unknown.SerializeAsString());
}

// The tablet joins with a post-quantum key after the desk made a post-quantum generation, and this
// build reads its chain from the root. An earlier build on the same database then applies the
// tablet's turn to a classical key and the desk's approval of it: that approval boxed the
// generation for nobody, as the record built from the root knows, and the tablet, which never got
// it, must not be held back for good from handing on what it holds, as it would be by a box that
// never comes.
TEST(UserStateRecord, ARecordThatAnEarlierBuildExtendedOwesNothingItsApprovalsNeverBoxed) {
  UserChain chain("ann");
  ChainDevice desk("desk", DeviceType::DESKTOP, true), tablet("tablet", DeviceType::TABLET, true);
  chain.Root(desk);
  chain.UsePostQuantumKeys(true);
  chain.RotatePUK(desk);
  const uint32_t made = chain.state().GetNumPUKs();
  chain.UsePostQuantumKeys(false);
  chain.Add(tablet);
  const State stored = chain.LoadWith({tablet.key});
  const size_t stored_links = chain.links().size();
  chain.RotateDeviceWithPQ(tablet, false);
  chain.Approve(desk);
  FetchedLinks later;
  for (int i = static_cast<int>(stored_links); i < chain.links().size(); ++i) {
    *later.Add() = chain.links()[i];
  }

  const State from_root = chain.LoadWith({tablet.key});
  ASSERT_FALSE(from_root.GetPUKWithSeed(made)) << "nobody could box it for the tablet";
  ASSERT_NO_THROW(from_root.GetPUKsToHandOn(tablet.id));

  State read = ExtendedByABuildBeforeVouchers(stored, later);
  ASSERT_EQ(read.GetSeqno(), from_root.GetSeqno());
  // The seeds that came in the boxes of those links, as the earlier build opened them.
  for (const v1::UserKeyBox& box : chain.boxes()) {
    const auto seed = read.unbox_puk_seed({tablet.key}, box);
    if (!seed.IsError()) read.save_puk_seed(seed.GetResult()).GetResultOrRethrow();
  }
  const DeviceEntry& device = read.find_device_by_id(tablet.id, ShouldAllowRevoked::kNo);
  EXPECT_THAT(read.OwedPUKs(device, {made}), ::testing::IsEmpty());
  EXPECT_NO_THROW(read.GetPUKsToHandOn(tablet.id))
      << "held back by a box that the approval never made";
}

// An earlier build on the same database, from before such lists were noted, applies a rotation
// whose list of divulged generations the server hid: the record it writes back lacks that list and
// does not say so. Read here, it must say that it may lack what is divulged, as a record built from
// the root with the list hidden does, so that mail under those generations does not pass for end
// to end until a read from the root has learned them.
TEST(UserStateRecord, ARecordThatAnEarlierBuildExtendedMayLackTheGenerationsItsLinksDivulged) {
  UserChain chain("bea");
  const ChainDevice laptop("laptop");
  chain.Root(laptop);
  chain.RotatePUK(laptop);
  const State stored = chain.LoadWith({laptop.key});
  const size_t stored_links = chain.links().size();
  chain.RotatePUK(laptop, /*divulge=*/{1});
  FetchedLinks later;
  for (int i = static_cast<int>(stored_links); i < chain.links().size(); ++i) {
    *later.Add() = chain.links()[i];
    later.rbegin()->mutable_preimages()->clear_divulged_seed_gens();
  }

  const State from_root = chain.LoadWith({laptop.key});
  ASSERT_EQ(from_root.GetDivulgedKeyGenerations().generations_size(), 1);
  ASSERT_EQ(from_root.GetDivulgedKeyGenerations().generations(0).value(), 1u);
  const State read = ExtendedByABuildBeforeVouchers(stored, later);
  ASSERT_EQ(read.GetSeqno(), from_root.GetSeqno());
  ASSERT_EQ(read.GetDivulgedKeyGenerations().generations_size(), 0);
  EXPECT_TRUE(read.DivulgedListWithheld())
      << "the record lacks a divulged generation and says nothing of it";
}

// A record that this build wrote before it kept the history's seqno (field 29) has the history
// and nothing to date it. An earlier build that takes it further on the same database keeps that
// history as it was: the lockdown it enters, the device it keeps out, and the lockdown it leaves
// once that device is revoked are missing from it. Read back, such a record must not take that
// device for one that lockdown admitted, as the record built from the root does not.
TEST(UserStateRecord, ARecordStoredBeforeTheHistorySeqnoDoesNotAdmitWhatAnEarlierBuildKeptOut) {
  const struct {
    std::string_view later;
    bool left;  // whether the earlier build's links revoke the device and leave lockdown again
  } rows[] = {{"lockdown entered, a device added", false},
              {"lockdown entered, a device added, revoked, lockdown left", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.later);
    UserChain chain("ada");
    const ChainDevice console("console"), intruder("intruder");
    chain.Root(console);
    // The record as it lies in the database, which this build reads only once the earlier one
    // has written it back.
    client::UserChainState stored = chain.state().Record();
    stored.clear_lockdown_history_seqno();
    ASSERT_TRUE(stored.lockdown_history_kept());
    chain.SetLockdown(console, true);
    chain.Add(intruder);
    if (row.left) {
      chain.Revoke(console, {intruder.id});
      chain.SetLockdown(console, false);
    }
    FetchedLinks later;
    for (int i = static_cast<int>(stored.chain_state().seqno().seqno()); i < chain.links().size();
         ++i) {
      *later.Add() = chain.links()[i];
    }

    const State read = ExtendedByABuildBeforeTheLockdownHistory(stored, later);
    ASSERT_EQ(read.GetSeqno(), chain.state().GetSeqno());
    const DeviceEntry& device = read.find_device_by_id(intruder.id, ShouldAllowRevoked::kYes);
    const uint64_t added = device.seqno().seqno();
    ASSERT_EQ(chain.state().lockdown_admitted_between(device, added, std::nullopt), false)
        << "the record built from the root";
    EXPECT_NE(read.lockdown_admitted_between(device, added, std::nullopt), true)
        << "the history lacks the lockdown that the earlier build applied";
  }
}

// Where nothing dates the lockdown history at the record's tail, neither the history nor the
// vouchers are the ground of a judgement, and the record asks to be read from the root, which
// builds one that dates them: also where the links since made no generation, as where lockdown is
// only entered, and where nothing took the record further, which nothing in it can tell.
TEST(UserStateRecord, ARecordWhoseHistoryIsNotDatedAtItsTailAsksToBeReadFromTheRoot) {
  UserChain chain("ida");
  const ChainDevice console("console");
  chain.Root(console);
  const client::UserChainState dated = chain.state().Record();
  client::UserChainState undated = dated;
  undated.clear_lockdown_history_seqno();
  const uint32_t generations = chain.state().GetNumPUKs();
  chain.SetLockdown(console, true);
  ASSERT_EQ(chain.state().GetNumPUKs(), generations);
  FetchedLinks later;
  *later.Add() = *chain.links().rbegin();

  const struct {
    std::string_view record;
    State read;
    bool dated;
  } rows[] = {
      {"dated at its tail", State(dated), true},
      {"stored before it was dated", State(undated), false},
      {"stored before it was dated, then taken further",
       ExtendedByABuildBeforeTheLockdownHistory(undated, later), false},
      {"taken further past its date", ExtendedByABuildBeforeTheLockdownHistory(dated, later),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.record);
    const DeviceEntry& root = row.read.find_device_by_id(console.id, ShouldAllowRevoked::kNo);
    EXPECT_EQ(row.read.lockdown_admitted_between(root, 1, std::nullopt).has_value(), row.dated);
    EXPECT_EQ(row.read.Record().vouchers_kept(), row.dated);
    EXPECT_EQ(row.read.DivulgedListWithheld(), !row.dated);
  }
}

}  // namespace
}  // namespace orvane::test
