#include "user/owed_puk_rotation.h"

#include <algorithm>
#include <gsl/narrow>
#include <gsl/util>
#include <mutex>
#include <optional>
#include <set>

#include "core/proto_util.h"
#include "crypto/random.h"
#include "db/transaction.h"
#include "host/global_context.h"
#include "host/store_tasks.h"
#include "proto/client/secret_store.pb.h"
#include "storage/kv_store.h"
#include "user/user.h"

namespace orvane {
namespace {

using client::OwedPerUserKeyRotation;
using client::PostedPerUserKeyRotation;

// Each record starts with a version byte, as the chain records do. Those written before it was
// added start with their message's first tag (08), and still read.
constexpr uint8_t kOwedVersion = 0x01;
constexpr uint8_t kPostedVersion = 0x01;

template <typename Message>
std::optional<Message> ParseRecord(const Bytes& stored, uint8_t version) {
  if (stored.empty()) return std::nullopt;
  ByteView body(stored);
  if (body.front() == version) body = body.subspan(1);
  Message message;
  if (!message.ParseFromArray(body.data(), gsl::narrow<int>(body.size()))) return std::nullopt;
  return message;
}

Bytes SerializeRecord(const google::protobuf::MessageLite& message, uint8_t version) {
  return Concat({ByteView(&version, 1), protoSerializeToBytes(message)});
}

std::optional<uint32_t> Parse(const Bytes& stored) {
  const auto owed = ParseRecord<OwedPerUserKeyRotation>(stored, kOwedVersion);
  if (!owed) return std::nullopt;
  return owed->granted_generation();
}

Bytes Serialize(uint32_t granted) {
  OwedPerUserKeyRotation owed;
  owed.set_granted_generation(granted);
  return SerializeRecord(owed, kOwedVersion);
}

// Nothing if no record is there.
std::optional<uint32_t> Read(const ContextPtr& ctx, const localstorage::Permanent& store,
                             const std::string& key) {
  Bytes stored;
  if (!store.Get(ctx, key, &stored)) return std::nullopt;
  return Parse(stored);
}

std::optional<OwedPUKRotation::EscrowDeviceChange> ChangeIn(
    const PostedPerUserKeyRotation& posted) {
  if (!posted.has_escrow_change()) return std::nullopt;
  const client::EscrowDeviceChange& escrow = posted.escrow_change();
  return OwedPUKRotation::EscrowDeviceChange{.escrow_device_id = escrow.escrow_device_id(),
                                             .admin_uid = escrow.admin_uid(),
                                             .admin_puk_generation = escrow.admin_puk_generation(),
                                             .rotation = escrow.rotation()};
}

void SetChange(PostedPerUserKeyRotation* posted,
               const OwedPUKRotation::EscrowDeviceChange& change) {
  client::EscrowDeviceChange& escrow = *posted->mutable_escrow_change();
  escrow.set_escrow_device_id(change.escrow_device_id);
  if (!change.admin_uid.empty()) {
    escrow.set_admin_uid(change.admin_uid);
    escrow.set_admin_puk_generation(change.admin_puk_generation);
  }
  if (change.rotation) escrow.set_rotation(true);
}

// Enough that two records started on one tail never share an id.
constexpr size_t kRecordIdSize = 16;

// The rotations that wrote the record and have not failed. A record from before they were counted
// was written by one.
uint32_t Senders(const PostedPerUserKeyRotation& posted) {
  return posted.has_senders() ? posted.senders() : 1;
}

// Ids of records that this process knows of beside what the database says. Ids are random.
class RecordIds {
 public:
  // With `bound`, the oldest id goes to make room.
  void Add(const std::string& id, size_t bound = 0) {
    const std::lock_guard lock(mutex_);
    if (bound != 0 && ids_.size() >= bound) ids_.erase(ids_.begin());
    ids_.insert(id);
  }
  bool Contains(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }
  // One of its entries.
  void Erase(const std::string& id) {
    const std::lock_guard lock(mutex_);
    if (const auto found = ids_.find(id); found != ids_.end()) ids_.erase(found);
  }
  // All of them.
  void EraseAll(const std::string& id) {
    const std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  std::multiset<std::string> ids_;
};

// Records whose rotation the server answered as accepted while the record could not be marked
// so, another process holding the database: marked at this process's next look at the record. A
// few are enough.
constexpr size_t kUnmarkedKept = 16;
RecordIds& Unmarked() {
  static RecordIds unmarked;
  return unmarked;
}

// Records of rotations that this process has on their way, once for each: no answer has marked
// them yet, and their senders are alive.
RecordIds& OnTheirWay() {
  static RecordIds on_their_way;
  return on_their_way;
}

}  // namespace

OwedPUKRotation::OwedPUKRotation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "OwedPUKRotation") {}

void OwedPUKRotation::Owe(const ContextPtr& ctx, uint32_t granted) const {
  // Two grants at once, in this process or another, must not leave the smaller of their
  // generations. The secret store is the host's, and is never called inside the transaction.
  const uint32_t owed = db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    const uint32_t larger = std::max(granted, Read(ctx, store, storageKey()).value_or(0));
    store.Set(ctx, storageKey(), Serialize(larger));
    return larger;
  });
  mirror(ctx, owed);
}

