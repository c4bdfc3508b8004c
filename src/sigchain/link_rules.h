// Rules that links of several chains share.

#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/woof_hasher.h"
#include "sigchain/outer_link.h"

namespace orvane::sigchain_utils {

// The most bytes of any id, name, address or domain in a link.
inline constexpr size_t kMaxIdentifierSize = 256;

// The link's inner message, without the fields that this build does not know: its hash leaves them
// out, so they are the server's to add, and nothing of them may reach a chain state.
template <typename Inner>
Inner inner_of(const v1::LinkGeneric& link) {
  auto inner = ParseProtoOrThrow<Inner>(link.inner());
  inner.DropUnknownFields();
  return inner;
}

// An optional field of a message, as the verifiers take it.
template <typename Message>
const Message* if_present(bool present, const Message& field) {
  return present ? &field : nullptr;
}

// Element `index` of a list, which is first filled up to there with empty messages.
template <typename Message>
Message* grow_to(Repeated<Message>* list, int index) {
  while (list->size() <= index) list->Add();
  return list->Mutable(index);
}

void assert_inner_link_time(const v1::UTCTime& time, const v1::Seqno& seqno, LinkType type);

// How every link of the account, domain, e-mail and membership chains begins: it must continue the
// chain, state its own seqno and carry a time. Returns the completed header.
template <typename Inner>
v1::OuterLink check_unsigned_link(const IChainState& state, const v1::OuterLink& fetched,
                                  const Inner& inner, LinkType type) {
  v1::OuterLink outer =
      complete_next_link(state, fetched, woofSha256(inner), type, /*fill_seqno=*/false);
  assert_inner_link_time(inner.base().time(), outer.seqno(), type);
  return outer;
}

// What a root link says about its chain. `field` is the name of `iden` in the errors.
void check_root_iden(std::string_view field, std::string_view iden);
void check_root_cloud(bool has_cloud_id);

// A pointer from one chain into another, by id and seqno. Either both are there or neither is.
struct ChainReference {
  std::string_view id_field;
  std::string_view seqno_field;
  bool has_id = false;
  std::string_view id;
  bool has_seqno = false;
  uint64_t seqno = 0;
};
void check_chain_reference(std::string_view operation, const ChainReference& reference,
                           InternalErrorExtendedCode extended_code = {});

}  // namespace orvane::sigchain_utils
