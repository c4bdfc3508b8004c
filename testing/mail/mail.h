// A mail in transit, and the mail server's share in delivering it.

#pragma once

#include <string>
#include <vector>

#include "orvane/mail_types.h"

namespace orvane::test {

struct Mail {
  std::string from;
  std::string mailbox;  // Whose copy this is.
  std::string bcc_header;
  std::string manifest;
  std::vector<std::string> pieces;  // Encrypted.

  wmail::OpenDecryptionSessionRequest ToRequest() const {
    return {manifest, from, mailbox, bcc_header};
  }
};

// The copy that the mail server makes of the sender's mail for one recipient. It needs no key, and
// leaves out the blind copies. `delegates` serve the recipient's mailbox, if that is a shared one.
Mail Deliver(const Mail& sent, const std::string& recipient,
             const std::vector<std::string>& delegates = {});

}  // namespace orvane::test
