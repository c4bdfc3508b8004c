#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/contextified.h"
#include "proto/client/inbox.pb.h"
#include "sigchain/user_builder.h"

namespace orvane {

// What the links of one load of the signed-in user mean for this device. The inbox takes it in only
// after the whole load has succeeded.
class SigchainInboxUpdate : public user_builder::ILinkObserver, public Contextified {
 public:
  // Continues where `inbox` stands.
  SigchainInboxUpdate(GlobalContext* gctx, const client::SigchainInbox& inbox);

  // Nothing for another user, or where there is no inbox.
  static std::optional<SigchainInboxUpdate> StartInboxUpdateIfSelf(const ContextPtr& ctx,
                                                                   GlobalContext* gctx,
                                                                   const UserID& uid);

  // Takes only the link right after the last one seen, so that none is taken twice or left out.
  void ObserveLink(const ContextPtr& ctx, const v1::LinkGeneric& link,
                   const user_sigchain::State& state) override;
  // Called once the load has applied its last link, at `seqno`. A chain that stops short of the
  // link that the inbox counted to parts from the chain counted: its links count afresh.
  void ChainEnded(uint64_t seqno);
  void ObserveEscrowAdmin(std::optional<client::EscrowInboxState> escrow) {
    escrow_ = std::move(escrow);
    escrow_observed_ = true;
  }

  const std::vector<client::SigchainInboxItem>& items() const { return items_; }
  // Where the inbox stood as the load began: the links up to it were not taken.
  uint64_t seen_before() const { return seen_before_; }
  uint64_t max_seqno_seen() const { return max_seqno_seen_; }
  // The chain's first link, where the load applied it.
  const std::optional<v1::LinkHash>& root() const { return root_; }
  // Whether that link showed the chain to be another than the one that the inbox counted: one that
  // starts with another link, or, where the inbox names none, one that this device set out to
  // start. Its links were then counted from the first, and the inbox's counters count for nothing.
  bool counts_afresh() const { return counts_afresh_; }
  // A link, at a seqno, of the chain that the inbox counts.
  struct CountedLink {
    uint64_t seqno = 0;
    std::string hash;
  };
  // The link that the inbox counted to, where this load found another at its seqno, or a chain that
  // ends before it: the counters count another chain. Where the load also applied the chain's first
  // link, its links were counted afresh (counts_afresh); otherwise those it did not apply are yet
  // to be counted.
  const std::optional<CountedLink>& refuted() const { return refuted_; }
  // The hash of the link at max_seqno_seen, where this load took it.
  const std::optional<v1::LinkHash>& seen_link() const { return seen_link_; }
  // The last link by which this device added or approved devices: the user has reviewed everything
  // up to there. 0 if there was none.
  uint64_t own_link_seqno() const { return own_link_seqno_; }
  // The link that added this device, as the last link taken shows it; 0 if none did.
  uint64_t own_device_seqno() const { return own_device_seqno_; }
  uint64_t approval_class() const { return approval_class_; }
  // Whether the inbox had started again without its record and this load showed how this device
  // came on the chain: it reached this device's own link, or a later one by which this device
  // decided on devices. A load that stopped short of them, or went on from a user stored beyond
  // them, leaves the question open.
  bool found_settled() const { return check_found_ && settled_; }
  // The devices, active as this device added itself after them, on which no later link of this
  // device has decided: the user has not been seen to review them here.
  const std::vector<uint64_t>& found_unreviewed() const { return found_unreviewed_; }
  // The hash of the link that added this device, where the load reached it while the question above
  // was open: whether it is a join that this device asked for is for the record as stored to say.
  const std::optional<v1::LinkHash>& own_add_hash() const { return own_add_hash_; }
  // Present while the account's administrator awaits the user's consent.
  const std::optional<client::EscrowInboxState>& escrow() const { return escrow_; }
  // Whether the load looked at the account's administrator. One that did not, such as a load that
  // may change nothing, knows nothing of a consent that is awaited.
  bool escrow_observed() const { return escrow_observed_; }

 private:
  using Item = client::SigchainInboxItem;
  using State = user_sigchain::State;

  void observeRoot(const State& state);
  void countAfresh();
  void observeCountedLink(const State& state);
  // The chain parts from the one counted at or before `counted`.
  void refute(const CountedLink& counted);
  // Becomes the update that counted the chain afresh beside this one.
  void takeAfresh();
  void checkFound(const v1::LinkGeneric& link, const State& state);
  void collectItems(const ContextPtr& ctx, const v1::LinkGeneric& link, const State& state);
  template <typename Inner>
  Inner observeDeviceLink(const ContextPtr& ctx, const v1::LinkGeneric& link, const State& state);
  void noteIfOwnKey(const ContextPtr& ctx, const v1::KID& kid, const State& state);
  void addEmailItem(const v1::LinkGeneric& link, const State& state);
  void addAccountItem(const v1::LinkGeneric& link, const State& state);
  void maybeAddDeviceReviewInbox(const State& state, const v1::DeviceID& device);
  void maybeSetDeviceApproveInbox(const State& state, const v1::KID& approver);
  // Returns whether this device has been approved since the last call.
  bool updateApprovalClass(const State& state);
  const user_sigchain::DeviceEntry* ownDevice(const State& state) const;
  Item& addItem(Item::ItemType type, const State& state);

  std::vector<Item> items_;
  uint64_t seen_before_;
  uint64_t max_seqno_seen_;
  uint64_t own_link_seqno_ = 0;
  uint64_t own_device_seqno_ = 0;
  uint64_t approval_class_;
  std::optional<client::EscrowInboxState> escrow_;
  bool escrow_observed_ = false;
  bool check_found_;
  bool settled_ = false;
  std::vector<uint64_t> found_unreviewed_;
  std::optional<v1::LinkHash> own_add_hash_;
  // The root that the inbox counted, if it names one, and whether, naming none, it was starting a
  // chain of this device's.
  std::optional<v1::LinkHash> counted_root_;
  bool starting_chain_;
  std::optional<v1::LinkHash> root_;
  bool counts_afresh_ = false;
  // The link that the inbox counted to, until the load reaches its seqno. A load that applies the
  // chain's first link before it counts the links afresh beside, in `afresh_`: the counters hide
  // the links before it, and a chain that parts from the one counted is known only there.
  std::optional<CountedLink> counted_link_;
  std::shared_ptr<SigchainInboxUpdate> afresh_;
  std::optional<CountedLink> refuted_;
  std::optional<v1::LinkHash> seen_link_;
};

}  // namespace orvane
