/*
 * Runs a table of address records against one entity with a fingerprint and one without, and
 * compares the status and the reported change. The store hands back whatever record the test has
 * set and throws on everything the checks have no need of, so a check that tried to write would
 * fail the test.
 */
#include "mail/finder/fingerprint_changes.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/keys/mail_user.h"

namespace orvane::wmail {
namespace {

using enum FingerprintVerificationStatus;

// The records that a store hands back, as they are. The store of the database never hands back
// one with an empty fingerprint, but the interface allows it.
class RecordedContacts : public contacts::IContactStorage {
 public:
  // Both start out empty, which stands for no record. The lookups below hand them back whichever
  // user or address is asked for.
  std::optional<contacts::UserRecord> user;
  std::optional<contacts::EmailRecord> email;

  std::optional<contacts::UserRecord> GetContactUserRecord(const ContextPtr&, const UserID&,
                                                           uint32_t) override {
    return user;
  }
  std::optional<contacts::EmailRecord> GetContactEmailRecord(const ContextPtr&,
                                                             const std::string&) override {
    return email;
  }

  // From here on each override throws. That includes the reads of device records, since the checks
  // consult only the records of users and addresses.
  void CreateContactUserRecord(const ContextPtr&, const UserID&, uint32_t, UtcTime,
                               const std::string&, uint64_t, bool) override {
    unused();
  }
  bool RemoveContactUserRecord(const ContextPtr&, const UserID&, uint32_t) override { unused(); }
  bool RemoveContactUserRecordsWithFingerprint(const ContextPtr&, const std::string&) override {
    unused();
  }
  void UpdateContactDeviceRecord(const ContextPtr&, const UserID&, uint32_t, const OVDeviceID&,
                                 const wexabox::signing::PublicKey&, UtcTime) override {
    unused();
  }
  void CreateContactDeviceRecord(const ContextPtr&, const UserID&, uint32_t, const OVDeviceID&,
                                 const wexabox::signing::PublicKey&) override {
    unused();
  }
  std::optional<contacts::DeviceRecord> GetContactDeviceRecord(const ContextPtr&, const UserID&,
                                                               uint32_t,
                                                               const OVDeviceID&) override {
    unused();
  }
  std::vector<contacts::DeviceRecord> GetContactDeviceRecordsForUser(const ContextPtr&,
                                                                     const UserID&,
                                                                     uint32_t) override {
    unused();
  }
  void CreateContactEmailRecord(const ContextPtr&, const std::string&, UtcTime, const std::string&,
                                bool) override {
    unused();
  }
  bool RemoveContactEmailRecord(const ContextPtr&, const std::string&) override { unused(); }
  void StoreVerifiedContact(const ContextPtr&, const UserID&, uint32_t, const std::string&, UtcTime,
                            const std::string&, uint64_t) override {
    unused();
  }
  void RemoveContactTracking(const ContextPtr&, const std::string&,
                             const std::optional<std::pair<UserID, uint32_t>>&) override {
    unused();
  }

 private:
  // Being noreturn, it lets the overrides with a result type end without a return statement. The
  // checks catch nothing, so the exception reaches the test.
  [[noreturn]] static void unused() { throw std::logic_error("the checks only read"); }
};

// An empty text still gives a record that is present, which is a different case from having no
// record at all.
contacts::EmailRecord EmailRecordOf(const std::string& fingerprint) {
  contacts::EmailRecord record;
  record.mutable_fingerprint()->set_fingerprint(fingerprint);
  return record;
}

// Only the fingerprint varies, so a difference between two outcomes comes from it or from the
// record.
EmailEntity BobWith(std::optional<FingerprintAndCtime> fingerprint) {
  return {NormalizedWmailAddress("bob@example.com"),
          test::MailUser::IdOf("bob"),
          std::nullopt,
          std::nullopt,
          {},
          std::nullopt,
          "",
          std::move(fingerprint),
          /*is_delegate=*/false};
}

// Bob has no user record here, so the record of his address decides.
TEST(FingerprintChangeTest, AnAddressRecordCountsOnlyWithAFingerprint) {
  const EmailEntity with = BobWith(FingerprintAndCtime{"5678", 9});
  const EmailEntity without = BobWith(std::nullopt);
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_WMAIL);
  RecordedContacts contacts;

  // In the recorded column, nullopt means no record and "" a record with an empty fingerprint. The
  // matching "5678" stays UNVERIFIED because an address record never verifies. The empty record is
  // passed over for the entity with a fingerprint, but means REVERIFY for the one without, where
  // presence alone decides. The entities are held by reference and must outlive the table.
  const struct {
    const EmailEntity& entity;
    std::optional<std::string> recorded;
    FingerprintVerificationStatus status;
  } cases[] = {
      {with, std::nullopt, UNVERIFIED},    {with, "", UNVERIFIED},
      {with, "5678", UNVERIFIED},          {with, "1234", REVERIFY},
      {without, std::nullopt, UNVERIFIED}, {without, "", REVERIFY},
      {without, "1234", REVERIFY},
  };
  for (const auto& [entity, recorded, status] : cases) {
    // Set anew for each row, also to nothing, so that no record carries over from the row before.
    contacts.email = recorded ? std::optional(EmailRecordOf(*recorded)) : std::nullopt;
    const EntityFingerprintChange found = fingerprint_change_for_entity(ctx, &contacts, entity);
    // The dash in the message tells a missing record from an empty one.
    EXPECT_EQ(found.status, status) << entity.has_fingerprint() << " " << recorded.value_or("-");
    // The change is filled only for this status. Each such row also has a recorded value, which
    // the dereference below relies on.
    if (status == REVERIFY) {
      EXPECT_EQ(found.change.previous_fingerprint, *recorded);
      EXPECT_EQ(found.change.fingerprint, entity.get_fingerprint());
      EXPECT_EQ(found.change.fingerprint_time, entity.get_fingerprint_time());
    }
  }
}

}  // namespace
}  // namespace orvane::wmail
