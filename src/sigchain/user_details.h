// The addresses and the account that a user's link hides behind commitments.

#pragma once

#include <string_view>

#include "keys/mail/email_details.h"
#include "sigchain/link_types.h"

namespace orvane::sigchain_utils {

void check_email_details(int index, const NormalEmailDetails& details);
void check_account_member_details(const v1::AccountMemberDetails& details);

// These check what was revealed to this reader; withheld values pass.
void check_email_details_commitments(const v1::Seqno& seqno, std::string_view link_name,
                                     const Repeated<v1::Commitment>& commitments,
                                     const Repeated<v1::EmailDetailsPreimage>& preimages);
void check_account_member_commitment(const v1::Seqno& seqno, const v1::Commitment& commitment,
                                     const v1::AccountMemberDetailsPreimage* preimage);

}  // namespace orvane::sigchain_utils
