// The follower's side: a heartbeat is verified, and the links up to its tail are fetched and
// applied. Nothing here is taken on trust from the host or its meeting server.

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/compression.h"
#include "core/condition_variable_any.h"
#include "core/proto_util.h"
#include "core/version.h"
#include "host/meeting_tasks.h"
#include "meeting/keying/secret_key_seeds.h"
#include "meeting/lpl/link.h"
#include "meeting/lpl/runner.h"

namespace orvane::lpl {
namespace {

using Reason = HeartbeatFailureServerReason;

// A heartbeat can overtake the values that it refers to.
constexpr int kReadAttempts = 5;
constexpr std::chrono::milliseconds kReadPause =
    retryTimeOrZeroDuringTests(std::chrono::milliseconds(100));

// What one walk of the chain may hold. The leader's heartbeat names the chain, but nothing else
// limits it, and a link may have up to kMaxLinkSize bytes. An honest leader restarts the chain at
// least every twenty versions, with at most a hundred entries of some hundred bytes in a link, so
// an honest walk stays far below both for meetings of tens of thousands.
constexpr size_t kMaxChainLinks = 2000;
constexpr size_t kMaxChainBytes = 64 << 20;

// An honest heartbeat has some hundred bytes, and is taken at once.
constexpr size_t kMaxQueuedHeartbeats = 64;
constexpr size_t kMaxQueuedHeartbeatBytes = 1 << 20;

size_t QueuedBytes(const std::deque<client::LPLHeartbeat>& queue) {
  size_t bytes = 0;
  for (const client::LPLHeartbeat& queued : queue) bytes += queued.ByteSizeLong();
  return bytes;
}

}  // namespace

void Runner::OnLPLHeartbeat(const ContextPtr& ctx, const client::LPLHeartbeat& hb) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  if (is_leader_) return recordHeartbeat(ctx, hb);
  // Queued heartbeats far larger than any leader writes push out none of honest size: the largest
  // queued makes room, and a heartbeat that no queued one is larger than is dropped instead.
  const size_t size = hb.ByteSizeLong();
  size_t queued_bytes = QueuedBytes(heartbeat_queue_);
  while (queued_bytes + size > kMaxQueuedHeartbeatBytes) {
    const auto largest = std::ranges::max_element(
        heartbeat_queue_, {},
        [](const client::LPLHeartbeat& queued) { return queued.ByteSizeLong(); });
    if (largest == heartbeat_queue_.end() || largest->ByteSizeLong() <= size) {
      OV_LOG_ERROR(ctx, "too many heartbeat bytes queued: dropping a heartbeat of ", size,
                   " bytes");
      return heartbeats_.Drop(hb);
    }
    OV_LOG_ERROR(ctx, "too many heartbeat bytes queued: dropping one of ", largest->ByteSizeLong(),
                 " bytes");
    queued_bytes -= largest->ByteSizeLong();
    heartbeats_.Drop(*largest);
    heartbeat_queue_.erase(largest);
  }
  // Honest heartbeats come every ten seconds and are taken at once, so a full queue is mostly what
  // others posted: what the known leaders did not sign makes room first, and only while there is
  // none the oldest. Junk costs a check against each known leader here. A heartbeat that a known
  // leader signed also has each queued one checked once more, up to the first that no leader
  // signed: with the queue full of replays that a leader signed, an arrival costs up to two checks
  // for each of the queued ones and two for itself, all under mu_.
  if (heartbeat_queue_.size() >= kMaxQueuedHeartbeats) {
    if (!signedByAKnownLeader(hb)) {
      OV_LOG_ERROR(ctx, "too many heartbeats queued: dropping one that no known leader signed");
      return heartbeats_.Drop(hb);
    }
    const auto junk = std::ranges::find_if_not(
        heartbeat_queue_,
        [this](const client::LPLHeartbeat& queued) { return signedByAKnownLeader(queued); });
    if (junk != heartbeat_queue_.end()) {
      OV_LOG_ERROR(ctx, "too many heartbeats queued: dropping one that no known leader signed");
      heartbeats_.Drop(*junk);
      heartbeat_queue_.erase(junk);
    } else {
      OV_LOG_ERROR(ctx, "too many heartbeats queued: dropping the oldest");
      heartbeats_.Drop(heartbeat_queue_.front());
      heartbeat_queue_.pop_front();
    }
  }
  heartbeat_queue_.push_back(hb);
  scheduleNow();
}

