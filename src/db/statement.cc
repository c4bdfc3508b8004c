/*
 * Compiles one SQL statement, binds its parameters, steps it and reads the columns of the current
 * row. Prepare puts the connection's lock and the compiled statement into one object, and both
 * travel with it, so a Row made from a Stmt still holds them. Binding comes before the first Step,
 * and reading after a Step that returned true. SQLite's failure codes and integers that do not fit
 * end as Error.
 */
#include "db/statement.h"

#include <sqlite3.h>

#include <gsl/narrow>
#include <limits>

namespace orvane::db {
namespace {

void CheckBound(int result_code) {
  if (result_code != SQLITE_OK) throw Error("Sqlite bind", result_code);
}

template <typename Signed>
Signed ToSigned(uint64_t value, const char* conversion) {
  // SQLite integers are signed, so the upper half of the unsigned range has no place: for int64_t,
  // 2^63 - 1 passes and 2^63 throws.
  constexpr uint64_t kMax = std::numeric_limits<Signed>::max();
  if (value > kMax) throw Error(StrCat("Unable to bind ", conversion, ", ", value, " > ", kMax));
  return static_cast<Signed>(value);
}

template <typename Unsigned>
Unsigned ReadUnsigned(sqlite3_stmt* statement, int column, const char* type) {
  const int64_t value = sqlite3_column_int64(statement, column);
  // The sign is tested first, because the cast turns -1 into 2^64 - 1, which uint64_t would
  // accept. For bool the maximum is 1, so 2 throws.
  if (value < 0 || static_cast<uint64_t>(value) > uint64_t{std::numeric_limits<Unsigned>::max()}) {
    throw Error(StrCat("narrowing error when scanning to ", type));
  }
  return static_cast<Unsigned>(value);
}

// A null pointer would bind NULL in place of an empty value.
const char* NonNullData(ByteView bytes) { return bytes.empty() ? "" : ToStringView(bytes).data(); }

}  // namespace

void Row::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

void Row::requireColumns(int count) const {
  const int available = sqlite3_data_count(statement_.get());
  if (available < count) {
    throw Error(StrCat("Too many arguments to Row::Scan got: ", count, " expected: ", available));
  }
}

ByteView Row::bytesAt(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement_.get(), column));
  if (data == nullptr) return {};
  return {data, gsl::narrow<size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

void Row::read(int column, uint64_t& out) const {
  out = ReadUnsigned<uint64_t>(statement_.get(), column, "uint64_t");
}

void Row::read(int column, uint32_t& out) const {
  out = ReadUnsigned<uint32_t>(statement_.get(), column, "unsigned int");
}

void Row::read(int column, bool& out) const {
  out = ReadUnsigned<bool>(statement_.get(), column, "bool");
}

Stmt Stmt::Prepare(Conn& conn, const std::string& sql) {
  Stmt statement;
  // Taken before compiling. Row declares lock_ ahead of statement_, so on destruction the
  // statement is finalized first and the lock released last.
  statement.lock_ = conn.Lock();
  sqlite3_stmt* compiled = nullptr;
  const char* tail = nullptr;
  const int result_code = sqlite3_prepare_v2(conn.handle(), sql.c_str(),
                                             gsl::narrow<int>(sql.size() + 1), &compiled, &tail);
  statement.statement_.reset(compiled);
  if (result_code != SQLITE_OK) throw Error("Prepare: " + sql, result_code);
  // SQLite compiles up to the first semicolon and points tail behind it; even a trailing space
  // there is refused.
  if (tail != nullptr && tail < sql.c_str() + sql.size()) {
    throw Error("orvane::Stmt::Prepare error: SQL parser consumed subset of from: " + sql);
  }
  return statement;
}

void Stmt::Bind(int position, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so an argument may die before Step.
  CheckBound(sqlite3_bind_text(statement_.get(), position, NonNullData(text),
                               gsl::narrow<int>(text.size()), SQLITE_TRANSIENT));
}

void Stmt::Bind(int position, const Bytes& blob) {
  CheckBound(sqlite3_bind_blob(statement_.get(), position, NonNullData(blob),
                               gsl::narrow<int>(blob.size()), SQLITE_TRANSIENT));
}

void Stmt::Bind(int position, uint64_t value) {
  CheckBound(sqlite3_bind_int64(statement_.get(), position,
                                ToSigned<int64_t>(value, "uint64_t to int64_t")));
}

void Stmt::Bind(int position, uint32_t value) {
  Bind(position, ToSigned<int>(value, "unsigned int to int"));
}

void Stmt::Bind(int position, int value) {
  CheckBound(sqlite3_bind_int(statement_.get(), position, value));
}

bool Stmt::Step() {
  const int result_code = sqlite3_step(statement_.get());
  if (result_code != SQLITE_ROW && result_code != SQLITE_DONE) {
    throw Error("Sqlite: Step did not return row or done", result_code);
  }
  return result_code == SQLITE_ROW;
}

}  // namespace orvane::db
