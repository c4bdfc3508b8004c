/*
 * Builds its SQL from shared pieces: a FROM constant follows a SELECT list or a DELETE, so a read
 * and the matching removal address the same rows. The constructor has to create and upgrade the
 * tables before the other statements can name their columns. From then on operations run under the
 * mutex, and those that need several statements also in an immediate transaction. User and address
 * rows are written by statements that join the old row, and are read back through Sighting into
 * protobuf messages.
 */
#include "storage/contact_storage.h"

#include <chrono>
#include <string_view>

#include <gsl/narrow>

#include "core/proto_values.h"
#include "db/statement.h"
#include "db/transaction.h"

namespace orvane::contacts {
namespace {

namespace v1 = ::orvaned::v1;

// Half of the mapping table's primary key, so each lookup of an address binds it right after the
// address.
constexpr int kEmailType = EmailRecord::EMAIL;

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text reaches new
// databases only. is_explicit_track is therefore not listed: addExplicitTrackingColumn adds it to
// new and old tables alike.
constexpr const char* kCreateTables[] = {
    R"(CREATE TABLE IF NOT EXISTS user_contact_records_v1 (
         uid VARCHAR(64) NOT NULL,
         cloud_id INT NOT NULL,
         signing_kid VARCHAR(68) DEFAULT NULL,
         fingerprint VARCHAR(64) DEFAULT NULL,
         seqno INT NOT NULL,
         ctime DATETIME(6) NOT NULL,
         mtime DATETIME(6) NOT NULL,
         meeting_count INT NOT NULL,
         last_synced DATETIME(6) NOT NULL,
         PRIMARY KEY (`uid`, `cloud_id`)))",
    R"(CREATE TABLE IF NOT EXISTS device_contact_records_v1 (
         uid VARCHAR(64) NOT NULL,
         cloud_id INT NOT NULL,
         device_id VARCHAR(64) NOT NULL,
         device_signing_key VARCHAR(64) NOT NULL,
         mtime DATETIME(6) NOT NULL,
         PRIMARY KEY (`uid`, `cloud_id`, `device_id`)))",
    R"(CREATE TABLE IF NOT EXISTS fingerprint_mapping_contact_records_v1 (
         id VARCHAR(128) NOT NULL,
         type INT NOT NULL,
         fingerprint VARCHAR(64) DEFAULT NULL,
         ctime DATETIME(6) NOT NULL,
         mtime DATETIME(6) NOT NULL,
         signing_kid VARCHAR(68) DEFAULT NULL,
         last_synced DATETIME(6) NOT NULL,
         PRIMARY KEY(id, type)))",
};

// SQLite 3.15 has no upsert, so a row is replaced, and the join carries over what must outlast
// that.
constexpr char kStoreUser[] = R"(
    INSERT OR REPLACE INTO user_contact_records_v1
      (uid, cloud_id, signing_kid, fingerprint, seqno, ctime, mtime, meeting_count, last_synced)
    SELECT ?1, ?2, previous.signing_kid, ?3, ?4,
           COALESCE(previous.ctime, DATETIME(?5, 'unixepoch')), DATETIME(?5, 'unixepoch'),
           COALESCE(previous.meeting_count, 0) + ?6, DATETIME(0, 'unixepoch')
    FROM (SELECT 1) LEFT JOIN user_contact_records_v1 AS previous
      ON previous.uid = ?1 AND previous.cloud_id = ?2)";

// A fingerprint that was only seen replaces none that is recorded: the finder writes one where it
// found none, and the user may have verified the address since it looked.
constexpr char kStoreEmail[] = R"(
    INSERT OR REPLACE INTO fingerprint_mapping_contact_records_v1
      (id, type, fingerprint, ctime, mtime, signing_kid, last_synced, is_explicit_track)
    SELECT ?1, ?2,
           CASE WHEN ?5 OR COALESCE(previous.fingerprint, '') = '' THEN ?3
                ELSE previous.fingerprint END,
           COALESCE(previous.ctime, DATETIME(?4, 'unixepoch')), DATETIME(?4, 'unixepoch'),
           previous.signing_kid, DATETIME(0, 'unixepoch'),
           COALESCE(previous.is_explicit_track, 0) OR ?5
    FROM (SELECT 1) LEFT JOIN fingerprint_mapping_contact_records_v1 AS previous
      ON previous.id = ?1 AND previous.type = ?2)";