void OwedPUKRotation::mirror(const ContextPtr& ctx, uint32_t written) const {
  // Another grant, or a load that settles the debt, may change the record while the secret store
  // is written outside the lock: copy again until the record is what was copied last.
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    written != 0 ? remember(ctx, written) : forget(ctx);
    const uint32_t now = Read(ctx, localstorage::Permanent(GCtx()), storageKey()).value_or(0);
    if (now == written) return;
    written = now;
  }
  OV_LOG_ERROR(ctx, "the secret store's copy of an owed rotation of the per-user key may be stale");
}

uint32_t OwedPUKRotation::recorded(const ContextPtr& ctx, uint32_t if_unreadable) const {
  if (!GCtx()->HasDBConn()) return 0;
  const localstorage::Permanent store(GCtx());
  Bytes stored;
  if (!store.Get(ctx, storageKey(), &stored)) return restore(ctx, if_unreadable).value_or(0);
  if (const std::optional<uint32_t> granted = Parse(stored)) return *granted;
  // A record that a later build wrote may stand for a debt all the same: taken for none, it would
  // be written over with the next settlement, and the rotation never made.
  OV_LOG_ERROR(ctx,
               "an owed rotation of the per-user key is recorded in a form that this build "
               "does not read: a rotation is owed");
  if (if_unreadable == kUnreadableCopy) return kUnreadableCopy;
  const uint32_t owed = db::InImmediateTransaction(*GetDBConn(), [&] {
    // Another process may have written it meanwhile: what it wrote stands.
    if (const std::optional<uint32_t> now = Read(ctx, store, storageKey())) return *now;
    store.Set(ctx, storageKey(), Serialize(if_unreadable));
    return if_unreadable;
  });
  mirror(ctx, owed);
  return owed;
}

bool OwedPUKRotation::IsRecorded(const ContextPtr& ctx) const {
  return recorded(ctx, kUnreadableCopy) != 0;
}

void OwedPUKRotation::ForgetCopy(const ContextPtr& ctx) const { forget(ctx); }

bool OwedPUKRotation::IsOwed(const ContextPtr& ctx, const User& user) const {
  // Whatever a copy that this build cannot read stood for, this device held no seed beyond the
  // generation it now has, so one rotation from here settles it.
  const uint32_t granted = recorded(ctx, user.GetCurrentPUKGeneration());
  if (granted == 0) return false;
  if (user.GetCurrentPUKGeneration() <= granted) return true;
  const std::optional<uint32_t> later = db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    // A grant since the read owes a generation of its own.
    const uint32_t now = Read(ctx, store, storageKey()).value_or(0);
    if (now != granted) return std::optional(now);
    store.Set(ctx, storageKey(), Serialize(0));
    return std::optional<uint32_t>();
  });
  if (later) return user.GetCurrentPUKGeneration() <= *later;
  mirror(ctx, 0);
  return false;
}

