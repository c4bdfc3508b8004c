// The inbox: what has happened on the signed-in user's chain that this device has yet to dismiss.

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "keys/fingerprint.h"
#include "proto/client/fwd.h"
#include "proto/orvaned/v1/fwd.h"
#include "storage/inbox_handler.h"

namespace orvane {

class SigchainInboxUpdate;
class User;

// Keeps the inbox's record and tells the handlers what is new in it. Thread-safe. Other processes
// of this device share the record: each query reads it anew, and each change is made to the record
// as stored, in one transaction, so that none is lost or undone by another process.
class ISigchainInboxStorage {
 public:
  using Handler = sigchain_inbox::INotificationHandler;

  virtual ~ISigchainInboxStorage() = default;

  // Takes in what a load has seen, and tells nobody.
  virtual void ApplyBatchUpdateAndStore(const ContextPtr& ctx,
                                        const SigchainInboxUpdate& update) = 0;
  // Takes in the fingerprint of the signed-in user whose chain is at `seqno` and whose account's
  // chain is at `account_seqno`. Returns whether a change of the fingerprint waits for the next
  // flush.
  virtual bool ObserveFingerprint(const ContextPtr& ctx, uint64_t seqno, uint64_t account_seqno,
                                  const FingerprintAndCtimeWithReason& fingerprint) = 0;
  // Takes in `update`, which may be null, and unless paused tells each handler what is new to it.
  virtual void FlushNotifications(const ContextPtr& ctx, const User& user,
                                  const SigchainInboxUpdate* update) = 0;
  // Drops the items up to and including `seqno`. While an item before `keep_before` is there (only
  // Reopen puts one before this device's own link), it drops none: a dismissal that did not decide
  // the devices found at a start of the chain may have looked before they came back. One with
  // `keep_before` 0 decided them: it also settles an inbox that started again without its record.
  virtual void Dismiss(const ContextPtr& ctx, uint64_t seqno, uint64_t keep_before) = 0;
  // Brings back for review the links at `seqnos`, which come before this device's own and which no
  // review on this device has covered: each becomes an item to review, and the inbox counts as
  // dismissed only up to the link before the first of them. Ends a start of the chain (below),
  // also for an empty list, and settles an inbox that started again without its record.
  virtual void Reopen(const ContextPtr& ctx, const std::vector<uint64_t>& seqnos) = 0;
  // Records, before the post, that this device sets out to start the user's chain, so that a
  // chain that it finds and joins instead is brought back by Reopen even after a failure or a
  // restart in between. Ended by Reopen, or by `EndChainStart` once the chain is this device's.
  virtual void StartChain(const ContextPtr& ctx) = 0;
  virtual void EndChainStart(const ContextPtr& ctx) = 0;
  // Records, before it is sent, the link by which this device asks to join the user's chain as any
  // new device does: the devices before that very link are the ones it asked to join, not ones it
  // found in place of a chain of its own. An inbox that started again without its record counts
  // them as such only once a load shows that link as this device's own: the server's word that
  // the device is not on the chain settles nothing, since it may hide an earlier link of this
  // device's. Nothing is recorded for an inbox that has its record, nor for one that started again
  // from kept counters showing that this device had seen the chain before: there the devices
  // before its own link stay to be reviewed.
  virtual void JoinByRequest(const ContextPtr& ctx, const orvaned::v1::LinkHash& link) = 0;
  virtual client::SigchainInbox GetInbox(const ContextPtr& ctx) = 0;
  // Lets `read` look at the record without a copy of it. It runs under the storage's lock, so it
  // must neither keep a reference to the record nor call into the inbox or the host.
  virtual void ReadInbox(const ContextPtr& ctx,
                         const std::function<void(const client::SigchainInbox&)>& read) = 0;

  // Main thread only. No handler is called or accepted afterwards.
  virtual void Shutdown(const ContextPtr& ctx) = 0;
  // Borrows the handler, and tells it at once what it has missed. Refuses a second one of a type.
  virtual void RegisterHandler(const ContextPtr& ctx, Handler& handler) = 0;
  // Main thread only. Refuses a type that has no handler.
  virtual void DeregisterHandler(const ContextPtr& ctx, Handler& handler) = 0;

  // False if already paused. Only the very context that paused can resume.
  virtual bool PauseNotifications(const ContextPtr& ctx, const std::string& reason) = 0;
  virtual void ResumeNotifications(const ContextPtr& ctx) = 0;
};

// The inbox as the GlobalContext hands it out. Thread-safe; each query reads the record anew.
class SigchainInbox : public Contextified, public LabelingLogger {
 public:
  using Handler = ISigchainInboxStorage::Handler;

  SigchainInbox(GlobalContext* gctx, std::unique_ptr<ISigchainInboxStorage> storage);