// Begins with a space and has no verb, so that it can follow a select list or DELETE. It binds
// uid, then cloud_id; a condition appended with AND binds its values after these.
const std::string kFromUser = " FROM user_contact_records_v1 WHERE uid=? AND cloud_id=?";
const std::string kFromEmail = " FROM fingerprint_mapping_contact_records_v1 WHERE id=? AND type=?";
// STRFTIME('%s') undoes the DATETIME(?, 'unixepoch') of the writes: 90 is stored as 1970-01-01
// 00:01:30 and comes back as 90.
const std::string kSelectDevices =
    "SELECT device_id, device_signing_key, STRFTIME('%s', mtime)"
    " FROM device_contact_records_v1 WHERE uid=? AND cloud_id=?";

bool hasColumn(db::Conn& conn, const std::string& table, std::string_view column) {
  for (db::Stmt columns = db::Query(conn, "PRAGMA table_info(" + table + ")"); columns.Step();) {
    uint32_t position = 0;
    std::string name;
    // The name is the second column of a table_info row; the position is read only to get to it.
    columns.Scan(position, name);
    if (name == column) return true;
  }
  return false;
}

// Before this column came, the only contacts tracked were those that the user had asked for.
void addExplicitTrackingColumn(db::Conn& conn) {
  const std::string table = "fingerprint_mapping_contact_records_v1";
  // SQLite rejects a second column of the same name, so this check is what lets the constructor
  // run again on an upgraded database. The default matters only to rows that exist already, since
  // kStoreEmail always writes the column itself.
  if (hasColumn(conn, table, "is_explicit_track")) return;
  // Not "DEFAULT true", which SQLite 3.15 takes for a text that reads as 0.
  db::Exec(conn,
           "ALTER TABLE " + table + " ADD COLUMN is_explicit_track BOOLEAN NOT NULL DEFAULT 1");
}

// gsl::narrow throws instead of wrapping, so a count of -1 becomes an error and not a huge number
// in the database.
uint64_t toSeconds(UtcTime time) { return gsl::narrow<uint64_t>(ToUnixSeconds(time)); }

// A count beyond the range of int64_t throws too, where a plain cast would give a time before the
// epoch.
v1::UTCTime fromSeconds(uint64_t seconds) {
  return ToProto(UtcTime(std::chrono::seconds(gsl::narrow<int64_t>(seconds))));
}

// Deletes the row that the FROM clause `from` selects, and returns whether there was one.
template <typename... Params>
bool removeRow(db::Conn& conn, const std::string& from, const Params&... params) {
  // An immediate transaction takes the write lock before the SELECT, so no other connection can
  // change the answer before the DELETE. The DELETE takes every match, not just the row that was
  // stepped to: three users with one fingerprint all go, and the result is a single true.
  return db::InImmediateTransaction(conn, [&] {
    const bool found = db::Query(conn, "SELECT 1" + from, params...).Step();
    if (found) db::Exec(conn, "DELETE" + from, params...);
    return found;
  });
}

// From a row of kSelectDevices.
DeviceRecord scanDevice(const db::Row& row, const UserID& uid, uint32_t cloud_id) {
  DeviceRecord record;
  uint64_t mtime = 0;
  // Filled by position, so this order must stay that of the select list in kSelectDevices. The uid
  // and cloud_id are not selected, because the query has already fixed them to the arguments.
  row.Scan(*record.mutable_device_id()->mutable_device_id(),
           *record.mutable_device_key()->mutable_key(), mtime);
  *record.mutable_uid() = ToProto(uid);
  record.mutable_cloud_id()->set_id(cloud_id);
  *record.mutable_mtime() = fromSeconds(mtime);
  return record;
}

