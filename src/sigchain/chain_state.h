// What the verified states of all kinds of chain have in common.

#pragma once

#include <cstdint>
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
  // The raw hash of every link applied, as the keys.
  virtual const google::protobuf::Map<std::string, bool>& GetSeenLinks() const = 0;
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

 protected:
  virtual client::GenericChainState& mutable_chain_state() = 0;

  friend void record_appended_link(IChainState&, const v1::OuterLink&, const v1::LinkSignatures*);
  friend void record_tail_time(IChainState&, const v1::LinkGeneric&);
};

// A chain state that lives in one message with a `chain_state` field.
template <typename Message>
class ChainStateGeneric : public IChainState {
 public:
  ChainStateGeneric() = default;
  // A stored record is trusted: it is not verified again.
  explicit ChainStateGeneric(Message record) : state_(std::move(record)) {}
  explicit ChainStateGeneric(const std::string& serialized)
      : state_(ParseProtoOrThrow<Message>(serialized)) {}

  bool HasSeenLink(const v1::LinkHash& hash) const final {
    return state_.chain_state().seen_links().contains(hash.hash());
  }
  const google::protobuf::Map<std::string, bool>& GetSeenLinks() const final {
    return state_.chain_state().seen_links();
  }
  const v1::LinkHash& GetTailHash() const final { return state_.chain_state().tail_hash(); }
  std::string Serialize() const final {
    bring_record_up_to_date();
    return protoSerializeToString(state_);
  }
  uint64_t GetSeqno() const final { return state_.chain_state().seqno().seqno(); }
  uint32_t GetCloudID() const final { return state_.chain_state().cloud_id().id(); }
  void SetCachedAt(int64_t utc_nanos) final {
    mutable_chain_state().mutable_cached_at()->set_time(utc_nanos);
  }

  const Message& Record() const {
    bring_record_up_to_date();
    return state_;
  }

 protected:
  client::GenericChainState& mutable_chain_state() final { return *state_.mutable_chain_state(); }
  // For a state that defers writing some of what links change: writes it before the record is
  // read whole.
  virtual void bring_record_up_to_date() const {}

  Message state_;
};

}  // namespace orvane::sigchain_utils