// While no leader's key is known, nothing tells junk from a heartbeat: all count as signed.
bool Runner::signedByAKnownLeader(const client::LPLHeartbeat& hb) const {
  if (!li_.signing_key && !prev_li_.signing_key) return true;
  for (const LeaderInfo* li : {&li_, &prev_li_}) {
    if (!li->signing_key) continue;
    try {
      verifyHeartbeatSig(desc_, *li, hb);
      return true;
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
      // Not this leader's; perhaps the other's.
    }
  }
  return false;
}

size_t Runner::NumQueuedHeartbeats() const {
  const std::lock_guard lock(mu_);
  return heartbeat_queue_.size();
}

size_t Runner::NumKeyPackKeys() const {
  const std::lock_guard lock(mu_);
  return key_pack_keys_.size();
}

// The leader only keeps track of which heartbeat its next one has to follow.
void Runner::recordHeartbeat(const ContextPtr& ctx, const client::LPLHeartbeat& hb) {
  heartbeats_.Record(ctx, hb);
}

void Runner::verifyHeartbeat(const ContextPtr& ctx, const LeaderInfo& li,
                             const client::LPLHeartbeat& hb, bool placed) const {
  verifyHeartbeatSig(desc_, li, hb);
  // Otherwise somebody has stripped the post-quantum key off the leader's key pack.
  if (hb.data().annex_1().commits_to_pqc() && !li.pqc_key) {
    OV_LOG_ERROR(ctx, "PQC leader mismatch, leader committed to PQC with no PQC public key");
    throw HeartbeatException(
        "leader heartbeat commits to PQC, but leader PKP has no verified PQC announcement",
        Reason::kOther);
  }
  verifyCounters(ctx, li, hb.data(), placed);
}

void Runner::verifyCounters(const ContextPtr& ctx, const LeaderInfo& li,
                            const client::LPLHeartbeatData& data, bool placed) const {
  // A new leader verifies once more the heartbeat that it has applied as a follower.
  if (is_leader_ && data.t() < state_.t) {
    throw HeartbeatException(StrCat("expected t >= ", state_.t, ", found ", data.t()),
                             Reason::kLeaderCounter);
  }
  // The first heartbeat that the leader named last signs may start its count afresh, as it does
  // when its predecessor has left it too few counters. Nobody else's heartbeat may: that of the
  // leader before, which the board can still show, counts on; nor can an older one of the leader
  // named last, which the board shows after one that has no place in the chain.
  const bool fresh_start =
      new_leader_unheard_ && &li == &li_ && placed && data.t() < kFirstImplausibleCounter;
  if (!is_leader_ && data.t() <= state_.t && !fresh_start) {
    throw HeartbeatException(StrCat("expected t > ", state_.t, ", found ", data.t()),
                             Reason::kFollowerCounter);
  }

  const uint64_t found = data.mk_seqno();
  const auto mismatch = [&data](std::string_view text, uint32_t expected, Reason reason) {
    return HeartbeatException(
        StrCat(text, FormatGeneration(expected), ", found ", FormatGeneration(data.mk_seqno())),
        reason);
  };
  if (found < state_.mk_seqno) {
    throw mismatch("expected mk_seqno >= ", state_.mk_seqno, Reason::kKeySeqno);
  }
  if (found >= SecretKeySeeds::kFirstImplausibleGeneration) {
    throw mismatch("expected mk_seqno < ", SecretKeySeeds::kFirstImplausibleGeneration,
                   Reason::kKeySeqno);
  }

  // A seed and the heartbeat that names it may arrive in either order, but not further apart.
  // A new leader takes its predecessor's list no further ahead of the key it holds than it would
  // have as a follower: whoever leads next goes on from the generation of the list it adopts.
  if (!in_use_generation_ || (isBootstrapCtx(ctx) && !is_leader_)) return;
  const uint32_t in_use = *in_use_generation_;
  if (found > uint64_t{in_use} + 1) {
    throw mismatch("(in-use check, in-use behind) expected mk_seqno <= ", in_use,
                   Reason::kKeyInUseBehindList);
  }
  if (is_leader_) return;
  // A seed that a parting leader has handed us alone, far above anything that the next leader's
  // lists name, holds none of them back.
  const uint32_t leaders = leadersGenerationLocked();
  if (found + 1 < leaders) {
    throw mismatch("(in-use check, LPL behind) expected mk_seqno >= ", leaders,
                   Reason::kListBehindKeyInUse);
  }
}

