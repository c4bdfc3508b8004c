/*
 * Checks the conversions by comparing whole host records with expected values, field by field in
 * order of declaration. Inputs use a different number for nearly each field, so that two swapped
 * fields show up as a mismatch. Times and codes are picked at the edges, where rounding or a range
 * check would go wrong first.
 */
#include "glue/conversions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace WxJqHvCryptoNS {
namespace {

using namespace orvane;
using namespace std::string_literals;

// Reduces items to their values, for lists where order and presence matter but times and flags do
// not.
std::vector<std::string> Values(const std::vector<WxHvIdentityItem>& items) {
  return ConvertEach(items, [](const WxHvIdentityItem& item) { return item.value.bytes(); });
}

TEST(Conversions, HostTextEndsAtItsFirstNulAndLibraryTextDoesNot) {
  EXPECT_EQ(FromHostString("ab\0cd"s), "ab");
  // The literal has five bytes, the third of them NUL; all five have to arrive, while the other
  // direction stops after two.
  EXPECT_EQ(ToHostString("ab\0cd"s).bytes(), "ab\0cd"s);
}

TEST(Conversions, ErrorsGetTheHostsCodeAndKeepTheLibrarys) {
  // Takes both ends of the longer unchanged runs and the codes next to them: 1007 and 1011 stay,
  // 1012 falls to 100, 50005 stays and 50006 falls to 100. The gaps between renumbered codes, such
  // as 3003, also give 100.
  const std::pair<int, int> codes[] = {
      {1, 16},        {2, 5},         {15, 100},    {16, 27},     {1001, 17},     {1002, 6},
      {1006, 10},     {1007, 1007},   {1011, 1011}, {1012, 100},  {2003, 2003},   {3003, 100},
      {3005, 12},     {5001, 13},     {7004, 15},   {12101, 100}, {20003, 20003}, {20004, 1000},
      {20006, 1002},  {20007, 20007}, {20008, 100}, {20011, 100}, {20015, 20015}, {50000, 50000},
      {50005, 50005}, {50006, 100},   {70000, 100}};
  for (const auto& [library, host] : codes) {
    const WxHvErrorInfo error = ErrorDescToHostError(ErrorDesc(library, "why"));
    EXPECT_EQ(error.host_code, host) << library;
    EXPECT_EQ(error.library_code, library);
    EXPECT_EQ(error.message.bytes(), "why");
  }
}

TEST(Conversions, DevicesAreMatchedByMeaning) {
  // `revoked_at` 7 and `approved_by` 9 have no place in the host's record, so neither number may
  // appear in the expectations below.
  const BasicUserDeviceInfo device{.device_id = "\x00\x01\xfe"s,
                                   .seqno = 2,
                                   .name = "phone",
                                   .device_type = DeviceType::TABLET,
                                   .name_version = 4,
                                   .added_at = 5,
                                   .rotated_at = 6,
                                   .revoked_at = 7,
                                   .access_since = 8,
                                   .lockdown_unapproved = true,
                                   .needs_review = true,
                                   .approved_by = 9};
  // The same device goes through both layouts. In the current one `access_since` 8 arrives as the
  // approval time and the type 3 as the device type; in the older one the approval time is 0 and
  // the 3 sits in the reserved field before it.
  const WxHvDeviceInfo host =
      NeedApprovalErrorToHost(wmail::NeedApprovalError(ErrorDesc(50001, ""), {device}))
          .approver_devices.at(0);
  EXPECT_THAT(host,
              testing::FieldsAre("0001fe", 2, "phone", 4, 5, 8, 6, 0, 1, 0, 3, false, true, false));
  EXPECT_THAT(
      IdentityChangesToHost({.devices = {device}}).devices.at(0),
      testing::FieldsAre("0001fe", 2, "phone", 4, 5, 0, 6, 0, 1, 3, 0, false, false, false));
}

TEST(Conversions, AnIdentityKeepsItsItemsAndItsEscrowAdmin) {
  const BasicEscrowAdminInfo admin{.id = "admin",
                                   .type = GroupMemberType::USER,
                                   .puk_generation = 3,
                                   .lockdown_generation = 2,
                                   .fingerprint = {"admin's", 7'000'001}};
  // Fields that are not named keep their defaults, which is why most expected times are 0.
  const WxHvIdentityAndDevices host = IdentityAndDevicesToHost(
      {.emails = {{.value = ""}, {.added_at = 1'999'999, .replaced_at = -1'999'999, .value = "a"}},
       .extensions = {{{.value = "801"}, "id"}},
       .email_history = {{.value = ""}, {.value = "old"}},
       .account_unseen = true,
       .account_id = "acme",
       .fingerprint = {"own", 5'000'000},
       .has_backup_key = true,
       .pending_escrow_consent = true,
       .escrow_admin = admin});

  const auto at = Kvq::Time::FromTimeTInMS;
  using testing::FieldsAre;
  // The entry with the empty value is gone, and the times of the other are cut towards zero, to 1
  // ms and -1 ms.
  EXPECT_THAT(host.emails,
              testing::ElementsAre(FieldsAre(at(1), at(-1), at(0), false, false, "a")));
  EXPECT_THAT(Values(host.email_history), testing::ElementsAre("", "old"));
  EXPECT_THAT(Values(host.extensions), testing::ElementsAre("801"));
  EXPECT_THAT(host.account, FieldsAre(at(0), at(0), at(0), false, true, "acme"));
  EXPECT_THAT(host.fingerprint, FieldsAre(at(0), at(0), at(5), false, false, "own"));
  // The time 7'000'001 ns is shown as 7 ms, while the administrator record checked at the end
  // still has the full number. The pending consent appears as the second flag.
  EXPECT_THAT(host.escrow, FieldsAre(at(0), at(0), at(7), true, true, "admin's"));
  EXPECT_TRUE(host.has_backup_key);
  // A consent has to name exactly the administrator that was shown.
  EXPECT_THAT(EscrowAdminFromHost(host.escrow_admin),
              FieldsAre("admin", GroupMemberType::USER, 3, 2, "", admin.fingerprint));
}

}  // namespace
}  // namespace WxJqHvCryptoNS
