// Every message has DropUnknownFields, which the message generator adds. Chain answers rely on it
// reaching every message that an answer holds, however deep.

#include <gtest/gtest.h>

#include <string>

#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"

namespace orvane {
namespace {

namespace v1 = orvaned::v1;

// Field 100, a length-delimited "abc": no build knows it.
const std::string kUnknown =
    "\xa2\x06\x03"
    "abc";

template <typename Message>
Message With(const Message& message, bool padded) {
  Message copy;
  EXPECT_TRUE(copy.ParseFromString(message.SerializeAsString() + (padded ? kUnknown : "")));
  return copy;
}

// A batch answer for Bob: a link that names a device, in a list, in a map, with each message on
// the way padded if `padded`.
v1::GetSigchainBatchResponse Answer(bool padded) {
  v1::DeviceNamePreimage preimage;
  preimage.mutable_value()->set_name("Phone");
  *preimage.mutable_value() = With(preimage.value(), padded);
  v1::LinkGeneric link;
  link.set_inner("inner");
  *link.mutable_preimages()->mutable_device() = With(preimage, padded);
  v1::SigchainBatchResult result;
  *result.mutable_response()->add_user_chain() = With(link, padded);
  v1::GetSigchainBatchResponse answer;
  (*answer.mutable_results())["bob"] = With(result, padded);
  return With(answer, padded);
}

TEST(DropUnknownFieldsTest, LeavesWhatThisBuildKnowsAtEveryDepthAndNothingElse) {
  v1::GetSigchainBatchResponse answer = Answer(true);
  const v1::LinkPreimages& preimages =
      answer.results().at("bob").response().user_chain(0).preimages();
  const Hash32 hashed = woofSha256(preimages);
  ASSERT_GT(answer.ByteSizeLong(), Answer(false).ByteSizeLong() + 4 * kUnknown.size());

  answer.DropUnknownFields();
  EXPECT_EQ(answer.SerializeAsString(), Answer(false).SerializeAsString());
  EXPECT_EQ(woofSha256(preimages), hashed) << "no hash covers what was dropped";
  // What was absent stays absent.
  EXPECT_FALSE(answer.has_fast_forward_proof());
  EXPECT_FALSE(answer.results().at("bob").has_error());
}

}  // namespace
}  // namespace orvane
