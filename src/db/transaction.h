#pragma once

#include <type_traits>

#include "db/conn.h"

namespace orvane::db {

// Rolls back unless committed. SQLite's transactions belong to the connection, so while this one is
// open other threads' statements wait, lest they join it and vanish with it. Take no lock inside it
// that another thread may hold while it runs a statement. Transactions do not nest, and stay on
// their thread.
class Transaction {
 public:
  // An immediate one takes the file's write lock at once, so that what it reads is still so when
  // it writes, whatever another process does meanwhile.
  enum class Begin { kDeferred, kImmediate };

  explicit Transaction(Conn& conn, Begin begin = Begin::kDeferred);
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

// Runs `change` in an immediate transaction, which it commits unless `change` throws: a record that
// is read, changed and written back this way loses no other connection's change to it, whether of
// this process or another. Returns what `change` returns.
template <typename Change>
decltype(auto) InImmediateTransaction(Conn& conn, Change&& change) {
  Transaction transaction(conn, Transaction::Begin::kImmediate);
  if constexpr (std::is_void_v<std::invoke_result_t<Change&>>) {
    change();
    transaction.Commit();
  } else {
    auto changed = change();
    transaction.Commit();
    return changed;
  }
}

}  // namespace orvane::db
