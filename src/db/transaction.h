#pragma once

#include <memory>

#include "db/conn.h"

struct sqlite3_mutex;

namespace orvane::db {

// Keeps every other thread off the connection. A thread may hold it more than once.
class ConnLock {
 public:
  explicit ConnLock(Conn& conn);

  void Release() { mutex_.reset(); }

 private:
  struct Leave {
    void operator()(sqlite3_mutex* mutex) const;
  };

  std::unique_ptr<sqlite3_mutex, Leave> mutex_;
};

// Rolls back unless committed. SQLite's transactions belong to the connection, so while this one is
// open other threads' statements wait, lest they join it and vanish with it. Take no lock inside it
// that another thread may hold while it runs a statement. Transactions do not nest, and stay on
// their thread.
class Transaction {
 public:
  explicit Transaction(Conn& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // If it throws, the transaction is still open. Throws when called again after a success.
  void Commit();

 private:
  Conn& conn_;
  ConnLock lock_;
  bool open_ = true;
};

}  // namespace orvane::db
