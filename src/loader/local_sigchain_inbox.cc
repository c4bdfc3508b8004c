#include "loader/local_sigchain_inbox.h"

#include <algorithm>
#include <gsl/narrow>
#include <optional>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "db/conn.h"
#include "db/transaction.h"
#include "loader/inbox_update.h"
#include "user/user.h"

namespace orvane {
namespace {

using Item = client::SigchainInboxItem;
using Reason = FingerprintChangedInfo::Reason;

uint64_t SeqnoOf(const Item& item) { return item.seqno().seqno(); }

// Whether the fingerprint `observed` comes from a user loaded before the one whose fingerprint is
// `last`: neither chain goes back, so one that is behind in the user's chain, or level there and
// behind in the account's, is the older one. Which account the user is in changes by a link of the
// user's chain only, so where that chain is level the account's seqnos are of the same chain.
bool IsEarlier(const client::FingerprintInboxState& observed,
               const client::FingerprintInboxState& last) {
  const uint64_t seqno = observed.user_seqno().seqno();
  const uint64_t last_seqno = last.user_seqno().seqno();
  return seqno < last_seqno ||
         (seqno == last_seqno && observed.account_seqno().seqno() < last.account_seqno().seqno());
}

bool WantsReview(const Item& item) {
  return item.type() == Item::EMAIL || item.type() == Item::ACCOUNT ||
         item.type() == Item::REVIEWNEEDED;
}

// A reason describes the latest link only. It is passed on when that link can be the whole change:
// one new link of the user's chain, or none for a change that lies outside that chain.
Reason SoleReason(Reason reason, uint64_t new_user_links) {
  const bool is_outside = reason == Reason::ACCOUNT_MISC || reason == Reason::ACCOUNT_ESCROW ||
                          reason == Reason::DELEGATE_CHANGE;
  return new_user_links == (is_outside ? 0 : 1) ? reason : Reason::NONE;
}

// Whether `link` is one by which this device asked to join the chain.
bool IsRequestedJoin(const client::SigchainInbox& inbox, const v1::LinkHash& link) {
  return std::ranges::any_of(inbox.requested_joins(),
                             [&](const v1::LinkHash& sent) { return sent.hash() == link.hash(); });
}

}  // namespace

LocalSigchainInbox::LocalSigchainInbox(
    GlobalContext* gctx, const std::optional<client::SecretStoreSigchainInboxState>& saved)
    : SigchainInbox(gctx, std::make_unique<LocalSigchainInboxStorage>(gctx, saved)) {}

LocalSigchainInboxStorage::LocalSigchainInboxStorage(
    GlobalContext* gctx, std::optional<client::SecretStoreSigchainInboxState> saved)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LSIS"),
      kv_store_(gctx),
      secret_store_state_(std::move(saved)) {}

void LocalSigchainInboxStorage::ApplyBatchUpdateAndStore(const ContextPtr& ctx,
                                                         const SigchainInboxUpdate& update) {
  const std::lock_guard lock(mutex_);
  try {
    changeLocked(ctx, [&] { applyBatchUpdateLocked(update); });
  } catch (...) {
    holdUpdateLocked(update);
    throw;
  }
}

bool LocalSigchainInboxStorage::ObserveFingerprint(
    const ContextPtr& ctx, uint64_t seqno, uint64_t account_seqno,
    const FingerprintAndCtimeWithReason& fingerprint) {
  const auto lock = lockLoaded(ctx);
  // Compared with what this process saw last, not with what the record says: another process that
  // has told its own handlers of a change has told none of this one's.
  client::FingerprintInboxState& last = seen_fingerprint_;
  client::FingerprintInboxState observed;
  observed.mutable_user_seqno()->set_seqno(seqno);
  observed.mutable_account_seqno()->set_seqno(account_seqno);
  // A user loaded before the one seen last, and observed after it, is no change.
  if (!last.fingerprint().empty() && IsEarlier(observed, last)) {
    return fingerprint_change_.has_value();
  }
  // Kept, so that after a restart the next fingerprint is compared with this one rather than taken
  // for a first sight: a change is written once it has been told, the rest as unsaved.
  if (!last.fingerprint().empty() && last.fingerprint() != fingerprint.fingerprint) {
    if (!fingerprint_change_) told_fingerprint_ = last;
    fingerprint_change_ = SoleReason(fingerprint.reason, seqno - last.user_seqno().seqno());
    // Whoever heard of an earlier fingerprint has yet to hear of this one.
    fingerprint_told_.clear();
    dirty_ = true;
  } else if (last.fingerprint() != fingerprint.fingerprint || last.user_seqno().seqno() != seqno ||
             last.account_seqno().seqno() != account_seqno ||
             last.ctime().time() != fingerprint.ctime) {
    unsaved_ = true;
  } else {
    return fingerprint_change_.has_value();
  }
  last.set_fingerprint(fingerprint.fingerprint);
  last.mutable_ctime()->set_time(fingerprint.ctime);
  last.mutable_user_seqno()->set_seqno(seqno);
  last.mutable_account_seqno()->set_seqno(account_seqno);
  // The record keeps the latest that any process has seen.
  if (!IsEarlier(last, inbox_.last_fingerprint())) *inbox_.mutable_last_fingerprint() = last;
  fingerprint_unwritten_ = true;
  return fingerprint_change_.has_value();
}

void LocalSigchainInboxStorage::FlushNotifications(const ContextPtr& ctx, const User& user,
                                                   const SigchainInboxUpdate* update) {
  const std::lock_guard lock(mutex_);
  if (pause_) {
    refreshLocked(ctx);
    if (update) holdUpdateLocked(*update);
    return;
  }

  bool news = false;
  try {
    news = changeLocked(ctx, [&] {
      if (update) applyBatchUpdateLocked(*update);
      // A caller may flush with a user that it has held since before the inbox took later links
      // in: that user says nothing of whether this device is on the chain now.
      const bool behind = user.GetSeqno() < inbox_.max_seqno_seen().seqno();
      if (!behind && !user.FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo)) {
        inbox_.clear_items();
        inbox_.clear_last_fingerprint();
        seen_fingerprint_.Clear();
        told_fingerprint_.reset();
      }
      preparePUKRotateNotification(user);
    });
  } catch (...) {
    // The rest of the change is made again by every flush.
    if (update) holdUpdateLocked(*update);
    throw;
  }
  // The handlers are told outside the transaction, since what they do may use the database.
  bool told = false;
  for (const auto& [type, handler] : handlers_) told = notifyHandler(ctx, type, *handler) || told;
  told = settleFingerprintChangeLocked() || told;
  // What has been told is merely unsaved: the news is stored already, and the handlers have heard
  // of it, so no failure to write the rest may undo that. After news, it is written now if the
  // database is free, lest a restart tell it again; otherwise it goes with the next write or the
  // close.
  if (!told) return;
  unsaved_ = true;
  if (news) saveUnsavedLocked(ctx);
}

