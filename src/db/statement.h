// SQL statements with typed parameters and columns. Every failure, and every conversion that would
// lose information, throws db::Error.
//
//   db::Exec(conn, "INSERT INTO t VALUES(?, ?)", name, bytes);
//   db::QueryRow(conn, "SELECT value FROM t WHERE name=?", name).Scan(bytes);
//   for (db::Stmt rows = db::Query(conn, "SELECT name FROM t"); rows.Step();) rows.Scan(name);

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "db/conn.h"
#include "db/error.h"
#include "platform/bytes.h"

struct sqlite3_stmt;

namespace orvane::db {

// A statement that stands on a row of its result.
class Row {
 public:
  // Fills the outputs from the first columns, in order. NULL reads as empty or zero.
  template <typename... Outputs>
  void Scan(Outputs&... outputs) const {
    requireColumns(sizeof...(outputs));
    int column = 0;
    (read(column++, outputs), ...);
  }

 protected:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };

  ConnLock lock_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;

 private:
  void requireColumns(int count) const;
  ByteView bytesAt(int column) const;

  void read(int column, std::string& out) const { out = ToString(bytesAt(column)); }
  void read(int column, Bytes& out) const { out = ToBytes(bytesAt(column)); }
  void read(int column, uint64_t& out) const;
  void read(int column, uint32_t& out) const;
  void read(int column, bool& out) const;
};

// One compiled statement, for one thread. It must not outlive its connection, and keeps other
// threads off that for as long as it lives.
class Stmt : public Row {
 public:
  // Exactly one statement, with nothing after its semicolon.
  static Stmt Prepare(Conn& conn, const std::string& sql);

  // Positions start at 1. A string is text, whatever bytes it holds; Bytes are a blob.
  void Bind(int position, std::string_view text);
  void Bind(int position, const char* text) { Bind(position, std::string_view(text)); }
  void Bind(int position, const Bytes& blob);
  void Bind(int position, uint64_t value);
  void Bind(int position, uint32_t value);
  void Bind(int position, int value);

  // True on a row, false when done.
  bool Step();

 private:
  Stmt() = default;
};

// Bound and not yet stepped.
template <typename... Params>
Stmt Query(Conn& conn, const std::string& sql, const Params&... params) {
  Stmt statement = Stmt::Prepare(conn, sql);
  [[maybe_unused]] int position = 0;
  (statement.Bind(++position, params), ...);
  return statement;
}

template <typename... Params>
void Exec(Conn& conn, const std::string& sql, const Params&... params) {
  Query(conn, sql, params...).Step();
}

// The first row. Throws ErrorNoRows only when there really is none.
template <typename... Params>
Row QueryRow(Conn& conn, const std::string& sql, const Params&... params) {
  Stmt statement = Query(conn, sql, params...);
  if (!statement.Step()) throw ErrorNoRows();
  return statement;
}

}  // namespace orvane::db
