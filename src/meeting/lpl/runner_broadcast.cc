// The leader's side: pending changes become links, and a heartbeat signs the new tail.

#include <gsl/util>
#include <limits>
#include <utility>

#include "core/compression.h"
#include "core/condition_variable_any.h"
#include "core/proto_util.h"
#include "core/push_task.h"
#include "host/common_tasks.h"
#include "host/meeting_tasks.h"
#include "meeting/keying/annex.h"
#include "meeting/lpl/link.h"
#include "meeting/lpl/runner.h"

namespace orvane::lpl {
namespace {

// The chain restarts with the whole list at every multiple of this version, which bounds what a
// joiner has to fetch.
constexpr uint32_t kCoalescePeriod = 20;

constexpr std::chrono::milliseconds kPostRetryPause{200};

// Undoes what links did to the list. The key's generation is not theirs to undo.
void TakeBack(State& state, State before) {
  before.mk_seqno = state.mk_seqno;
  state = std::move(before);
}

}  // namespace

// A broadcast is made on the side, so that one that cannot be completed leaves the list as it was.
struct Runner::Draft {
  State state;
  std::string tail;
  bool restarts_chain = false;
  std::vector<OutboundMeetingValue> links{};  // Oldest first.
  client::LPLHeartbeat hb{};
};

bool Runner::shouldCreateLink() const { return next_.participant_size() > 0 || force_link_; }

bool Runner::shouldCoalesce(uint32_t v) const {
  return v % kCoalescePeriod == 0 || coalesce_mode_ == BroadcastCoalesceMode::kFull;
}

void Runner::forceChainRestart() {
  coalesce_mode_ = BroadcastCoalesceMode::kFull;
  force_link_ = true;
}

void Runner::broadcast(const ContextPtr& ctx, Lock& lock) {
  try {
    verifyBreakoutRoomParticipants(ctx, state_);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to verify breakout room participants: ", e.what());
    throw;
  }

  Draft draft = prepareBroadcast(ctx);
  State before = std::exchange(state_, draft.state);
  state_.reset_fails(GetClock()->UTCnow());
  tail_ = draft.tail;
  next_ = {};
  force_link_ = false;
  coalesce_mode_ = BroadcastCoalesceMode::kNormal;
  snapshot_.SetKeyed(state_.keyed);
  const size_t older_links = link_keys_.size();
  for (const OutboundMeetingValue& link : draft.links) link_keys_.push_back(link.get_key());

  try {
    post(ctx, draft, lock);
  } catch (...) {
    // The next leader may never see these changes. If it does, its chain will bring them back.
    if (pending_leader_change_) {
      TakeBack(state_, std::move(before));
      snapshot_.SetKeyed(state_.keyed);
    }
    throw;
  }

  recordHeartbeat(ctx, draft.hb);
  forgetUnlistedUserIDsLocked();
  forgetUnlistedKeyPackKeysLocked();
  last_broadcast_mk_seqno_ = draft.state.mk_seqno;
  publishRosterRule();
  if (!isKicked(me_)) resolveBootstrap();
  if (draft.restarts_chain) purgeLeftPKPsLocked(ctx);
  if (!draft.links.empty() && draft.state.v % kCoalescePeriod == 0) {
    const auto first_current = link_keys_.begin() + static_cast<std::ptrdiff_t>(older_links);
    deleteMeetingValues(ctx, {link_keys_.begin(), first_current});
    link_keys_.erase(link_keys_.begin(), first_current);
  }
  info_sender_.Send(std::move(draft.state), li_.leader);
}

Runner::Draft Runner::prepareBroadcast(const ContextPtr& ctx) {
  dropUnverifiableMembers(ctx);
  Draft draft{.state = state_, .tail = tail_};
  try {
    if (shouldCreateLink()) writeLinks(ctx, draft);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to toStateLocked: ", e.what());
    forceChainRestart();
    findUnverifiableMembers(ctx);
    throw;
  }
  try {
    populateHeartbeat(ctx, draft);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to populate heartbeat: ", e.what());
    forceChainRestart();
    throw;
  }
  return draft;
}

// The leader applies its own links just as a follower will, so that both arrive at the same list.
void Runner::writeLinks(const ContextPtr& ctx, Draft& draft) {
  State& list = draft.state;
  const uint32_t v = ++list.v;
  State pending = next_;
  pending.total_left += list.total_left;
  pending.total_kicked += list.total_kicked;
  pending.is_locked = list.is_locked;

  // The leaves that we write are our own removals: recorded even if a later link fails.
  std::vector<ParticipantInfoUser> leaves;
  const auto track_leaves = gsl::finally([&] {
    for (const ParticipantInfoUser& user : leaves) device_keys_.trackLeftUserDeviceKey(user);
  });
  draft.restarts_chain = shouldCoalesce(v);
  if (draft.restarts_chain) {
    fromStateLocked(ctx, list, toStateLocked(ctx, pending, v, "", /*limit=*/false), uids_, leaves);
    pending = list;
    draft.tail.clear();
  }

  do {
    client::LPLChainLink link;
    link.mutable_prev()->set_hash(draft.tail);
    *link.mutable_state() = toStateLocked(ctx, pending, v, draft.tail, /*limit=*/true);
    fromStateLocked(ctx, list, link.state(), uids_, leaves);
    draft.tail = createTail(link);
    draft.links.emplace_back(linkKey(draft.tail), zlibDeflate(protoSerializeToBytes(link)));
  } while (pending.participant_size() > 0);
}

void Runner::populateHeartbeat(const ContextPtr& ctx, Draft& draft) const {
  client::LPLHeartbeatData& data = *draft.hb.mutable_data();
  data.mutable_tail()->set_hash(draft.tail);
  // A counter that wrapped would be refused by every follower, for good.
  if (draft.state.t == std::numeric_limits<uint32_t>::max()) {
    throw HeartbeatException("heartbeat counters are exhausted",
                             HeartbeatFailureServerReason::kOther);
  }
  data.set_t(++draft.state.t);
  data.set_v(draft.state.v);
  data.set_mk_seqno(draft.state.mk_seqno);

  client::LPLHeartbeatDataAnnex1& annex = *data.mutable_annex_1();
  annex.set_monotonic_time(GetClock()->MonotonicTime().time_since_epoch().count());
  annex.set_commits_to_pqc(li_.pqc_key.has_value());
  const std::optional<HeartbeatSequence::Entry>& previous = heartbeats_.last();
  annex.set_is_first_heartbeat(!previous);
  if (previous) annex.set_prev_heartbeat_hash(ToString(previous->hash));
  SetAnnexHash(data);

  draft.hb.set_leader_pkp_hash(leaderPKPHash(ctx));
  draft.hb.set_signature(signHeartbeat(ctx->GetDeviceKey(), desc_, li_, data).to_string());
}

bool Runner::keyPackVerifies(const ContextPtr& ctx, const ParticipantInfoUser& user) const {
  try {
    pkps_->IncomingPKPHash(ctx, pkps_->PKPHashForParticipant(ctx, user), PKPVerifyMode::kFull);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// One member whose key pack is gone or has expired would spoil every broadcast. It gets one more
// chance, in case the host was only slow.
void Runner::findUnverifiableMembers(const ContextPtr& ctx) {
  for (const State* state : {&state_, &next_}) {
    for (const ParticipantInfoUser& user : state->keyed) {
      if (!keyPackVerifies(ctx, user)) unverifiable_members_.push_back(user);
    }
  }
}

void Runner::dropUnverifiableMembers(const ContextPtr& ctx) {
  for (const ParticipantInfoUser& user : std::exchange(unverifiable_members_, {})) {
    if (!keyPackVerifies(ctx, user)) next_.removeParticipant(user, &uids_);
  }
}

// One item after the other, so that the heartbeat never names a link that is not stored. Each is
// tried for as long as we lead.
void Runner::post(const ContextPtr& ctx, const Draft& draft, Lock& lock) {
  heartbeat_queue_.clear();
  const std::optional<Hash32> predecessor = heartbeats_.last_hash();
  const std::optional<HeartbeatSequence::Entry>& last = heartbeats_.last();
  std::vector<OutboundMeetingValue> items = draft.links;
  items.emplace_back(kHeartbeatKey, protoSerializeToBytes(draft.hb),
                     last ? protoSerializeToBytes(last->hb) : Bytes());

  bool is_retry = false;
  for (size_t index = 0, pass = 1; index < items.size(); ++pass) {
    const OutboundMeetingValue& item = items[index];
    const auto log_failure = [&](const std::exception& e) {
      OV_LOG_AS(*this, "broadcast", ctx, kError,
                "failed to post LPL item (retrying): name: ", item.get_key(), " index: ", index,
                " pass: ", pass, " err: ", e.what());
    };

    if (is_retry && item.get_key() == kHeartbeatKey && heartbeats_.last() &&
        heartbeats_.last_hash() != predecessor) {
      if (heartbeats_.last_hash() == woofSha256(draft.hb)) return;  // Its echo was merely late.
      log_failure(HeartbeatPostPrevMismatchError());
      throw SetMeetingValueException();
    }

    try {
      const Unlocked unlocked(lock);
      value_setter_->SetMeetingValues(ctx, self_, {item});
      is_retry = false;
      ++index;
    } catch (const std::exception& e) {
      log_failure(e);
      if (pending_leader_change_ || shutdown_ || value_setter_->IsShutdown()) throw;
      is_retry = true;
      std::optional<client::LPLHeartbeat> stored;
      {
        const Unlocked unlocked(lock);
        if (item.get_key() == kHeartbeatKey) stored = readStoredHeartbeat(ctx);
        // A host can store ours and still report a failure. Then ours is in place, and a retry
        // over the one that it follows would be refused for as long as we lead.
        if (stored && woofSha256(*stored) == woofSha256(draft.hb)) return;
        if (stored && woofSha256(*stored) == predecessor) stored.reset();
        if (!stored) SleepOrThrowOnCanceled(ctx, kPostRetryPause);
      }
      if (stored) {
        log_failure(HeartbeatPostPrevMismatchError());
        // A bootstrap starts again from it. Otherwise our next heartbeat follows it.
        if (!isBootstrapCtx(ctx)) recordHeartbeat(ctx, *stored);
        throw SetMeetingValueException();
      }
    }
  }
}

// The host writes our heartbeat only over the one that it follows. A leader that has been shown
// another one than is stored, which the board can do, or an echo of its own that came late, would
// otherwise try for good; a new leader whom the board has shown an older one than the others have
// seen would never take over the list that they follow. So a post that fails reads what is stored;
// a read that fails tells nothing.
std::optional<client::LPLHeartbeat> Runner::readStoredHeartbeat(const ContextPtr& ctx) const {
  try {
    const Bytes value = GetMeetingValuesTask::RunSync(*GetManager(), ctx, app_, desc_, self_,
                                                      std::string(kHeartbeatKey));
    if (value.empty()) return std::nullopt;
    return ParseProtoOrThrow<client::LPLHeartbeat>(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The new chain names no key pack of anybody who has left, so no joiner will ask for one.
void Runner::purgeLeftPKPsLocked(const ContextPtr& ctx) {
  if (state_.left.empty()) return;
  std::vector<std::string> keys;
  std::vector<ParticipantInfoUser> without_key;
  for (const ParticipantInfoUser& user : state_.left) {
    if (next_.isKeyed(user)) continue;
    const auto known = key_pack_keys_.find(user.ToMapKey());
    if (known != key_pack_keys_.end()) {
      keys.push_back(known->second);
    } else {
      without_key.push_back(user);
    }
  }
  try {
    PushTaskOrThrow(pool_, ctx, [this, keys, without_key](const ContextPtr& job_ctx) {
      purgeKeyPacks(job_ctx, keys, without_key);
    });
  } catch (const std::exception& refused) {
    if (pool_.IsStopped() || ctx->IsCanceled()) return;
    // Their key packs stay among the meeting's values, where no chain names them any more.
    const std::string text =
        StrCat("the key packs of participants who left could not be deleted: ", refused.what());
    OV_LOG_ERROR(ctx, text);
    GetManager()->PushOrRunNewTask<OnOrvaneErrorTask>(ctx, ErrorDesc(ErrorCode::kGeneric, text));
  }
}

void Runner::purgeKeyPacks(const ContextPtr& ctx, std::vector<std::string> keys,
                           const std::vector<ParticipantInfoUser>& without_key) const {
  for (const ParticipantInfoUser& user : without_key) {
    try {
      keys.push_back(pkps_->PKPHashForParticipant(ctx, user).toMeetingValueKey());
    } catch (const std::exception& e) {
      OV_LOG_ERROR(ctx, "getting pkp hash for participant ", user.get_participant().printf_short(),
                   " error: ", e.what(), "; skipping deletion for this pkp");
    }
  }
  try {
    const std::vector<Bytes> values =
        GetMeetingValuesTask::RunSync(*GetManager(), ctx, app_, desc_, self_, keys);
    std::vector<std::string> stored;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!values.at(i).empty()) stored.push_back(keys[i]);
    }
    deleteMeetingValues(ctx, stored);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to delete PKP keys: ", e.what());
  }
}

void Runner::deleteMeetingValues(const ContextPtr& ctx,
                                 const std::vector<std::string>& keys) const {
  for (const std::string& key : keys) {
    GetManager()->PushNewTask<DeleteMeetingValueTask>(ctx, app_, desc_, self_, key);
  }
}

}  // namespace orvane::lpl