void LocalSigchainInboxStorage::saveUnsavedLocked(const ContextPtr& ctx) {
  try {
    changeLocked(
        ctx, [] {}, /*closing=*/true);
  } catch (...) {
    OV_LOG_INFO(ctx, "what the handlers were told waits for the next write: ",
                ExceptionToErrorDesc(std::current_exception()).printf());
  }
}

void LocalSigchainInboxStorage::Dismiss(const ContextPtr& ctx, uint64_t seqno,
                                        uint64_t keep_before) {
  const std::lock_guard lock(mutex_);
  // Told also when another process has dismissed as far meanwhile.
  bool dismissed = false;
  bool kept = false;
  changeLocked(ctx, [&] {
    kept = false;
    // A dismissal that decided the found devices was shown them as to be reviewed: an inbox that
    // started again without its record has nothing left to find out.
    if (keep_before == 0) settleFoundLocked();
    if (seqno <= inbox_.max_seqno_dismissed().seqno()) return;
    auto& items = *inbox_.mutable_items();
    // Judged on the record as stored: another process may have brought them back just now.
    kept = !items.empty() && SeqnoOf(*items.begin()) < keep_before;
    if (kept) return;
    dismissed = true;
    items.erase(items.begin(), std::find_if(items.begin(), items.end(), [&](const Item& item) {
                  return SeqnoOf(item) > seqno;
                }));
    inbox_.mutable_max_seqno_dismissed()->set_seqno(seqno);
    dirty_ = true;
  });
  // A device dismisses the link that it has just posted before any load has seen it.
  if (const uint64_t seen = inbox_.max_seqno_seen().seqno(); seen < seqno) {
    OV_LOG_ERROR(ctx, "Trying to dismiss inbox up to seqno: ", seqno,
                 ", but max seqno seen is: ", seen);
  }
  if (!dismissed || kept) return;
  for (const auto& [type, handler] : handlers_) handler->OnSigchainInboxDismissed(ctx, seqno);
}