// What user and e-mail records have in common.
struct Sighting {
  // Sets just the fields that both message types name alike. The caller adds the key and whatever
  // else its own type has.
  template <typename Record>
  Record ToRecord() const {
    Record record;
    record.mutable_fingerprint()->set_fingerprint(fingerprint);
    *record.mutable_ctime() = fromSeconds(ctime);
    *record.mutable_mtime() = fromSeconds(mtime);
    *record.mutable_last_synced() = fromSeconds(last_synced);
    return record;
  }

  // Empty means that the row counts as no record; the getters check this before they call
  // ToRecord.
  std::string fingerprint;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  // Both store statements write the epoch here, so a row they wrote reads as 0.
  uint64_t last_synced = 0;
};

// Callers append their own columns and then a FROM clause. Their Scan has to take these four
// first, in this order, and the appended ones after them.
const std::string kSelectSighting =
    "SELECT fingerprint, STRFTIME('%s', ctime), STRFTIME('%s', mtime), STRFTIME('%s', last_synced)";

}  // namespace

SQLContactStorage::SQLContactStorage(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "SQLContactStorage") {
  db::Conn& conn = *GetDBConn();
  // Immediate, since the upgrade reads the table before it alters it.
  db::InImmediateTransaction(conn, [&] {
    // The tables come first, since ALTER TABLE needs one to alter. As both steps share a
    // transaction, no other connection sees a newly created mapping table without the column that
    // kStoreEmail names.
    for (const char* create : kCreateTables) db::Exec(conn, create);
    addExplicitTrackingColumn(conn);
  });
}

void SQLContactStorage::CreateContactUserRecord(const ContextPtr&, const UserID& uid,
                                                uint32_t cloud_id, UtcTime now,
                                                const std::string& fingerprint, uint64_t seqno,
                                                bool in_meeting) {
  const std::lock_guard lock(mutex_);
  // A single statement, so it needs no transaction. The flag is added as 0 or 1: a meeting count
  // of 2 becomes 3 with it and stays 2 without, and a new row starts from 0. The fingerprint and
  // seqno replace the old ones without being compared to them.
  db::Exec(*GetDBConn(), kStoreUser, uid.str(), cloud_id, fingerprint, seqno, toSeconds(now),
           in_meeting);
}

std::optional<UserRecord> SQLContactStorage::GetContactUserRecord(const ContextPtr& ctx,
                                                                  const UserID& uid,
                                                                  uint32_t cloud_id) {
  const std::lock_guard lock(mutex_);
  db::Stmt row =
      db::Query(*GetDBConn(), kSelectSighting + ", signing_kid, seqno, meeting_count" + kFromUser,
                uid.str(), cloud_id);
  if (!row.Step()) return std::nullopt;

  Sighting seen;
  std::string signing_kid;
  uint64_t seqno = 0;
  uint32_t meeting_count = 0;
  row.Scan(seen.fingerprint, seen.ctime, seen.mtime, seen.last_synced, signing_kid, seqno,
           meeting_count);
  // The row itself stays, so its creation time and meeting count still carry over when the user is
  // next stored.
  if (seen.fingerprint.empty()) {
    OV_LOG_ERROR(ctx, "fetched user with empty fingerprint");
    return std::nullopt;
  }

  auto record = seen.ToRecord<UserRecord>();
  *record.mutable_uid() = ToProto(uid);
  record.mutable_cloud_id()->set_id(cloud_id);
  // kStoreUser only carries a kid over from the old row, so there may be none. The field is then
  // left unset, not set to an empty kid.
  if (!signing_kid.empty()) record.mutable_signed_by()->set_kid(signing_kid);
  *record.mutable_seqno() = SeqnoToProto(seqno);
  record.set_meeting_count(meeting_count);
  return record;
}

// Only the user's own row goes; the device rows under the same uid and cloud_id stay.
bool SQLContactStorage::RemoveContactUserRecord(const ContextPtr&, const UserID& uid,
                                                uint32_t cloud_id) {
  const std::lock_guard lock(mutex_);
  return removeRow(*GetDBConn(), kFromUser, uid.str(), cloud_id);
}

