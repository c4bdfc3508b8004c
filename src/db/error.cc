/*
 * Builds the database exceptions: the two-argument constructor delegates for the message and
 * stores the code afterwards, so IsUnreadable is false for errors without a code.
 */
#include "db/error.h"

#include <sqlite3.h>

namespace orvane::db {

Error::Error(const std::string& message)
    : InternalError(ErrorCode::kDatabase, message, ExtCode::kDatabase) {}

Error::Error(const std::string& message, int result_code)
    : Error(message + ": " + sqlite3_errstr(result_code)) {
  result_code_ = result_code;
}

bool Error::IsUnreadable() const {
  return result_code_ == SQLITE_NOTADB || result_code_ == SQLITE_CORRUPT;
}

ErrorNoRows::ErrorNoRows() : Error("ErrorNoRows", SQLITE_DONE) {}

}  // namespace orvane::db