void LocalSigchainInboxStorage::Reopen(const ContextPtr& ctx, const std::vector<uint64_t>& seqnos) {
  if (std::ranges::count(seqnos, 0) != 0) OV_THROW(kGeneric, kNone, "no link has seqno 0");
  const std::lock_guard lock(mutex_);
  const auto reopen = [this](const std::vector<uint64_t>& reopened) {
    if (inbox_.starting_chain()) {
      inbox_.clear_starting_chain();
      dirty_ = true;
    }
    settleFoundLocked();
    reopenLocked(reopened);
  };
  try {
    changeLocked(ctx, [&] { reopen(seqnos); });
  } catch (...) {
    holdLocked([reopen, seqnos] { reopen(seqnos); });
    throw;
  }
  if (seqnos.empty() || pause_) return;
  // Told after the write: the counters that moved go with the next write or the close.
  bool told = false;
  for (const auto& [type, handler] : handlers_) told = notifyHandler(ctx, type, *handler) || told;
  told = settleFingerprintChangeLocked() || told;
  if (told) unsaved_ = true;
}

void LocalSigchainInboxStorage::reopenLocked(const std::vector<uint64_t>& seqnos) {
  if (seqnos.empty()) return;
  auto& items = *inbox_.mutable_items();
  for (const uint64_t seqno : seqnos) {
    const bool present = std::any_of(items.begin(), items.end(), [&](const Item& item) {
      return SeqnoOf(item) == seqno && item.type() == Item::REVIEWNEEDED;
    });
    if (present) continue;
    Item& item = *items.Add();
    item.mutable_seqno()->set_seqno(seqno);
    item.set_type(Item::REVIEWNEEDED);
    dirty_ = true;
  }
  // Dismissing drops the items from the front.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return SeqnoOf(a) < SeqnoOf(b); });
  const uint64_t first = *std::ranges::min_element(seqnos);
  if (inbox_.max_seqno_dismissed().seqno() >= first) {
    inbox_.mutable_max_seqno_dismissed()->set_seqno(first - 1);
    dirty_ = true;
  }
  // The handlers have been told of later links only: these are news to them too.
  for (auto& [type, notified] : identity_notified_) {
    notified.seqno = std::min(notified.seqno, first - 1);
  }
}

void LocalSigchainInboxStorage::StartChain(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  changeLocked(ctx, [&] {
    if (inbox_.starting_chain()) return;
    inbox_.set_starting_chain(true);
    dirty_ = true;
  });
}

void LocalSigchainInboxStorage::EndChainStart(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  changeLocked(ctx, [&] {
    if (inbox_.starting_chain()) {
      inbox_.clear_starting_chain();
      dirty_ = true;
    }
    settleFoundLocked();
  });
}

void LocalSigchainInboxStorage::JoinByRequest(const ContextPtr& ctx, const v1::LinkHash& link) {
  // A join whose answer was lost may be on the chain although its retry was sent after it: a few
  // are kept, the latest last. The server chooses how often the device asks, so no more than that:
  // one that falls out of the list leaves the devices before it to be reviewed, which costs a
  // review and trusts nothing.
  constexpr int kJoinsKept = 8;
  const std::lock_guard lock(mutex_);
  changeLocked(ctx, [&] {
    // A device that was on a chain before its database was lost is not new to it, whatever the
    // server now shows: the devices before this join may be ones that it found, not ones that it
    // asked to join. Nothing is recorded, but the record is written before the post if it has not
    // been yet, so that a restart after the post finds it saying so.
    if (inbox_.found_rejoining()) {
      if (stored_bytes_.empty()) dirty_ = true;
      return;
    }
    if (!inbox_.found_unchecked()) return;
    if (IsRequestedJoin(inbox_, link)) return;
    auto& joins = *inbox_.mutable_requested_joins();
    *joins.Add() = link;
    if (joins.size() > kJoinsKept) joins.DeleteSubrange(0, joins.size() - kJoinsKept);
    dirty_ = true;
  });
}

void LocalSigchainInboxStorage::settleFoundLocked() {
  if (!inbox_.found_unchecked() && inbox_.requested_joins().empty() && !inbox_.found_rejoining()) {
    return;
  }
  inbox_.clear_found_unchecked();
  inbox_.clear_requested_joins();
  inbox_.clear_found_rejoining();
  dirty_ = true;
}

