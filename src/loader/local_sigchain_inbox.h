#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loader/inbox_update.h"
#include "proto/client/inbox.pb.h"
#include "proto/client/secret_store.pb.h"
#include "storage/kv_store.h"
#include "storage/sigchain_inbox.h"

namespace orvane {

// The inbox of this user and device, kept in their database.
class LocalSigchainInbox : public SigchainInbox {
 public:
  // `saved` is what the secret store holds. It counts only if the database has no inbox, and keeps
  // a lost database from bringing up again what the user has long since reviewed.
  explicit LocalSigchainInbox(
      GlobalContext* gctx,
      const std::optional<client::SecretStoreSigchainInboxState>& saved = std::nullopt);
};

// Reads the record anew for each operation, and makes each change to the record as stored, in one
// immediate transaction, so that another process of this device loses none of its changes to it
// and sees each of this one's. Handlers are called with the one mutex held, outside any
// transaction.
class LocalSigchainInboxStorage : public Contextified,
                                  public LabelingLogger,
                                  public ISigchainInboxStorage {
 public:
  LocalSigchainInboxStorage(GlobalContext* gctx,
                            std::optional<client::SecretStoreSigchainInboxState> saved);

  void ApplyBatchUpdateAndStore(const ContextPtr& ctx, const SigchainInboxUpdate& update) override;
  bool ObserveFingerprint(const ContextPtr& ctx, uint64_t seqno, uint64_t account_seqno,
                          const FingerprintAndCtimeWithReason& fingerprint) override;
  void FlushNotifications(const ContextPtr& ctx, const User& user,
                          const SigchainInboxUpdate* update) override;
  void Dismiss(const ContextPtr& ctx, uint64_t seqno, uint64_t keep_before) override;
  void Reopen(const ContextPtr& ctx, const std::vector<uint64_t>& seqnos) override;
  void StartChain(const ContextPtr& ctx) override;
  void EndChainStart(const ContextPtr& ctx) override;
  void JoinByRequest(const ContextPtr& ctx, const v1::LinkHash& link) override;
  client::SigchainInbox GetInbox(const ContextPtr& ctx) override;
  void ReadInbox(const ContextPtr& ctx,
                 const std::function<void(const client::SigchainInbox&)>& read) override;
  void Shutdown(const ContextPtr& ctx) override;
  void RegisterHandler(const ContextPtr& ctx, Handler& handler) override;
  void DeregisterHandler(const ContextPtr& ctx, Handler& handler) override;
  bool PauseNotifications(const ContextPtr& ctx, const std::string& reason) override;
  void ResumeNotifications(const ContextPtr& ctx) override;

 private:
  using HandlerType = sigchain_inbox::HandlerType;

  // The changes for review that a type of handler has been told of. This is not stored, so whatever
  // has not been dismissed is brought up again after a restart.
  struct IdentityNotified {
    uint64_t seqno = 0;
    client::EscrowInboxState escrow;
  };

  struct Pause {
    ContextPtr ctx;
    std::string reason;
  };

  std::string storage_key() const;
  // Takes the mutex, and reads the record.
  std::unique_lock<std::mutex> lockLoaded(const ContextPtr& ctx);
  // Takes in the record as stored, with what this process has yet to write. Where there is none
  // yet, what this process holds stands.
  void refreshLocked(const ContextPtr& ctx);
  // Puts into `stored` what only this process knows: whom its handlers have been told of, and a
  // fingerprint that it observed later than the stored one.
  void keepUnwrittenLocked(client::SigchainInbox& stored);
  // Makes `change` to the record as stored and writes it back, when that is due, in one immediate
  // transaction: `change` then runs again, on the record as read there. So it must be a change
  // that may be made twice. With `closing`, what is unsaved is written even if nothing is dirty.
  // Returns whether it wrote a change that must not be lost.
  bool changeLocked(const ContextPtr& ctx, const std::function<void()>& change,
                    bool closing = false);
  // Writes what is unsaved, and nothing else, without waiting for the database; a failure leaves
  // it unsaved, and is only logged.
  void saveUnsavedLocked(const ContextPtr& ctx);
  // Returns what it wrote, and puts into `fingerprint` the fingerprint that it wrote.
  Bytes writeLocked(const ContextPtr& ctx, client::FingerprintInboxState& fingerprint) const;

  // With `replayed`, the update is one held back, made again on a record that another process may
  // have written since with a later look at the account's administrator: it may bring a notice
  // that awaits the consent where the record holds none, but never takes one away or replaces it.
  void applyBatchUpdateLocked(const SigchainInboxUpdate& update, bool replayed = false);
  // Makes `change` and keeps it among the held changes.
  void holdLocked(std::function<void()> change);
  void holdUpdateLocked(const SigchainInboxUpdate& update);
  // On the record just read. Each may be made more than once, as for changeLocked.
  void makeHeldChangesLocked();
  // Whether the update's links count on the record: false where they were counted on counters
  // that the record no longer holds, or on another chain. Starts the counters again for an update
  // that counted a chain afresh, and names the chain's first link where the record names none.
  bool countsOnRecordLocked(const SigchainInboxUpdate& update);
  // Whether the record counts to `link`.
  bool countsToLocked(const SigchainInboxUpdate::CountedLink& link) const;
  // Drops what counted the links of the chain before, which count for nothing on the one that
  // starts with `root` (empty where no chain is named).
  void countAfreshLocked(const v1::LinkHash& root);
  // What this process alone counted of the chain before.
  void forgetProcessCountsLocked();
  void takeNewLinksLocked(const SigchainInboxUpdate& update);
  // Makes the links at `seqnos`, which come before this device's own, items to review again.
  void reopenLocked(const std::vector<uint64_t>& seqnos);
  // Ends the question of how this device came on the chain, for an inbox that started again
  // without its record: it is known now.
  void settleFoundLocked();
  void preparePUKRotateNotification(const User& user);
  // Returns whether the handler's entry in the record moved. A handler that declines a notice is
  // left as it was.
  bool notifyHandler(const ContextPtr& ctx, HandlerType type, Handler& handler);
  // Ends a pending fingerprint change once every registered handler, and every one that declined
  // it, has been told of it, so that it is written as told. Returns whether it ended.
  bool settleFingerprintChangeLocked();
  std::optional<uint64_t> findIdentityChangeItem(const IdentityNotified& notified) const;

  const localstorage::Permanent kv_store_;
  const std::optional<client::SecretStoreSigchainInboxState> secret_store_state_;

  std::mutex mutex_;
  bool inited_ = false;
  bool shutdown_ = false;
  client::SigchainInbox inbox_;
  // Set by the changes that must not be lost. The others are written along with the next of those.
  bool dirty_ = false;
  // Set by the changes that are written with the next of those or at shutdown, such as a first
  // sight of the fingerprint: a write of their own would wait on a database that another process
  // holds.
  bool unsaved_ = false;
  // The seqno that the saved counters had seen when they stood in for a lost record: the links up
  // to it are found again at every start, and are written as unsaved.
  uint64_t restored_seen_ = 0;
  std::map<HandlerType, Handler*> handlers_;
  // The seqno up to which this process has told each type of handler, taken from the record as a
  // handler of the type first registers here. The record keeps the highest of every process's;
  // another process's telling is none of this one's.
  std::map<HandlerType, uint64_t> told_seqno_;
  std::map<HandlerType, IdentityNotified> identity_notified_;
  // Present from a change of the fingerprint until every registered handler has been told.
  std::optional<FingerprintChangedInfo::Reason> fingerprint_change_;
  // The types of handler that have been told of it (or shown a review, which shows it anyway).
  // Not stored: until all have been told, the record keeps the change as not yet seen.
  std::set<HandlerType> fingerprint_told_;
  // The types of handler that declined it, not being signed in: the change stays pending until
  // each has been told, registered again, even where it has left meanwhile.
  std::set<HandlerType> fingerprint_awaited_;
  // Meanwhile, the fingerprint that was last told or seen first: the one that is written.
  std::optional<client::FingerprintInboxState> told_fingerprint_;
  // The fingerprint that this process observed last, or the record's as it first read it: a change
  // is judged against it, whatever another process has seen and told its own handlers of.
  client::FingerprintInboxState seen_fingerprint_;
  // The fingerprint in the record as this process last read or wrote it.
  client::FingerprintInboxState stored_fingerprint_;
  // The record as this process last read or wrote it, and its dismissed seqno.
  Bytes stored_bytes_;
  uint64_t stored_dismissed_ = 0;
  // And its seen seqno and the hash of its chain's first link: a record read with a lower seqno,
  // or another chain named, was started again by another process.
  uint64_t stored_seen_ = 0;
  std::string stored_root_;
  // Whether the last fingerprint that this process observed is not yet in the record.
  bool fingerprint_unwritten_ = false;
  // The changes that this process has made and not yet written: what the loads have seen while
  // notifications are held back, which no flush writes meanwhile, and the changes whose write
  // failed. A record that another process writes meanwhile lacks them, so they are made again on
  // whatever record is read, until a write takes them along.
  std::vector<std::function<void()>> held_changes_;
  std::optional<Pause> pause_;
};

}  // namespace orvane