Runner::Links Runner::verifyAndApplyHeartbeat(const ContextPtr& ctx, const LeaderInfo& li,
                                              const client::LPLHeartbeat& hb,
                                              MonotonicTimestampOptions options, Lock& lock) {
  // The heartbeat takes its place in the chain only once it has passed every check, so that junk
  // which names the last one as its predecessor cannot stand in for the leader's next. One that is
  // refused stays a possible predecessor of the next, and a leader chains its own over whatever
  // heartbeat it has seen, as recordHeartbeat does.
  const auto refuse = [this](HeartbeatSequence::Step step) {
    is_leader_ ? heartbeats_.Chain(std::move(step)) : heartbeats_.Refuse(std::move(step));
  };
  std::optional<HeartbeatSequence::Step> step;
  try {
    step = heartbeats_.verifyHeartbeatPrevHash(ctx, hb);
  } catch (const HeartbeatException&) {
    refuse(heartbeats_.Unplaced(hb));
    throw;
  }
  try {
    Links links = verifyAndApplyHeartbeatInChain(ctx, li, hb, step->placed, options, lock);
    heartbeats_.Take(std::move(*step));
    return links;
  } catch (...) {
    refuse(std::move(*step));
    throw;
  }
}

Runner::Links Runner::verifyAndApplyHeartbeatInChain(const ContextPtr& ctx, const LeaderInfo& li,
                                                     const client::LPLHeartbeat& hb, bool placed,
                                                     MonotonicTimestampOptions options,
                                                     Lock& lock) {
  verifyHeartbeat(ctx, li, hb, placed);
  const client::LPLHeartbeatData& data = hb.data();
  if (options == MonotonicTimestampOptions::kCheck && data.has_annex_1()) {
    hb_time_checker_.SetOrCheckTimestamps(
        std::chrono::nanoseconds(data.annex_1().monotonic_time()));
  }

  Links links;
  if (data.tail().hash() != tail_) {
    links = verifyAndApplyChainUpdate(ctx, li, data.tail().hash(), lock);
    forgetUnlistedKeyPackKeysLocked();
  } else if (!is_leader_) {
    // No link is applied, so nothing else asks whether the leader is listed. A leader change
    // empties tail_, and a new leader's heartbeat with an empty tail would otherwise be followed.
    requireLeaderKeyed(li, state_);
  }
  state_.t = data.t();
  state_.v = data.v();
  state_.mk_seqno = data.mk_seqno();
  state_.reset_fails(GetClock()->UTCnow());

  if (!is_leader_) {
    if (&li == &li_) new_leader_unheard_ = false;
    last_verified_heartbeat_ = GetClock()->MonotonicTime();
    tail_ = data.tail().hash();
    next_ = {};
    rotations_.notifyKeyGenerationFromHeartbeat(ctx, data.mk_seqno());
  }
  return links;
}

// Applies all of the links or none.
Runner::Links Runner::verifyAndApplyChainUpdate(const ContextPtr& ctx, const LeaderInfo& li,
                                                const std::string& tail, Lock& lock) {
  Links links;
  {
    const Unlocked unlocked(lock);
    links = fetchAndVerifyChain(ctx, li, tail);
    prepopulatePKPHashes(ctx, links);
  }

  State state = state_;
  UserIDsByParticipant new_uids;
  std::vector<ParticipantInfoUser> leaves;
  for (size_t i = links.size(); i-- > 0;) {
    fromStateLocked(ctx, state, links[i].state(), new_uids, leaves);
  }
  verifyBreakoutRoomParticipants(ctx, state);
  if (!is_leader_) {
    requireLeaderKeyed(li, state);
    verifySelfPKPHash(state);
  }

  state_ = state;
  for (const ParticipantInfoUser& user : leaves) device_keys_.trackLeftUserDeviceKey(user);
  for (auto& [key, uid] : new_uids) uids_.insert_or_assign(key, std::move(uid));
  forgetUnlistedUserIDsLocked();
  snapshot_.SetKeyed(state_.keyed);
  info_sender_.Send(std::move(state), li.leader);
  return links;
}

Runner::Links Runner::fetchAndVerifyChain(const ContextPtr& ctx, const LeaderInfo& li,
                                          const std::string& tail) const {
  Links links;
  std::unordered_set<std::string> seen;
  std::string path = tail;
  size_t bytes = 0;
  for (std::string current = tail; !current.empty() && current != tail_;) {
    // Possible only with an older leader's links, whose hashes do not cover their predecessors.
    if (!seen.insert(current).second) {
      throw HeartbeatException("signature chain cycle detected: " + path, Reason::kChainCycle);
    }
    if (links.size() == kMaxChainLinks) {
      throw HeartbeatException(StrCat("chain from ", li.leader.get_participant().printf(),
                                      " is longer than ", kMaxChainLinks, " links"),
                               Reason::kOther);
    }
    links.push_back(fetchLink(ctx, li, current));
    bytes += links.back().ByteSizeLong();
    if (bytes > kMaxChainBytes) {
      throw HeartbeatException(StrCat("chain from ", li.leader.get_participant().printf(),
                                      " is larger than ", kMaxChainBytes, " bytes"),
                               Reason::kOther);
    }
    verifyLink(links.back(), current);
    current = links.back().prev().hash();
    path += " -> " + current;
  }
  return links;
}