client::SigchainInbox LocalSigchainInboxStorage::GetInbox(const ContextPtr& ctx) {
  const auto lock = lockLoaded(ctx);
  return inbox_;
}

void LocalSigchainInboxStorage::ReadInbox(
    const ContextPtr& ctx, const std::function<void(const client::SigchainInbox&)>& read) {
  const auto lock = lockLoaded(ctx);
  read(inbox_);
}

void LocalSigchainInboxStorage::Shutdown(const ContextPtr& ctx) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  const std::lock_guard lock(mutex_);
  if (!inited_) return;
  try {
    changeLocked(
        ctx, [] {}, /*closing=*/true);
  } catch (...) {
    OV_LOG_ERROR(ctx, ExceptionToErrorDesc(std::current_exception()).printf());
  }
  inited_ = false;
  shutdown_ = true;
  // They can no longer deregister, and may be destroyed at any time.
  handlers_.clear();
}

void LocalSigchainInboxStorage::RegisterHandler(const ContextPtr& ctx, Handler& handler) {
  const std::lock_guard lock(mutex_);
  if (shutdown_) OV_THROW(kGeneric, kHandlerRegistration, "shutdown");
  refreshLocked(ctx);
  const HandlerType type = handler.GetSigchainInboxHandlerType();
  if (!handlers_.emplace(type, &handler).second) {
    OV_THROW(kGeneric, kHandlerRegistration, "duplicate SigchainInbox handler with type: ", type);
  }
  // What the record says a handler of this type was told, by this process or another, counts for
  // it as it first registers here: a restart does not tell it again. From then on only what this
  // process tells it counts, also when it registers again, having declined what the other told.
  const auto& recorded = inbox_.handler_seqno_notified();
  const auto found = recorded.find(static_cast<uint32_t>(type));
  told_seqno_.try_emplace(type, found == recorded.end() ? 0 : found->second.seqno());
  // What the handler is told now counts as told, as after a flush: the record is to keep it, lest
  // the next start tell it again. It brings nothing new, so it waits for the next write or the
  // close. A pending fingerprint change is told to it once, and stays pending for the handlers
  // that were registered before it and have not been told yet.
  bool told = notifyHandler(ctx, type, handler);
  told = settleFingerprintChangeLocked() || told;
  if (told) unsaved_ = true;
}

void LocalSigchainInboxStorage::DeregisterHandler(const ContextPtr& ctx, Handler& handler) {
  OV_REQUIRE_MAIN_THREAD(ctx);
  const std::lock_guard lock(mutex_);
  if (shutdown_) OV_THROW(kGeneric, kHandlerRegistration, "shutdown");
  const HandlerType type = handler.GetSigchainInboxHandlerType();
  if (handlers_.erase(type) == 0) {
    OV_THROW(kGeneric, kHandlerRegistration, "SigchainInbox handler with type: ", type,
             " was not registered");
  }
}

bool LocalSigchainInboxStorage::PauseNotifications(const ContextPtr& ctx,
                                                   const std::string& reason) {
  const std::lock_guard lock(mutex_);
  if (pause_) {
    OV_LOG_ERROR(ctx, "SigchainInbox is already paused with reason: ", pause_->reason);
    return false;
  }
  pause_.emplace(Pause{ctx, reason});
  return true;
}

void LocalSigchainInboxStorage::ResumeNotifications(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  if (!pause_) {
    OV_LOG_ERROR(ctx, "invalid ResumeNotifications, sigchain inbox is not paused");
  } else if (pause_->ctx != ctx) {
    OV_LOG_ERROR(ctx, "invalid ResumeNotifications, ctx doesn't match");
  } else {
    pause_.reset();
  }
}

std::string LocalSigchainInboxStorage::storage_key() const {
  return StrCat("si_", GCtx()->GetUID(), "-", GCtx()->GetOVDeviceID().str());
}

std::unique_lock<std::mutex> LocalSigchainInboxStorage::lockLoaded(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  refreshLocked(ctx);
  return lock;
}