std::optional<uint32_t> OwedPUKRotation::restore(const ContextPtr& ctx,
                                                 uint32_t if_unreadable) const {
  std::optional<uint32_t> kept;
  try {
    Bytes stored;
    if (SecretStoreGetTask::RunSync(*GetManager(), ctx, storageKey(), std::nullopt, stored)) {
      kept = Parse(stored);
      // A copy that a later build wrote, or that is no record of ours, may stand for a debt all
      // the same: taken for none, the rotation would never be made.
      if (!kept) {
        OV_LOG_ERROR(ctx,
                     "the secret store's copy of an owed rotation of the per-user key is not "
                     "a record that this build reads: a rotation is owed");
        if (if_unreadable == kUnreadableCopy) return kUnreadableCopy;
        kept = if_unreadable;
      }
    }
  } catch (const std::exception& failure) {
    // Read again at the next load.
    OV_LOG_ERROR(ctx, "unable to read an owed rotation of the per-user key: ", failure.what());
    return std::nullopt;
  }
  // Another process may have recorded a debt meanwhile: it stands.
  const std::optional<uint32_t> recorded = db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    const std::optional<uint32_t> there = Read(ctx, store, storageKey());
    if (!there) store.Set(ctx, storageKey(), Serialize(kept.value_or(0)));
    return there;
  });
  if (recorded) return recorded;
  if (kept) OV_LOG_INFO(ctx, "a rotation of the per-user key is owed since generation ", *kept);
  return kept;
}

void OwedPUKRotation::remember(const ContextPtr& ctx, uint32_t granted) const {
  try {
    SecretStoreSetTask::RunSync(*GetManager(), ctx, storageKey(), Serialize(granted));
  } catch (const std::exception& failure) {
    OV_LOG_ERROR(ctx, "an owed rotation of the per-user key is kept in the database alone: ",
                 failure.what());
  }
}

void OwedPUKRotation::forget(const ContextPtr& ctx) const {
  try {
    const auto deleted =
        SecretStoreDeleteTask::RunSync(*GetManager(), ctx, storageKey(), std::nullopt);
    if (!deleted.is_success()) {
      OV_LOG_ERROR(ctx, "unable to delete the secret store's copy of a rotation debt");
    }
  } catch (const std::exception& failure) {
    OV_LOG_ERROR(ctx,
                 "unable to delete the secret store's copy of a rotation debt: ", failure.what());
  }
}

void OwedPUKRotation::Send(const ContextPtr& ctx, const User& user,
                           const std::optional<EscrowDeviceChange>& change, User::SentLink* sent,
                           const std::function<void(User::SentLink*)>& post) const {
  // The caller's link keeps what an earlier try sent, unless this one sends another.
  User::SentLink noted;
  const auto note = [&] {
    if (sent && noted.seqno != 0) *sent = noted;
  };
  const Recorded recorded = recordPosting(ctx, user.GetSeqno() + 1, change);
  // Until the answer is marked, or kept in memory to be.
  OnTheirWay().Add(recorded.id);
  const auto arrived = gsl::finally([&] { OnTheirWay().Erase(recorded.id); });
  try {
    post(&noted);
    note();
  } catch (...) {
    note();
    // Only an accepted post, or a kill while it is on its way, leaves the rotation recorded. After
    // any failed post the next load posts again: a rotation that stayed recorded on a failure that
    // a flaky network brings would wait for the chain to move on for some other reason.
    try {
      undoPosting(ctx, recorded);
    } catch (const std::exception& failure) {
      // The same change then waits for the chain to move on.
      OV_LOG_ERROR(ctx, "unable to forget a rotation of the per-user key that was not posted: ",
                   failure.what());
    }
    throw;
  }
  if (recorded.seqno == 0 || recorded.id.empty()) return;
  try {
    markAccepted(ctx, recorded.id);
  } catch (const std::exception& failure) {
    // Marked at this process's next look at the record; a restart before then may post one more
    // rotation than is needed.
    Unmarked().Add(recorded.id, kUnmarkedKept);
    OV_LOG_INFO(ctx, "the record of a rotation that the key server accepted is marked later: ",
                failure.what());
  }
}