client::LPLChainLink Runner::fetchLink(const ContextPtr& ctx, const LeaderInfo& li,
                                       const std::string& tail) const {
  const std::string key = linkKey(tail);
  const MeetingParticipant& leader = li.leader.get_participant();
  const Bytes value = readMeetingValue(ctx, key);
  if (value.empty()) {
    throw HeartbeatException(StrCat("chain link key '", key, "' from ", leader.printf(),
                                    " empty in meeting value store"),
                             Reason::kLinkEmpty);
  }
  try {
    return ParseProtoOrThrow<client::LPLChainLink>(zlibInflate(value, kMaxLinkSize));
  } catch (const CompressionException& e) {
    throw HeartbeatException(StrCat("failed to decompress chain link key ", key, " from ",
                                    leader.printf(), ": ", e.what()),
                             Reason::kLinkDecompression);
  }
}

Bytes Runner::readMeetingValue(const ContextPtr& ctx, const std::string& key) const {
  for (int attempt = 1;; ++attempt) {
    Bytes value = GetMeetingValuesTask::RunSync(*GetManager(), ctx, app_, desc_, self_, key);
    if (!value.empty() || attempt == kReadAttempts) return value;
    SleepOrThrowOnCanceled(ctx, kReadPause);
  }
}

void Runner::prepopulatePKPHashes(const ContextPtr& ctx, const Links& links) const {
  try {
    std::set<PKPHash> hashes;
    for (const client::LPLChainLink& link : links) {
      for (const client::LPLMember& member : link.state().keyed()) {
        hashes.insert(memberPKPHash(member));
      }
    }
    pkps_->IncomingPKPHashes(ctx, {hashes.begin(), hashes.end()}, verifyMode());
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
    // This only saves round trips. The member at fault is refused when its link is applied.
  }
}

std::vector<std::string> Runner::fetchBreakoutRoomParentDeviceKeys(const ContextPtr& ctx) const {
  std::vector<std::string> keys;
  try {
    for (const ParticipantInfoUser& user : main_meeting_->GetMainMeetingKeyedParticipants()) {
      keys.push_back(user.get_device_public_key_hex());
    }
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "error getting device keys: ", e.what());
    throw;
  }
  return keys;
}

// A breakout room must not be a way in for somebody whom the main meeting has never shown. The
// leader asks before it boxes the seed; the list is checked again as it changes, since the main
// meeting's may have changed too.
void Runner::RequireMainMeetingMember(const ContextPtr& ctx,
                                      const ParticipantInfoUser& user) const {
  if (desc_.type != MeetingType::kBreakoutRoom || user.ToMapKey() == self_.ToMapKey()) return;
  bool listed = false;
  try {
    const std::vector<std::string> keys = fetchBreakoutRoomParentDeviceKeys(ctx);
    listed = std::ranges::find(keys, user.get_device_public_key_hex()) != keys.end();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): see below
    // Without the main meeting's list nobody is shown in it.
  }
  if (!listed) throw NotInMainMeetingError(user);
}

void Runner::verifyBreakoutRoomParticipants(const ContextPtr& ctx, const State& state) const {
  if (desc_.type != MeetingType::kBreakoutRoom || isBootstrapCtx(ctx)) return;
  const std::vector<std::string> keys = fetchBreakoutRoomParentDeviceKeys(ctx);
  const MainMeetingKeys main_meeting_keys(keys.begin(), keys.end());
  for (const ParticipantInfoUser& user : state.keyed) {
    if (next_.isLeft(user) || next_.isKicked(user)) continue;
    if (!main_meeting_keys.contains(user.get_device_public_key_hex())) {
      throw NotInMainMeetingError(user);
    }
  }
}

void Runner::requireLeaderKeyed(const LeaderInfo& li, const State& state) {
  if (!state.isKeyed(li.leader)) {
    throw HeartbeatException(
        StrCat("leader (", li.leader.printf(), ") should be a keyed participant"),
        Reason::kLeaderNotKeyed);
  }
}

// Only we can tell whether the key pack that the leader has for us is ours.
void Runner::verifySelfPKPHash(const State& state) const {
  const ParticipantInfoUser* listed = state.keyed.find(me_.ToMapKey());
  if (!listed) return;
  if (!my_pkp_hash_ ||
      !ParticipantKeyPacks::PKPHashForParticipantNoFetch(*listed).Matches(*my_pkp_hash_)) {
    throw HeartbeatException("self pkp hash mismatch", Reason::kOther);
  }
}

}  // namespace orvane::lpl