// Unlike the other records, this one has no version byte.
void LocalSigchainInboxStorage::refreshLocked(const ContextPtr& ctx) {
  Bytes stored;
  const bool found = kv_store_.Get(ctx, storage_key(), &stored) && !stored.empty();
  // Unchanged since this process last read or wrote it: what it holds is the record still. So a
  // query costs what the record weighs only once it has changed.
  if (found && inited_ && stored == stored_bytes_) return;
  client::SigchainInbox record;
  if (found && record.ParseFromArray(stored.data(), gsl::narrow<int>(stored.size()))) {
    stored_fingerprint_ = record.last_fingerprint();
    if (inited_) {
      // Seen seqnos go back only where the counters were started again, for another chain. Counters
      // that named none and name one now may have been started again too, and have come as far
      // since: what this process told of them may be of another chain, so it is told again.
      const bool started_again = record.max_seqno_seen().seqno() < stored_seen_ ||
                                 record.chain_root().hash() != stored_root_;
      if (started_again) forgetProcessCountsLocked();
      keepUnwrittenLocked(record);
    } else {
      seen_fingerprint_ = record.last_fingerprint();
    }
    stored_dismissed_ = record.max_seqno_dismissed().seqno();
    stored_seen_ = record.max_seqno_seen().seqno();
    stored_root_ = record.chain_root().hash();
    stored_bytes_ = std::move(stored);
    inbox_ = std::move(record);
    makeHeldChangesLocked();
  } else if (!inited_) {
    inbox_.Clear();
    inbox_.set_found_unchecked(true);
    if (const auto& saved = secret_store_state_) {
      // The links after the dismissed one are seen again, so that what was unread stays unread.
      inbox_.mutable_max_seqno_seen()->set_seqno(saved->max_seqno_dismissed());
      inbox_.mutable_max_seqno_dismissed()->set_seqno(saved->max_seqno_dismissed());
      restored_seen_ = saved->max_seqno_seen();
      // They count the chain that they name only; the first load from its root tells.
      if (!saved->root_hash().empty()) inbox_.mutable_chain_root()->set_hash(saved->root_hash());
      // And up to the link that they were saved at: the first load that reaches its seqno tells.
      if (!saved->seen_link_hash().empty() && saved->max_seqno_seen() > 0) {
        inbox_.mutable_counted_link()->set_hash(saved->seen_link_hash());
        inbox_.mutable_counted_link_seqno()->set_seqno(saved->max_seqno_seen());
      }
      // Counters that moved were saved after this device had seen the user's chain, which it may
      // well have been on: a join by request then proves nothing new. Counters at zero, or none,
      // are what a device new to the chain has.
      if (saved->max_seqno_seen() > 0 || saved->max_seqno_dismissed() > 0) {
        inbox_.set_found_rejoining(true);
      }
    }
    makeHeldChangesLocked();
  }
  inited_ = true;
}

void LocalSigchainInboxStorage::holdLocked(std::function<void()> change) {
  // A write that failed may have failed before the change was made in memory: it is made now, on
  // what memory holds.
  change();
  held_changes_.push_back(std::move(change));
}

void LocalSigchainInboxStorage::holdUpdateLocked(const SigchainInboxUpdate& update) {
  // Made now in full, on what memory holds; only the replays are limited.
  applyBatchUpdateLocked(update);
  held_changes_.push_back([this, update] { applyBatchUpdateLocked(update, /*replayed=*/true); });
}

void LocalSigchainInboxStorage::makeHeldChangesLocked() {
  for (const std::function<void()>& held : held_changes_) held();
}

void LocalSigchainInboxStorage::keepUnwrittenLocked(client::SigchainInbox& stored) {
  // Another process brought links back for review: they are news to the handlers here too.
  if (const uint64_t dismissed = stored.max_seqno_dismissed().seqno();
      dismissed < stored_dismissed_) {
    for (auto& [type, notified] : identity_notified_) {
      notified.seqno = std::min(notified.seqno, dismissed);
    }
  }
  // The record keeps the highest that any process has told.
  for (const auto& [type, seqno] : told_seqno_) {
    v1::Seqno& kept = (*stored.mutable_handler_seqno_notified())[static_cast<uint32_t>(type)];
    kept.set_seqno(std::max(kept.seqno(), seqno));
  }
  // The chains never go back, so a fingerprint seen at later seqnos is the newer one.
  if (fingerprint_unwritten_) {
    if (!IsEarlier(seen_fingerprint_, stored.last_fingerprint())) {
      *stored.mutable_last_fingerprint() = seen_fingerprint_;
    } else {
      fingerprint_unwritten_ = false;
    }
  }
}