bool SQLContactStorage::RemoveContactUserRecordsWithFingerprint(const ContextPtr&,
                                                                const std::string& fingerprint) {
  // An empty value would match all rows that hold an empty fingerprint, and delete them together.
  if (fingerprint.empty()) OV_THROW(kGeneric, kInvalidArgument, "empty fingerprint");
  const std::lock_guard lock(mutex_);
  return removeRow(*GetDBConn(), " FROM user_contact_records_v1 WHERE fingerprint=?", fingerprint);
}

void SQLContactStorage::UpdateContactDeviceRecord(const ContextPtr&, const UserID& uid,
                                                  uint32_t cloud_id, const OVDeviceID& device,
                                                  const wexabox::signing::PublicKey& key,
                                                  UtcTime now) {
  const std::lock_guard lock(mutex_);
  // Nothing is carried over from an old row, unlike in the user and address statements: a new key
  // simply takes the place of the former one.
  db::Exec(*GetDBConn(),
           "INSERT OR REPLACE INTO device_contact_records_v1"
           " (uid, cloud_id, device_id, device_signing_key, mtime)"
           " VALUES (?, ?, ?, ?, DATETIME(?, 'unixepoch'))",
           uid.str(), cloud_id, device.str(), key.to_string(), toSeconds(now));
}

void SQLContactStorage::CreateContactDeviceRecord(const ContextPtr& ctx, const UserID& uid,
                                                  uint32_t cloud_id, const OVDeviceID& device,
                                                  const wexabox::signing::PublicKey& key) {
  // The default time is the epoch, which sorts such a device behind those updated later. The
  // callee takes the lock; taking it here as well would lock a non-recursive mutex twice.
  UpdateContactDeviceRecord(ctx, uid, cloud_id, device, key, UtcTime());
}

std::optional<DeviceRecord> SQLContactStorage::GetContactDeviceRecord(const ContextPtr&,
                                                                      const UserID& uid,
                                                                      uint32_t cloud_id,
                                                                      const OVDeviceID& device) {
  const std::lock_guard lock(mutex_);
  // Together with uid and cloud_id this completes the primary key, so there is at most one row.
  db::Stmt row = db::Query(*GetDBConn(), kSelectDevices + " AND device_id=?", uid.str(), cloud_id,
                           device.str());
  if (!row.Step()) return std::nullopt;
  return scanDevice(row, uid, cloud_id);
}

std::vector<DeviceRecord> SQLContactStorage::GetContactDeviceRecordsForUser(const ContextPtr&,
                                                                            const UserID& uid,
                                                                            uint32_t cloud_id) {
  const std::lock_guard lock(mutex_);
  // The stored times are text from year down to second, for which text order is time order.
  // Devices updated within the same second come in no particular order.
  db::Stmt rows =
      db::Query(*GetDBConn(), kSelectDevices + " ORDER BY mtime DESC", uid.str(), cloud_id);
  std::vector<DeviceRecord> records;
  while (rows.Step()) records.push_back(scanDevice(rows, uid, cloud_id));
  return records;
}

void SQLContactStorage::CreateContactEmailRecord(const ContextPtr&, const std::string& email,
                                                 UtcTime now, const std::string& fingerprint,
                                                 bool explicit_track) {
  const std::lock_guard lock(mutex_);
  // Say the address holds A, merely seen. Storing B without the flag keeps A and only moves mtime;
  // storing B with it replaces A and marks the record. A later C without the flag then leaves both
  // B and the mark.
  db::Exec(*GetDBConn(), kStoreEmail, email, kEmailType, fingerprint, toSeconds(now),
           explicit_track);
}

