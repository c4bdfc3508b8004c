#pragma once

#include <cstdint>
#include <string>

#include "proto/orvaned/v1/link_payloads.pb.h"

namespace orvane {

// The e-mail details of a chain link, with the address always trimmed and in lower case. Unlike a
// NormalizedWmailAddress it keeps its "+tag".
class NormalEmailDetails {
 public:
  NormalEmailDetails() = default;
  NormalEmailDetails(const std::string& email, uint64_t seqno);
  explicit NormalEmailDetails(const orvaned::v1::EmailDetails& details);

  std::string GetEmail() const;
  void SetEmail(const std::string& email);

  // The seqno of the address's own chain.
  uint64_t GetSeqno() const;
  void SetSeqno(uint64_t seqno);

  const orvaned::v1::EmailDetails& GetEmailDetails() const { return details_; }

 private:
  orvaned::v1::EmailDetails details_;
};

}  // namespace orvane