OwedPUKRotation::Recorded OwedPUKRotation::recordPosting(
    const ContextPtr& ctx, uint64_t seqno, const std::optional<EscrowDeviceChange>& change) const {
  if (!GCtx()->HasDBConn()) return {};
  // Of two rotations that are sent at once, the later link is the one to wait for. A change of the
  // escrow device made on the same tail, for an administrator who changed again, is the one that
  // may be kept back now: it starts a record of its own over the one it found, which comes back
  // should every rotation that wrote the new one fail.
  // A plain rotation on the tail of a record already there, or the same change again, counts
  // itself in that record: whichever of them the server accepts, the record stands, and it goes
  // only once every one of them has failed. What is stored decides, in this process or another.
  return db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Bytes stored;
    const bool there = store.Get(ctx, postedKey(), &stored);
    const std::optional<PostedPerUserKeyRotation> found =
        there ? ParseRecord<PostedPerUserKeyRotation>(stored, kPostedVersion) : std::nullopt;
    const uint64_t found_seqno = found ? found->seqno() : 0;
    if (found_seqno > seqno) return Recorded{};
    PostedPerUserKeyRotation posted;
    if (found_seqno == seqno && (!change || ChangeIn(*found) == change)) {
      posted = *found;
      posted.set_senders(Senders(*found) + 1);
    } else {
      posted.set_seqno(seqno);
      if (change) SetChange(&posted, *change);
      posted.set_senders(1);
      posted.set_id(wexabox::random::random_bytes(kRecordIdSize));
      posted.set_unanswered(true);
      if (there) {
        // One record deep: what the found record itself replaced is not kept.
        Bytes replaced = stored;
        if (found && found->has_replaced()) {
          PostedPerUserKeyRotation alone = *found;
          alone.clear_replaced();
          replaced = SerializeRecord(alone, kPostedVersion);
        }
        posted.set_replaced(ToString(replaced));
      }
    }
    posted.set_writes(found ? found->writes() + 1 : 1);
    store.Set(ctx, postedKey(), SerializeRecord(posted, kPostedVersion));
    return Recorded{
        .seqno = seqno, .change = ChangeIn(posted), .writes = posted.writes(), .id = posted.id()};
  });
}

namespace {

// Whether `posted` is the record that the rotation of `recorded` counted itself in: known by its
// id, as another record of the same change may have been started over it since. One from an
// earlier build, without an id, by its writes, which only grow while it stands.
template <typename Recorded>
bool CountedIn(const PostedPerUserKeyRotation& posted, const Recorded& recorded) {
  if (posted.seqno() != recorded.seqno || ChangeIn(posted) != recorded.change) return false;
  if (!recorded.id.empty() || posted.has_id()) return posted.id() == recorded.id;
  return posted.writes() >= recorded.writes;
}

}  // namespace

void OwedPUKRotation::markAccepted(const ContextPtr& ctx, const std::string& id) const {
  if (id.empty()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Bytes stored;
    if (!store.Get(ctx, postedKey(), &stored)) return;
    std::optional<PostedPerUserKeyRotation> top =
        ParseRecord<PostedPerUserKeyRotation>(stored, kPostedVersion);
    if (!top) return;
    if (top->id() == id) {
      if (!top->unanswered()) return;
      top->clear_unanswered();
    } else {
      // Another change on the same tail may have started a record over this one's.
      if (!top->has_replaced()) return;
      std::optional<PostedPerUserKeyRotation> under =
          ParseRecord<PostedPerUserKeyRotation>(ToBytes(top->replaced()), kPostedVersion);
      if (!under || under->id() != id || !under->unanswered()) return;
      under->clear_unanswered();
      top->set_replaced(ToString(SerializeRecord(*under, kPostedVersion)));
    }
    store.Set(ctx, postedKey(), SerializeRecord(*top, kPostedVersion));
  });
  Unmarked().EraseAll(id);
}

void OwedPUKRotation::undoPosting(const ContextPtr& ctx, const Recorded& recorded) const {
  if (recorded.seqno == 0) return;
  const auto counted_in = [&](const PostedPerUserKeyRotation& posted) {
    return CountedIn(posted, recorded);
  };
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Bytes stored;
    if (!store.Get(ctx, postedKey(), &stored)) return;
    std::optional<PostedPerUserKeyRotation> top =
        ParseRecord<PostedPerUserKeyRotation>(stored, kPostedVersion);
    if (!top) return;
    if (counted_in(*top)) {
      if (Senders(*top) > 1) {
        top->set_senders(Senders(*top) - 1);
        store.Set(ctx, postedKey(), SerializeRecord(*top, kPostedVersion));
      } else if (top->has_replaced()) {
        store.Set(ctx, postedKey(), ToBytes(top->replaced()));
      } else {
        store.Delete(ctx, postedKey());
      }
      return;
    }
    // Another change on the same tail may have started a record over this one's.
    if (!top->has_replaced()) return;
    std::optional<PostedPerUserKeyRotation> under =
        ParseRecord<PostedPerUserKeyRotation>(ToBytes(top->replaced()), kPostedVersion);
    if (!under || !counted_in(*under)) return;
    if (Senders(*under) > 1) {
      under->set_senders(Senders(*under) - 1);
      top->set_replaced(ToString(SerializeRecord(*under, kPostedVersion)));
    } else {
      top->clear_replaced();
    }
    store.Set(ctx, postedKey(), SerializeRecord(*top, kPostedVersion));
  });
}

