#include "keys/mail/email_details.h"

#include "core/text.h"

namespace orvane {

NormalEmailDetails::NormalEmailDetails(const std::string& email, uint64_t seqno) {
  SetEmail(email);
  SetSeqno(seqno);
}

NormalEmailDetails::NormalEmailDetails(const orvaned::v1::EmailDetails& details)
    : details_(details) {
  SetEmail(details.email());
}

std::string NormalEmailDetails::GetEmail() const { return details_.email(); }

void NormalEmailDetails::SetEmail(const std::string& email) {
  details_.set_email(NormalString(email).ToString());
}

uint64_t NormalEmailDetails::GetSeqno() const { return details_.email_sigchain_seqno().seqno(); }

void NormalEmailDetails::SetSeqno(uint64_t seqno) {
  details_.mutable_email_sigchain_seqno()->set_seqno(seqno);
}

}  // namespace orvane
