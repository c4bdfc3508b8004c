// The fingerprints that this user first saw or explicitly verified for their contacts.

#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/logging.h"
#include "crypto/signing.h"
#include "host/contextified.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/contacts.pb.h"

namespace orvane::contacts {

using UserRecord = orvaned::v1::ContactUserRecord;
using DeviceRecord = orvaned::v1::ContactDeviceRecord;
using EmailRecord = orvaned::v1::ContactFingerprintMappingRecord;

// Thread-safe. Times are kept in whole seconds, and must not lie before the epoch.
//
// Every operation throws if the database fails. In particular "no record" is never a guess: a
// caller may go on to store the fingerprint that it has just been shown. A record whose fingerprint
// is empty counts as none. The removals return whether there was a record.
class IContactStorage {
 public:
  virtual ~IContactStorage() = default;

  // An existing record keeps its creation time; `in_meeting` adds one to its meeting count.
  virtual void CreateContactUserRecord(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                                       UtcTime now, const std::string& fingerprint, uint64_t seqno,
                                       bool in_meeting) = 0;
  virtual std::optional<UserRecord> GetContactUserRecord(const ContextPtr& ctx, const UserID& uid,
                                                         uint32_t cloud_id) = 0;
  virtual bool RemoveContactUserRecord(const ContextPtr& ctx, const UserID& uid,
                                       uint32_t cloud_id) = 0;
  // Removes the records of every user with that fingerprint, which must not be empty.
  virtual bool RemoveContactUserRecordsWithFingerprint(const ContextPtr& ctx,
                                                       const std::string& fingerprint) = 0;

  // Both insert or replace. A created record has the epoch as its time.
  virtual void UpdateContactDeviceRecord(const ContextPtr& ctx, const UserID& uid,
                                         uint32_t cloud_id, const OVDeviceID& device,
                                         const wexabox::signing::PublicKey& key, UtcTime now) = 0;
  virtual void CreateContactDeviceRecord(const ContextPtr& ctx, const UserID& uid,
                                         uint32_t cloud_id, const OVDeviceID& device,
                                         const wexabox::signing::PublicKey& key) = 0;
  virtual std::optional<DeviceRecord> GetContactDeviceRecord(const ContextPtr& ctx,
                                                             const UserID& uid, uint32_t cloud_id,
                                                             const OVDeviceID& device) = 0;
  // The most recently updated first.
  virtual std::vector<DeviceRecord> GetContactDeviceRecordsForUser(const ContextPtr& ctx,
                                                                   const UserID& uid,
                                                                   uint32_t cloud_id) = 0;

  // An existing record keeps its creation time, and once explicitly tracked stays so. Only an
  // explicit one replaces the fingerprint of a record that has one: what is merely seen keeps
  // what was seen first or verified.
  virtual void CreateContactEmailRecord(const ContextPtr& ctx, const std::string& email,
                                        UtcTime now, const std::string& fingerprint,
                                        bool explicit_track) = 0;
  virtual std::optional<EmailRecord> GetContactEmailRecord(const ContextPtr& ctx,
                                                           const std::string& email) = 0;
  virtual bool RemoveContactEmailRecord(const ContextPtr& ctx, const std::string& email) = 0;

  // An explicit verification: the user's record and that of the address, explicitly tracked, both
  // or neither.
  virtual void StoreVerifiedContact(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                                    const std::string& email, UtcTime now,
                                    const std::string& fingerprint, uint64_t seqno) = 0;
  // Stops tracking `email`, all or nothing: removes its record, and the records of the users
  // verified with it. Those are the users with the fingerprint that an explicitly tracked record
  // of the address holds; without one, the user `named` for the address now, if any. A user whose
  // fingerprint another explicitly tracked address holds stays: verified there, they still are.
  virtual void RemoveContactTracking(const ContextPtr& ctx, const std::string& email,
                                     const std::optional<std::pair<UserID, uint32_t>>& named) = 0;
};

// Keeps the records in three tables of the user's encrypted database, which must be open.
class SQLContactStorage : public IContactStorage, public Contextified, public LabelingLogger {
 public:
  // Creates the tables, or brings them up to date.
  explicit SQLContactStorage(GlobalContext* gctx);

  void CreateContactUserRecord(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                               UtcTime now, const std::string& fingerprint, uint64_t seqno,
                               bool in_meeting) override;
  std::optional<UserRecord> GetContactUserRecord(const ContextPtr& ctx, const UserID& uid,
                                                 uint32_t cloud_id) override;
  bool RemoveContactUserRecord(const ContextPtr& ctx, const UserID& uid,
                               uint32_t cloud_id) override;
  bool RemoveContactUserRecordsWithFingerprint(const ContextPtr& ctx,
                                               const std::string& fingerprint) override;

  void UpdateContactDeviceRecord(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                                 const OVDeviceID& device, const wexabox::signing::PublicKey& key,
                                 UtcTime now) override;
  void CreateContactDeviceRecord(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                                 const OVDeviceID& device,
                                 const wexabox::signing::PublicKey& key) override;
  std::optional<DeviceRecord> GetContactDeviceRecord(const ContextPtr& ctx, const UserID& uid,
                                                     uint32_t cloud_id,
                                                     const OVDeviceID& device) override;
  std::vector<DeviceRecord> GetContactDeviceRecordsForUser(const ContextPtr& ctx, const UserID& uid,
                                                           uint32_t cloud_id) override;

  void CreateContactEmailRecord(const ContextPtr& ctx, const std::string& email, UtcTime now,
                                const std::string& fingerprint, bool explicit_track) override;
  std::optional<EmailRecord> GetContactEmailRecord(const ContextPtr& ctx,
                                                   const std::string& email) override;
  bool RemoveContactEmailRecord(const ContextPtr& ctx, const std::string& email) override;

  void StoreVerifiedContact(const ContextPtr& ctx, const UserID& uid, uint32_t cloud_id,
                            const std::string& email, UtcTime now, const std::string& fingerprint,
                            uint64_t seqno) override;
  void RemoveContactTracking(const ContextPtr& ctx, const std::string& email,
                             const std::optional<std::pair<UserID, uint32_t>>& named) override;

 private:
  // Held for the whole of each operation.
  std::mutex mutex_;
};

}  // namespace orvane::contacts