std::optional<OwedPUKRotation::PostedLink> OwedPUKRotation::postedLink(
    const ContextPtr& ctx, const localstorage::Permanent& store) const {
  Bytes stored;
  if (!store.Get(ctx, postedKey(), &stored)) return std::nullopt;
  const auto posted = ParseRecord<PostedPerUserKeyRotation>(stored, kPostedVersion);
  if (!posted) return std::nullopt;
  return PostedLink{.seqno = posted->seqno(),
                    .change = ChangeIn(*posted),
                    .accepted = !posted->unanswered() || Unmarked().Contains(posted->id()) ||
                                OnTheirWay().Contains(posted->id()),
                    .id = posted->id()};
}

std::optional<OwedPUKRotation::PostedLink> OwedPUKRotation::withheldLink(const ContextPtr& ctx,
                                                                         const User& user) const {
  if (!GCtx()->HasDBConn()) return std::nullopt;
  const localstorage::Permanent store(GCtx());
  std::optional<PostedLink> posted = postedLink(ctx, store);
  if (posted && user.GetSeqno() >= posted->seqno) {
    // Shown, or another link took its place: a rotation that is still needed may follow. One that
    // another process has posted since the read is kept.
    posted = db::InImmediateTransaction(*GetDBConn(), [&] {
      std::optional<PostedLink> now = postedLink(ctx, store);
      if (!now || user.GetSeqno() < now->seqno) return now;
      store.Delete(ctx, postedKey());
      return std::optional<PostedLink>();
    });
  }
  return posted;
}

namespace {

// Whether `posted`, which no answer has shown the server to have and no sender of this process has
// on its way, may be made again: a plain rotation, or a revocation of the escrow device, costs a
// generation at most when posted twice, while one cut short by a kill and held back would leave
// the revoked device reading until the chain moves on. A replacement or rotation of the escrow
// device hands the server another escrow device key each time, and waits.
bool MayFollowUnanswered(const std::optional<OwedPUKRotation::EscrowDeviceChange>& change) {
  return !change || (change->admin_uid.empty() && !change->rotation);
}

}  // namespace

bool OwedPUKRotation::IsWithheld(const ContextPtr& ctx, const User& user) const {
  const std::optional<PostedLink> posted = withheldLink(ctx, user);
  if (!posted) return false;
  if (!posted->accepted && MayFollowUnanswered(posted->change)) {
    OV_LOG_INFO(ctx, "a rotation of the per-user key at seqno ", posted->seqno,
                " was recorded as on its way, and no answer showed the key server to have it");
    return false;
  }
  if (Unmarked().Contains(posted->id)) {
    try {
      markAccepted(ctx, posted->id);
    } catch (const std::exception& failure) {
      OV_LOG_INFO(ctx, "the record of a rotation that the key server accepted is marked later: ",
                  failure.what());
    }
  }
  // Also what a load from a chain cached before the rotation sees, hence no accusation.
  OV_LOG_ERROR(ctx, "a rotation of the per-user key that the key server accepted at seqno ",
               posted->seqno, " is not on the chain as loaded (up to ", user.GetSeqno(),
               "); no other is posted until the chain reaches it");
  return true;
}

bool OwedPUKRotation::IsWithheldEscrowDeviceChange(const ContextPtr& ctx, const User& user,
                                                   const EscrowDeviceChange& change) const {
  const std::optional<PostedLink> posted = withheldLink(ctx, user);
  if (!posted || posted->change != change) return false;
  if (!posted->accepted && MayFollowUnanswered(posted->change)) {
    OV_LOG_INFO(ctx, "a revocation of the escrow device at seqno ", posted->seqno,
                " was recorded as on its way, and no answer showed the key server to have it");
    return false;
  }
  const char* what = change.rotation            ? "rotation"
                     : change.admin_uid.empty() ? "revocation"
                                                : "replacement";
  OV_LOG_ERROR(ctx, "a ", what, " of the escrow device that the key server accepted at seqno ",
               posted->seqno, " is not on the chain as loaded (up to ", user.GetSeqno(),
               "); it is not posted again until the chain reaches it");
  return true;
}

std::string OwedPUKRotation::storageKey() const {
  return "puk_rotation_owed-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

std::string OwedPUKRotation::postedKey() const {
  return "puk_rotation_posted-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

}  // namespace orvane