bool LocalSigchainInboxStorage::changeLocked(const ContextPtr& ctx,
                                             const std::function<void()>& change, bool closing) {
  // What is merely unsaved is not worth waiting for a database that another process holds, not
  // even to read it; and a close with nothing to write has no need of the database at all. That is
  // this thread's choice only: another thread's write beside it waits as ever.
  std::optional<db::ScopedNoBusyWaitHere> no_wait;
  if (closing && !dirty_) {
    if (!unsaved_) return false;
    no_wait.emplace(GetDBConn());
  }
  refreshLocked(ctx);
  change();
  if (!dirty_ && !(closing && unsaved_)) return false;
  if (!dirty_ && !no_wait) no_wait.emplace(GetDBConn());
  client::FingerprintInboxState written_fingerprint;
  Bytes written = db::InImmediateTransaction(*GetDBConn(), [&] {
    refreshLocked(ctx);
    change();
    return writeLocked(ctx, written_fingerprint);
  });
  // Only once it is committed: a failed write leaves all of it to be written again.
  stored_bytes_ = std::move(written);
  stored_fingerprint_ = written_fingerprint;
  stored_dismissed_ = inbox_.max_seqno_dismissed().seqno();
  stored_seen_ = inbox_.max_seqno_seen().seqno();
  stored_root_ = inbox_.chain_root().hash();
  fingerprint_unwritten_ = told_fingerprint_.has_value();
  held_changes_.clear();
  const bool was_dirty = std::exchange(dirty_, false);
  unsaved_ = false;
  return was_dirty;
}

Bytes LocalSigchainInboxStorage::writeLocked(const ContextPtr& ctx,
                                             client::FingerprintInboxState& fingerprint) const {
  // A change that this process has told nobody of is written as not yet seen, so that it is told
  // after a restart; but not below what another process has told its own handlers of, lest a
  // restart of that one tell them again.
  Bytes record;
  if (told_fingerprint_) {
    client::SigchainInbox untold = inbox_;
    fingerprint = IsEarlier(*told_fingerprint_, stored_fingerprint_) ? stored_fingerprint_
                                                                     : *told_fingerprint_;
    *untold.mutable_last_fingerprint() = fingerprint;
    record = protoSerializeToBytes(untold);
  } else {
    fingerprint = inbox_.last_fingerprint();
    record = protoSerializeToBytes(inbox_);
  }
  kv_store_.Set(ctx, storage_key(), record);
  return record;
}

void LocalSigchainInboxStorage::applyBatchUpdateLocked(const SigchainInboxUpdate& update,
                                                       bool replayed) {
  const bool counts = countsOnRecordLocked(update);
  // Judged on the record as stored: another process may have settled it already. Before the new
  // links are taken, lest this device's own link dismiss the devices found before it.
  if (counts && inbox_.found_unchecked() && update.found_settled()) {
    // This device's own link is one that it sent to join by request: what came before it is what
    // the device asked to join. Any other, such as one that joined a chain found in place of a
    // start, is judged by the chain alone.
    const std::optional<v1::LinkHash>& own = update.own_add_hash();
    if (!own || inbox_.found_rejoining() || !IsRequestedJoin(inbox_, *own)) {
      reopenLocked(update.found_unreviewed());
    }
    settleFoundLocked();
  }
  if (counts && update.max_seqno_seen() > inbox_.max_seqno_seen().seqno()) {
    takeNewLinksLocked(update);
    (update.max_seqno_seen() > restored_seen_ ? dirty_ : unsaved_) = true;
  }
  if (!update.escrow_observed()) return;
  // Each refresh observes the state again while a consent is awaited: only a change is written.
  if (const std::optional<client::EscrowInboxState>& escrow = update.escrow()) {
    // A notice that the record holds may come from a later look than the replayed one: it stays.
    if (inbox_.has_escrow_inbox() &&
        (replayed || woofSha256(inbox_.escrow_inbox()) == woofSha256(*escrow))) {
      return;
    }
    *inbox_.mutable_escrow_inbox() = *escrow;
    dirty_ = true;
  } else if (inbox_.has_escrow_inbox() && !replayed) {
    // A consent kept waiting too long holds back new keys until the next load looks again; one
    // taken away on an older look would let them go where the user has not consented.
    inbox_.clear_escrow_inbox();
    dirty_ = true;
  }
}

