#include "keys/mail/address.h"

#include <gtest/gtest.h>

#include "keys/mail/email_details.h"

namespace orvane {
namespace {

TEST(MailAddress, IsNormalized) {
  const std::pair<const char*, const char*> cases[] = {
      {" Ann.Lee+News+x@Example.COM\t", "ann.lee@example.com"},
      {"a@b+c@d", "a@b@d"},
      {"a@b+c", "a@b+c"},
      {"+A+b@c", "+a+b@c"},
      {"@a+b@c", "@a+b@c"},
      {"A+b@ ", "a+b@"},
      {"A+b", "a+b"},
      {"\xc3\x89@X", "\xc3\x89@x"},
      {" ", ""},
  };
  for (const auto& [given, normalized] : cases) {
    EXPECT_EQ(NormalizedWmailAddress(given).str(), normalized);
  }
}

TEST(MailAddress, KeepsItsTagInChainLinks) {
  orvaned::v1::EmailDetails message = NormalEmailDetails("", 7).GetEmailDetails();
  message.set_email(" Ann+News@Example.com");
  const NormalEmailDetails details(message);
  EXPECT_EQ(details.GetEmail(), "ann+news@example.com");
  EXPECT_EQ(details.GetSeqno(), 7u);
}

}  // namespace
}  // namespace orvane
