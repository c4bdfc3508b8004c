// The key/value tables of the user's encrypted database.

#pragma once

#include <string>

#include "core/context.h"
#include "host/contextified.h"
#include "platform/bytes.h"

namespace orvane::localstorage {

// One table. Thread-safe, and any number of stores may share a table. Each operation is one
// statement that commits by itself, and throws db::Error if the database fails.
class SQLiteKVStore : public Contextified {
 public:
  void Set(const ContextPtr& ctx, const std::string& key, const Bytes& value) const;
  // False, with `value` untouched, only if the key is not there.
  bool Get(const ContextPtr& ctx, const std::string& key, Bytes* value) const;
  // A key that is not there is no error for these two.
  void Delete(const ContextPtr& ctx, const std::string& key) const;
  // Renews the row's modification time.
  void Access(const ContextPtr& ctx, const std::string& key) const;

 protected:
  // Creates the table if need be, so the database must be open. The name becomes part of the SQL.
  SQLiteKVStore(GlobalContext* gctx, const char* table);

 private:
  const std::string table_;
};

// For what can be fetched again.
class Cache : public SQLiteKVStore {
 public:
  explicit Cache(GlobalContext* gctx) : SQLiteKVStore(gctx, "kv_store_cache") {}
};

// For what must survive.
class Permanent : public SQLiteKVStore {
 public:
  explicit Permanent(GlobalContext* gctx) : SQLiteKVStore(gctx, "kv_store_permanent") {}
};

}  // namespace orvane::localstorage
