#include "db/transaction.h"

#include <sqlite3.h>

#include "db/statement.h"

namespace orvane::db {

Transaction::Transaction(Conn& conn, Begin begin) : conn_(conn), lock_(conn.Lock()) {
  Exec(conn_, begin == Begin::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // Fails only when SQLite has already rolled back by itself.
  if (open_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  if (!open_) throw Error("Trying to do transaction commit/rollback multiple times");
  Exec(conn_, "COMMIT");
  open_ = false;
  lock_.unlock();
}

}  // namespace orvane::db
