#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/exceptions.h"
#include "orvane/escrow.h"
#include "orvane/meeting.h"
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

// The request of a review from a backup key carries the key as the administrator typed it.
TEST(RecordsTest, APromptShowsItsRequestUnlessItCarriesABackupKey) {
  WebPromptText prompt{.cmd_type = EscrowCommandType::EMAIL_DISCOVERY, .request = "\x01\xab"};
  EXPECT_EQ(prompt.printf(), "WebPromptText<cmd_type: EMAIL_DISCOVERY request:01ab >");

  prompt = {.cmd_type = EscrowCommandType::EA_REVIEW_FROM_BACKUP_KEY, .request = "SECRET KEY"};
  EXPECT_EQ(prompt.printf(),
            "WebPromptText<cmd_type: EA_REVIEW_FROM_BACKUP_KEY request:10 bytes >");
}

// The position of a virtual operation in its class's table, slot 0 being the first. On this
// platform a pointer to a virtual member holds one more than the operation's byte offset.
template <typename Member>
size_t SlotOf(Member member) {
  uintptr_t words[2];
  static_assert(sizeof member == sizeof words);
  std::memcpy(words, &member, sizeof words);
  EXPECT_EQ(words[0] % 2, 1u) << "not a virtual operation";
  return (words[0] - 1) / sizeof(void*);
}

// Hosts are built against these tables and reach the operations by position.
TEST(HostInterfacesTest, KeepTheirOperationsInTheirSlots) {
  EXPECT_EQ(SlotOf(&IBulletinBoard::PostToBoard), 0u);
  EXPECT_EQ(SlotOf(&IBulletinBoard::PostPKP), 3u);
  EXPECT_EQ(SlotOf(&IBulletinBoard::GetFromBoard), 7u);
  EXPECT_EQ(SlotOf(&IWexaMeetingApp::OnKeyRotation), 8u);
  EXPECT_EQ(SlotOf(&IWexaMeetingApp::SendMCMCryptoSessionMessage), 24u);
  EXPECT_EQ(SlotOf(&IAppCommon::OnInitUserPersistentAuth), 8u);
  EXPECT_EQ(SlotOf(&IWexaApp::OnFetchIDPConfiguration), 11u);
  EXPECT_EQ(SlotOf(&IWexaAppService::OnSetLockdownMode), 35u);
  EXPECT_EQ(SlotOf(&IWexaAppEscrowService::OnLogoutAndDeprovision), 8u);
  EXPECT_EQ(SlotOf(&IWexaAppEscrowService::NotifyDeviceApproved), 19u);
  EXPECT_EQ(SlotOf(&wmail::IWmailApp::OnDivulgeEmailSeeds), 29u);
  EXPECT_EQ(SlotOf(&voicemail::IVoicemailApp::NotifyDeviceApproved), 11u);
  EXPECT_EQ(SlotOf(&IService::GetOVDeviceID), 35u);
  EXPECT_EQ(SlotOf(&IEscrowService::OnWPNSPushData), 18u);
  EXPECT_EQ(SlotOf(&voicemail::IVoicemail::CanDecrypt), 13u);
  EXPECT_EQ(SlotOf(&IMeeting::Join), 6u);
  EXPECT_EQ(SlotOf(&IOrvane::FetchIDPConfiguration), 12u);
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
