#pragma once

#include <optional>

#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {

// What a batch request asks about one user.
struct UserQuestion {
  const UserRecord& user;
  const v1::UserRequestArg& arg;
  const std::optional<Signer>& reader;
  int page_size;
};

// The next page of each chain asked for. The last page also has all the boxes that the reader can
// open. The account chain goes into `account_results` if that is given, and otherwise into the
// user's own answer.
v1::SigchainBatchResponse AnswerForUser(
    const Records& records, const UserQuestion& question,
    google::protobuf::Map<std::string, v1::SigchainBatchAccountResult>* account_results);

}  // namespace orvane::test
