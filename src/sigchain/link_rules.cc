/*
 * Holds the checks on times, identifiers and references that several kinds of chain share. Each
 * returns silently or throws a refusal, and none touches a state.
 */
#include "sigchain/link_rules.h"

#include "sigchain/refusal.h"

namespace orvane::sigchain_utils {

void assert_inner_link_time(const v1::UTCTime& time, const v1::Seqno& seqno, LinkType type) {
  if (time.time() == 0) {
    refuse(__func__, "time cannot be empty in link ", type, " @ seqno ", seqno.seqno());
  }
}

void check_root_iden(std::string_view field, std::string_view iden) {
  if (iden.empty()) refuse("append_root", field, " cannot be empty in inital link");
  // Exactly 256 bytes still passes.
  if (iden.size() > kMaxIdentifierSize) refuse("append_root", field, " too long");
}

void check_root_cloud(bool has_cloud_id) {
  if (!has_cloud_id) refuse("append_root", "cloud_id cannot be empty");
}

void check_chain_reference(std::string_view operation, const ChainReference& reference,
                           InternalErrorExtendedCode extended_code) {
  // Every refusal below carries the caller's operation and extended code.
  const auto refuse_as = [&](const auto&... pieces) {
    refuse_with(extended_code, operation, pieces...);
  };
  // An id "x" with seqno 7 passes, and so does neither; "x" with seqno 0, whether absent or sent
  // as 0, is refused, as is a seqno alone.
  if (reference.has_id) {
    if (reference.id.empty()) refuse_as("unexpected empty value in ", reference.id_field);
    if (reference.id.size() > kMaxIdentifierSize) refuse_as(reference.id_field, " too long");
    if (reference.seqno == 0) refuse_as("unexpected ", reference.seqno_field, " value: 0");
  } else if (reference.has_seqno) {
    refuse_as("got non-empty ", reference.seqno_field, " with empty ", reference.id_field);
  }
}

}  // namespace orvane::sigchain_utils