bool LocalSigchainInboxStorage::countsOnRecordLocked(const SigchainInboxUpdate& update) {
  const std::optional<v1::LinkHash>& root = update.root();
  // The load found that the counters, as it began, counted another chain than its own, which parts
  // from it at or before the link that they counted to. Where the record counts to that link
  // still, it counts that chain; where it no longer does, another load or process has counted
  // afresh or moved on since, and what follows judges on the record.
  if (const auto& refuted = update.refuted(); refuted && countsToLocked(*refuted)) {
    countAfreshLocked(root ? *root : inbox_.chain_root());
    // The load that did not apply the first link left links out: the next one reads the chain from
    // its first link, since the inbox is then behind the user stored.
    return update.counts_afresh() && root;
  }
  const bool named = inbox_.has_chain_root();
  // An update counts afresh only once it has seen the chain's first link, and so names it.
  if (update.counts_afresh() && root) {
    // Another load, or another process, may have started the counters again for this chain.
    if (!named || inbox_.chain_root().hash() != root->hash()) countAfreshLocked(*root);
    return true;
  }
  // The counters were started again since the load began: it left out links up to where they
  // stood before, which the record has yet to take. The next load takes them, from the chain's
  // first link if need be, since the inbox is then behind the user that it stores.
  if (update.seen_before() > inbox_.max_seqno_seen().seqno()) return false;
  if (!root) return true;
  if (named) return inbox_.chain_root().hash() == root->hash();
  // The load began before this device set out to start a chain, and counted on counters that
  // name none: whatever it found there, they count for nothing on it. Its links are left for the
  // next load, which reads them from the first since the inbox is then behind the stored user.
  if (inbox_.starting_chain()) {
    countAfreshLocked(*root);
    return false;
  }
  *inbox_.mutable_chain_root() = *root;
  dirty_ = true;
  return true;
}

bool LocalSigchainInboxStorage::countsToLocked(const SigchainInboxUpdate::CountedLink& link) const {
  return inbox_.has_counted_link() && inbox_.counted_link_seqno().seqno() == link.seqno &&
         inbox_.counted_link().hash() == link.hash;
}

void LocalSigchainInboxStorage::countAfreshLocked(const v1::LinkHash& root) {
  inbox_.clear_items();
  inbox_.clear_puk_inbox();
  inbox_.clear_approval_inbox();
  inbox_.clear_max_seqno_seen();
  inbox_.clear_max_seqno_dismissed();
  inbox_.clear_handler_seqno_notified();
  inbox_.clear_last_approval_class();
  inbox_.clear_counted_link();
  inbox_.clear_counted_link_seqno();
  if (root.hash().empty()) {
    inbox_.clear_chain_root();
  } else {
    *inbox_.mutable_chain_root() = root;
  }
  forgetProcessCountsLocked();
  dirty_ = true;
}

void LocalSigchainInboxStorage::forgetProcessCountsLocked() {
  restored_seen_ = 0;
  for (auto& [type, told] : told_seqno_) told = 0;
  for (auto& [type, notified] : identity_notified_) notified.seqno = 0;
}

// Another load may have delivered some of the update's links since it began.
void LocalSigchainInboxStorage::takeNewLinksLocked(const SigchainInboxUpdate& update) {
  const uint64_t seen = inbox_.max_seqno_seen().seqno();
  const uint64_t reviewed = update.own_link_seqno();
  if (reviewed > seen) {
    // A link by which this device added or approved devices speaks for the user's review of what
    // came before it, but not of the devices that a start of the chain brought back (they come
    // before this device's own link): another process may have made it before they came back.
    // Only a review that decided them dismisses them; until then the dismissed seqno stays below.
    auto& items = *inbox_.mutable_items();
    const uint64_t own = update.own_device_seqno();
    items.erase(std::find_if(items.begin(), items.end(),
                             [&](const Item& item) { return SeqnoOf(item) >= own; }),
                items.end());
    inbox_.clear_approval_inbox();
    if (items.empty()) inbox_.mutable_max_seqno_dismissed()->set_seqno(reviewed);
  }

  for (const Item& item : update.items()) {
    if (SeqnoOf(item) <= seen) continue;
    if (item.type() == Item::NEW_PUK) {
      *inbox_.mutable_puk_inbox() = item;
    } else if (SeqnoOf(item) > reviewed) {
      const bool is_approval = item.type() == Item::DEVICE_APPROVED;
      *(is_approval ? inbox_.mutable_approval_inbox() : inbox_.add_items()) = item;
    }
  }
  inbox_.mutable_max_seqno_seen()->set_seqno(update.max_seqno_seen());
  if (const std::optional<v1::LinkHash>& link = update.seen_link()) {
    *inbox_.mutable_counted_link() = *link;
    inbox_.mutable_counted_link_seqno()->set_seqno(update.max_seqno_seen());
  } else {
    inbox_.clear_counted_link();
    inbox_.clear_counted_link_seqno();
  }
  inbox_.mutable_last_approval_class()->set_seqno(update.approval_class());
}