std::optional<EmailRecord> SQLContactStorage::GetContactEmailRecord(const ContextPtr& ctx,
                                                                    const std::string& email) {
  const std::lock_guard lock(mutex_);
  db::Stmt row = db::Query(*GetDBConn(), kSelectSighting + ", is_explicit_track" + kFromEmail,
                           email, kEmailType);
  if (!row.Step()) return std::nullopt;

  Sighting seen;
  bool explicit_track = false;
  row.Scan(seen.fingerprint, seen.ctime, seen.mtime, seen.last_synced, explicit_track);
  // Reported as none, the row can still be filled: kStoreEmail accepts even a merely seen
  // fingerprint over an empty one.
  if (seen.fingerprint.empty()) {
    OV_LOG_ERROR(ctx, "fetched row had an empty fingerprint");
    return std::nullopt;
  }

  auto record = seen.ToRecord<EmailRecord>();
  record.set_id(email);
  record.set_is_explicit_track(explicit_track);
  return record;
}

// Removes the address alone, explicitly tracked or not. The users verified with it keep their
// records, which is where this differs from RemoveContactTracking.
bool SQLContactStorage::RemoveContactEmailRecord(const ContextPtr&, const std::string& email) {
  const std::lock_guard lock(mutex_);
  return removeRow(*GetDBConn(), kFromEmail, email, kEmailType);
}

void SQLContactStorage::StoreVerifiedContact(const ContextPtr&, const UserID& uid,
                                             uint32_t cloud_id, const std::string& email,
                                             UtcTime now, const std::string& fingerprint,
                                             uint64_t seqno) {
  const std::lock_guard lock(mutex_);
  // Runs the two statements directly, because the Create methods would each lock the mutex that is
  // already held.
  db::Conn& conn = *GetDBConn();
  db::InImmediateTransaction(conn, [&] {
    db::Exec(conn, kStoreUser, uid.str(), cloud_id, fingerprint, seqno, toSeconds(now),
             /*in_meeting=*/false);
    // Being explicit, this overrides any fingerprint the address had, so that both rows now hold
    // the same one. RemoveContactTracking later finds the user through that match.
    db::Exec(conn, kStoreEmail, email, kEmailType, fingerprint, toSeconds(now),
             /*explicit_track=*/true);
  });
}

void SQLContactStorage::RemoveContactTracking(
    const ContextPtr&, const std::string& email,
    const std::optional<std::pair<UserID, uint32_t>>& named) {
  const std::lock_guard lock(mutex_);
  db::Conn& conn = *GetDBConn();
  db::InImmediateTransaction(conn, [&] {
    // Stays empty if the address has no record, a merely seen one, or one without a fingerprint.
    // In these cases `named` decides.
    std::string verified;
    if (db::Stmt row = db::Query(conn, "SELECT fingerprint" + kFromEmail + " AND is_explicit_track",
                                 email, kEmailType);
        row.Step()) {
      row.Scan(verified);
    }
    // A fingerprint covers the user's chains, not the address: the user stays verified while
    // another of their addresses is.
    const std::string unless_verified_elsewhere =
        " AND NOT EXISTS (SELECT 1 FROM fingerprint_mapping_contact_records_v1 AS other"
        " WHERE other.fingerprint = user_contact_records_v1.fingerprint AND"
        " other.is_explicit_track AND NOT (other.id=? AND other.type=?))";
    // Say addresses X and Y are both explicitly tracked with fingerprint F. Removing X finds Y in
    // the subquery, so the users with F stay. Removing Y afterwards finds no other address, as the
    // last condition leaves out Y itself, and the users go.
    if (!verified.empty()) {
      db::Exec(
          conn,
          "DELETE FROM user_contact_records_v1 WHERE fingerprint=?" + unless_verified_elsewhere,
          verified, email, kEmailType);
    } else if (named) {
      // The appended condition comes last in the text, so its address and type are bound after the
      // user's key.
      db::Exec(conn, "DELETE" + kFromUser + unless_verified_elsewhere, named->first.str(),
               named->second, email, kEmailType);
    }
    // Must follow the read above, which takes the fingerprint from this very row. It runs
    // whichever branch was taken, and having no row to delete is no error.
    db::Exec(conn, "DELETE" + kFromEmail, email, kEmailType);
  });
}

}  // namespace orvane::contacts
