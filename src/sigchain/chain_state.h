// What the verified states of all kinds of chain have in common.

#pragma once

#include <google/protobuf/arena.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/proto_util.h"
#include "proto/client/chain_state.pb.h"
#include "sigchain/link_types.h"

namespace orvane::sigchain_utils {

// The result of verifying a chain up to some link. A link is recorded only after all of its checks
// have passed, so a failure leaves the state at the last accepted link.
//
// States take no lock: one thread changes a state, or any number of threads read it.
class IChainState {
 public:
  virtual ~IChainState() = default;

  virtual bool HasSeenLink(const v1::LinkHash& hash) const = 0;
  // The seqno of a link applied, if the record knows it: one stored before seqnos were kept knows
  // none of its links', and none is told for a link that was not applied. Nor for the root, whose 1
  // an older record's cannot be told from. One look-up.
  virtual std::optional<uint64_t> SeqnoOfSeenLink(const v1::LinkHash& hash) const = 0;
  // The raw hash of every link applied, as the keys.
  virtual const google::protobuf::Map<std::string, uint64_t>& GetSeenLinks() const = 0;
  // Empty for an empty chain.
  virtual const v1::LinkHash& GetTailHash() const = 0;
  virtual std::string Serialize() const = 0;
  virtual ChainType GetChainType() const = 0;
  virtual LinkType GetRootLinkType() const = 0;
  // Whose chain this is: a user id, an address, an account id or a domain.
  virtual std::string GetChainIden() const = 0;
  // 0 for an empty chain.
  virtual uint64_t GetSeqno() const = 0;
  virtual uint32_t GetCloudID() const = 0;
  virtual void SetCachedAt(int64_t utc_nanos) = 0;
  // As an update has applied its links: may move the record, so that nothing that a getter handed
  // out before stays good.
  virtual void FinishUpdate() = 0;

 protected:
  virtual client::GenericChainState& mutable_chain_state() = 0;

  friend void record_appended_link(IChainState&, const v1::OuterLink&, const v1::LinkSignatures*);
  friend void record_tail_time(IChainState&, const v1::LinkGeneric&);
};

// A chain state that lives in one message with a `chain_state` field.
//
// The record is many small parts, a few for each link, that live as long as the state. They are
// kept on an arena that the state owns, which takes them from blocks of its own and gives them
// back at once, rather than as an allocation and a free each on the shared heap. An arena keeps
// what a rewritten part held until it goes, so as an update ends the record moves to a fresh arena
// once its arena has grown to twice what it held after the last such move.
template <typename Message>
class ChainStateGeneric : public IChainState {
 public:
  ChainStateGeneric() : arena_(std::make_unique<google::protobuf::Arena>()), state_(fresh()) {}
  // A stored record is trusted: it is not verified again.
  explicit ChainStateGeneric(const Message& record) : ChainStateGeneric() { take_record(record); }
  explicit ChainStateGeneric(const std::string& serialized) : ChainStateGeneric() {
    ParseProtoOrThrow(serialized, state_);
    settled_size_ = arena_->SpaceUsed();
  }
  ChainStateGeneric(const ChainStateGeneric& other) : ChainStateGeneric() {
    state_->CopyFrom(*other.state_);
    settled_size_ = arena_->SpaceUsed();
  }
  // The moved-from state holds an empty record, as a moved-from message would. Making it takes an
  // allocation, and one that fails here ends the program.
  ChainStateGeneric(ChainStateGeneric&& other) noexcept : ChainStateGeneric() {
    swap_record(other);
  }
  ChainStateGeneric& operator=(const ChainStateGeneric& other) {
    if (this != &other) replace_record(*other.state_);
    return *this;
  }
  ChainStateGeneric& operator=(ChainStateGeneric&& other) noexcept {
    swap_record(other);
    return *this;
  }
  ~ChainStateGeneric() override = default;

  bool HasSeenLink(const v1::LinkHash& hash) const final {
    return state_->chain_state().seen_links().contains(hash.hash());
  }
  std::optional<uint64_t> SeqnoOfSeenLink(const v1::LinkHash& hash) const final {
    const auto& seen = state_->chain_state().seen_links();
    const auto found = seen.find(hash.hash());
    // An older record holds `true`, 1, for every link.
    if (found == seen.end() || found->second <= 1) return std::nullopt;
    return found->second;
  }
  const google::protobuf::Map<std::string, uint64_t>& GetSeenLinks() const final {
    return state_->chain_state().seen_links();
  }
  const v1::LinkHash& GetTailHash() const final { return state_->chain_state().tail_hash(); }
  std::string Serialize() const final {
    bring_record_up_to_date();
    return protoSerializeToString(*state_);
  }
  uint64_t GetSeqno() const final { return state_->chain_state().seqno().seqno(); }
  uint32_t GetCloudID() const final { return state_->chain_state().cloud_id().id(); }
  void SetCachedAt(int64_t utc_nanos) final {
    mutable_chain_state().mutable_cached_at()->set_time(utc_nanos);
  }
  void FinishUpdate() final {
    const uint64_t used = arena_->SpaceUsed();
    // A state that began empty settles at its first update: growing from nothing leaves only
    // what its tables left as they doubled.
    if (settled_size_ == 0) {
      settled_size_ = used;
    } else if (used > 2 * settled_size_) {
      replace_record(*state_);
    }
  }

  const Message& Record() const {
    bring_record_up_to_date();
    return *state_;
  }
  // The bytes that the record's arena holds, live or left behind.
  uint64_t RecordArenaBytes() const { return arena_->SpaceUsed(); }

 protected:
  client::GenericChainState& mutable_chain_state() final { return *state_->mutable_chain_state(); }
  // For a state that defers writing some of what links change: writes it before the record is
  // read whole.
  virtual void bring_record_up_to_date() const {}
  // For a state whose record holds secrets: wipes them before the record is moved away.
  virtual void before_record_dropped() {}
  // Copies a record that is not on an arena into this state's, which is empty.
  void take_record(const Message& record) {
    state_->CopyFrom(record);
    settled_size_ = arena_->SpaceUsed();
  }
  // Exchanges the records, arenas and all: no part of either is copied.
  void swap_record(ChainStateGeneric& other) noexcept {
    std::swap(arena_, other.arena_);
    std::swap(state_, other.state_);
    std::swap(settled_size_, other.settled_size_);
  }

 private:
  Message* fresh() { return google::protobuf::Arena::CreateMessage<Message>(arena_.get()); }
  // Moves to a fresh arena that holds a copy of `record`, and drops the one held so far.
  void replace_record(const Message& record) {
    auto arena = std::make_unique<google::protobuf::Arena>();
    Message* copy = google::protobuf::Arena::CreateMessage<Message>(arena.get());
    copy->CopyFrom(record);
    before_record_dropped();
    std::swap(arena_, arena);
    state_ = copy;
    settled_size_ = arena_->SpaceUsed();
  }

  std::unique_ptr<google::protobuf::Arena> arena_;
  // How much the arena held after the record last moved to it; 0 until a state that began empty
  // has finished its first update.
  uint64_t settled_size_ = 0;

 protected:
  // Lives on `arena_`, and goes with it.
  Message* state_;
};

}  // namespace orvane::sigchain_utils