void LocalSigchainInboxStorage::preparePUKRotateNotification(const User& user) {
  // Keys that a later user brought are not replaced by those of a user held since before it.
  if (const Item& puk = inbox_.puk_inbox();
      puk.has_user_keys() && puk.user_keys().seqno().seqno() > user.GetSeqno()) {
    return;
  }
  try {
    *inbox_.mutable_puk_inbox()->mutable_user_keys() = user.ToUserKeysAtSeqno();
  } catch (const ClientException&) {
    inbox_.clear_puk_inbox();
  }
}

bool LocalSigchainInboxStorage::notifyHandler(const ContextPtr& ctx, HandlerType type,
                                              Handler& handler) {
  const uint64_t seen = inbox_.max_seqno_seen().seqno();
  // What this process has told it, whatever another process has told its own handlers.
  uint64_t& notified = told_seqno_[type];
  if (seen > notified) handler.OnSigchainInboxUserSeqnoChanged(seen);
  // A handler that declines a notice is not signed in, and takes nothing more: what it has been
  // told stays as it was, so that its next registration tells it all of this again. Should it
  // have taken a notice before the one it declined, it hears of that one twice.
  const auto declined = [&] {
    if (fingerprint_change_ && !fingerprint_told_.contains(type)) fingerprint_awaited_.insert(type);
    return false;
  };
  if (const Item& puk = inbox_.puk_inbox(); SeqnoOf(puk) > notified) {
    if (!handler.OnSigchainInboxNewPUK(ctx, puk.user_keys())) return declined();
  }
  if (const Item& approval = inbox_.approval_inbox(); SeqnoOf(approval) > notified) {
    if (!handler.OnSigchainInboxDeviceApproved(ctx, SeqnoOf(approval),
                                               approval.approved_by_backup_key())) {
      return declined();
    }
  }

  // A review shows the new fingerprint anyway.
  IdentityNotified& identity = identity_notified_[type];
  if (const auto changed_at = findIdentityChangeItem(identity)) {
    if (!handler.OnSigchainIdentityOrDeviceChanged(ctx, *changed_at)) return declined();
    identity.escrow = inbox_.escrow_inbox();
  } else if (fingerprint_change_ && !fingerprint_told_.contains(type)) {
    const client::FingerprintInboxState& last = seen_fingerprint_;
    if (!handler.OnSigchainInboxFingerprintChanged(ctx, last.user_seqno().seqno(),
                                                   last.fingerprint(), last.ctime().time(),
                                                   *fingerprint_change_)) {
      return declined();
    }
  }
  if (fingerprint_change_) fingerprint_told_.insert(type);
  const bool moved = notified != seen;
  notified = seen;
  v1::Seqno& recorded = (*inbox_.mutable_handler_seqno_notified())[static_cast<uint32_t>(type)];
  recorded.set_seqno(std::max(recorded.seqno(), seen));
  identity.seqno = seen;
  return moved;
}

bool LocalSigchainInboxStorage::settleFingerprintChangeLocked() {
  // With no handler registered, the change waits for the first one that registers.
  if (!fingerprint_change_ || handlers_.empty()) return false;
  for (const auto& [type, handler] : handlers_) {
    if (!fingerprint_told_.contains(type)) return false;
  }
  // A handler that declined it waits for it even once it has left, until it registers again.
  for (const HandlerType type : fingerprint_awaited_) {
    if (!fingerprint_told_.contains(type)) return false;
  }
  fingerprint_change_.reset();
  told_fingerprint_.reset();
  fingerprint_told_.clear();
  fingerprint_awaited_.clear();
  return true;
}

std::optional<uint64_t> LocalSigchainInboxStorage::findIdentityChangeItem(
    const IdentityNotified& notified) const {
  for (const Item& item : inbox_.items()) {
    if (SeqnoOf(item) > notified.seqno && WantsReview(item)) return SeqnoOf(item);
  }
  const client::EscrowInboxState& escrow = inbox_.escrow_inbox();
  if (inbox_.has_escrow_inbox() && woofSha256(escrow) != woofSha256(notified.escrow)) {
    return escrow.seqno().seqno();
  }
  return std::nullopt;
}

}  // namespace orvane
