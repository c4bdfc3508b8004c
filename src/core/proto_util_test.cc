#include "core/proto_util.h"

#include <gmock/gmock.h>
#include <google/protobuf/map.h>

#include "core/manifest_checks.h"
#include "core/proto_values.h"
#include "core/version.h"
#include "core/versioned_bytes.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using test::ThrowsError;

TEST(ProtoUtil, RequiredFieldsAreRequiredInBothDirections) {
  const Bytes bytes = protoSerializeToBytes(SemVer{1, 150, 7}.Export());
  auto message = ParseProtoOrThrow<orvaned::v1::SemVer>(bytes);
  EXPECT_EQ(EncodeForExternal(message), "08011096011807");

  message.clear_patch();
  EXPECT_THAT([&] { protoSerializeToString(message); },
              ThrowsError<ClientException>(1, ExtCode{36}, "SerializeToString failed"));
  for (const size_t size : {0, 4, 5}) {
    EXPECT_THAT(
        [&] {
          ParseProtoOrThrow({bytes.data(), size}, &message);
        },
        ThrowsError(6001, "parsing message error: orvaned.v1.SemVer"));
  }
}

TEST(ProtoUtil, FieldAccessIsChecked) {
  woof_spare_fields::WOOFSpareFields spare;
  spare.add_spare_bytes("first");
  EXPECT_EQ(SpareBytesAt(spare, 0), "first");
  EXPECT_EQ(SpareBytesAt(spare, 1), "");
  EXPECT_EQ(ProtoAt(spare.spare_bytes(), 0, "Op"), "first");
  EXPECT_THROW(ProtoAt(spare.spare_bytes(), -1, "Op"), ClientException);
  EXPECT_THAT(
      [&] { ProtoAt(spare.spare_bytes(), 1, "Op"); },
      ThrowsError(1, "ProtoAt: given index 1 is out of range for the ProtoRepeatedPtr size=1: Op"));

  google::protobuf::Map<uint64_t, std::string> map;
  map[3] = "three";
  EXPECT_EQ(ProtoAt(map, 3, "seeds"), "three");
  EXPECT_THAT([&] { ProtoAt(map, 4, "seeds"); },
              ThrowsError(1, "ProtoAt: given key '4' is not found in ProtoMap seeds"));
}

TEST(ProtoUtil, FieldSizesAreChecked) {
  orvaned::v1::Hash hash = ToProto(Hash32{9});
  EXPECT_EQ(FromProto(hash), Hash32{9});
  hash.mutable_hash()->push_back(0);
  EXPECT_THAT([&] { FromProto(hash); },
              ThrowsError(1, ExtCode{60}, "unexpected input length 33 expected: 32"));

  check_size("", 0, "token");
  EXPECT_THAT([] { check_size("abc", 34, "key"); },
              ThrowsError(8004, "check_size: key size is 3, should be 34"));
  EXPECT_EQ(check_nonempty("abc", "box"), 3u);
  EXPECT_THAT([] { check_nonempty("", "box"); },
              ThrowsError(13001, "check_nonempty: box may not be empty"));
}

TEST(VersionedBytes, OnlyVersionOneIsRead) {
  EXPECT_EQ(prependLatestVersion(Bytes{0xAA}), (Bytes{1, 0xAA}));
  EXPECT_EQ(checkAndStripVersion(Bytes{1, 0xAA}), Bytes{0xAA});
  EXPECT_EQ(checkAndStripVersionAllowEmpty(Bytes()), Bytes());
  EXPECT_THAT([] { checkAndStripVersion(Bytes()); },
              ThrowsError(1, ExtCode{1}, "Received an empty message with no version"));
  EXPECT_THAT([] { checkAndStripVersionAllowEmpty(Bytes(1, 2)); },
              ThrowsError(1, ExtCode{1}, "Received a message with an unknown version: 2"));
}

}  // namespace
}  // namespace orvane
