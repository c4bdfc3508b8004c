#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "orvane/meeting_app.h"
#include "orvane/service.h"

namespace orvane {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(RecordsTest, DeviceIdsPrintAs32HexDigits) {
  const std::string hex = "00ff" + std::string(28, '6');
  EXPECT_EQ(OVDeviceID(std::string("\0\xff", 2) + std::string(14, 'f')).ToHexString(), hex);
  EXPECT_EQ(OVDeviceID(hex).ToHexString(), hex);
}

TEST(RecordsTest, GroupMemberMapKeys) {
  EXPECT_EQ(GroupMember(UserID("a:b")).ToMapKey(), "1:a:b");
  EXPECT_EQ(GroupMember::FromMapKey("1:a:b"), GroupMember(UserID("a:b")));
  EXPECT_EQ(GroupMember::FromMapKey("2:g9"), GroupMember(GroupID("g9")));
  EXPECT_EQ(GroupMember::FromMapKey("7:x").type, GroupMemberType::NONE);
  EXPECT_THROW(GroupMember::FromMapKey("1"), ClientException);
  EXPECT_THROW(GroupMember::FromMapKey(":x"), std::invalid_argument);
}

TEST(RecordsTest, EntityIdentifiersHaveAKnownType) {
  EXPECT_EQ(EntityIdentifier("dropped", EntityIdentityType::NONE), EntityIdentifier());
  EXPECT_EQ(to_string(EntityIdentifier::FromEmail("a@b")), "EntityIdentifier(EMAIL, \"a@b\")");
  EXPECT_THROW(EntityIdentifier("x", EntityIdentityType{2}), ClientException);
  EXPECT_THROW(parse_entity_identity_type(2), ClientException);
}

TEST(RecordsTest, AProfileChangesTheRecordButNotThePerson) {
  const MeetingParticipant before{{{1}}, 7, "phone", {"Ann"}};
  MeetingParticipant after = before;
  after.profile.user_name = "Anne";
  const ParticipantInfoUser old_record({.participant = before}), new_record({.participant = after});
  EXPECT_TRUE(old_record.SamePerson(new_record));
  EXPECT_FALSE(old_record.SameComplete(new_record));

  ParticipantInfoUser verified = old_record;
  verified.mutable_identity().set_verification_status(ParticipantVerificationStatus::kVerified);
  EXPECT_FALSE(old_record.SameComplete(verified));

  EXPECT_FALSE(old_record.IsEmpty());
  EXPECT_TRUE(ParticipantInfoUser({.uid = "only an id"}).IsEmpty());
}

// Leader and followers sort the participant list on their own, and must agree.
TEST(RecordsTest, ParticipantsSortByUserThenDeviceThenNumber) {
  const std::vector<MeetingParticipant> sorted = {{{{1}}, 9, "a"},
                                                  {{{1}}, 1, "b"},
                                                  {{{1}}, uint64_t{1} << 63, "b"},
                                                  {{{1, 0}}, 0, "a"},
                                                  {{{0x80}}, 0, "a"}};
  for (size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_TRUE(sorted[i - 1] < sorted[i] && !(sorted[i] < sorted[i - 1])) << i;
  }
}

TEST(RecordsTest, LogFormsHoldNoPersonalData) {
  const std::string secret = "SECRET";
  ParticipantInfoUser user(
      {.uid = secret, .participant = {{{secret.begin(), secret.end()}}, 7, secret, {secret}}});
  user.mutable_identity().set_email(secret);
  user.mutable_identity().set_adn(secret);
  const VerifiedIdentityAttestationData attested{secret, secret, secret, secret, "kind"};
  user.mutable_identity().set_identity_attestation_data(attested);
  const InitUserPersistentAuthOptions options{.identity_attestation = {secret},
                                              .x509_private_key_pem = secret,
                                              .email = secret,
                                              .escrow_service_email = secret};

  for (const std::string& text :
       {ParticipantInfo{{user}, {user}, {user}, user}.printf(), user.printf_short(),
        user.ToMapKey().printf(), attested.printf(), to_string(options)}) {
    EXPECT_THAT(text, HasSubstr("*****"));
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST(HostDefaultsTest, AMeetingHostMayOverrideEitherSignInCallbackOrFailsCleanly) {
  struct ShortForm : IWexaApp {
    void OnInitUserPersistentAuth(const UserID&, const std::string&, const std::string&,
                                  const std::string&, bool ok) override {
      signed_in = ok;
    }
    bool signed_in = false;
  } app;
  app.OnInitUserPersistentAuthEx({}, "", "", "", true, "");
  EXPECT_TRUE(app.signed_in);

  EXPECT_THAT(
      [] { IWexaApp().OnInitUserPersistentAuthEx({}, "", "", "", true, ""); },
      testing::ThrowsMessage<std::runtime_error>("OnInitUserPersistentAuth not implemented"));
}

TEST(HostDefaultsTest, TheShortReviewNamesTheDevicesToRevokeAndConsentsToNothing) {
  struct Service : IService {
    using IService::ReviewIdentityAndDevices;
    void ReviewIdentityAndDevices(const std::string&, const ReviewedIdentity& given) override {
      reviewed = given;
    }
    ReviewedIdentity reviewed;
  } service;
  service.ReviewIdentityAndDevices("id", 5, {OVDeviceID("lost")}, true);
  EXPECT_EQ(service.reviewed.seqno, 5);
  EXPECT_THAT(service.reviewed.to_revoke, testing::ElementsAre(OVDeviceID("lost")));
  EXPECT_TRUE(service.reviewed.acknowledge_access_loss);
  EXPECT_FALSE(service.reviewed.escrow_consent);
}

}  // namespace
}  // namespace orvane
