/*
 * Gives the same malformed records to both parsers: ParseDelegation must throw with the listed
 * reason for each, while ParseDelegations must pass over them and still return the good ones
 * around them.
 */
#include "idp/delegation.h"

#include "testing/runtime/errors.h"

namespace orvane::idp_dns {
namespace {

TEST(DelegationTest, OnlyWellFormedRecordsOfOurCloudCount) {
  const std::pair<std::string, std::string> malformed[] = {
      {"V=wexaadn example.com=a.example", "no v=wexaadn prefix"},
      {"v=wexaadnexample.com=a.example", "no v=wexaadn prefix"},
      {"v=wexaadn   ", "no delegation data"},
      {"v=wexaadn example.com=a.example=b.example", "expected a key-value pair"},
      {"v=wexaadn =a.example", "couldn't parse cloud domain: "},
      {"v=wexaadn example.com=a.example/path", "couldn't parse delegated domain: "},
      {"v=wexaadn example.com=example", "unexpected top-level domain name: *****"},
      {"v=wexaadn gov.example=a.example", "unknown cloud: gov.example"},
  };
  // These two differ only in case and blanks, and the set is expected to hold a single entry for
  // them.
  std::vector<std::string> records = {"v=wexaadn   Example.COM=One.Example ",
                                      "v=wexaadn example.com=one.example"};
  for (const auto& [record, reason] : malformed) {
    EXPECT_THAT([&] { ParseDelegation(record); },
                ::testing::ThrowsMessage<ClientException>(::testing::HasSubstr(reason)));
    records.push_back(record);
  }
  // Comes after the malformed records, so that giving up at the first of them would lose it.
  records.emplace_back("v=wexaadn example.com=two.example");

  const std::set<Delegation> expected = {{0, FQDN("one.example")}, {0, FQDN("two.example")}};
  EXPECT_EQ(ParseDelegations(records), expected);
}

}  // namespace
}  // namespace orvane::idp_dns
