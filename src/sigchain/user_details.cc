/*
 * Checks the email and account details revealed with a user's link, both against the link's
 * commitments and for being well formed. Each commitment check first ties a revealed value to what
 * the link committed to, then passes it to the matching check of its contents. Nothing is
 * returned: a bad value is refused, and whatever was not revealed is passed over.
 */
#include "sigchain/user_details.h"

#include <unordered_set>

#include "platform/bucket_hash.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"

namespace orvane::sigchain_utils {

void check_email_details(int index, const NormalEmailDetails& details) {
  const std::string address = details.GetEmail();
  if (address.empty()) refuse(__func__, "unexpected email_details[", index, "].email empty value");
  if (address.size() > kMaxIdentifierSize)
    refuse(__func__, "email at index ", index, " is too long");
  if (details.GetSeqno() == 0) {
    refuse(__func__, "unexpected email_details[", index, "].email_sigchain_seqno value: 0");
  }
}

void check_email_details_commitments(const v1::Seqno& seqno, std::string_view link_name,
                                     const Repeated<v1::Commitment>& commitments,
                                     const Repeated<v1::EmailDetailsPreimage>& preimages) {
  // No preimages at all means that the whole list was withheld. Otherwise the two lists are paired
  // by index, so a reader shown one address of three still needs three entries, two of them
  // without a value.
  if (preimages.empty()) return;
  if (preimages.size() != commitments.size()) {
    refuse(__func__, "unexpected commitment count: expected ", preimages.size(),
           " email_details commitments in ", link_name, " link, found ", commitments.size());
  }

  std::unordered_set<std::string, TextBuckets> seen;
  for (int i = 0; i < preimages.size(); ++i) {
    // Comes before the skip below, so that an empty commitment is refused even where its value is
    // withheld.
    if (commitments[i].value().empty()) {
      refuse(__func__, "expected email_details commitment at index ", i, " in ", link_name,
             " link (got empty commitment)");
    }
    if (!preimages[i].has_value()) continue;

    // The commitment covers the normal form, which any padding of the spelling shares; what is
    // kept is the spelling, so it is held to the limit too.
    if (preimages[i].value().email().size() > kMaxIdentifierSize) {
      refuse(__func__, "email at index ", i, " is too long");
    }
    const NormalEmailDetails normal(preimages[i].value());
    // Compares normal forms, so two spellings of one address count as duplicates. Withheld entries
    // never get here and cannot be compared.
    if (!seen.insert(normal.GetEmail()).second) {
      refuse(__func__, "duplicated email preimage at index", i, " in ", link_name, " link ");
    }
    check_commitment(commitments[i], preimages[i].entropy(), woofSha256(normal.GetEmailDetails()),
                     seqno, "email_details");
    check_email_details(i, normal);
  }
}

void check_account_member_details(const v1::AccountMemberDetails& details) {
  check_chain_reference(__func__,
                        {.id_field = "account_member_details.account_id",
                         .seqno_field = "account_member_details.account_member_sigchain_seqno",
                         .has_id = details.has_account_id(),
                         .id = details.account_id().id(),
                         .has_seqno = details.has_account_member_sigchain_seqno(),
                         .seqno = details.account_member_sigchain_seqno().seqno()},
                        ExtCode::kInvalidLink);
  // The account id and the addition index come together or not at all. Presence is tested, not
  // value, so an index of 0 that was sent counts as present.
  if (details.has_account_id() && !details.has_addition_index()) {
    refuse_user_link(__func__, "unexpected empty account_member_details.addition_index");
  }
  if (!details.has_account_id() && details.has_addition_index()) {
    refuse_user_link(__func__,
                     "got non-empty account_member_details.addition_index with empty "
                     "account_member_details.account_id");
  }
}

void check_account_member_commitment(const v1::Seqno& seqno, const v1::Commitment& commitment,
                                     const v1::AccountMemberDetailsPreimage* preimage) {
  // Null means withheld, and the commitment is then not looked at.
  if (!preimage) return;
  check_commitment(commitment, *preimage, seqno, "account_member_details");
  check_account_member_details(preimage->value());
}

}  // namespace orvane::sigchain_utils