  // See ISigchainInboxStorage.
  void ApplyBatchUpdateAndStore(const ContextPtr& ctx, const SigchainInboxUpdate& update) {
    storage_->ApplyBatchUpdateAndStore(ctx, update);
  }
  bool ObserveFingerprint(const ContextPtr& ctx, uint64_t seqno, uint64_t account_seqno,
                          const FingerprintAndCtimeWithReason& fingerprint) {
    return storage_->ObserveFingerprint(ctx, seqno, account_seqno, fingerprint);
  }
  void FlushNotifications(const ContextPtr& ctx, const User& user,
                          const SigchainInboxUpdate* update) {
    storage_->FlushNotifications(ctx, user, update);
  }
  // What the user has decided on, the devices found at a start of the chain included.
  void Dismiss(const ContextPtr& ctx, uint64_t seqno) { storage_->Dismiss(ctx, seqno, 0); }
  // The same for what is done up to `seqno` by one who did not decide the devices that the start of
  // the chain found, which come before `own`, this device's link: while they wait, it is nothing.
  void DismissKeepingFound(const ContextPtr& ctx, uint64_t seqno, uint64_t own) {
    // No link comes before 1, so this keeps what 0 would, and yet does not count as a decision.
    storage_->Dismiss(ctx, seqno, std::max<uint64_t>(own, 1));
  }
  void Reopen(const ContextPtr& ctx, const std::vector<uint64_t>& seqnos) {
    storage_->Reopen(ctx, seqnos);
  }
  void StartChain(const ContextPtr& ctx) { storage_->StartChain(ctx); }
  void EndChainStart(const ContextPtr& ctx) { storage_->EndChainStart(ctx); }
  void JoinByRequest(const ContextPtr& ctx, const orvaned::v1::LinkHash& link) {
    storage_->JoinByRequest(ctx, link);
  }
  // Whether a start of the chain has yet to show what it found.
  bool IsStartingChain(const ContextPtr& ctx) const;
  client::SigchainInbox GetInbox(const ContextPtr& ctx) const;
  // See ISigchainInboxStorage: `read` sees the record in place, under the storage's lock.
  void ReadInbox(const ContextPtr& ctx,
                 const std::function<void(const client::SigchainInbox&)>& read) const {
    storage_->ReadInbox(ctx, read);
  }
  void Shutdown(const ContextPtr& ctx) { storage_->Shutdown(ctx); }
  void RegisterHandler(const ContextPtr& ctx, Handler& handler) {
    storage_->RegisterHandler(ctx, handler);
  }
  void DeregisterHandler(const ContextPtr& ctx, Handler& handler) {
    storage_->DeregisterHandler(ctx, handler);
  }

  // Holds notifications back until the returned function is called, which never throws and must
  // not outlive the inbox. It is empty if they were already being held back.
  std::function<void()> PauseNotifications(const ContextPtr& ctx, const std::string& reason);

  uint64_t GetMaxSeqnoSeen(const ContextPtr& ctx) const;
  // How far the inbox has counted the user's chain, and the raw hash of the chain's first link,
  // empty where it names none: a chain that lacks that link is another than the one counted.
  // And a link of the chain counted, at its seqno (0 where the inbox names none): a chain without
  // it is another than the one counted.
  struct Counted {
    uint64_t seen = 0;
    std::string root_hash;
    uint64_t link_seqno = 0;
    std::string link_hash;
  };
  Counted GetCounted(const ContextPtr& ctx) const;
  uint64_t GetMaxSeqnoDismissed(const ContextPtr& ctx) const;
  // Where this device was last approved; 0 if the inbox does not say.
  uint64_t GetDeviceApproveUnreadSeqno(const ContextPtr& ctx) const;

  // What wants the user's review. New keys and this device's approval do not count.
  size_t GetMessagesSize(const ContextPtr& ctx) const;
  bool HasUnreads(const ContextPtr& ctx) const { return GetMessagesSize(ctx) != 0; }
  static bool hasUnreads(const client::SigchainInbox& inbox);
  bool HasDeviceReviewUnread(const ContextPtr& ctx) const;
  bool HasEscrowUnread(const ContextPtr& ctx) const;
  // Both read together: whether any link waits for review, and whether a consent to the account's
  // escrow administrator is awaited. Each holds back what the signed-in user's loads may post.
  struct Unread {
    bool links = false;
    bool consent = false;
  };
  Unread ReadUnread(const ContextPtr& ctx) const;
  // Whether a link before `seqno` waits for review: one that Reopen brought back.
  bool HasUnreadBefore(const ContextPtr& ctx, uint64_t seqno) const;
  // What one read of the record says of the links before this device's own, at `own_seqno`: read
  // together, so that a Reopen by another thread or process cannot come between the answers and
  // leave the devices that a start found counted as reviewed.
  struct FoundLinks {
    uint64_t dismissed = 0;  // GetMaxSeqnoDismissed
    bool waiting = false;    // HasUnreadBefore
    // IsStartingChain, or the inbox, started again without its record, has yet to see how this
    // device came on the chain: the devices before it are to be shown as they may be left.
    bool starting = false;
  };
  FoundLinks ReadFoundLinks(const ContextPtr& ctx, uint64_t own_seqno) const;

  // The counters from which an inbox starts again should its database be lost.
  client::SecretStoreSigchainInboxState SerializeForSecretStore(const ContextPtr& ctx) const;
  // Holds addresses: not for the log.
  std::string ToDebugString(const ContextPtr& ctx) const;

 private:
  // What `query` finds in the record, which is not copied for it.
  template <typename Query>
  auto read(const ContextPtr& ctx, Query query) const;

  const std::unique_ptr<ISigchainInboxStorage> storage_;
};

}  // namespace orvane
