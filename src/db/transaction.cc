#include "db/transaction.h"

#include <sqlite3.h>

#include "db/statement.h"

namespace orvane::db {

ConnLock::ConnLock(Conn& conn) : mutex_(sqlite3_db_mutex(conn.handle())) {
  sqlite3_mutex_enter(mutex_.get());
}

void ConnLock::Leave::operator()(sqlite3_mutex* mutex) const { sqlite3_mutex_leave(mutex); }

Transaction::Transaction(Conn& conn) : conn_(conn), lock_(conn) { Exec(conn_, "BEGIN"); }

Transaction::~Transaction() {
  // Fails only when SQLite has already rolled back by itself.
  if (open_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  if (!open_) throw Error("Trying to do transaction commit/rollback multiple times");
  Exec(conn_, "COMMIT");
  open_ = false;
  lock_.Release();
}

}  // namespace orvane::db
