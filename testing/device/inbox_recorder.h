#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/str_cat.h"
#include "proto/client/inbox.pb.h"
#include "storage/inbox_handler.h"

namespace orvane::test {

// Writes down what the sigchain inbox says, each notice as a word and a seqno: "seqno 2", "key 2",
// "approved 3", "review 2", "fingerprint 3 APPROVE", "dismissed 2".
class InboxRecorder : public sigchain_inbox::INotificationHandler {
 public:
  explicit InboxRecorder(sigchain_inbox::HandlerType type) : type_(type) {}

  // The notices since the last call.
  std::vector<std::string> Take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
  }

  // While off, the recorder declines what a handler may decline, as a service that is not signed
  // in does, and writes none of it down.
  void SetTaking(bool taking) { taking_ = taking; }

  sigchain_inbox::HandlerType GetSigchainInboxHandlerType() const override { return type_; }
  void OnSigchainInboxUserSeqnoChanged(uint64_t seqno) override { add("seqno ", seqno); }
  bool OnSigchainInboxNewPUK(const ContextPtr&, const client::UserKeysAtSeqno& keys) override {
    return take("key ", keys.seqno().seqno());
  }
  bool OnSigchainInboxDeviceApproved(const ContextPtr&, uint64_t seqno, bool by_backup) override {
    return take("approved ", seqno, by_backup ? " by backup key" : "");
  }
  bool OnSigchainIdentityOrDeviceChanged(const ContextPtr&, uint64_t seqno) override {
    return take("review ", seqno);
  }
  bool OnSigchainInboxFingerprintChanged(const ContextPtr&, uint64_t seqno, const std::string&,
                                         int64_t, FingerprintChangedInfo::Reason reason) override {
    return take("fingerprint ", seqno, " ", reason);
  }
  void OnSigchainInboxDismissed(const ContextPtr&, uint64_t seqno) override {
    add("dismissed ", seqno);
  }

 private:
  template <typename... Pieces>
  void add(const Pieces&... pieces) {
    const std::lock_guard lock(mutex_);
    notices_.push_back(StrCat(pieces...));
  }
  template <typename... Pieces>
  bool take(const Pieces&... pieces) {
    if (!taking_) return false;
    add(pieces...);
    return true;
  }

  const sigchain_inbox::HandlerType type_;
  std::atomic<bool> taking_ = true;
  std::mutex mutex_;
  std::vector<std::string> notices_;
};

}  // namespace orvane::test
