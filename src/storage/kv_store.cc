/*
 * Keeps byte values by key in a SQLite table that the constructor creates if need be. The table
 * name goes into the SQL text, mostly unquoted, so it must be a plain identifier; keys and values
 * are bound.
 */
#include "storage/kv_store.h"

#include "db/statement.h"

namespace orvane::localstorage {

SQLiteKVStore::SQLiteKVStore(GlobalContext* gctx, const char* table)
    : Contextified(gctx), table_(table) {
  db::Exec(*GetDBConn(), "CREATE TABLE IF NOT EXISTS `" + table_ +
                             "` (key VARCHAR(128) PRIMARY KEY NOT NULL,value BLOB NOT NULL,"
                             "mtime DATETIME(6) NOT NULL);");
}

void SQLiteKVStore::Set(const ContextPtr&, const std::string& key, const Bytes& value) const {
  db::Exec(
      *GetDBConn(),
      "INSERT OR REPLACE INTO " + table_ + " (key, value, mtime) VALUES(?, ?, DATETIME('now'))",
      key, value);
}

bool SQLiteKVStore::Get(const ContextPtr&, const std::string& key, Bytes* value) const {
  db::Stmt row = db::Query(*GetDBConn(), "SELECT value FROM " + table_ + " WHERE key=?", key);
  // For an absent key, `*value` is left as it was.
  if (!row.Step()) return false;
  row.Scan(*value);
  return true;
}

void SQLiteKVStore::Delete(const ContextPtr&, const std::string& key) const {
  db::Exec(*GetDBConn(), "DELETE FROM " + table_ + " WHERE key=?", key);
}

void SQLiteKVStore::Access(const ContextPtr&, const std::string& key) const {
  // Renews the time without rewriting the value; an absent key is not inserted.
  db::Exec(*GetDBConn(), "UPDATE " + table_ + " SET mtime=DATETIME('now') WHERE key=?", key);
}

}  // namespace orvane::localstorage
